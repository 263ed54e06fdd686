// The file explorer over HTTP against the real server: the directory page with each entry's newest commit and
// the README with its links rewritten, the file view with highlighting and image preview, the submodule
// view, path history, path search, the ref picker, raw, download and archive answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "deep_history_fixture.hpp"
#include "repo_fixture.hpp"

namespace webrepo {
namespace {

// The text between `from` and the next `to` after it (empty when `from` is missing).
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    auto a = text.find(from);
    if (a == std::string::npos) return {};
    auto b = text.find(to, a + from.size());
    return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

const std::string kMain = "refs%2Fheads%2Fmain";

TEST_F(WebRepo, ExplorerDirectoryShowsNewestCommitsAndTheReadme) {
    auto b = as(nullptr);
    const std::string root = body(b, "/ann/tools/files");
    EXPECT_TRUE(contains(root, "<title>Ann Owner / Tools files"));
    // Each row carries the newest commit that changed it, found in one walk for the page.
    auto row = [&](const std::string& path) { return between(root, "data-path=\"" + path + "\"", "</tr>"); };
    EXPECT_TRUE(contains(row("notes.txt"), "Touch notes")) << row("notes.txt");
    EXPECT_TRUE(contains(row("first.txt"), ">Start<")) << row("first.txt");
    EXPECT_TRUE(contains(row("README.md"), ">Add the tree of samples<")) << row("README.md");
    EXPECT_TRUE(contains(row("docs"), "Add the tree of samples"));
    EXPECT_TRUE(contains(root, "href=\"/ann/tools/files?ref=" + kMain + "&path=vendor\" data-path=\"vendor\""));
    EXPECT_TRUE(contains(root, "Latest change: <a href=\"/ann/tools/commit/" + rev("main") + "\">"));
    EXPECT_TRUE(contains(root, "href=\"/ann/tools/files/archive?ref=" + kMain + "&format=zip\""));
    // The README's relative links open the explorer or the raw route at the same revision.
    const std::string readme = between(root, "data-readme>", "</section>");
    EXPECT_TRUE(contains(readme, "href=\"/ann/tools/files?ref=" + kMain + "&path=docs%2Fsetup.md\"")) << readme;
    EXPECT_TRUE(contains(readme, "href=\"/ann/tools/files?ref=" + kMain + "&path=docs%2Fapi%2Findex.md#top\""));
    EXPECT_TRUE(contains(readme, "href=\"/ann/tools/files?ref=" + kMain + "&path=LICENSE\""));
    EXPECT_TRUE(contains(readme, "src=\"/ann/tools/files/raw?ref=" + kMain + "&path=img%2Flogo.png\""));
    EXPECT_TRUE(contains(readme, "href=\"#install\""));
    EXPECT_TRUE(contains(readme, "href=\"https://example.com/x\""));

    const std::string vendor = body(b, "/ann/tools/files?path=vendor");
    EXPECT_TRUE(contains(between(vendor, "data-path=\"vendor/lib\"", "</tr>"), "href=\"https://example.com/team/lib.git\""));
    EXPECT_TRUE(contains(vendor, "aria-label=\"Parent directory\"") &&
                contains(vendor, "href=\"/ann/tools/files?ref=" + kMain + "&path=\""));

    const std::string docs = body(b, "/ann/tools/files?path=/docs/");
    EXPECT_TRUE(contains(docs, "data-path=\"docs/setup.md\""));
    EXPECT_FALSE(contains(docs, "data-readme"));

    const std::string old = body(b, "/ann/tools/files?ref=v0.1");
    EXPECT_TRUE(contains(old, "tag v0.1"));
    EXPECT_TRUE(contains(old, "data-path=\"first.txt\""));
    EXPECT_FALSE(contains(old, "data-path=\"notes.txt\""));

    const std::string at_commit = body(b, "/ann/tools/files?ref=" + rev("main~1"));
    EXPECT_TRUE(contains(at_commit, "commit " + rev("main~1").substr(0, 8)));

    const std::string empty = body(b, "/ann/empty/files");
    EXPECT_TRUE(contains(empty, "no history yet"));
    // A repository without commits has nothing to find: no Find box whose answer could only be "not found".
    EXPECT_FALSE(contains(empty, "/files/find")) << between(empty, "role=\"search\"", "</form>");
    EXPECT_TRUE(contains(body(b, "/ann/tools/files"), "action=\"/ann/tools/files/find\""));
}

TEST_F(WebRepo, ExplorerAnswersAndRefusals) {
    struct Case {
        std::string target;
        int status;
        std::string expect;  // body text, or the location of a redirect
    };
    const std::vector<Case> cases = {
        {"/ann/tools/files?page=abc", 400, "Failed to deserialize query string"},
        {"/nobody/tools/files?page=", 400, "cannot parse integer from empty string"},
        {"/ann/tools/files?ref=main&ref=dev", 400, "duplicate field `ref`"},
        {"/ann/tools/files?page=%2B1", 200, "data-entry"},
        {"/ann/tools/files?path=a/../b", 400, "repo_path"},
        {"/ann/tools/files?path=a//b", 400, "repo_path"},
        // The files page judges the path before it resolves the revision; the history resolves the revision
        // first.
        {"/ann/tools/files?ref=nope&path=a/../b", 400, "repo_path"},
        {"/ann/tools/files/history?ref=nope&path=..", 404, "repo_revision"},
        // The query is read before the repository is looked up.
        {"/nobody/tools/files?page=abc", 400, "Failed to deserialize query string"},
        {"/ann/tools/files?ref=nope", 404, "repo_revision"},
        {"/ann/tools/files?ref=nope&path=src", 404, "repo_revision"},
        {"/ann/tools/files?ref=" + rev("main").substr(0, 12), 404, "repo_revision"},
        {"/ann/tools/files?ref=" + rev("refs/pulls/1/head"), 404, "repo_revision"},
        {"/ann/tools/files/raw?ref=" + rev("refs/pulls/1/head") + "&path=hidden.txt", 404, "repo_revision"},
        {"/ann/tools/files?ref=feature/x&path=nothing/here", 303,
         "/ann/tools/files?ref=refs%2Fheads%2Ffeature%2Fx&path=&notice=path-missing"},
        {"/ann/tools/files?notice=path-missing", 200, "That path does not exist"},
        {"/ann/empty/files?ref=main", 200, "no history yet"},
        {"/ann/empty/files?ref=refs/heads/main", 200, "no history yet"},
        {"/ann/empty/files?ref=%20%09", 200, "no history yet"},
        // Only the default's own name, as it is written: blanks around it name another revision.
        {"/ann/empty/files?ref=%20main", 404, "repo_revision"},
        {"/ann/empty/files?ref=main%20", 404, "repo_revision"},
        {"/ann/empty/files?ref=%20refs/heads/main", 404, "repo_revision"},
        {"/ann/empty/files?ref=dev", 404, "repo_revision"},
        {"/ann/empty/files?path=src", 404, "repo_revision"},
        {"/ann/secret/files", 303, "/signin?next=%2Fann%2Fsecret%2Ffiles"},
        {"/ann/tools/files/history?path=..", 400, "repo_path"},
        {"/ann/tools/files/refs?path=../x", 400, "repo_path"},
        {"/ann/tools/files/find?ref=nope", 404, "repo_revision"},
        {"/ann/tools/files/raw", 404, "repo_blob"},
        {"/ann/tools/files/raw?path=/", 404, "repo_blob"},
        {"/ann/tools/files/raw?path=docs", 404, "repo_blob"},
        {"/ann/tools/files/raw?path=vendor/lib", 404, "repo_blob"},
        {"/ann/tools/files/raw?ref=nope&path=a/../b", 404, "repo_revision"},
        {"/ann/tools/files/download?path=a/../b", 400, "repo_path"},
        {"/ann/tools/files/archive?format=ZIP", 400, "archive_format"},
        {"/ann/tools/files/archive?format=tar", 400, "archive_format"},
        {"/ann/tools/files/archive", 400, "archive_format"},
        {"/ann/tools/files/archive?ref=nope&format=bad", 404, "repo_revision"},
        {"/ann/tools/files/archive?format=zip&format=zip", 400, "duplicate field `format`"},
    };
    auto b = as(nullptr);
    for (const auto& c : cases) expect_page(b, c.target, c.status, c.expect);
}

// The explorer's fragments (history, path search, ref picker) answer each viewer as the repository's pages do,
// in every state of the repository, and take no revision that only a hidden pull head reaches.
TEST_F(WebRepo, ExplorerFragmentsAnswerEachViewerAsThePagesDo) {
    const std::vector<std::string> fragments = {"/files/history?path=", "/files/find?path=readme", "/files/refs?path="};
    const std::vector<const models::User*> viewers = {nullptr, bob, ann, mia, olga, boss};
    struct Expect {
        int status;
        std::string text;  // a text of the answer, or of its location
    };
    auto signin = [](const std::string& repo, const std::string& fragment) { return Expect{303, "/signin?next=" + form(repo + fragment)}; };
    const Expect in{200, ""}, repo_owner{403, "forbidden: repo_owner"}, team_member{403, "forbidden: team_member"};
    struct Row {
        std::string repo;
        std::vector<std::optional<Expect>> by_viewer;  // none: the sign-in redirect for this fragment
    };
    auto missing = [](const std::string& slug) { return Expect{404, "repo with slug '" + slug + "' not found"}; };
    const std::vector<Row> rows = {
        {"/ann/tools", {in, in, in, in, in, in}},
        {"/ann/old", {in, in, in, in, in, in}},
        {"/ann/secret", {std::nullopt, repo_owner, in, repo_owner, repo_owner, in}},
        {"/teams/core/api", {std::nullopt, team_member, team_member, in, in, in}},
        {"/ann/gone", {missing("gone"), missing("gone"), missing("gone"), missing("gone"), missing("gone"), missing("gone")}},
        {"/ann/idle", {missing("idle"), missing("idle"), missing("idle"), missing("idle"), missing("idle"), missing("idle")}},
    };
    for (const auto& row : rows) {
        for (const auto& fragment : fragments) {
            for (std::size_t who = 0; who < viewers.size(); ++who) {
                SCOPED_TRACE(row.repo + fragment + " as viewer " + std::to_string(who));
                auto b = as(viewers[who]);
                const Expect e = row.by_viewer[who].value_or(signin(row.repo, fragment));
                auto r = b.get(row.repo + fragment);
                EXPECT_EQ(r.status, e.status);
                const std::string text = r.status == 303 ? r.header("location").value_or("") : webtest::unescaped(r.body);
                EXPECT_TRUE(contains(text, e.text)) << text.substr(0, 400);
                if (r.status == 200 && fragment.starts_with("/files/find")) { EXPECT_TRUE(contains(text, "README.md")); }
            }
        }
    }
    // A revision only the hidden pull head reaches is no revision here, whoever asks.
    const std::string hidden = rev("refs/pulls/1/head");
    for (const auto* viewer : {ann, boss}) {
        auto b = as(viewer);
        for (const std::string& target :
             {"/ann/tools/files/history?path=&ref=" + hidden, "/ann/tools/files/find?path=hidden&ref=" + hidden})
            expect_page(b, target, 404, "repo_revision");
    }
}

// A default branch that names no pushed branch (the form said "main", the push was "master"): the files page
// still answers not found, the history is still empty, and both say which branch is missing and lead to the
// branches there are, and the manager to the settings.
TEST_F(WebRepo, ADefaultBranchNobodyPushedLeadsToTheBranchesThereAre) {
    static const models::Repo odd = world->repo(*ann, "odd-default", {.on_disk = true, .empty = true});
    const std::string dir = vtest::git_cli::quote(world->repo_dir(odd));
    vtest::git_cli::sh(
        "w=$(mktemp -d) && git -C \"$w\" init -q -b master && git -C \"$w\" -c user.name=A -c user.email=a@example.com "
        "commit -q --allow-empty -m one && git -C \"$w\" push -q " +
        dir + " master && rm -rf \"$w\"");
    auto owner = as(ann);
    auto visitor = as(nullptr);
    for (auto* b : {&owner, &visitor}) {
        SCOPED_TRACE(b == &owner ? "owner" : "visitor");
        for (const auto& [target, status] :
             {std::pair{"/ann/odd-default/files", 404}, std::pair{"/ann/odd-default/files?ref=main", 404},
              std::pair{"/ann/odd-default/commits", 200}, std::pair{"/ann/odd-default/branches/main", 200}}) {
            SCOPED_TRACE(target);
            const std::string page = body(*b, target, status);
            EXPECT_TRUE(contains(page, "data-missing-default-branch")) << page.substr(0, 600);
            EXPECT_TRUE(contains(page, "The default branch <code>main</code> has not been pushed"));
            EXPECT_TRUE(contains(page, "<a href=\"/ann/odd-default/files?ref=refs%2Fheads%2Fmaster&path=\">master</a>"));
            EXPECT_TRUE(contains(page, "href=\"/ann/odd-default/commits/master\""));
            EXPECT_FALSE(contains(page, "git push")) << "no word of a first push: there was one";
            EXPECT_EQ(contains(page, "data-missing-branch-settings"), b == &owner) << "the settings, for who may change them";
            if (status == 404) { EXPECT_TRUE(contains(page, "data-error-detail>not found: repo_revision<")); }
        }
    }
    // A branch asked by name that is not there is still the plain refusal; an empty repository still asks for a push.
    expect_page(visitor, "/ann/odd-default/files?ref=dev", 404, "repo_revision");
    EXPECT_FALSE(contains(body(visitor, "/ann/empty/files"), "data-missing-default-branch"));
    EXPECT_TRUE(contains(body(visitor, "/ann/empty/commits"), "data-empty-repo"));
    EXPECT_TRUE(contains(body(visitor, "/ann/empty/branches/main"), "This repository is empty"));
}

TEST_F(WebRepo, ExplorerFileViewHighlightsAndPreviews) {
    struct Case {
        std::string path;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        // A block comment keeps its class on every line it spans; "<" and "&" in a string stay escaped.
        {"src/main.c",
         {"data-language>C<", "id=\"L1\"><th scope=\"row\"><a href=\"#L1\">1</a></th><td><pre><span class=\"voskarn-syntax-comment\">",
          "<pre><span class=\"voskarn-syntax-comment\">   spanning lines */</span>", "<span class=\"voskarn-syntax-string\">\"a < b & c",
          "voskarn-syntax-keyword\">return</span>", "id=\"L4\"", "id=\"L5\"><th scope=\"row\"><a href=\"#L5\">5</a></th><td><pre></pre>"},
         {"id=\"L6\""}},  // four lines, each ended by a line feed, and the empty one after the last
        {"src/lib/util.py",
         {"data-language>Python<", "voskarn-syntax-keyword\">def</span>", "voskarn-syntax-comment\"># say hi</span>"},
         {}},
        {"run", {"data-language>Bash<", "<span>executable</span>"}, {"mode"}},
        {"notes.txt", {"plain words", "id=\"L3\""}, {"id=\"L4\"", "data-language", "voskarn-syntax", "mode"}},
        {"crlf.txt", {"<pre>two\r</pre>", "id=\"L3\""}, {"id=\"L4\""}},
        // A highlighted last line ending in a lone carriage return is shown without it.
        {"tail.py", {"voskarn-syntax-comment\"># note</span></pre>"}, {"# note\r"}},
        {"empty.txt", {"0 B", "id=\"L1\""}, {"id=\"L2\""}},
        {"img/logo.png",
         {"width=\"1\" height=\"1\"", "1 × 1 image/png", "src=\"/ann/tools/files/raw?ref=" + kMain + "&path=img%2Flogo.png\""},
         {"id=\"L1\""}},
        {"data.bin", {"This file is binary"}, {"id=\"L1\"", "and large"}},
        {"big.txt", {"too large to show", "2.0 MB"}, {"id=\"L1\""}},
        {"link", {"<span>symbolic link</span>", "docs/setup.md"}, {}},
        {"my notes#1.md", {"href=\"/ann/tools/files/download?ref=" + kMain + "&path=my+notes%231.md\""}, {}},
        {"vendor/lib",
         {"Submodule at commit <span class=\"font-monospace\">1111111111111111111111111111111111111111</span>",
          "href=\"https://example.com/team/lib.git\""},
         {"Raw<", "mode"}},
    };
    auto b = as(nullptr);
    // A page waits a second for its lines, then shows them plain: the first file of a language on a highlighting
    // thread loads its definition, which a loaded machine (or a sanitizer's build) can take longer than that.
    // What is judged here is the highlighted page, so it is asked for again until a thread has the definition.
    const auto highlighted = [](const auto& ask) {
        auto page = ask();
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !contains(page, "voskarn-syntax") && std::chrono::steady_clock::now() < until;)
            page = ask();
        return page;
    };
    const auto highlighted_body = [&](const std::string& target) { return highlighted([&] { return body(b, target); }); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string target = "/ann/tools/files?path=" + webrepo::form(c.path);
        const bool has_syntax =
            std::any_of(c.present.begin(), c.present.end(), [](const std::string& p) { return contains(p, "voskarn-syntax"); });
        const std::string page = has_syntax ? highlighted_body(target) : body(b, target);
        for (const auto& p : c.present)
            EXPECT_TRUE(contains(page, p)) << p << "\n" << between(page, "class=\"code-view\"", "</main>").substr(0, 1500);
        for (const auto& a : c.absent) EXPECT_FALSE(contains(page, a)) << a;
    }
    // The highlighted HTML is the page's own: "<" and "&" arrive escaped inside the span, the quote as it is.
    const std::string raw = highlighted([&] { return b.get("/ann/tools/files?path=src/main.c").body; });
    EXPECT_TRUE(contains(raw, "<span class=\"voskarn-syntax-string\">\"a &lt; b &amp; c")) << raw;
}

TEST_F(WebRepo, ExplorerHistorySearchAndRefPicker) {
    auto b = as(nullptr);
    struct History {
        std::string query;
        std::vector<std::string> commits;  // summaries in order
        bool previous, next;
    };
    const std::vector<History> histories = {
        {"?path=notes.txt", {"Touch notes", "Add the tree of samples"}, false, false},
        {"?path=first.txt", {"Start"}, false, false},
        {"?path=", {"Touch notes", "Add the tree of samples", "Start"}, false, false},
        {"?ref=feature/x", {"Feature work", "Touch notes", "Add the tree of samples", "Start"}, false, false},
        {"?ref=v1.0&path=src", {"Add the tree of samples"}, false, false},
        {"?path=notes.txt&page=2", {}, true, false},
    };
    for (const auto& h : histories) {
        SCOPED_TRACE(h.query);
        const std::string page = body(b, "/ann/tools/files/history" + h.query);
        std::size_t at = 0;
        std::size_t count = 0;
        for (std::size_t p = page.find("data-commit="); p != std::string::npos; p = page.find("data-commit=", p + 1)) ++count;
        EXPECT_EQ(count, h.commits.size());
        for (const auto& s : h.commits) {
            auto found = page.find("<span>" + s + "</span>", at);
            ASSERT_NE(found, std::string::npos) << s;
            at = found;
        }
        EXPECT_EQ(contains(page, ">Newer<"), h.previous);
        EXPECT_EQ(contains(page, ">Older<"), h.next);
    }

    struct Find {
        std::string query;
        std::vector<std::string> paths;  // in order; exactly these
    };
    const std::vector<Find> finds = {
        {"", {}},
        {"%20%20%20", {}},
        {"%20%20Read%20", {"README.md"}},
        {"src", {"src", "src/lib", "src/main.c", "src/lib/util.py"}},
        {"docs/se", {"docs/setup.md"}},
        {"logo", {"img/LOGO.PNG", "img/logo.png"}},
        {"lib", {"src/lib", "vendor/lib", "src/lib/util.py"}},
    };
    for (const auto& f : finds) {
        SCOPED_TRACE(f.query);
        const std::string page = body(b, "/ann/tools/files/find?path=" + f.query);
        std::vector<std::string> got;
        for (std::size_t p = page.find("data-found=\""); p != std::string::npos; p = page.find("data-found=\"", p + 1)) {
            auto start = p + 12;
            got.push_back(page.substr(start, page.find('"', start) - start));
        }
        EXPECT_EQ(got, f.paths);
    }

    struct Refs {
        std::string query;
        std::vector<std::string> canonical;
        std::string selected;
    };
    const std::vector<Refs> refs = {
        {"",
         {"refs/heads/main", "refs/heads/a-b", "refs/heads/feature/x", "refs/heads/merged-branch", "refs/tags/release/2.0",
          "refs/tags/v0.1", "refs/tags/v1.0"},
         "refs/heads/main"},
        {"?ref=refs/tags/v", {"refs/tags/v0.1", "refs/tags/v1.0"}, ""},
        {"?ref=v1.0", {"refs/tags/v1.0"}, "refs/tags/v1.0"},
        {"?ref=MAIN", {"refs/heads/main"}, ""},
        {"?ref=refs/heads/",
         {"refs/heads/a-b", "refs/heads/feature/x", "refs/heads/main", "refs/heads/merged-branch", "refs/tags/release/2.0",
          "refs/tags/v0.1", "refs/tags/v1.0"},
         ""},
    };
    for (const auto& r : refs) {
        SCOPED_TRACE(r.query);
        const std::string page = body(b, "/ann/tools/files/refs" + r.query + (r.query.empty() ? "?" : "&") + "path=docs");
        std::vector<std::string> got;
        std::string selected;
        for (std::size_t p = page.find("data-ref=\""); p != std::string::npos; p = page.find("data-ref=\"", p + 1)) {
            auto start = p + 10;
            got.push_back(page.substr(start, page.find('"', start) - start));
            if (page.substr(start, 400).find("aria-current") < page.substr(start, 400).find("</a>")) selected = got.back();
        }
        EXPECT_EQ(got, r.canonical);
        EXPECT_EQ(selected, r.selected);
        if (!got.empty()) { EXPECT_TRUE(contains(page, "&path=docs\"")) << page; }
    }
}

TEST_F(WebRepo, ExplorerRawDownloadAndArchive) {
    auto b = as(nullptr);
    struct Case {
        std::string target, type, disposition;
    };
    const std::vector<Case> cases = {
        {"/ann/tools/files/raw?path=img/logo.png", "image/png", ""},
        {"/ann/tools/files/raw?path=/docs/setup.md/", "text/plain; charset=utf-8", ""},
        {"/ann/tools/files/raw?ref=%20&path=empty.txt", "text/plain; charset=utf-8", ""},
        {"/ann/tools/files/raw?path=pic.svg", "text/plain; charset=utf-8", ""},
        {"/ann/tools/files/raw?path=data.bin", "application/octet-stream", ""},
        {"/ann/tools/files/download?path=say%20%22hi%22.txt", "text/plain; charset=utf-8", "attachment; filename=\"say hi.txt\""},
        {"/ann/tools/files/download?ref=refs/tags/v0.1&path=first.txt", "text/plain; charset=utf-8", "attachment; filename=\"first.txt\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = b.get(c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type").value_or(""), c.type);
        EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff");
        EXPECT_EQ(r.header("content-disposition").value_or(""), c.disposition);
    }
    auto zip = b.get("/ann/tools/files/archive?format=zip");
    EXPECT_EQ(zip.status, 200);
    EXPECT_EQ(zip.header("content-type").value_or(""), "application/zip");
    EXPECT_EQ(zip.header("content-disposition").value_or(""), "attachment; filename=\"tools-refs-heads-main.zip\"");
    EXPECT_EQ(zip.body.substr(0, 4), std::string("PK\x03\x04", 4));
    auto tar = b.get("/ann/tools/files/archive?ref=feature/x&format=tar.gz");
    EXPECT_EQ(tar.header("content-disposition").value_or(""), "attachment; filename=\"tools-refs-heads-feature-x.tar.gz\"");
    auto tag = b.get("/ann/tools/files/archive?ref=v0.1&format=zip");
    EXPECT_EQ(tag.header("content-disposition").value_or(""), "attachment; filename=\"tools-refs-tags-v0.1.zip\"")
        << "a tag's archive is named apart from a branch of the same name";
    auto by_id = b.get("/ann/tools/files/archive?ref=" + rev("v0.1") + "&format=tar.gz");
    EXPECT_EQ(by_id.header("content-disposition").value_or(""), "attachment; filename=\"tools-" + rev("v0.1") + ".tar.gz\"");
}

std::vector<std::string> listed_ids(const std::string& page) {
    std::vector<std::string> out;
    const std::string key = "data-commit=\"";
    for (auto at = page.find(key); at != std::string::npos; at = page.find(key, at + 1)) out.push_back(page.substr(at + key.size(), 40));
    return out;
}

TEST_F(WebRepo, ExplorerPathHistoryFindsChangesDeepInTheHistory) {
    static const models::Repo deep = world->repo(*ann, "deep", {.on_disk = true, .empty = true});
    deep_history::make(world->repo_dir(deep));
    auto log = [&](const std::string& path) {
        std::vector<std::string> out;
        std::istringstream lines(
            vtest::git_cli::sh("git -C " + vtest::git_cli::quote(world->repo_dir(deep)) + " rev-list main -- " + path));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.push_back(line);
        return out;
    };
    auto b = as(nullptr);
    // The path only the root commit changed lies 599 commits down: listed, as git lists it.
    const auto root_only = log("root-only.txt");
    ASSERT_EQ(root_only.size(), 1u);
    EXPECT_EQ(listed_ids(body(b, "/ann/deep/files/history?path=root-only.txt")), root_only);
    // Pages past the tenth list what git lists there.
    const auto counter = log("counter.txt");
    ASSERT_EQ(counter.size(), 600u);
    const std::string last = body(b, "/ann/deep/files/history?path=counter.txt&page=12");
    EXPECT_EQ(listed_ids(last), std::vector<std::string>(counter.begin() + 550, counter.end()));
    EXPECT_FALSE(contains(last, ">Older<"));
    EXPECT_TRUE(contains(body(b, "/ann/deep/files/history?path=counter.txt&page=11"), ">Older<"));
}

// The explorer's bounds at their edges. The path search examines 50,000 entries, breadth first, and answers
// the best 50 of its matches; the ref picker lists 50 options, filtered before they are cut; a README of
// exactly 1 MiB is shown, one of a byte more or one that is not UTF-8 is not, and a ".gitmodules" past 1 MiB
// links no submodule; the newest commits of a directory's rows are looked for 500 commits down.
TEST_F(WebRepo, ExplorerBoundsHoldAtTheirEdges) {
    static const models::Repo wide = [] {
        auto repo = world->repo(*ann, "wide-tree", {.on_disk = true, .empty = true});
        // One commit whose root holds a ".gitmodules" over 1 MiB, a directory with a submodule, three with a
        // README each, 49,994 files "aNNNNN", then "b-needle" (the root's 50,000th entry) and "c-needle" (its
        // 50,001st): the READMEs and the submodule lie below the bound.
        std::string stream = "commit refs/heads/main\nmark :1\n";
        stream += "author Ann <ann@example.com> 1700000000 +0000\ncommitter Ann <ann@example.com> 1700000000 +0000\n";
        stream += "data 5\nWide\n";
        auto file = [&](const std::string& path, const std::string& text) {
            stream += "M 100644 inline " + path + "\ndata " + std::to_string(text.size()) + "\n" + text + "\n";
        };
        const auto readme = [](std::size_t size) {
            std::string text = "# Edge of the bound\n\n";
            while (text.size() < size - 1) text += "word ";
            text.resize(size - 1);
            return text + "\n";
        };
        std::string modules = "[submodule \"lib\"]\n\tpath = 0-sub/lib\n\turl = https://example.com/lib.git\n";
        while (modules.size() <= 1048576) modules += "# padding of a file past its bound\n";
        file(".gitmodules", modules);
        stream += "M 160000 " + std::string(40, 'e') + " 0-sub/lib\n";
        file("0-bytes/README.md", "# Not UTF-8 \xff\n");
        file("0-edge/README.md", readme(1048576));
        file("0-over/README.md", readme(1048577));
        for (int i = 0; i < 49994; ++i) {
            char name[8];
            std::snprintf(name, sizeof name, "a%05d", i);
            file(name, "x\n");
        }
        file("b-needle", "x\n");
        file("c-needle", "x\n");
        vtest::TempDir tmp;
        const std::string input = tmp / "stream";
        {
            std::ofstream out(input, std::ios::binary);
            out << stream;
        }
        const std::string dir = vtest::git_cli::quote(world->repo_dir(repo));
        vtest::git_cli::sh("git -C " + dir + " fast-import --quiet < " + vtest::git_cli::quote(input));
        // 55 branches beside main: "b00" to "b54".
        std::string refs;
        for (int i = 0; i < 55; ++i) refs += "create refs/heads/b" + std::string(i < 10 ? "0" : "") + std::to_string(i) + " main\n";
        const std::string listed = tmp / "refs";
        {
            std::ofstream out(listed, std::ios::binary);
            out << refs;
        }
        vtest::git_cli::sh("git -C " + dir + " update-ref --stdin < " + vtest::git_cli::quote(listed));
        return repo;
    }();
    static const models::Repo deep = [] {
        auto repo = world->repo(*ann, "deep-rows", {.on_disk = true, .empty = true});
        deep_history::make(world->repo_dir(repo));
        return repo;
    }();
    (void)wide;
    (void)deep;
    auto b = as(nullptr);

    // The values of the attribute `name` in a page, in order.
    const auto values_of = [](const std::string& page, const std::string& name) {
        const std::string mark = name + "=\"";
        std::vector<std::string> got;
        for (std::size_t p = page.find(mark); p != std::string::npos; p = page.find(mark, p + 1)) {
            auto start = p + mark.size();
            got.push_back(page.substr(start, page.find('"', start) - start));
        }
        return got;
    };
    const auto found = [&](const std::string& query) {
        return values_of(body(b, "/ann/wide-tree/files/find?path=" + query), "data-found");
    };
    EXPECT_EQ(found("needle"), std::vector<std::string>{"b-needle"});
    EXPECT_EQ(found("readme"), std::vector<std::string>{});
    std::vector<std::string> best;
    for (int i = 0; i < 50; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "a%05d", i);
        best.emplace_back(name);
    }
    EXPECT_EQ(found("a0"), best);

    const auto listed = [&](const std::string& query) { return values_of(body(b, "/ann/wide-tree/files/refs?path=" + query), "data-ref"); };
    std::vector<std::string> first = {"refs/heads/main"};
    for (int i = 0; i < 49; ++i) first.push_back("refs/heads/b" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    EXPECT_EQ(listed(""), first);
    EXPECT_EQ(listed("&ref=b5"),
              (std::vector<std::string>{"refs/heads/b50", "refs/heads/b51", "refs/heads/b52", "refs/heads/b53", "refs/heads/b54"}));

    EXPECT_TRUE(contains(between(body(b, "/ann/wide-tree/files?path=0-edge"), "data-readme>", "</section>"), "Edge of the bound"));
    EXPECT_FALSE(contains(body(b, "/ann/wide-tree/files?path=0-over"), "data-readme"));
    EXPECT_FALSE(contains(body(b, "/ann/wide-tree/files?path=0-bytes"), "data-readme"));
    // The submodule of a ".gitmodules" past the bound is listed without its link.
    const std::string sub = between(body(b, "/ann/wide-tree/files?path=0-sub"), "data-path=\"0-sub/lib\"", "</tr>");
    ASSERT_FALSE(sub.empty());
    EXPECT_FALSE(contains(sub, "example.com")) << sub;

    // The root commit alone changed root-only.txt, 599 commits down: its row names no commit.
    const std::string root = body(b, "/ann/deep-rows/files");
    auto row = [&](const std::string& path) { return between(root, "data-path=\"" + path + "\"", "</tr>"); };
    EXPECT_TRUE(contains(row("counter.txt"), ">Step 599<")) << row("counter.txt");
    EXPECT_TRUE(contains(row("every3.txt"), ">Step 597<")) << row("every3.txt");
    ASSERT_FALSE(row("root-only.txt").empty());
    EXPECT_FALSE(contains(row("root-only.txt"), "Step ")) << row("root-only.txt");
}

}  // namespace
}  // namespace webrepo
