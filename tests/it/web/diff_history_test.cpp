// The commit lists and the compare page over HTTP against the real server: paging and the path filter against
// the git client's history, the branch and tag routes, the comparison's commits and changed files against
// git, the compare form, the per-file diff bodies of a comparison, and who is offered to open a pull.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "deep_history_fixture.hpp"
#include "diff_fixture.hpp"

namespace webdiff {
namespace {

// Returns the half-open range [from, to) of `all`. Clamping `to` first lets callers pass a plain
// page size: with 50 commits, 0 to 100 gives all 50. A `from` at or past the clamped end gives an
// empty list, so the iterators below never run backwards or past the end. The 0, 0 of a table row
// means that the page lists nothing.
std::vector<std::string> slice(const std::vector<std::string>& all, std::size_t from, std::size_t to) {
    to = std::min(to, all.size());
    if (from >= to) return {};
    return std::vector<std::string>(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(to));
}

// Orders by path alone, which is the order git_files returns because it collects into a std::map.
// The list is taken by value, so the caller's own copy keeps the page order; the compare test
// still needs that order to turn a position into a file index.
std::vector<std::pair<std::string, Counts>> sorted(std::vector<std::pair<std::string, Counts>> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return v;
}

// A query value, form-encoded.
std::string form(const std::string& value) { return base::url::form_serialize({{"", value}}).substr(1); }

// The href of the page link marked `marker` ("data-next" or "data-previous"), or "".
std::string link(const std::string& page, const std::string& marker) {
    // The href stands before the marker in the page's tag, hence the backward search from the
    // marker; the 6 skips the characters of href=" so that the result starts at the address
    // itself.
    auto at = page.find(marker);
    if (at == std::string::npos) return {};
    auto href = page.rfind("href=\"", at) + 6;
    return page.substr(href, page.find('"', href) - href);
}

// Paging is checked against `rev-list main`: for each query the listed ids must equal one slice of
// that list, in the same order, and the next and previous links must be there or be missing as the
// row says.
TEST_F(WebDiff, CommitListPagesFollowGitLog) {
    const auto all = lines_of(git("rev-list main"));
    // The bounds in the table are worked out for exactly 50 commits (page 3 of 20 is 40 to 50), so
    // a fixture with another number of commits stops the test here instead of failing row by row.
    ASSERT_EQ(all.size(), 50u);
    struct Case {
        std::string query;
        std::size_t from, to;
        std::string next, previous;  // the end of each link, or "" for none
    };
    // `page_num` is read as another name for `page`, but links are written with `page`: page 2 of
    // 7 covers 7 to 14 and links on to page=3. A link to the first page leaves the number out. A
    // per_page of 0 shows one commit, page 0 counts as the first, and a page past the end is empty
    // yet still links back, from 9 to 8. An unknown parameter such as foo=1 is carried into the
    // links.
    const std::vector<Case> cases = {
        {"", 0, 20, "/ann/diffs/commits?page=2", ""},
        {"?page=3", 40, 50, "", "/ann/diffs/commits?page=2"},
        {"?page_num=2&per_page=7", 7, 14, "/ann/diffs/commits?per_page=7&page=3", "/ann/diffs/commits?per_page=7"},
        {"?per_page=0", 0, 1, "/ann/diffs/commits?per_page=0&page=2", ""},
        {"?per_page=500", 0, 50, "", ""},
        {"?page_num=0", 0, 20, "/ann/diffs/commits?page=2", ""},
        {"?page=9", 0, 0, "", "/ann/diffs/commits?page=8"},
        {"?foo=1", 0, 20, "/ann/diffs/commits?foo=1&page=2", ""},
    };
    // No session is set, so the pages are read as a visitor, which works because the repository is
    // public.
    auto b = as(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const std::string page = body(b, "/ann/diffs/commits" + c.query);
        EXPECT_EQ(listed_commits(page), slice(all, c.from, c.to));
        std::string next = link(page, "data-next"), previous = link(page, "data-previous");
        // Every string ends with "", so ends_with alone would accept an unexpected link in a row
        // that wants none. Comparing emptiness first closes that gap.
        EXPECT_EQ(next.empty(), c.next.empty()) << next;
        EXPECT_TRUE(next.ends_with(c.next)) << next;
        EXPECT_EQ(previous.empty(), c.previous.empty()) << previous;
        EXPECT_TRUE(previous.ends_with(c.previous)) << previous;
    }
    // Each entry: the first line of the message, the short id, the author's name trimmed, the committer time.
    const std::string page = body(b, "/ann/diffs/commits?page=3");
    // The entry is looked up on page 3, so v1 has to stay among the ten oldest commits of main, at
    // positions 40 to 49. The markup is matched with its line breaks and indentation, so a change
    // of the template's whitespace fails here too.
    const std::string v1 = rev("v1");
    EXPECT_TRUE(contains(page, "data-commit=\"" + v1 + "\">\n    <a href=\"/ann/diffs/commit/" + v1 + "\"><code>" + v1.substr(0, 8) +
                                   "</code></a>\n    <span data-message>Change many things</span>"));
    EXPECT_TRUE(contains(page,
                         "<span data-author>Ann Author</span> · <time datetime=\"2024-01-01T12:00:00Z\" "
                         "title=\"2024-01-01T12:00:00Z\">"));
    // The angle brackets confine the match to an element's text; the same timestamp does appear on
    // the page, but inside the quoted datetime and title attributes.
    EXPECT_FALSE(contains(page, ">2024-01-01T12:00:00Z<")) << "the list shows the time as relative text";
}

// The expected list is built commit by commit from a comparison with the first parent. A plain
// `git rev-list main -- path` would not do as the oracle here: it simplifies history and leaves
// out a merge that equals one of its parents for that path, while this list keeps a merge that
// differs from its first parent.
TEST_F(WebDiff, CommitListPathFilterKeepsCommitsThatChangedThePathAgainstTheirFirstParent) {
    const auto all = lines_of(git("rev-list main"));
    // A commit changed a path when the path differs from its first parent's (a root commit: when it holds it).
    auto changed = [&](const std::string& id, const std::string& path) {
        // Both probes below are read through their exit status: `rev-parse --verify` fails when
        // there is no first parent, which marks a root commit, and `diff --quiet` exits nonzero
        // when the path differs. A root commit has nothing to compare with, so there the path
        // counts as changed if ls-tree prints an entry for it.
        const std::string repo = vtest::git_cli::quote(world->repo_dir(*diffs));
        auto parent = vtest::git_cli::run("git -C " + repo + " rev-parse -q --verify " + id + "^1", false);
        if (parent.status != 0) return !git("ls-tree " + id + " -- " + path).empty();
        return vtest::git_cli::run("git -C " + repo + " diff --quiet " + id + "^1 " + id + " -- " + path).status != 0;
    };
    // `path` is what git is asked about and `query` is what the page is sent; they differ where
    // the page has to normalise its input, as with /src/ and src.
    struct Case {
        std::string query, path, shown;  // shown: the filter the page names, "" for none
    };
    // The slashes around /src/ are dropped both for the filter and for the name shown. A path that
    // no commit ever held is no error: the page answers 200, names the filter and lists nothing.
    const std::vector<Case> cases = {
        {"?path=/src/", "src", "src"},
        {"?path=counter.txt&per_page=100", "counter.txt", "counter.txt"},
        {"?path=topic.txt", "topic.txt", "topic.txt"},  // the merge and the topic's own commits
        {"?path=keep.txt", "keep.txt", "keep.txt"},     // the root commit holds it
        {"?path=script.sh", "script.sh", "script.sh"},  // a mode change
        {"?path=gone.txt", "gone.txt", "gone.txt"},     // added, then deleted
        {"?path=nothing-here", "nothing-here", "nothing-here"},
    };
    auto b = as(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::vector<std::string> expected;
        // Walking `all` in rev-list order keeps the matches in the order in which the page must
        // list them.
        for (const auto& id : all)
            if (changed(id, c.path)) expected.push_back(id);
        const std::string page = body(b, "/ann/diffs/commits" + c.query);
        // Without per_page a page holds 20 commits, so a longer list of matches is compared up to
        // its twentieth entry; the counter.txt row asks for 100 to see further.
        std::size_t size = contains(c.query, "per_page=100") ? 100 : 20;
        EXPECT_EQ(listed_commits(page), slice(expected, 0, size));
        EXPECT_TRUE(contains(page, "data-path-filter>" + c.shown + "<"));
    }
    // The merge counts against its first parent only.
    EXPECT_TRUE(contains(body(b, "/ann/diffs/commits?path=topic.txt"), "data-commit=\"" + rev("main~44") + "\""));
    // main-only.txt is the same in the merge as in its first parent, so the merge is not listed
    // for it, whereas topic.txt came in through the merge and is.
    EXPECT_FALSE(contains(body(b, "/ann/diffs/commits?path=main-only.txt"), "data-commit=\"" + rev("main~44") + "\""));
    // A filter of slashes only filters nothing; the second page of a filter skips matches, not walk steps.
    const std::string slash = body(b, "/ann/diffs/commits?path=/");
    // The marker has to be missing altogether, not present with an empty name, since the slashes
    // leave no filter behind.
    EXPECT_FALSE(contains(slash, "data-path-filter"));
    EXPECT_EQ(listed_commits(slash), slice(all, 0, 20));
    // All matches for counter.txt, so that page 2 of 5 can be checked as matches 5 to 10. Skipping
    // five walked commits instead would give a different slice as soon as one of them left the
    // file alone.
    std::vector<std::string> counter;
    for (const auto& id : all)
        if (changed(id, "counter.txt")) counter.push_back(id);
    EXPECT_EQ(listed_commits(body(b, "/ann/diffs/commits?path=counter.txt&per_page=5&page=2")), slice(counter, 5, 10));
}

// Works on its own 600-commit repository, because the 50 commits of "diffs" are too few to show
// whether a filter gives up after a limited walk or loses its place between pages.
TEST_F(WebDiff, APathFilterFindsAChangeDeepInTheHistoryAndPagesOnFromTheLastCommitShown) {
    // Created empty on disk because the history is written afterwards by fast-import, whose first
    // commit has no parent and starts the main branch.
    static const models::Repo deep = world->repo(*ann, "deep", {.on_disk = true, .empty = true});
    deep_history::make(world->repo_dir(deep));
    // The helper git() is tied to "diffs", so this repository needs its own call. Its history is
    // linear, so git's simplification for a path has no merges to drop and rev-list can serve as
    // the oracle directly.
    auto log = [&](const std::string& path) {
        return lines_of(vtest::git_cli::sh("git -C " + vtest::git_cli::quote(world->repo_dir(deep)) + " rev-list main -- " + path));
    };
    auto b = as(nullptr);
    // A path only the root commit changed lies 599 commits down: it is found, as git finds it.
    const auto root_only = log("root-only.txt");
    ASSERT_EQ(root_only.size(), 1u);
    EXPECT_EQ(listed_commits(body(b, "/ann/deep/commits?path=root-only.txt")), root_only);

    // The pages of a filter, followed by their next links, list what git lists, each page once; a next link
    // names the page's last commit as the point to resume after, a previous link finds its page by number.
    const auto every3 = log("every3.txt");
    // every3.txt is written by steps 0, 3, 6 and so on to 597, which makes 200 commits; at 30 a
    // page that is six full pages and a last one of 20.
    ASSERT_EQ(every3.size(), 200u);
    std::vector<std::string> walked;
    std::string target = "/ann/deep/commits?path=every3.txt&per_page=30";
    std::string second;
    // Seven pages are expected, so the limit of 10 does not cut a correct walk short, but it ends
    // one whose next links go round in circles.
    for (int pages = 0; !target.empty() && pages < 10; ++pages) {
        const std::string page = body(b, target);
        const auto ids = listed_commits(page);
        // A next link must not lead to an empty page, and ids.back() below needs at least one id;
        // hence the assertion that stops the test.
        ASSERT_FALSE(ids.empty()) << target;
        walked.insert(walked.end(), ids.begin(), ids.end());
        std::string next = webtest::unescaped(link(page, "data-next"));
        // The last page has no next link. `next` is then empty, and assigning it to `target` ends
        // the loop.
        if (!next.empty()) {
            EXPECT_TRUE(contains(next, "after=" + ids.back())) << next;
            // `pages` counts from 0 while page numbers count from 1, so the first page, with
            // `pages` at 0, links to page 2.
            EXPECT_TRUE(contains(next, "page=" + std::to_string(pages + 2))) << next;
            // Keeps the part from the path onwards, whatever stands before it in the link, because
            // the test browser is given targets that begin with a slash.
            next = next.substr(next.find("/ann/"));
        }
        // Remembers the address of page 2 as it was linked, resume point included, so that its
        // previous link can be examined after the walk.
        if (pages == 1) second = target;
        target = next;
    }
    // One comparison covers three things: no match is lost at a page boundary, none is listed
    // twice, and the order is git's.
    EXPECT_EQ(walked, every3);
    const std::string page2 = body(b, second);
    const std::string previous = webtest::unescaped(link(page2, "data-previous"));
    EXPECT_FALSE(contains(previous, "after=")) << previous;
    // Going back from a resumed page has to work by number alone: the previous link of page 2 must
    // bring up the first 30 matches again.
    EXPECT_EQ(listed_commits(body(b, previous.substr(previous.find("/ann/")))), slice(every3, 0, 30));
    // Numbered pages of a filter still skip matches, and agree with the resumed ones.
    EXPECT_EQ(listed_commits(body(b, "/ann/deep/commits?path=every3.txt&per_page=30&page=2")), slice(every3, 30, 60));
    // A resume point is a full commit id; one no walk reaches lists nothing.
    auto bad = b.get("/ann/deep/commits?path=every3.txt&after=abc");
    // "abc" is refused while the query is being read, with the same message as any other malformed
    // parameter. Forty zeros have the form of an id, so the request below succeeds and the walk
    // simply never meets its starting point.
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(contains(bad.body, "Failed to deserialize query string")) << bad.body;
    EXPECT_TRUE(listed_commits(body(b, "/ann/deep/commits?path=every3.txt&after=" + std::string(40, '0'))).empty());
}

// Checks how the ref in the address is chosen and labelled, and which lookup answers when it
// fails. The text expected with a 404 tells a missing branch, a missing tag and a tag that leads
// to no commit apart.
TEST_F(WebDiff, CommitListRoutesOfBranchesAndTags) {
    // Used by the last rows about "blank": in a repository without commits, the list of main is an
    // empty page with status 200, while any other branch name is still a 404.
    world->repo(*ann, "blank", {.on_disk = true, .empty = true});
    // `first` is resolved with rev(), which reads "diffs"; rows about other repositories therefore
    // leave it empty, and so do the rows that expect an error.
    struct Case {
        std::string target;
        int status;
        std::vector<std::string> present;
        std::string first;  // the first listed commit, as a revision
    };
    // The compare link takes main as its source and the listed ref as its target, with the slash
    // of feature/x encoded as %2F; on main itself it carries no query. A tag is labelled "tag v1"
    // but goes into the link as plain v1. With a path filter the newest match comes first, which
    // for src on feature/x is the parent of v1, not the branch's tip.
    const std::vector<Case> cases = {
        {"/ann/diffs/commits/main",
         200,
         {"data-ref-label>main<", "href=\"/ann/diffs/compare\" data-compare", "<title>Ann Owner / Diffs commits · Voskarn</title>"},
         "main"},
        {"/ann/diffs/commits/topic", 200, {"data-ref-label>topic<", "href=\"/ann/diffs/compare?source=main&target=topic\""}, "topic"},
        {"/ann/diffs/commits/feature%2Fx",
         200,
         {"data-ref-label>feature/x<", "href=\"/ann/diffs/compare?source=main&target=feature%2Fx\""},
         "feature/x"},
        {"/ann/diffs/commits/feature%2Fx?path=/src/", 200, {"href=\"/ann/diffs/commits/feature%2Fx\">Whole history"}, "v1^"},
        {"/ann/diffs/commits/tag/v1", 200, {"data-ref-label>tag v1<", "href=\"/ann/diffs/compare?source=main&target=v1\""}, "v1"},
        {"/ann/diffs/commits/tag/v2", 200, {"data-ref-label>tag v2<"}, "main"},
        {"/ann/diffs/commits/nope", 404, {"branch"}, ""},
        {"/ann/diffs/commits/tag/nope", 404, {"repo_tag"}, ""},
        {"/ann/diffs/commits/tag/treetag", 404, {"repo_commit"}, ""},
        {"/ann/diffs/commits?path=src&path=lib", 400, {"duplicate field `path`"}, ""},
        {"/ann/diffs/commits?page=x", 400, {"Failed to deserialize query string"}, ""},
        {"/ann/blank/commits", 200, {"data-empty-repo", "data-ref-label>main<"}, ""},
        {"/ann/blank/commits/main", 200, {"data-empty-repo"}, ""},
        {"/ann/blank/commits/dev", 404, {"branch"}, ""},
        {"/teams/core/app/commits", 200, {"<title>core team / App commits"}, ""},
    };
    auto b = as(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = b.get(c.target);
        EXPECT_EQ(r.status, c.status);
        const std::string page = webtest::unescaped(r.body);
        for (const auto& p : c.present) EXPECT_TRUE(contains(page, p)) << p << "\n" << page.substr(0, 300);
        if (!c.first.empty()) {
            auto ids = listed_commits(page);
            // front() on an empty list would be undefined, so a page that lists no commits ends
            // the test here.
            ASSERT_FALSE(ids.empty());
            EXPECT_EQ(ids.front(), rev(c.first));
        }
    }
}

// Holds the compare page to two separate git answers: the commits are those reachable from the
// target but not from the source, while the files come from a direct diff of the two trees. That
// is why main to v1 can list no commits and still show changes.
TEST_F(WebDiff, ComparePageListsTheCommitsAndChangesGitShows) {
    auto b = as(nullptr);
    struct Case {
        std::string source, target;
    };
    // Ahead, behind (the source-only work reversed), equal, and a merge range.
    const std::vector<Case> cases = {{"v1", "main"}, {"main", "v1"}, {"main", "main"}, {"feature/x", "topic"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + "..." + c.target);
        // The same encoded query is used for the request and, further down, for the link expected
        // on the page, so the page must encode refs just as form() does: feature/x as feature%2Fx.
        const std::string query = "source=" + form(c.source) + "&target=" + form(c.target);
        const std::string page = body(b, "/ann/diffs/compare?" + query + "&per_page=100");
        EXPECT_TRUE(contains(page, "<title>Ann Owner / Diffs compare " + c.source + "..." + c.target + " · Voskarn</title>"));
        EXPECT_TRUE(contains(page, "data-compare-source=\"" + rev(c.source) + "\" data-compare-target=\"" + rev(c.target) + "\""));
        // per_page=100 is more than any of these ranges holds, so the whole range is on one page
        // and can be compared without slicing.
        EXPECT_EQ(listed_commits(page), lines_of(git("rev-list " + c.target + " ^" + c.source)));
        auto files = listed_files(page);
        // Sorting applies to a copy; `files` itself must stay in page order for the indexes used
        // below.
        EXPECT_EQ(sorted(files), git_files(c.source, c.target));
        // Each file's diff is fetched by its position on the page. Positions in the address and in
        // the card ids start at 1, so files[0] is index=1 and "file-1".
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto& [path, counts] = files[i];
            // A binary file has no rows to compare. crlf.txt is left out because the counts ignore
            // carriage returns at line ends while git_hunks does not, so git's plain hunks are no
            // oracle for its rows.
            if (counts.add == "-" || path == "crlf.txt") continue;
            SCOPED_TRACE(path);
            const std::string href = "/ann/diffs/compare-diff?" + query + "&index=" + std::to_string(i + 1);
            const std::string fragment = body(b, href);
            EXPECT_EQ(rows_as_text(fragment), git_hunks(c.source, c.target, path));
            // The page itself carries the first file's rows only; every other file waits behind its link.
            const std::string card = between(page, "id=\"file-" + std::to_string(i + 1) + "\"", "</article>");
            // The closing quote in the card's id keeps "file-1" from also matching "file-10".
            EXPECT_EQ(rows_as_text(card), i == 0 ? git_hunks(c.source, c.target, path) : "");
            EXPECT_EQ(contains(card, "href=\"" + href + "\""), i != 0) << card.substr(0, 600);
        }
        if (files.empty()) { EXPECT_TRUE(contains(page, "data-no-changes")); }
    }
}

// Covers the page's two faces, the form and the comparison, and the rules for what counts as a
// revision. Both parameters have to be given and non-blank for a comparison; otherwise the form
// comes back.
TEST_F(WebDiff, CompareFormLinksAndPaging) {
    auto b = as(nullptr);
    struct Case {
        std::string query;
        int status;
        std::vector<std::string> present;
    };
    // The merge is used as a target by its full id, and main~45, its first parent, is the commit
    // that follows it in the range.
    const std::string merge = rev("main~44");
    // The form defaults a missing field to main but returns given text untouched, blanks and empty
    // target included; a comparison trims it. Git's revision expressions (main~1, main^{tree},
    // :/Step) are refused, although git itself could resolve them. Shortened ids of 12, 7 and 6
    // digits work, 3 are too few. The commit behind refs/pulls/1/head is refused by ref name, by
    // full id and by shortened id. The pull link swaps the roles: the compare's target becomes
    // source_ref and its source target_ref.
    const std::vector<Case> cases = {
        {"",
         200,
         {"data-compare-form", "name=\"source\" value=\"main\"", "name=\"target\" value=\"main\"",
          "<title>Ann Owner / Diffs compare · Voskarn"}},
        {"?source=topic", 200, {"data-compare-form", "name=\"source\" value=\"topic\"", "name=\"target\" value=\"main\""}},
        {"?source=%20main&target=", 200, {"name=\"source\" value=\" main\"", "name=\"target\" value=\"\""}},
        {"?source=%20main%20&target=topic", 200, {"compare main...topic · Voskarn", "<code>main</code> with <code>topic</code>"}},
        {"?source=main&target=a%26b", 200, {"href=\"/ann/diffs/pulls/create?source_repo=ann%2Fdiffs&source_ref=a%26b&target_ref=main\""}},
        {"?source=main&target=v2", 200, {"data-compare-target=\"" + rev("main") + "\"", "data-no-changes"}},
        {"?source=v1&target=" + merge + "&page_num=2&per_page=1",
         200,
         {"data-commit=\"" + rev("main~45") + "\"", "/ann/diffs/compare?per_page=1&source=v1&target=" + merge + "&page=3\"",
          "/ann/diffs/compare?per_page=1&source=v1&target=" + merge + "\" rel=\"prev\""}},
        {"?source=main&target=main%5E%7Btree%7D", 404, {"repo_commit"}},
        {"?source=main&target=treetag", 404, {"repo_commit"}},
        {"?source=main&target=main~1", 404, {"repo_commit"}},
        {"?source=main&target=%3A%2FStep", 404, {"repo_commit"}},
        {"?source=main&target=" + rev("v1").substr(0, 12), 200, {"data-compare-target=\"" + rev("v1") + "\""}},
        {"?source=" + rev("main").substr(0, 7) + "&target=" + rev("v1").substr(0, 6),
         200,
         {"data-compare-source=\"" + rev("main") + "\" data-compare-target=\"" + rev("v1") + "\""}},
        {"?source=main&target=" + rev("v1").substr(0, 3), 404, {"repo_commit"}},
        {"?source=main&target=" + rev("v1").substr(0, 12) + "~1", 404, {"repo_commit"}},
        {"?source=main&target=" + git("rev-parse refs/pulls/1/head").substr(0, 40), 404, {"repo_commit"}},
        {"?source=main&target=" + git("rev-parse refs/pulls/1/head").substr(0, 10), 404, {"repo_commit"}},
        {"?source=main&target=refs%2Fpulls%2F1%2Fhead", 404, {"repo_commit"}},
        {"?source=nope&target=main", 404, {"repo_commit"}},
        {"?source=main&target=" + rev("v1"), 200, {"data-compare-target=\"" + rev("v1") + "\""}},
        {"?source=main&source=v1&target=main", 400, {"duplicate field `source`"}},
        // The revisions are read before the paging.
        {"?source=main&source=v1&page=x", 400, {"duplicate field `source`"}},
        {"?per_page=-1&target=a&target=b", 400, {"duplicate field `target`"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Uses get() directly instead of body(), since the expected status differs from row to
        // row.
        auto r = b.get("/ann/diffs/compare" + c.query);
        EXPECT_EQ(r.status, c.status);
        const std::string page = webtest::unescaped(r.body);
        for (const auto& p : c.present) EXPECT_TRUE(contains(page, p)) << p << "\n" << page.substr(0, 300);
    }
    // A revision that names nothing here comes back on the compare form: that field marked, both as typed.
    // Both are resolved, the source first, before either is loaded as a commit: of two that fail, the source is
    // marked, and a target that names nothing is marked before a source that names no commit.
    for (const auto& [query, id, typed] : {std::tuple{"?source=nope&target=main", "compare-source", "nope"},
                                           std::tuple{"?source=main&target=mian", "compare-target", "mian"},
                                           std::tuple{"?source=nope&target=mian", "compare-source", "nope"},
                                           std::tuple{"?source=treetag&target=mian", "compare-target", "mian"}}) {
        SCOPED_TRACE(query);
        auto r = b.get(std::string("/ann/diffs/compare") + query);
        // The form is shown again, but the answer keeps the status 404; it does not turn into a
        // successful page.
        EXPECT_EQ(r.status, 404);
        webtest::expect_field_marked(r.body, id, "repo_commit");
        const std::string page = webtest::unescaped(r.body);
        EXPECT_TRUE(contains(page, "data-compare-form"));
        // Looks for the text of the marked field, which must survive as typed so that the user can
        // correct it.
        EXPECT_TRUE(contains(page, std::string("value=\"") + typed + "\""));
    }
    // The paged case lists exactly the second newest commit of the range.
    auto paged = listed_commits(body(b, "/ann/diffs/compare?source=v1&target=" + merge + "&page_num=2&per_page=1"));
    // With one commit a page, page 1 holds the merge itself, so page 2 must hold its first parent
    // and nothing else.
    EXPECT_EQ(paged, std::vector<std::string>{rev("main~45")});
    // Unknown repository and unknown revision on it.
    EXPECT_EQ(b.get("/ann/nothing/compare?source=nope&target=main").status, 404);
    // A team repository proposes the pull with its locator encoded, in the form the pull form reads back.
    EXPECT_TRUE(contains(body(b, "/teams/core/app/compare?source=main&target=topic"),
                         "href=\"/teams/core/app/pulls/create?source_repo=teams%2Fcore%2Fapp&source_ref=topic&target_ref=main\""));
}

// Follows the offered link the way a user would: compare page, pull form, submission, then the
// stored row. It shows that the encoded locator written by one page is understood by the next.
TEST_F(WebDiff, ATeamRepositorysCompareOffersAPullItsFormOpens) {
    auto o = as(olga);
    const std::string compare = body(o, "/teams/core/app/compare?source=main&target=topic");
    const std::string mark = "href=\"/teams/core/app/pulls/create?";
    const auto at = compare.find(mark);
    ASSERT_NE(at, std::string::npos) << compare.substr(0, 600);
    // `at` points at the h of href=", so the address starts 6 characters later and its length is
    // the distance from there to the closing quote.
    const std::string create = compare.substr(at + 6, compare.find('"', at + 6) - at - 6);
    // This local `form` holds the page's HTML and hides the helper function of the same name for
    // the rest of the test.
    const std::string form = body(o, create);
    const std::string source_repo = webtest::Browser::form_value(form, "source_repo");
    EXPECT_EQ(source_repo, "teams/core/app");
    // The fields are sent back with the values the form supplied, and the token comes from a page
    // fetched in the same session; only the title is the test's own.
    auto r = o.post_form("/teams/core/app/pulls/create", {{"source_repo", source_repo},
                                                          {"source_ref", webtest::Browser::form_value(form, "source_ref")},
                                                          {"target_ref", webtest::Browser::form_value(form, "target_ref")},
                                                          {"title", "From the comparison"},
                                                          {"csrf_token", webtest::Browser::form_value(form, "csrf_token")}});
    ASSERT_EQ(r.status, 303) << webtest::unescaped(r.body).substr(0, 800);
    EXPECT_TRUE(r.header("location").value_or("").starts_with("/teams/core/app/pulls/")) << r.header("location").value_or("");
    // Joining on the source repository shows that the pull was tied to the team's "app" and not
    // just stored under the right title. The title is used by no other test in this file, so the
    // count stays at 1 in the world that the tests share.
    EXPECT_EQ(world->count("select count(*) as n from repo_pull p join repo s on s.id = p.source_repo_id "
                           "where s.team_id is not null and s.slug = 'app' and p.title = 'From the comparison'"),
              1);
}

// Pins the order of the refusals through their texts, since most rows share the status 404 and the
// status alone would not tell which check answered.
TEST_F(WebDiff, CompareDiffBodyRefusals) {
    struct Case {
        std::string target;
        int status;
        std::string text;
    };
    // A missing index is answered first, even for an unknown repository. With an index the
    // repository is looked up, and then a blank or missing source or target gives "compare", an
    // unknown revision "repo_commit", and a position beyond the files "commit_diff". Comparing
    // main with itself has no files, so even index 1 is out of range. An index of 0 is accepted
    // and echoed as 0, and %2B1, which decodes to +1, is read as 1.
    const std::vector<Case> cases = {
        {"/ann/nothing/compare-diff?source=main&target=topic", 404, "commit_diff"},
        {"/ann/nothing/compare-diff?source=main&target=topic&index=1", 404, "repo with slug 'nothing' not found"},
        {"/ann/diffs/compare-diff?source=main&target=topic", 404, "commit_diff"},
        {"/ann/diffs/compare-diff", 404, "commit_diff"},
        {"/ann/diffs/compare-diff?source=%20%20%20&target=topic&index=1", 404, "compare"},
        {"/ann/diffs/compare-diff?target=topic&index=1", 404, "compare"},
        {"/ann/diffs/compare-diff?source=main&target=&index=1", 404, "compare"},
        {"/ann/diffs/compare-diff?source=main&source=v1&target=topic&index=1", 400, "duplicate field `source`"},
        {"/ann/diffs/compare-diff?source=main&target=topic&index=x", 400, "Failed to deserialize query string"},
        {"/ann/diffs/compare-diff?source=main&target=main&index=1", 404, "commit_diff"},
        {"/ann/diffs/compare-diff?source=main&target=nope&index=1", 404, "repo_commit"},
        {"/ann/diffs/compare-diff?source=main&target=topic&index=0&foo=1", 200, "data-diff-body=\"0\""},
        {"/ann/diffs/compare-diff?source=main&target=topic&index=%2B1", 200, "data-diff-body=\"1\""},
        {"/ann/diffs/compare-diff?source=main&target=topic&index=999", 404, "commit_diff"},
    };
    auto b = as(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = b.get(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(webtest::unescaped(r.body), c.text)) << r.body.substr(0, 300);
    }
}

// The comparison page answers who may read first; its one file's diff without a position answers that it has
// none before any lookup, whoever asks about whichever repository.
TEST_F(WebDiff, ComparisonRoutesWithoutAQuery) {
    // A private repository makes the access check visible: a visitor is sent to sign in, bob is
    // refused with 403, and ann, the owner, gets the form.
    world->repo(*ann, "hidden-diffs", {.visibility = models::RepoVisibility::Private, .on_disk = true});
    struct Case {
        const models::User* who;
        std::string path;
        int status;
        std::string text;  // the start of the location of a redirect, else a text of the body
    };
    // The rows without an index give 404 "commit_diff" to all three viewers, so that answer
    // reveals nothing about whether the repository exists; adding index=1 brings the access check
    // back.
    const std::vector<Case> cases = {
        {nullptr, "/ann/hidden-diffs/compare", 303, "/signin?next=%2Fann%2Fhidden-diffs%2Fcompare"},
        {nullptr, "/ann/hidden-diffs/compare-diff", 404, "commit_diff"},
        {nullptr, "/ann/hidden-diffs/compare-diff?index=1", 303, "/signin?next=%2Fann%2Fhidden-diffs%2Fcompare-diff"},
        {bob, "/ann/hidden-diffs/compare", 403, "repo_owner"},
        {bob, "/ann/hidden-diffs/compare-diff", 404, "commit_diff"},
        {bob, "/ann/hidden-diffs/compare-diff?index=1", 403, "repo_owner"},
        {nullptr, "/ann/nothing/compare-diff", 404, "commit_diff"},
        {ann, "/ann/hidden-diffs/compare", 200, "data-compare-form"},
        {ann, "/ann/hidden-diffs/compare-diff", 404, "commit_diff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto b = as(c.who);
        auto r = b.get(c.path);
        EXPECT_EQ(r.status, c.status);
        // Only the start of the location is compared, so whatever the redirect appends after the
        // path, such as the encoded query, is left open.
        if (r.status == 303) EXPECT_TRUE(r.header("location").value_or("").starts_with(c.text)) << r.header("location").value_or("");
        else EXPECT_TRUE(contains(webtest::unescaped(r.body), c.text)) << r.body.substr(0, 300);
    }
}

// Runs one comparison per pair of repository and viewer and reads the block that either offers the
// pull or explains the refusal.
TEST_F(WebDiff, PullCreationIsOfferedByThePolicyOfAPublicRepository) {
    const std::string members = "Pull creation is limited to team members, repo owners, and staff for this public repo.";
    const std::string owners = "Pull creation is limited to repo owners and staff for this public repo.";
    const std::string archived = "Archived repos are read-only.";
    // The topic branch is needed because the page has to resolve both refs; without it body()
    // would meet a 404 instead of the offer. `set` is a list of SQL assignments for the
    // repository's row, and an empty one leaves the row as created.
    auto personal = [&](const std::string& slug, const std::string& set) {
        auto r = world->repo(*ann, slug, {.on_disk = true});
        world->commit(r, "topic", "topic.txt", "topic\n", "main");
        if (!set.empty()) world->alter_repo(r, set);
        return "/ann/" + slug;
    };
    auto team = [&](const std::string& slug, const std::string& set, models::RepoVisibility v) {
        auto r = world->repo(*carl, slug, {.team = core->id, .visibility = v, .on_disk = true});
        world->commit(r, "topic", "topic.txt", "topic\n", "main");
        world->alter_repo(r, set);
        return "/teams/core/" + slug;
    };
    const std::string pany = personal("p-any", "public_repo_pull_policy = 'any'");
    const std::string pteam = personal("p-team", "public_repo_pull_policy = 'team'");
    const std::string powner = personal("p-owner", "public_repo_pull_policy = 'owner'");
    // Archived and open to anyone at once, to show that the archive rule wins over the most
    // generous policy, for ann and boss as well.
    const std::string parch = personal("p-arch", "status = 'archived', public_repo_pull_policy = 'any'");
    const std::string tteam = team("t-team", "public_repo_pull_policy = 'team'", models::RepoVisibility::Public);
    const std::string towner = team("t-owner", "public_repo_pull_policy = 'owner'", models::RepoVisibility::Public);
    // Carries the owner policy although it is private: mia may open a pull here but not in
    // t-owner, which shows that the policy binds public repositories only.
    const std::string tpriv = team("t-priv", "public_repo_pull_policy = 'owner'", models::RepoVisibility::Private);

    // "" allowed; otherwise the sentence shown. Carl created the team repositories without being in the team.
    struct Case {
        std::string repo;
        const models::User* viewer;
        std::string message;
    };
    // The refusal does not always name the configured policy: on ann's own p-team a visitor reads
    // the sentence about team members, but the signed-in bob and mia read the one about owners, as
    // a personal repository has no team to belong to. On the team's t-team, bob gets the members
    // sentence. Carl passes as the creator there.
    const std::vector<Case> cases = {
        {pany, nullptr, ""},       {pany, bob, ""},         {pteam, nullptr, members}, {pteam, ann, ""},
        {pteam, boss, ""},         {pteam, bob, owners},    {pteam, mia, owners},      {powner, nullptr, owners},
        {powner, ann, ""},         {powner, boss, ""},      {powner, olga, owners},    {parch, nullptr, archived},
        {parch, ann, archived},    {parch, boss, archived}, {tteam, nullptr, members}, {tteam, carl, ""},
        {tteam, boss, ""},         {tteam, mia, ""},        {tteam, olga, ""},         {tteam, bob, members},
        {towner, nullptr, owners}, {towner, carl, ""},      {towner, olga, ""},        {towner, mia, owners},
        {towner, bob, owners},     {tpriv, mia, ""},        {tpriv, boss, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo + " as " + (c.viewer ? c.viewer->username.value : std::string("a visitor")));
        auto b = as(c.viewer);
        const std::string page = body(b, c.repo + "/compare?source=main&target=topic");
        // Cutting out the offer's block keeps links elsewhere on the page from satisfying the
        // checks. If the block is missing the result is empty, and the positive check of either
        // branch fails.
        const std::string offer = between(page, "data-pull-offer", "</div>");
        if (c.message.empty()) {
            EXPECT_TRUE(contains(offer, "data-create-pull")) << offer;
            EXPECT_FALSE(contains(offer, "data-pull-refused"));
        } else {
            EXPECT_TRUE(contains(offer, "data-pull-refused>" + c.message + "<")) << offer;
            EXPECT_FALSE(contains(offer, "data-create-pull"));
        }
    }
}

// The pull-creation check of a public team repository whose team cannot be read (its lookup by id refused, the
// rest of the page's reads let through): the logged 500 "db_error" named for the check, before the refs are
// resolved; a visitor, for whom the policy decides alone, reads the page.
TEST_F(WebDiff, APullCreationCheckTheStoreFailsIsTheLogged500BeforeTheRefs) {
    // Built once by a lambda called on the spot. The 'team' policy matters, since deciding it for
    // a signed-in user requires the team to be read, which is the read this test refuses.
    static const models::Repo checked = [] {
        auto r = world->repo(*carl, "t-check", {.team = core->id, .on_disk = true});
        world->commit(r, "topic", "topic.txt", "topic\n", "main");
        return world->alter_repo(r, "public_repo_pull_policy = 'team'");
    }();
    (void)checked;
    const std::string members = "Pull creation is limited to team members, repo owners, and staff for this public repo.";
    struct Case {
        const models::User* viewer;
        std::string target;
        int status;
        std::string text;  // the error page's detail, or a text of the page
    };
    // Bob's second row names two refs that do not exist. Resolving them first would give a 404, so
    // the 500 proves that the check comes earlier. The visitor's row runs under the same refusal
    // and must still get the full page.
    const std::vector<Case> cases = {
        {bob, "/teams/core/t-check/compare?source=main&target=topic", 500, "internal server error: db_error"},
        {bob, "/teams/core/t-check/compare?source=nope&target=nowhere", 500, "internal server error: db_error"},
        {nullptr, "/teams/core/t-check/compare?source=main&target=topic", 200, "data-pull-refused>" + members + "<"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " as " + (c.viewer ? c.viewer->username.value : std::string("a visitor")));
        auto b = as(c.viewer);
        // The server's output grows over the whole suite, so its length before the request marks
        // where this request's lines begin.
        const std::size_t from = srv->output().size();
        // Declared outside the block so that it outlives `refused`; the request runs while the
        // refusal is in force, and the checks follow after the block has ended.
        vtest::HttpResponse r;
        {
            // The pattern picks out the lookup of a team by its id. Other reads of the team table,
            // such as those that find it for the address, have other SQL and go through, so the
            // request gets as far as the check.
            const auto refused =
                webtest::refuse_reads([](const std::string& sql) { world->exec(sql); }, "team", "%where team.id = $1::bigint%");
            r = b.get(c.target);
        }
        EXPECT_EQ(r.status, c.status);
        if (c.status == 500) {
            EXPECT_EQ(webtest::error_detail(r.body), c.text);
            // The client sees just the general "db_error", while the log has to say more: the
            // request, the name of the check and the cause.
            const std::string tail = webtest::told_after(*srv, from, "GET", c.target);
            webtest::expect_told(tail, webtest::internal_lines(webtest::literally(c.target), "GET"));
            EXPECT_TRUE(contains(tail, " code=db_error context=pull_create_access.check ")) << tail;
            // This text ties the logged error to the refusal set up above and not to some other
            // failure of the database.
            EXPECT_TRUE(contains(tail, "refused by the test")) << tail;
        } else {
            EXPECT_TRUE(contains(webtest::unescaped(r.body), c.text)) << r.body.substr(0, 400);
            // The visitor's request must log nothing, which shows that it did not run into the
            // refused read at all.
            webtest::expect_told(srv->output().substr(from), {});
        }
    }
}

}  // namespace
}  // namespace webdiff
