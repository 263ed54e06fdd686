// The commit page and the per-file diff bodies over HTTP against the real server, checked against the git
// client: changed files with their counts, each file's rows against `git diff --histogram`, line links, the
// message, author, time and parents, the linked threads, and the not-found answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "diff_fixture.hpp"

namespace webdiff {
namespace {

std::string commit_url(const std::string& id) { return "/ann/diffs/commit/" + id; }

std::vector<std::pair<std::string, Counts>> sorted(std::vector<std::pair<std::string, Counts>> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return v;
}

TEST_F(WebDiff, CommitPageListsWhatGitListsAndEachFilesRowsMatchGit) {
    auto b = as(nullptr);
    // A commit with every kind of change, a merge (against its first parent) and a plain one.
    for (const std::string revision : {"v1", "main~44", "main~3"}) {
        SCOPED_TRACE(revision);
        const std::string id = rev(revision);
        const std::string parent = rev(revision + "^1");
        const std::string page = body(b, commit_url(id));
        auto files = listed_files(page);
        EXPECT_EQ(sorted(files), git_files(parent, id));

        std::uint64_t insertions = 0, deletions = 0;
        for (const auto& [path, c] : files) {
            if (c.add == "-") continue;
            insertions += std::stoull(c.add);
            deletions += std::stoull(c.del);
        }
        EXPECT_TRUE(contains(page, "data-files-changed=\"" + std::to_string(files.size()) + "\" data-insertions=\"" +
                                       std::to_string(insertions) + "\" data-deletions=\"" + std::to_string(deletions) + "\""));

        // Every file's rows, fetched one by one as the page links them, equal git's hunks; the page itself
        // carries the rows of its first file only, every other file its link.
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto& [path, c] = files[i];
            SCOPED_TRACE(path);
            const std::string fragment = body(b, commit_url(id) + "/diff/" + std::to_string(i + 1));
            EXPECT_TRUE(contains(fragment, "data-diff-body=\"" + std::to_string(i + 1) + "\" data-diff-path=\"" + path + "\""));
            if (c.add == "-") {
                EXPECT_TRUE(contains(fragment, "data-binary>"));
                continue;
            }
            std::string expected = path == "crlf.txt" ? "" : git_hunks(parent, id, path);
            EXPECT_EQ(rows_as_text(fragment), expected);
            const std::string card = between(page, "id=\"file-" + std::to_string(i + 1) + "\"", "</article>");
            EXPECT_EQ(rows_as_text(card), i == 0 ? expected : "");
            EXPECT_EQ(contains(card, "data-load-diff"), i != 0) << card.substr(0, 600);
        }
    }
}

TEST_F(WebDiff, CommitPageShowsTheCommitAndItsParents) {
    auto b = as(nullptr);
    const std::string id = rev("v1");
    const std::string page = body(b, commit_url(id));
    EXPECT_TRUE(contains(page, "<title>Ann Owner / Diffs commit " + id.substr(0, 8) + " · Voskarn</title>"));
    EXPECT_TRUE(contains(page, "data-message-title>Change many things</h2>"));
    EXPECT_TRUE(contains(page, "data-message-body>Edits in two hunks, a rename, a mode change and more.\n\nThird paragraph.</pre>"));
    EXPECT_TRUE(contains(page, "data-author>Ann Author <<span data-author-email>ann@example.com</span>"))
        << between(page, "data-author>", "</dd>");
    // The fixture's second commit is dated two hours after 2024-01-01T10:00:00Z.
    // The exact time in the attributes, shown as relative text.
    EXPECT_TRUE(contains(page, "datetime=\"2024-01-01T12:00:00Z\" data-committed-at title=\"2024-01-01T12:00:00Z\">"))
        << between(page, "Committed", "</dd>");
    EXPECT_TRUE(contains(between(page, "data-committed-at", "</time>"), " years ago"));
    EXPECT_TRUE(contains(page, "data-parent=\"" + rev("v1^") + "\""));
    EXPECT_TRUE(contains(page, "href=\"/ann/diffs/compare?source=main&target=" + id + "\""));

    // A merge lists both parents, in order; a root commit none, and every file added without old links.
    const std::string merge = body(b, commit_url(rev("main~44")));
    EXPECT_TRUE(contains(merge, "data-parent=\"" + rev("main~45") + "\"><code>" + rev("main~45").substr(0, 8) +
                                    "</code></a> <a href=\"/ann/diffs/commit/" + rev("main~44^2") + "\""));
    EXPECT_TRUE(contains(merge, "data-message-title>Merge branch 'topic'</h2>"));
    EXPECT_FALSE(contains(merge, "data-message-body"));
    const std::string root_id = rev("v1^");
    const std::string root = body(b, commit_url(root_id));
    EXPECT_TRUE(contains(root, "Parents</dt>\n      <dd class=\"col-sm-10\">none</dd>")) << between(root, "Parent", "</dl>");
    for (const auto& [path, c] : listed_files(root)) EXPECT_EQ(c.del, c.add == "-" ? "-" : "0") << path;
    EXPECT_EQ(sorted(listed_files(root)), git_files("4b825dc642cb6eb9a060e54bf8d69288fbee4904", root_id));
    const std::string first = between(root, "id=\"file-1\"", "</article>");
    EXPECT_FALSE(contains(first, "/commit/" + root_id + "/tree/blob/blob.bin")) << "binary first file has no rows";

    // Capital hexadecimal digits open the same commit, shown in lower case.
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_TRUE(contains(body(b, commit_url(upper)), "data-commit-id>" + id + "<"));
}

TEST_F(WebDiff, DiffRowsCarryLabelsOfOneWidthAndLinksToTheFileViews) {
    auto b = as(nullptr);
    const std::string id = rev("v1"), parent = rev("v1^");
    const std::string page = body(b, commit_url(id));
    auto files = listed_files(page);
    auto index_of = [&](const std::string& path) {
        for (std::size_t i = 0; i < files.size(); ++i)
            if (files[i].first == path) return std::to_string(i + 1);
        ADD_FAILURE() << path << " not listed";
        return std::string("0");
    };
    struct Case {
        std::string path;
        std::vector<std::string> present;  // row markup the fragment holds
    };
    const std::vector<Case> cases = {
        // Lines up to 12: two-character labels, blanks as two spaces, 9 as a space and the digit.
        {"long.txt",
         {"data-kind=\"context\" data-old=\" 9\" data-new=\" 9\"", "data-kind=\"del\" data-old=\"10\" data-new=\"  \"",
          "data-kind=\"add\" data-old=\"  \" data-new=\"10\"", "href=\"/ann/diffs/commit/" + parent + "/tree/blob/long.txt#L10\"",
          "href=\"/ann/diffs/commit/" + id + "/tree/blob/long.txt#L11\""}},
        // A new file: one hunk, its empty old side starting at 1 (never 0); no old labels or links.
        {"newdir/y.txt",
         {"<pre class=\"mb-0\">@@ -1,0 +1,2 @@</pre>", "data-kind=\"add\" data-old=\" \" data-new=\"2\"",
          "href=\"/ann/diffs/commit/" + id + "/tree/blob/newdir/y.txt#L2\""}},
        // A deleted file: its empty new side starts at 1; no new links.
        {"gone.txt", {"<pre class=\"mb-0\">@@ -1,3 +1,0 @@</pre>", "data-kind=\"del\" data-old=\"3\" data-new=\" \""}},
        // A rename links each side under its own path.
        {"new_name.txt",
         {"href=\"/ann/diffs/commit/" + parent + "/tree/blob/old_name.txt#L8\"",
          "href=\"/ann/diffs/commit/" + id + "/tree/blob/new_name.txt#L11\""}},
        // A name with a space and "#" is encoded in its links.
        {"my notes#1.md", {"href=\"/ann/diffs/commit/" + id + "/tree/blob/my%20notes%231.md#L1\""}},
        // Line ends alone, a mode change and an empty file: listed without rows.
        {"crlf.txt", {"data-no-lines>"}},
        {"script.sh", {"data-no-lines>"}},
        {"empty.txt", {"data-no-lines>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string fragment = body(b, commit_url(id) + "/diff/" + index_of(c.path));
        for (const auto& p : c.present) EXPECT_TRUE(contains(fragment, p)) << p << "\n" << fragment.substr(0, 1500);
        if (c.path == "gone.txt") { EXPECT_FALSE(contains(fragment, "/commit/" + id + "/tree/blob/gone.txt")); }
        if (c.path == "newdir/y.txt") { EXPECT_FALSE(contains(fragment, "/commit/" + parent + "/tree/blob/")); }
    }
    // A new directory lists its files, never itself.
    EXPECT_FALSE(contains(page, "data-diff-path=\"newdir\""));
}

TEST_F(WebDiff, CommitAndDiffBodyRefusals) {
    const std::string id = rev("v1");
    struct Case {
        std::string target;
        int status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {commit_url(id.substr(0, 39)), 404, "repo_commit"},
        {commit_url(id + "0"), 404, "repo_commit"},
        {commit_url(id.substr(0, 39) + "g"), 404, "repo_commit"},
        {commit_url(id.substr(0, 7)), 404, "repo_commit"},
        {commit_url(rev("v1^{tree}")), 404, "repo_commit"},
        {commit_url(rev("v1:keep.txt")), 404, "repo_commit"},
        {commit_url(rev("v2")), 404, "repo_commit"},  // the annotated tag object itself
        {commit_url("0000000000000000000000000000000000000000"), 404, "repo_commit"},
        // A commit only a hidden pull head reaches stays unseen.
        {commit_url(git("rev-parse refs/pulls/1/head").substr(0, 40)), 404, "repo_commit"},
        {commit_url(git("rev-parse refs/pulls/1/head").substr(0, 40)) + "/diff/1", 404, "repo_commit"},
        {commit_url(id) + "/diff/0", 200, "data-diff-body=\"0\""},
        {commit_url(id) + "/diff/+2", 200, "data-diff-body=\"2\""},
        {commit_url(id) + "/diff/12", 404, "commit_diff"},
        {commit_url(id) + "/diff/x", 400, "Invalid URL"},
        {commit_url(id) + "/diff/-1", 400, "Invalid URL"},
        {commit_url(id) + "/diff/18446744073709551616", 400, "Invalid URL"},
        {commit_url(id.substr(0, 7)) + "/diff/1", 404, "repo_commit"},
        {"/ann/nothing/commit/" + id, 404, ""},
        {"/teams/core/app/commit/" + id, 200, "data-commit-id>" + id},
    };
    auto b = as(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = b.get(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(webtest::unescaped(r.body), c.text)) << r.body.substr(0, 300);
    }
    // Index 0 and index 1 are the same file.
    auto zero = b.get(commit_url(id) + "/diff/0");
    auto one = b.get(commit_url(id) + "/diff/1");
    EXPECT_EQ(between(zero.body, "data-diff-path", "</div>"), between(one.body, "data-diff-path", "</div>"));
}

TEST_F(WebDiff, CommitMessagesAreSplitIntoTitleAndBodyAsStored) {
    struct Case {
        std::string revision;
        std::string title;                // on the commit page; "" shows the placeholder
        std::optional<std::string> body;  // none: no body
        std::string listed;               // the first line as the commit list shows it
    };
    const std::vector<Case> cases = {
        {"odd~3", "Fix", "Body", "Fix"},                   // CR LF line ends
        {"odd~2", "Fix", std::nullopt, "Fix"},             // the body repeats the title
        {"odd~1", "Second line first", std::nullopt, ""},  // the first line is empty
        {"odd", "", std::nullopt, ""},                     // not UTF-8
    };
    auto b = as(nullptr);
    const std::string list = body(b, "/ann/diffs/commits/odd");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision);
        const std::string id = rev(c.revision);
        const std::string page = body(b, commit_url(id));
        if (c.title.empty()) EXPECT_TRUE(contains(page, "data-message-title><span class=\"text-body-secondary\">(no readable message)"));
        else EXPECT_TRUE(contains(page, "data-message-title>" + c.title + "</h2>")) << between(page, "data-message-title", "</h2>");
        if (c.body) EXPECT_TRUE(contains(page, "data-message-body>" + *c.body + "</pre>")) << between(page, "data-message-body", "</pre>");
        else EXPECT_FALSE(contains(page, "data-message-body"));
        EXPECT_FALSE(contains(page, "\r"));
        EXPECT_TRUE(contains(list, "data-commit=\"" + id + "\">\n    <a href=\"/ann/diffs/commit/" + id + "\"><code>" + id.substr(0, 8) +
                                       "</code></a>\n    <span data-message>" + c.listed + "</span>"));
    }
}

TEST_F(WebDiff, CommitPageListsTheThreadsThatLinkToIt) {
    const std::string id = rev("v1");
    auto linked = world->thread(*diffs, *bob, "About the big change");
    auto reply = world->reply(linked, *bob, "see the commit");
    auto other = world->thread(*diffs, *bob, "About another commit");
    auto other_reply = world->reply(other, *bob, "elsewhere");
    auto set_links = [&](const models::RepoThreadReply& r, const std::string& links) {
        auto done = world->run(world->db().execute("UPDATE repo_thread_reply SET links = $1::jsonb WHERE id = $2", links, r.id));
        ASSERT_TRUE(done.has_value());
    };
    set_links(reply, R"([{"kind":"commit","target":")" + id.substr(0, 7) + R"("}])");
    set_links(other_reply, R"([{"kind":"commit","target":")" + rev("main").substr(0, 7) + R"("}])");
    // A deleted thread, and a thread whose linking reply is deleted, link nothing.
    auto gone = world->thread(*diffs, *bob, "A deleted thread");
    set_links(world->reply(gone, *bob, "see the commit"), R"([{"kind":"commit","target":")" + id + R"("}])");
    world->exec("update repo_thread set is_deleted = true where id = " + std::to_string(gone.id.value));
    auto unsaid = world->thread(*diffs, *bob, "A withdrawn reply");
    auto withdrawn = world->reply(unsaid, *bob, "see the commit");
    set_links(withdrawn, R"([{"kind":"commit","target":")" + id + R"("}])");
    world->exec("update repo_thread_reply set is_deleted = true where id = " + std::to_string(withdrawn.id.value));
    auto b = as(nullptr);
    const std::string page = body(b, commit_url(id));
    const std::string threads = between(page, "data-linked-threads", "</ul>");
    EXPECT_TRUE(contains(threads, "href=\"/ann/diffs/threads/" + std::to_string(linked.number) + "\" title=\"About the big change\">#" +
                                      std::to_string(linked.number) + " About the big change</a>"))
        << threads;
    EXPECT_FALSE(contains(threads, "About another commit"));
    EXPECT_FALSE(contains(page, "A deleted thread"));
    EXPECT_FALSE(contains(page, "A withdrawn reply"));
}

TEST_F(WebDiff, ReplyCommitLinksResolveNamesAndAbbreviatedIdsButNoTagObject) {
    const std::string id = rev("v1");
    auto thread = world->thread(*diffs, *bob, "Links to commits");
    auto reply = world->reply(thread, *bob, "see these");
    const std::string links = R"([{"kind":"commit","target":")" + id.substr(0, 7) + R"("},)" + R"({"kind":"commit","target":"main"},)" +
                              R"({"kind":"commit","target":"v2"},)" + R"({"kind":"commit","target":"treetag"},)" +
                              R"({"kind":"commit","target":"main~1"}])";
    auto done = world->run(world->db().execute("UPDATE repo_thread_reply SET links = $1::jsonb WHERE id = $2", links, reply.id));
    ASSERT_TRUE(done.has_value());
    auto b = as(nullptr);
    const std::string page = body(b, "/ann/diffs/threads/" + std::to_string(thread.number));
    const std::string shown = between(page, "reply-links", "</ul>");
    struct Case {
        std::string label;
        std::optional<std::string> href;  // none: shown unresolved
    };
    const std::vector<Case> cases = {
        {id.substr(0, 8), "/ann/diffs/commit/" + id},  // an abbreviated id, as the pages show them
        {rev("main").substr(0, 8), "/ann/diffs/commit/" + rev("main")},
        {"commit v2", std::nullopt},       // an annotated tag is not followed to its commit
        {"commit treetag", std::nullopt},  // nor is a tag of a tree a commit
        {"commit main~1", std::nullopt},   // revision syntax names nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.href) EXPECT_TRUE(contains(shown, "<a href=\"" + *c.href + "\" class=\"font-monospace\">" + c.label + "</a>")) << shown;
        else EXPECT_TRUE(contains(shown, "<span class=\"font-monospace\">" + c.label + "</span>")) << shown;
    }
}

}  // namespace
}  // namespace webdiff
