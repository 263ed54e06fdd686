// The repository code pages over HTTP against the real server: who may read which repository, the tree, file
// and raw pages at a branch, a tag and a commit, the branch and tag lists, and archives compared with what
// `git archive` makes of the same commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "repo_fixture.hpp"

namespace webrepo {
namespace {

using vtest::git_cli::quote;
using vtest::git_cli::sh;

TEST_F(WebRepo, WhoMayReadWhichRepository) {
    struct Case {
        const models::User* viewer;
        std::string target;
        int status;
        std::string expect;  // a text of the answer (body, or location for redirects)
    };
    const std::vector<Case> cases = {
        {nullptr, "/ann/tools/branches/main", 200, "data-entry"},
        {nullptr, "/ann/tools.git/branches/main", 200, "href=\"/ann/tools/branches/main/src\""},
        {nullptr, "/ANN/tools/branches/main", 200, "href=\"/ann/tools/branches/main/src\""},
        {nullptr, "/ann/tools.GIT/branches/main", 404, "repo with slug 'tools.GIT' not found"},
        {nullptr, "/nobody/tools/branches/main", 404, "user with username 'nobody' not found"},
        {nullptr, "/teams/Core/api/branches/main", 404, "team with slug 'Core' not found"},
        {nullptr, "/teams/nope/api/branches/main", 404, "team with slug 'nope' not found"},
        {nullptr, "/olga/api/branches/main", 404, "repo with slug 'api' not found"},
        {nullptr, "/ann/.git/branches/main", 404, "repo with slug '' not found"},
        // Private repositories: visitors sign in, strangers are refused, owners, members and staff read.
        {nullptr, "/ann/secret/branches/main?x=1", 303, "/signin?next=%2Fann%2Fsecret%2Fbranches%2Fmain%3Fx%3D1"},
        {nullptr, "/teams/core/api/tags", 303, "/signin?next=%2Fteams%2Fcore%2Fapi%2Ftags"},
        {bob, "/ann/secret/branches/main", 403, "forbidden: repo_owner"},
        {bob, "/teams/core/api/branches/main", 403, "forbidden: team_member"},
        {bob, "/teams/core/api/tags", 403, "forbidden: team_member"},
        {bob, "/ann/secret/commits", 403, "forbidden: repo_owner"},
        // The repository is judged before the ref, the commit or the path it would be read at: one who may
        // not read it learns nothing of what it holds.
        {nullptr, "/ann/secret/branches/nope/blob/x", 303, "/signin?next=%2Fann%2Fsecret%2Fbranches%2Fnope%2Fblob%2Fx"},
        {bob, "/ann/secret/branches/nope", 403, "forbidden: repo_owner"},
        {bob, "/ann/secret/branches/main/blob/nothing", 403, "forbidden: repo_owner"},
        {bob, "/ann/secret/tag/nope/raw/x", 403, "forbidden: repo_owner"},
        {bob, "/ann/secret/commit/xyz/tree", 403, "forbidden: repo_owner"},
        {bob, "/ann/secret/commit/xyz", 403, "forbidden: repo_owner"},
        {bob, "/ann/secret/compare?source=nope&target=none", 403, "forbidden: repo_owner"},
        {bob, "/teams/core/api/branches/nope/raw/x", 403, "forbidden: team_member"},
        {bob, "/teams/core/api/commit/" + std::string(40, 'a'), 403, "forbidden: team_member"},
        // The query is read before the repository, whoever asks.
        {bob, "/ann/secret/branches/main/raw/README.md?download&download", 400, "duplicate field `download`"},
        {nullptr, "/ann/secret/branches/main/raw/README.md?download&download", 400, "duplicate field `download`"},
        {ann, "/ann/secret/branches/main", 200, "README.md"},
        {boss, "/ann/secret/branches/main", 200, "README.md"},
        {mia, "/teams/core/api/branches/main", 200, "href=\"/teams/core/api/branches/main/docs\""},
        {olga, "/teams/core/api/branches", 200, "feature/x"},
        // Deleted and inactive repositories look missing to everyone; archived ones read as usual.
        {ann, "/ann/gone/branches/main", 404, "repo with slug 'gone' not found"},
        {boss, "/ann/idle/branches/main", 404, "repo with slug 'idle' not found"},
        {nullptr, "/ann/old/branches/main", 200, "README.md"},
        {nullptr, "/ann/nodisk/branches/main", 404, "repo_disk"},
        // A repository that is gone, or has no directory, says so before any ref is resolved.
        {ann, "/ann/gone/tag/nope/blob/x", 404, "repo with slug 'gone' not found"},
        {nullptr, "/ann/nodisk/branches/nope/raw/x", 404, "repo_disk"},
        {nullptr, "/ann/nodisk/commit/xyz/tree", 404, "repo_disk"},
    };
    for (const auto& c : cases) {
        auto b = as(c.viewer);
        expect_page(b, c.target, c.status, c.expect);
    }
}

TEST_F(WebRepo, HomePageListsThreadsAndNeedsNoDisk) {
    world->thread(*tools, *ann, "Plan the release");
    struct Case {
        const models::User* viewer;
        std::string target;
        int status;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {nullptr, "/ann/tools", 200, "Plan the release"},
        {nullptr, "/ann/tools.git", 200, "Plan the release"},
        {nullptr, "/ann/tools?search=nothing-like-it", 200, "No threads match"},
        {nullptr, "/ann/tools?sort=sideways", 400, ""},
        {nullptr, "/ann/tools?page=x", 400, "Failed to deserialize query string"},
        {nullptr, "/ann/nodisk", 200, "No threads"},
        {nullptr, "/ann/api", 404, "repo with slug 'api' not found"},
        {nullptr, "/teams/core/tools", 404, "repo with slug 'tools' not found"},
        {nullptr, "/ann/secret?status=open&page=2", 303, "/signin?next=%2Fann%2Fsecret%3Fstatus%3Dopen%26page%3D2"},
        {bob, "/ann/secret", 403, "forbidden: repo_owner"},
        {bob, "/teams/core/api", 403, "forbidden: team_member"},
        {ann, "/ann/secret", 200, "href=\"/ann/secret/files\""},
        {mia, "/teams/core/api", 200, "href=\"/teams/core/api/branches\""},
    };
    for (const auto& c : cases) {
        auto b = as(c.viewer);
        expect_page(b, c.target, c.status, c.expect);
    }
    // The settings link is the owner's (and a team owner's), never a member's, a stranger's or staff's; an
    // archived repository keeps it.
    struct Settings {
        const models::User* viewer;
        std::string target;
        bool shown;
    };
    const std::vector<Settings> settings = {
        {ann, "/ann/tools", true}, {boss, "/ann/tools", false},     {nullptr, "/ann/tools", false},  {bob, "/ann/tools", false},
        {ann, "/ann/old", true},   {olga, "/teams/core/api", true}, {mia, "/teams/core/api", false}, {boss, "/teams/core/api", false},
    };
    for (const auto& c : settings) {
        SCOPED_TRACE(c.target + (c.viewer ? " as " + c.viewer->username.value : ""));
        auto b = as(c.viewer);
        EXPECT_EQ(contains(body(b, c.target), "/profile/"), c.shown);
    }
}

TEST_F(WebRepo, TreePagesListDirectoriesFirstWithSizesAndLinks) {
    auto b = as(nullptr);
    const std::string root = body(b, "/ann/tools/branches/main");
    // Directories first, then the rest by lower-cased name; the title uses the trimmed owner name.
    EXPECT_TRUE(contains(root, "<title>Ann Owner / Tools")) << root.substr(0, 300);
    auto at = [&](const std::string& s) { return root.find(s); };
    EXPECT_LT(at(">docs/<"), at(">img/<"));
    EXPECT_LT(at(">sort/<"), at(">src/<"));
    EXPECT_LT(at(">src/<"), at(">.gitattributes<"));
    EXPECT_LT(at(">LICENSE<"), at(">link<"));
    EXPECT_TRUE(contains(root, "4 items")) << "img has two files, docs two entries; sort has four";
    EXPECT_TRUE(contains(root, "2.0 MB"));
    EXPECT_TRUE(contains(root, "href=\"/ann/tools/branches/main/blob/my%20notes%231.md\""));
    const std::string vendor = body(b, "/ann/tools/branches/main/vendor");
    EXPECT_TRUE(contains(vendor, "<tr data-entry=\"submodule\">\n      <td>lib</td>")) << vendor;
    EXPECT_TRUE(contains(root, "href=\"/ann/tools/archive/tools-main.zip\""));
    EXPECT_TRUE(contains(root, "href=\"/ann/tools/compare\""));
    EXPECT_TRUE(contains(root, "href=\"/ann/tools/commits/main\""));
    EXPECT_TRUE(contains(root, "http://127.0.0.1/ann/tools.git"));

    const std::string sorted = body(b, "/ann/tools/branches/main/sort/");
    EXPECT_LT(sorted.find(">b/<"), sorted.find(">A.txt<"));
    EXPECT_LT(sorted.find(">A.txt<"), sorted.find(">a.txt<"));
    EXPECT_LT(sorted.find(">a.txt<"), sorted.find(">C<"));
    EXPECT_TRUE(contains(sorted, "1 items"));
    EXPECT_TRUE(contains(sorted, "href=\"/ann/tools/branches/main/sort\">sort<") || contains(sorted, ">sort</li>"));

    const std::string feature = body(b, "/ann/tools/branches/feature%2Fx");
    EXPECT_TRUE(contains(feature, "href=\"/ann/tools/branches/feature%2Fx/blob/feature.txt\""));
    // The archive links name the branch itself, so the archive route finds it again.
    EXPECT_TRUE(contains(feature, "href=\"/ann/tools/archive/tools-feature%2Fx.tar.gz\""));
    EXPECT_TRUE(contains(feature, "href=\"/ann/tools/archive/tools-feature%2Fx.zip\""));
    EXPECT_TRUE(contains(feature, "href=\"/ann/tools/compare?source=main&target=feature%2Fx\""));

    const std::string tag = body(b, "/ann/tools/tag/v1.0/docs");
    EXPECT_TRUE(contains(tag, "tag v1.0"));
    EXPECT_TRUE(contains(tag, "href=\"/ann/tools/tag/v1.0/docs/api\""));
    EXPECT_TRUE(contains(tag, "href=\"/ann/tools/commits/tag/v1.0\""));

    const std::string head = rev("main");
    std::string upper = head;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string by_id = body(b, "/ann/tools/commit/" + upper + "/tree/src");
    EXPECT_TRUE(contains(by_id, "commit " + upper));
    EXPECT_TRUE(contains(by_id, "href=\"/ann/tools/commit/" + upper + "/tree/blob/src/main.c\""));
    EXPECT_TRUE(contains(by_id, "href=\"/ann/tools/commits\""));

    const std::string empty = body(b, "/ann/empty/branches/main");
    EXPECT_TRUE(contains(empty, "This repository is empty"));
}

TEST_F(WebRepo, CodePageFailuresAnswerTheirDetail) {
    const std::string head = rev("main");
    const std::string tree_id = rev("main^{tree}");
    const std::string tag_object = rev("v1.0");
    struct Case {
        std::string target;
        int status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"/ann/tools/branches/nope", 404, "branch"},
        {"/ann/tools/branches/Main", 404, "branch"},
        {"/ann/tools/branches/main/nothing", 404, "repo_tree"},
        {"/ann/tools/branches/main/README.md", 404, "repo_tree"},
        {"/ann/tools/branches/main/sort//b", 404, "repo_tree"},
        {"/ann/tools/branches/main/blob/docs", 404, "repo_tree"},
        {"/ann/tools/branches/main/blob/vendor/lib", 404, "repo_tree"},
        {"/ann/tools/branches/main/raw/docs", 404, "repo_blob"},
        {"/ann/tools/branches/main/raw/docs/", 404, "repo_blob"},
        {"/ann/tools/branches/main/raw/vendor/lib", 404, "repo_blob"},
        {"/ann/tools/branches/main/raw///", 404, "repo_tree"},
        {"/ann/empty/branches/main/blob/README.md", 404, "repo_tree"},
        {"/ann/empty/branches/main/raw/README.md", 404, "repo_tree"},
        {"/ann/empty/branches/dev", 404, "branch"},
        {"/ann/tools/tag/nope", 404, "repo_tag"},
        {"/ann/tools/tag/nope/blob/README.md", 404, "repo_tag"},
        {"/ann/tools/tag/a..b", 404, "repo_tag"},
        {"/ann/tools/commit/" + head.substr(0, 39) + "/tree", 404, "repo_commit"},
        {"/ann/tools/commit/" + head + "0/tree", 404, "repo_commit"},
        {"/ann/tools/commit/HEAD/tree", 404, "repo_commit"},
        {"/ann/tools/commit/" + tree_id + "/tree", 404, "repo_commit"},
        {"/ann/tools/commit/" + tag_object + "/tree/raw/README.md", 404, "repo_commit"},
        {"/ann/tools/commit/" + std::string(40, 'a') + "/tree/blob/README.md", 404, "repo_commit"},
        {"/ann/tools/branches/main/raw/README.md?download&download=1", 400, "duplicate field `download`"},
        // The query is read before the repository is looked up, and the repository before the commit's id.
        {"/nobody/tools/branches/main/raw/README.md?download&download", 400, "duplicate field `download`"},
        // The path's own segments before the query.
        {"/nobody/tools/branches/%C3%28/raw/README.md?download&download", 400, "Invalid URL: Cannot parse `%C3%28` to a `String`"},
        {"/ann/nothing/commit/xyz/tree", 404, "repo with slug 'nothing' not found"},
        {"/ann/tools/tags?order=a&order=b", 400, "duplicate field `order`"},
        {"/nobody/tools/commit/xyz/tree", 404, "user with username 'nobody' not found"},
        {"/ann/tools/commit/" + rev("refs/pulls/1/head") + "/tree", 404, "repo_commit"},
        {"/ann/tools/commit/" + rev("refs/pulls/1/head") + "/tree/raw/hidden.txt", 404, "repo_commit"},
    };
    auto b = as(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = b.get(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(webtest::unescaped(r.body), c.detail)) << r.body.substr(0, 400);
    }
    // A missing ref is answered before the path is walked, and a missing commit before its tree.
    const std::vector<std::pair<std::string, std::string>> first = {
        {"/ann/tools/branches/nope/blob/nothing", "not found: branch"},
        {"/ann/tools/branches/nope/raw/nothing", "not found: branch"},
        {"/ann/tools/branches/nope/a/b", "not found: branch"},
        {"/ann/empty/branches/dev/blob/nothing", "not found: branch"},
        {"/ann/tools/tag/nope/raw/nothing", "not found: repo_tag"},
        {"/ann/tools/commit/" + std::string(40, 'a') + "/tree/nothing", "not found: repo_commit"},
        {"/ann/tools/commit/xyz/tree/raw/nothing", "not found: repo_commit"},
        {"/ann/tools/branches/nope/blob//", "not found: branch"},
        {"/ann/tools/commit/xyz/tree/blob//", "not found: repo_commit"},
        {"/ann/tools/tag/nope/blob//", "not found: repo_tag"},
    };
    for (const auto& [target, detail] : first) {
        SCOPED_TRACE(target);
        auto r = b.get(target);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(webtest::error_detail(r.body), detail);
    }
}

// The code pages while a table they read is away (renamed for the case and put back whatever happens): a
// lookup a page cannot do without answers the logged 500 "db_error", where a visitor who must sign in first is
// sent there without it; the open-pull count the frame can do without leaves the page drawn without it; a page
// that reads nothing of the table is drawn as ever.
TEST_F(WebRepo, CodePagesWhoseStoreReadsFailAnswerAsAStoreFailure) {
    static const models::Repo counted = [] {
        auto repo = world->repo(*ann, "counted", {.on_disk = true});
        world->pull(repo, *ann);
        return repo;
    }();
    (void)counted;
    const std::string head = rev("main");
    struct Case {
        std::string away;     // the table renamed for the case, "" for none
        std::string refused;  // with it: only the table's statements like this are refused, the table stays
        const models::User* viewer;
        std::string target;
        int status;
        std::string expect;  // the error page's detail, the location of a redirect, or a text of the page
    };
    const std::string failed = "internal server error: db_error";
    const std::string counted_tab = "href=\"/ann/counted/pulls\">Pulls <span class=\"badge text-bg-light border\">1</span></a>";
    const std::vector<Case> cases = {
        // The viewer, the owner and the repository are read before anything else.
        {"user_", "", ann, "/ann/tools/branches/main", 500, failed},
        {"user_", "", nullptr, "/ann/tools/branches/main", 500, failed},
        {"team", "", mia, "/teams/core/api/branches/main", 500, failed},
        {"repo", "", nullptr, "/ann/tools/branches/main", 500, failed},
        // A private team repository asks for a signed-in viewer's membership (a member's row is refused as it is
        // read); a visitor is sent to sign in without it.
        {"team_member", "%created_at from team_member%", mia, "/teams/core/api/branches/main", 500, failed},
        {"team_member", "%created_at from team_member%", nullptr, "/teams/core/api/branches/main", 303,
         "/signin?next=%2Fteams%2Fcore%2Fapi%2Fbranches%2Fmain"},
        // The repository's home lists its threads.
        {"repo_thread", "", nullptr, "/ann/tools", 500, failed},
        // Whether the repository is a fork.
        {"repo_fork", "", nullptr, "/ann/tools/branches/main", 500, failed},
        // The open pulls' count of the branches page: shown, and left out when it cannot be read.
        {"", "", nullptr, "/ann/counted/branches", 200, counted_tab},
        {"repo_pull", "", nullptr, "/ann/counted/branches", 200, "href=\"/ann/counted/pulls\">Pulls</a>"},
        // The threads that link a file or a commit: the file pages at a branch, a tag and a commit, the commit
        // page and the explorer's file view read them; the tree pages do not.
        {"repo_thread_reply", "", nullptr, "/ann/tools/branches/main/blob/README.md", 500, failed},
        {"repo_thread_reply", "", nullptr, "/ann/tools/tag/v1.0/blob/README.md", 500, failed},
        {"repo_thread_reply", "", nullptr, "/ann/tools/commit/" + head + "/tree/blob/README.md", 500, failed},
        {"repo_thread_reply", "", nullptr, "/ann/tools/commit/" + head, 500, failed},
        {"repo_thread_reply", "", nullptr, "/ann/tools/files?path=README.md", 500, failed},
        {"repo_thread_reply", "", nullptr, "/ann/tools/branches/main", 200, "href=\"/ann/tools/branches/main/blob/README.md\""},
        {"repo_thread_reply", "", nullptr, "/ann/tools/files", 200, "data-path=\"README.md\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.away + " " + c.target);
        auto b = as(c.viewer);
        const std::size_t from = srv->output().size();
        vtest::HttpResponse r;
        {
            const auto exec = [](const std::string& sql) { world->exec(sql); };
            const auto fault = c.refused.empty() ? webtest::table_away(exec, c.away) : webtest::refuse_reads(exec, c.away, c.refused);
            r = b.get(c.target);
        }
        EXPECT_EQ(r.status, c.status);
        if (c.status == 500) EXPECT_EQ(webtest::error_detail(r.body), c.expect);
        else if (c.status == 303) EXPECT_EQ(r.header("location").value_or(""), c.expect);
        else EXPECT_TRUE(contains(webtest::unescaped(r.body), c.expect)) << r.body.substr(0, 2000);
        if (c.status == 500)
            webtest::expect_told(webtest::told_after(*srv, from, "GET", c.target),
                                 webtest::internal_lines(webtest::literally(c.target), "GET"));
        else webtest::expect_told(srv->output().substr(from), {});
    }
}

// Objects lost from a repository on disk: the tree page still lists the entries whose blob or tree cannot be
// read, with no size; the file and raw pages of a lost blob and the tree page of a lost tree answer their not
// found, as the explorer does where it cannot list the root; the commit, tag and branch lists pass over what
// they cannot read; none of it is logged.
TEST_F(WebRepo, CodePagesOverLostObjectsAnswerWithoutThem) {
    static const models::Repo lossy = [] {
        auto repo = world->repo(*ann, "lossy", {.on_disk = true});
        world->commit(repo, "main", "lost.txt", "lost\n");
        world->commit(repo, "main", "sub/inner.txt", "inner\n");
        const std::string dir = world->repo_dir(repo);
        sh("git -C " + quote(dir) + " -c user.name=Ann -c user.email=ann@example.com tag -a -m 'Lost tag' gone-tag main");
        for (const char* object : {"main:lost.txt", "main:sub", "gone-tag"}) {
            const std::string id = sh("git -C " + quote(dir) + " rev-parse " + object).substr(0, 40);
            std::filesystem::remove(dir + "/objects/" + id.substr(0, 2) + "/" + id.substr(2));
        }
        // A branch whose reference holds no object id.
        std::ofstream(dir + "/refs/heads/broken") << "not an object id\n";
        return repo;
    }();
    static const models::Repo rootless = [] {
        auto repo = world->repo(*ann, "rootless", {.on_disk = true});
        const std::string dir = world->repo_dir(repo);
        const std::string id = sh("git -C " + quote(dir) + " rev-parse main^{tree}").substr(0, 40);
        std::filesystem::remove(dir + "/objects/" + id.substr(0, 2) + "/" + id.substr(2));
        return repo;
    }();
    // The first parent of main's commit lost: the commit page compares against no tree.
    static const models::Repo orphaned = [] {
        auto repo = world->repo(*ann, "orphaned", {.on_disk = true});
        world->commit(repo, "main", "second.txt", "second\n");
        const std::string dir = world->repo_dir(repo);
        const std::string id = sh("git -C " + quote(dir) + " rev-parse main~1").substr(0, 40);
        std::filesystem::remove(dir + "/objects/" + id.substr(0, 2) + "/" + id.substr(2));
        return repo;
    }();
    (void)lossy;
    (void)rootless;
    (void)orphaned;
    auto b = as(nullptr);
    const std::size_t from = srv->output().size();
    const std::string root = body(b, "/ann/lossy/branches/main");
    const auto size_of = [&](const std::string& name) {
        auto at = root.find(">" + name + "<");
        if (at == std::string::npos) return std::string("(not listed)");
        auto cell = root.find("<td class=\"text-end\">", at);
        cell += std::string("<td class=\"text-end\">").size();
        return root.substr(cell, root.find("</td>", cell) - cell);
    };
    EXPECT_EQ(size_of("lost.txt"), "-");
    EXPECT_EQ(size_of("sub/"), "-");
    EXPECT_EQ(size_of("README.md"), "6 B") << "a readable entry keeps its size";
    struct Case {
        std::string target;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"/ann/lossy/branches/main/blob/lost.txt", "not found: repo_blob"},
        {"/ann/lossy/branches/main/raw/lost.txt", "not found: repo_blob"},
        {"/ann/lossy/branches/main/sub", "not found: repo_tree"},
        // The explorer: a path it cannot list below a root it can is sent to the root; with no root to list,
        // neither the root nor a path below it is found.
        {"/ann/lossy/files?path=sub", "/ann/lossy/files"},
        {"/ann/rootless/files", "not found: repo_file"},
        {"/ann/rootless/files?path=README.md", "not found: repo_file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = b.get(c.target);
        if (c.detail.starts_with("/")) {
            EXPECT_EQ(r.status, 303);
            EXPECT_TRUE(r.header("location").value_or("").starts_with(c.detail)) << r.header("location").value_or("");
            continue;
        }
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(webtest::error_detail(r.body), c.detail);
    }
    // The commit that added the lost blob shows it as a file with no lines; the tag whose object is lost is
    // listed without its creator; the branch that names nothing is left out of the branches.
    const std::string added =
        body(b, "/ann/lossy/commit/" + sh("git -C " + quote(world->repo_dir(lossy)) + " rev-parse main~1").substr(0, 40));
    EXPECT_TRUE(contains(added, "lost.txt")) << added.substr(0, 2000);
    const std::string second =
        body(b, "/ann/orphaned/commit/" + sh("git -C " + quote(world->repo_dir(orphaned)) + " rev-parse main").substr(0, 40));
    EXPECT_TRUE(contains(second, "second.txt") && contains(second, "README.md")) << second.substr(0, 2000);
    const std::string tags = body(b, "/ann/lossy/tags");
    const std::string tag_row = tags.substr(std::min(tags.find("data-tag=\"gone-tag\""), tags.size()));
    ASSERT_FALSE(tag_row.empty()) << tags;
    EXPECT_TRUE(contains(tag_row.substr(0, tag_row.find("</tr>")), "<td></td>\n      <td></td>")) << tag_row.substr(0, 600);
    const std::string branches = body(b, "/ann/lossy/branches");
    EXPECT_TRUE(contains(branches, "data-branch=\"main\"")) << branches;
    EXPECT_FALSE(contains(branches, "data-branch=\"broken\"")) << branches;
    webtest::expect_told(srv->output().substr(from), {});
}

TEST_F(WebRepo, FilePagesShowLinesIdsAndLinks) {
    auto b = as(nullptr);
    const std::string head = rev("main");
    const std::string c = body(b, "/ann/tools/branches/main/blob/src/main.c");
    EXPECT_TRUE(contains(c, "printf(\"a < b & c\\n\")"));
    EXPECT_TRUE(contains(c, "id=\"L5\"")) << "four lines and the empty one after the last line feed";
    EXPECT_FALSE(contains(c, "id=\"L6\""));
    EXPECT_TRUE(contains(c, "commit <code>" + head.substr(0, 8) + "</code>"));
    EXPECT_TRUE(contains(c, "href=\"/ann/tools/branches/main/raw/src/main.c\""));
    EXPECT_TRUE(contains(c, "href=\"/ann/tools/commits/main?path=src%2Fmain.c\""));
    EXPECT_TRUE(contains(c, "href=\"/ann/tools/branches/main/src\">src<"));

    struct Case {
        std::string target;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"/ann/tools/branches/main/blob/empty.txt", {"0 B", "id=\"L1\""}, {"id=\"L2\""}},
        {"/ann/tools/branches/main/blob/crlf.txt", {"<pre>one</pre>", "<pre>two\r</pre>", "id=\"L3\""}, {"id=\"L4\""}},
        {"/ann/tools/branches/main/blob/img/logo.png", {"This file is not text", "67 B"}, {"id=\"L1\""}},
        {"/ann/tools/branches/main/blob/data.bin", {"id=\"L1\"", "with a nul"}, {}},
        {"/ann/tools/branches/main/blob/run", {"<span>executable</span>"}, {"mode"}},
        {"/ann/tools/branches/main/blob/link", {"<span>symbolic link</span>", "docs/setup.md"}, {}},
        {"/ann/tools/branches/main/blob/notes.txt", {"plain words"}, {"mode", "executable"}},
        {"/ann/tools/branches/main/blob//docs/setup.md/", {"# Setup", "href=\"/ann/tools/branches/main/raw/docs/setup.md\""}, {}},
        {"/ann/tools/branches/main/blob/big.txt",
         {"2.0 MB", "data-too-large", "href=\"/ann/tools/branches/main/raw/big.txt\""},
         {"id=\"L1\""}},
        {"/ann/tools/tag/v1.0/blob/notes.txt", {"tag v1.0", "plain words"}, {"more"}},
        {"/ann/tools/tag/release%2F2.0/blob/notes.txt", {"more", "href=\"/ann/tools/tag/release%2F2.0/raw/notes.txt\""}, {}},
        {"/ann/tools/commit/" + rev("v0.1") + "/tree/blob/first.txt", {"commit " + rev("v0.1"), "first"}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        const std::string page = body(b, k.target);
        for (const auto& p : k.present) EXPECT_TRUE(contains(page, p)) << p;
        for (const auto& a : k.absent) EXPECT_FALSE(contains(page, a)) << a;
    }
}

TEST_F(WebRepo, FilePagesListTheThreadsLinkingToTheirPath) {
    auto thread = world->thread(*tools, *ann, "About util.py");
    auto reply = world->reply(thread, *ann, "see the helper");
    world->exec("update repo_thread_reply set links = '[{\"kind\": \"path\", \"target\": \"src/lib/util.py\"}]' where id = " +
                std::to_string(reply.id.value));
    auto other = world->thread(*tools, *bob, "Unlinked");
    world->reply(other, *bob, "nothing linked");
    const std::string href = "href=\"/ann/tools/threads/" + std::to_string(thread.number) + "\"";
    struct Case {
        std::string target;
        bool listed;
    };
    const std::vector<Case> cases = {
        {"/ann/tools/branches/main/blob/src/lib/util.py", true},
        {"/ann/tools/tag/v1.0/blob/src/lib/util.py", true},
        {"/ann/tools/branches/main/blob/src/lib/util.py/", false},  // matched on the path exactly as written
        {"/ann/tools/branches/main/blob/src/main.c", false},
        {"/ann/tools/files?path=src/lib/util.py", true},
        {"/ann/tools/files?path=/src/lib/util.py/", true},  // the explorer looks up the normalised path
        {"/ann/tools/files?path=src/lib", false},
    };
    auto b = as(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string page = body(b, c.target);
        EXPECT_EQ(contains(page, href), c.listed);
        EXPECT_FALSE(contains(page, "Unlinked"));
    }
}

// The file and commit pages read their linked threads before they resolve the ref or the id the path names:
// while the threads cannot be read, a missing branch or tag, or an id that is no commit, answers the store's
// failure; the tree page reads no threads and still answers the missing branch.
TEST_F(WebRepo, LinkedThreadsAreReadBeforeTheRefTheyAreShownAt) {
    struct Case {
        std::string target;
        int status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"/ann/tools/branches/nope/blob/README.md", 500, "internal server error: db_error"},
        {"/ann/tools/tag/nope/blob/README.md", 500, "internal server error: db_error"},
        {"/ann/tools/commit/xyz", 500, "internal server error: db_error"},
        {"/ann/tools/commit/" + std::string(40, 'a'), 500, "internal server error: db_error"},
        {"/ann/tools/branches/nope", 404, "not found: branch"},
        {"/ann/tools/branches/nope/raw/README.md", 404, "not found: branch"},
    };
    auto b = as(nullptr);
    const std::size_t logged = srv->output().size();
    {
        const auto away = webtest::table_away([&](const std::string& sql) { world->exec(sql); }, "repo_thread");  // for these requests only
        for (const auto& c : cases) {
            SCOPED_TRACE(c.target);
            auto r = b.get(c.target);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(webtest::error_detail(r.body), c.detail) << r.body.substr(0, 300);
        }
    }
    EXPECT_EQ(b.get("/ann/tools/branches/nope/blob/README.md").status, 404);
    // Each store failure is logged, the failure and then its answer.
    const auto failed = static_cast<std::size_t>(std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.status == 500; }));
    EXPECT_EQ(webtest::await_told(*srv, logged, "request returned server error", failed), failed);
    EXPECT_EQ(webtest::await_told(*srv, logged, " error=relation \"repo_thread\" does not exist", failed), failed);
}

// Which threads a file page names, by the state of each: a thread counts while it is not deleted, through
// the newest live version of each of its replies, and only in its own repository.
TEST_F(WebRepo, FilePagesNameOnlyLiveThreadsOfTheirRepositoryByEachReplysNewestVersion) {
    const std::string linking = R"([{"kind":"path","target":"src/lib/util.py"}])";
    const std::string elsewhere = R"([{"kind":"path","target":"src/main.c"}])";
    auto links = [&](const models::RepoThreadReply& r, const std::string& value) {
        world->exec("update repo_thread_reply set links = '" + value + "'::jsonb where id = " + std::to_string(r.id.value));
    };
    // A new version of the reply, as an edit makes one: the next number, the same place and author.
    auto edit = [&](const models::RepoThreadReply& r, const std::string& value) {
        world->exec(
            "insert into repo_thread_reply (thread_id, id_path, kind, status, body, links, created_by_id, number, version, "
            "reply_created_at) select thread_id, id_path, kind, status, 'edited', '" +
            value + "'::jsonb, created_by_id, number, version + 1, reply_created_at from repo_thread_reply where id = " +
            std::to_string(r.id.value));
    };
    struct Case {
        std::string title;
        bool listed;
        std::function<void(const models::RepoThread&, const models::RepoThreadReply&)> state;
    };
    const std::vector<Case> cases = {
        {"fl live", true, [&](auto&, auto& r) { links(r, linking); }},
        {"fl thread deleted", false,
         [&](auto& t, auto& r) {
             links(r, linking);
             world->exec("update repo_thread set is_deleted = true where id = " + std::to_string(t.id.value));
         }},
        {"fl reply deleted", false,
         [&](auto&, auto& r) {
             links(r, linking);
             world->exec("update repo_thread_reply set is_deleted = true where id = " + std::to_string(r.id.value));
         }},
        {"fl link edited away", false,
         [&](auto&, auto& r) {
             links(r, linking);
             edit(r, elsewhere);
         }},
        {"fl link edited in", true,
         [&](auto&, auto& r) {
             links(r, elsewhere);
             edit(r, linking);
         }},
        // The newest version deleted on its own: the one before it is the reply again.
        {"fl edit deleted", true,
         [&](auto&, auto& r) {
             links(r, linking);
             edit(r, elsewhere);
             world->exec("update repo_thread_reply set is_deleted = true where thread_id = " + std::to_string(r.thread_id.value) +
                         " and number = " + std::to_string(r.number) + " and version = 2");
         }},
    };
    for (const auto& c : cases) {
        auto thread = world->thread(*tools, *bob, c.title);
        auto reply = world->reply(thread, *bob, "about the helper");
        c.state(thread, reply);
    }
    // A thread of another repository that links the same path.
    auto api = world->run(models::repo::find_by_team_slug(world->db(), "core", "api"));
    ASSERT_TRUE(api.has_value());
    auto foreign = world->thread(*api, *olga, "fl another repository");
    links(world->reply(foreign, *olga, "same path"), linking);

    for (const models::User* viewer : std::vector<const models::User*>{nullptr, boss}) {
        auto b = as(viewer);
        for (const std::string target : {"/ann/tools/branches/main/blob/src/lib/util.py", "/ann/tools/files?path=src/lib/util.py"}) {
            const std::string page = body(b, target);
            for (const auto& c : cases) EXPECT_EQ(contains(page, " " + c.title + "</a>"), c.listed) << target << ": " << c.title;
            EXPECT_FALSE(contains(page, "fl another repository")) << target;
        }
    }
}

TEST_F(WebRepo, RawFilesCarryASafeTypeAndNosniff) {
    struct Case {
        std::string target;
        std::string type;
        std::string disposition;  // empty: none
    };
    const std::string main = "/ann/tools/branches/main/raw/";
    const std::vector<Case> cases = {
        {main + "README.md", "text/plain; charset=utf-8", ""},
        {main + "empty.txt", "text/plain; charset=utf-8", ""},
        {main + "img/logo.png", "image/png", ""},
        {main + "img/LOGO.PNG", "image/png", ""},
        {main + "data.bin", "application/octet-stream", ""},
        {main + "page.html", "text/plain; charset=utf-8", ""},
        {main + "pic.svg", "text/plain; charset=utf-8", ""},
        {main + "link", "text/plain; charset=utf-8", ""},
        {main + "img/logo.png?download", "image/png", "attachment; filename=\"logo.png\""},
        {main + "say%20%22hi%22.txt?download=", "text/plain; charset=utf-8", "attachment; filename=\"say hi.txt\""},
        {"/ann/tools/tag/v1.0/raw/notes.txt?download=0", "text/plain; charset=utf-8", "attachment; filename=\"notes.txt\""},
        {"/ann/tools/commit/" + rev("main") + "/tree/raw/src/lib/util.py", "text/plain; charset=utf-8", ""},
    };
    auto b = as(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = b.get(c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type").value_or(""), c.type);
        EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff");
        EXPECT_EQ(r.header("content-disposition").value_or(""), c.disposition);
    }
    auto png = b.get(main + "img/logo.png");
    EXPECT_EQ(png.body, sh("git -C " + quote(bare(*tools)) + " cat-file blob main:img/logo.png"));
    EXPECT_EQ(b.get(main + "big.txt").body.size(), 2097152u);
}

TEST_F(WebRepo, BranchAndTagListsAreOrdered) {
    auto b = as(nullptr);
    const std::string branches = body(b, "/ann/tools/branches");
    const std::vector<std::string> order = {"a-b", "feature/x", "main", "merged-branch"};
    std::size_t last = 0;
    for (const auto& name : order) {
        auto at = branches.find("data-branch=\"" + name + "\"");
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
    auto row = [&](const std::string& name) {
        auto at = branches.find("data-branch=\"" + name + "\"");
        return branches.substr(at, branches.find("</li>", at) - at);
    };
    EXPECT_TRUE(contains(row("merged-branch"), "merged"));
    EXPECT_TRUE(contains(row("a-b"), "merged"));
    EXPECT_FALSE(contains(row("feature/x"), "merged"));
    EXPECT_TRUE(contains(row("main"), "default"));
    // The fixture's hidden pull head (refs/pulls/1/head) is no branch and no tag: neither list shows it.
    auto rows_of = [](const std::string& page, const std::string& attr) {
        std::size_t n = 0;
        for (auto at = page.find(attr); at != std::string::npos; at = page.find(attr, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(rows_of(branches, "data-branch=\""), order.size());
    EXPECT_FALSE(contains(branches, "pulls/1"));
    const std::string tools_tags = body(b, "/ann/tools/tags");
    EXPECT_EQ(rows_of(tools_tags, "data-tag=\""), 3u) << "release/2.0, v0.1 and v1.0";
    EXPECT_FALSE(contains(tools_tags, "pulls/1"));

    struct Case {
        std::string query;
        std::vector<std::string> order;
    };
    const std::vector<Case> cases = {
        // The fixture's lightweight release/2.0 and v0.1 have no time, whatever their commits' (2024-03 and
        // 2024-01); annotated: 0-old 2023-06-01, v1.0 and w-same both 2024-02-01T10:00:00.
        {"", {"0-old", "release/2.0", "v0.1", "v1.0", "w-same"}},
        {"?order=name", {"0-old", "release/2.0", "v0.1", "v1.0", "w-same"}},
        {"?order=Created_at", {"0-old", "release/2.0", "v0.1", "v1.0", "w-same"}},
        {"?order=", {"0-old", "release/2.0", "v0.1", "v1.0", "w-same"}},
        {"?order=newest", {"0-old", "release/2.0", "v0.1", "v1.0", "w-same"}},
        {"?order=created_at", {"release/2.0", "v0.1", "0-old", "v1.0", "w-same"}},
        {"?order=-created_at", {"v1.0", "w-same", "0-old", "release/2.0", "v0.1"}},
    };
    auto tagged = world->repo(*ann, "tagged");
    make_fixture(tagged);
    const std::string g = "GIT_COMMITTER_NAME='Tess Tagger' GIT_COMMITTER_EMAIL=tess@example.com git -C " + quote(bare(tagged));
    sh("GIT_COMMITTER_DATE='2023-06-01T10:00:00Z' " + g + " tag -a 0-old v0.1 -m old");
    sh("GIT_COMMITTER_DATE='2024-02-01T10:00:00Z' " + g + " tag -a w-same v1.0 -m same");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const std::string tags = body(b, "/ann/tagged/tags" + c.query);
        std::size_t prev = 0;
        for (const auto& name : c.order) {
            auto at = tags.find("data-tag=\"" + name + "\"");
            ASSERT_NE(at, std::string::npos) << name;
            EXPECT_GT(at, prev) << name;
            prev = at;
        }
    }
    const std::string tags = body(b, "/ann/tools/tags");
    auto tag_row = [&](const std::string& name) {
        auto at = tags.find("data-tag=\"" + name + "\"");
        return tags.substr(at, tags.find("</tr>", at) - at);
    };
    EXPECT_TRUE(contains(tag_row("v1.0"), "Cid Committer"));
    EXPECT_TRUE(contains(tag_row("v1.0"), "2024-02-01T10:00:00Z"));
    EXPECT_FALSE(contains(tag_row("v0.1"), "<time")) << tag_row("v0.1");
    EXPECT_FALSE(contains(tag_row("release/2.0"), "<time")) << tag_row("release/2.0");
}

// What an archive holds, as "kind path" lines (and the link target or the file's hash), sorted; the archive
// command writes group-writable modes where ours writes 0644 and 0755, so only the execute bit is compared.
std::string listing(const std::string& dir) {
    return sh("cd " + quote(dir) +
              " && find . -mindepth 1 | LC_ALL=C sort | while read -r p; do"
              " if [ -L \"$p\" ]; then echo \"link $p -> $(readlink \"$p\")\";"
              " elif [ -d \"$p\" ]; then echo \"dir $p\";"
              " elif [ -x \"$p\" ]; then echo \"exe $p $(sha1sum < \"$p\" | cut -c1-40)\";"
              " else echo \"file $p $(sha1sum < \"$p\" | cut -c1-40)\"; fi; done");
}

TEST_F(WebRepo, ArchivesHoldWhatGitArchiveHolds) {
    vtest::TempDir tmp;
    auto b = as(nullptr);
    struct Case {
        std::string name, ref, kind;
    };
    const std::vector<Case> cases = {
        {"tools-main.tar.gz", "main", "tar"},
        {"tools-main.zip", "main", "zip"},
        {"tools-v1.0.zip", "v1.0", "zip"},
        {"tools-feature%2Fx.tar.gz", "feature/x", "tar"},
        {"tools-" + rev("v0.1") + ".tar.gz", rev("v0.1"), "tar"},
        {"tools-" + rev("v0.1").substr(0, 10) + ".zip", rev("v0.1"), "zip"},  // an abbreviated id
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = b.get("/ann/tools/archive/" + c.name);
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
        EXPECT_EQ(r.header("content-type").value_or(""), c.kind == "zip" ? "application/zip" : "application/gzip");
        std::string ours = tmp / ("ours" + std::to_string(n));
        std::string theirs = tmp / ("theirs" + std::to_string(n));
        std::string file = tmp / ("a" + std::to_string(n) + (c.kind == "zip" ? ".zip" : ".tar.gz"));
        ++n;
        {
            std::FILE* f = std::fopen(file.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(r.body.data(), 1, r.body.size(), f);
            std::fclose(f);
        }
        sh("mkdir -p " + quote(ours) + " " + quote(theirs));
        if (c.kind == "zip") sh("cd " + quote(ours) + " && unzip -q " + quote(file));
        else sh("tar -xzf " + quote(file) + " -C " + quote(ours));
        sh("git -C " + quote(bare(*tools)) + " archive --format=tar --prefix=tools/ " + quote(c.ref) + " | tar -xf - -C " + quote(theirs));
        EXPECT_EQ(listing(ours), listing(theirs));
        EXPECT_FALSE(contains(listing(ours), "secret.txt"));
        EXPECT_TRUE(contains(listing(ours), "link ./tools/link -> docs/setup.md") || c.ref == rev("v0.1"));
    }
    const std::string listed = sh("tar -tvzf " + quote(tmp / "a0.tar.gz") + " tools/README.md");
    EXPECT_TRUE(contains(listed, "2024-03-01 10:00")) << listed;
    // A download is named after the ref as it was given, a full name's "refs/heads/" and "refs/tags/" kept, on
    // the archive route and on the explorer's alike.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"/ann/tools/archive/tools-feature%2Fx.tar.gz", "tools-feature-x.tar.gz"},
        {"/ann/tools/archive/tools-main.zip", "tools-main.zip"},
        {"/ann/tools/archive/tools-refs%2Fheads%2Fmain.zip", "tools-refs-heads-main.zip"},
        {"/ann/tools/archive/tools-refs%2Ftags%2Fv1.0.tar.gz", "tools-refs-tags-v1.0.tar.gz"},
        {"/ann/tools/files/archive?ref=main&format=zip", "tools-refs-heads-main.zip"},
        {"/ann/tools/files/archive?ref=v1.0&format=tar.gz", "tools-refs-tags-v1.0.tar.gz"},
    };
    for (const auto& [path, name] : names) {
        SCOPED_TRACE(path);
        auto r = b.get(path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-disposition").value_or(""), "attachment; filename=\"" + name + "\"");
    }

    struct Refused {
        std::string name;
        int status;
        std::string detail;
    };
    const std::vector<Refused> refused = {
        {"tools.zip", 400, "archive_filename"},
        {"tool-main.zip", 400, "archive_filename"},
        {"TOOLS-main.zip", 400, "archive_filename"},
        {"tools-main.ZIP", 400, "archive_format"},
        {"tools-main.tgz", 400, "archive_format"},
        {"tools-m", 400, "archive_format"},
        {"tools-.zip", 400, "archive_ref"},
        // The kind is judged before the ref: a name with neither answers for its kind.
        {"tools-", 400, "archive_format"},
        {"tools-.tar.gz", 400, "archive_ref"},
        {"tools-nothing.zip", 404, "repo_commit"},
        {"tools-main~1.zip", 404, "repo_commit"},
        {"tools-" + rev("refs/pulls/1/head") + ".zip", 404, "repo_commit"},
        {"tools-" + rev("refs/pulls/1/head").substr(0, 12) + ".zip", 404, "repo_commit"},
        {"tools-" + rev("main^{tree}") + ".zip", 404, "repo_commit"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = b.get("/ann/tools/archive/" + c.name);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(r.body, c.detail)) << r.body.substr(0, 300);
    }
}

// Links keep the mode 0644 (0120644 with their type) in both kinds; files are written as a checkout writes
// them, line ends and `ident` as the commit's attributes and the repository's configuration say, while a
// filter driver named in the configuration, a command, is never run; and an archive that fails before its
// first piece is out is the server's error, not a download cut short.
TEST_F(WebRepo, ArchivesWriteLinksAndFilesAsACheckoutWouldWithoutRunningCommands) {
    vtest::TempDir tmp;
    auto b = as(nullptr);
    auto save = [&](const std::string& name, const std::string& bytes) {
        const std::string file = tmp / name;
        std::FILE* f = std::fopen(file.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return file;
    };
    auto zip = b.get("/ann/tools/archive/tools-main.zip");
    ASSERT_EQ(zip.status, 200);
    EXPECT_TRUE(contains(sh("zipinfo " + quote(save("l.zip", zip.body)) + " tools/link"), "lrw-r--r--"));
    auto tar = b.get("/ann/tools/archive/tools-main.tar.gz");
    ASSERT_EQ(tar.status, 200);
    EXPECT_TRUE(contains(sh("tar -tvzf " + quote(save("l.tar.gz", tar.body)) + " tools/link"), "lrw-r--r--"));

    auto eols = world->repo(*ann, "eols", {.on_disk = true});
    const std::string ran = tmp / "filter-ran";
    world->commit(eols, "main", ".gitattributes", "*.crlf text eol=crlf\nid.c ident\nshout.txt filter=shout\n");
    world->commit(eols, "main", "a.crlf", "one\ntwo\n");
    world->commit(eols, "main", "id.c", "$Id$\n");
    world->commit(eols, "main", "plain.txt", "x\ny\n");
    world->commit(eols, "main", "shout.txt", "quiet\n");
    const std::string dir = world->repo_dir(eols);
    sh("git -C " + quote(dir) + " config core.autocrlf true");
    sh("git -C " + quote(dir) + " config filter.shout.smudge " + quote("touch " + ran + "; tr a-z A-Z"));
    for (const std::string kind : {"tar.gz", "zip"}) {
        SCOPED_TRACE(kind);
        auto r = b.get("/ann/eols/archive/eols-main." + kind);
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
        const std::string ours = tmp / ("eols-" + kind);
        sh("mkdir -p " + quote(ours));
        const std::string file = save("eols." + kind, r.body);
        if (kind == "zip") sh("cd " + quote(ours) + " && unzip -q " + quote(file));
        else sh("tar -xzf " + quote(file) + " -C " + quote(ours));
        auto read = [&](const std::string& path) { return sh("cat " + quote(ours + "/eols/" + path)); };
        EXPECT_EQ(read("a.crlf"), "one\r\ntwo\r\n");
        EXPECT_EQ(read("plain.txt"), "x\r\ny\r\n");
        const std::string blob = sh("git -C " + quote(dir) + " rev-parse main:id.c");
        EXPECT_EQ(read("id.c"), "$Id: " + blob.substr(0, 40) + " $\r\n");
        EXPECT_EQ(read("shout.txt"), "quiet\r\n");
    }
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the configured filter command ran";

    // A tree whose file is gone from the object store: the writer fails on its first piece.
    auto broken = world->repo(*ann, "broken", {.on_disk = true});
    world->commit(broken, "main", "lost.txt", "lost\n");
    const std::string lost = sh("git -C " + quote(world->repo_dir(broken)) + " rev-parse main:lost.txt").substr(0, 40);
    std::filesystem::remove(world->repo_dir(broken) + "/objects/" + lost.substr(0, 2) + "/" + lost.substr(2));
    for (const std::string kind : {"zip", "tar.gz"}) {
        SCOPED_TRACE(kind);
        const std::size_t from = srv->output().size();
        auto r = b.get("/ann/broken/archive/broken-main." + kind);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(webtest::error_detail(r.body), "internal server error: archive");
        webtest::expect_told(srv->output().substr(from),
                             {{"ERROR", "request returned server error method=GET uri=/ann/broken/archive/broken-main\\." + kind +
                                            " status=500 Internal Server Error"}});
    }

    // The same loss behind more than one piece of the archive: the answer has begun, so the download ends
    // early (no archive tool takes it) and the failure is told in the log, with the repository and the name.
    auto cut = world->repo(*ann, "cut", {.on_disk = true});
    std::mt19937 noise(7);
    // Letters drawn at random: text the commit helper takes, which deflate cannot shrink below a piece.
    static const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string big(900 * 1024, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = i % 80 == 79 ? '\n' : letters[noise() % letters.size()];
    world->commit(cut, "main", "z-lost.txt", "lost late\n");
    // Too big for the commit helper's command line: committed from a clone of its own.
    const std::string work = tmp / "cut-work";
    sh("git clone -q " + quote(world->repo_dir(cut)) + " " + quote(work));
    save("cut-work/a-big.bin", big);
    sh("git -C " + quote(work) + " add a-big.bin && git -C " + quote(work) +
       " -c user.name=T -c user.email=t@example.com commit -q -m big && git -C " + quote(work) + " push -q origin main");
    const std::string late = sh("git -C " + quote(world->repo_dir(cut)) + " rev-parse main:z-lost.txt").substr(0, 40);
    std::filesystem::remove(world->repo_dir(cut) + "/objects/" + late.substr(0, 2) + "/" + late.substr(2));
    for (const std::string kind : {"zip", "tar.gz"}) {
        SCOPED_TRACE(kind);
        const std::size_t from = srv->output().size();
        auto r = b.get("/ann/cut/archive/cut-main." + kind);
        EXPECT_EQ(r.status, 200);
        EXPECT_GT(r.body.size(), 256u * 1024) << "a piece went out before the loss";
        const std::string file = save("cut." + kind, r.body);
        const std::string check = kind == "zip" ? "unzip -tq " : "tar -tzf ";
        EXPECT_NE(std::system((check + quote(file) + " > /dev/null 2>&1").c_str()), 0) << "the download is cut short";
        webtest::expect_told(
            srv->output().substr(from),
            {{"ERROR", "failed to write archive after its answer began repo_uuid=" + cut.uuid.to_string() + " name=cut-main\\." + kind}});
    }
}

}  // namespace
}  // namespace webrepo
