// Against a real database: who may see and who may edit a pull (the shared access decision underneath), and the
// merge failure the pull pages keep in the session.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/session.hpp"
#include "vtest/world.hpp"
#include "vtest/git_cli.hpp"
#include "web/repo/pull_comparison.hpp"
#include "web/repo/pull_visibility.hpp"
#include "web/repo/pull_merge_flash.hpp"

namespace {

class WebPullRules : public vtest::WorldTest {};

// Each row asks two separate questions: whether the viewer, or nobody at all, sees the pull, and
// for a signed-in viewer also whether they may edit it. The archived rows show that the answers
// can differ: the pull stays visible but is closed to edits.
TEST_F(WebPullRules, WhoSeesAndWhoEditsAPull) {
    auto owner = user("olive");
    auto author = user("author");
    auto stranger = user("stranger");
    auto boss = user("boss", {.staff = true});
    auto mate = user("mate");
    auto lead = user("lead");
    // The user lead is both the team's owner and the creator of the team repository, so the row
    // for mate is the one that shows plain membership is enough. olive, who owns the personal
    // repositories, is the outsider here.
    auto core = world().team("core", {{lead, models::TeamMemberRole::Owner}, {mate, models::TeamMemberRole::Member}});
    auto personal = world().repo(owner, "tools", {.on_disk = true});
    auto team_repo = world().repo(lead, "api", {.team = core.id, .on_disk = true});
    auto archived = world().repo(owner, "old", {.on_disk = true});
    auto pub = world().pull(personal, author, {});
    auto priv = world().pull(personal, author, {.visibility = models::RepoPullVisibility::Private});
    auto team_priv = world().pull(team_repo, author, {.visibility = models::RepoPullVisibility::Private});
    auto old_pull = world().pull(archived, author, {});
    // The pull is opened while the repository is still active, and the status changes afterwards.
    // The result goes back into archived because the table rows point at that variable.
    archived = world().alter_repo(archived, "status = 'archived'");

    struct Case {
        std::string name;
        std::optional<models::User> viewer;
        // The two pointers refer to the locals above, which must outlive the table; the viewer is
        // held by value.
        const models::Repo* repo;
        const models::RepoPull* pull;
        bool visible;
        std::optional<bool> edits;  // none: nobody signed in
    };
    const std::vector<Case> cases = {
        {"public pull, visitor", std::nullopt, &personal, &pub, true, std::nullopt},
        {"public pull, stranger", stranger, &personal, &pub, true, false},
        {"private pull, visitor", std::nullopt, &personal, &priv, false, std::nullopt},
        {"private pull, stranger", stranger, &personal, &priv, false, false},
        {"private pull, its author", author, &personal, &priv, true, true},
        {"private pull, repository creator", owner, &personal, &priv, true, true},
        {"private pull, staff", boss, &personal, &priv, true, true},
        {"private team pull, member", mate, &team_repo, &team_priv, true, true},
        {"private team pull, team owner", lead, &team_repo, &team_priv, true, true},
        {"private team pull, outsider", owner, &team_repo, &team_priv, false, false},
        // Archived repositories are read-only for everyone, the pull's author included.
        {"archived repository, author", author, &archived, &old_pull, true, false},
        {"archived repository, creator", owner, &archived, &old_pull, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = wait(web::repo::ensure_pull_visible(db(), c.viewer, *c.repo, *c.pull));
        EXPECT_EQ(seen.has_value(), c.visible);
        // A hidden pull gives the same error as a number that does not exist, so the answer does
        // not reveal that there is a pull.
        if (!seen) { EXPECT_EQ(seen.error().debug(), web::repo::missing_pull(c.pull->number).debug()); }
        // A row with a viewer must also fill in edits, as it is dereferenced below without a
        // check. The question is asked even where the pull is hidden, and the answer is then a
        // plain false, not an error.
        if (c.viewer) {
            auto edits = wait(web::repo::viewer_can_edit_pull(db(), *c.repo, *c.pull, *c.viewer));
            ASSERT_TRUE(edits.has_value());
            EXPECT_EQ(*edits, *c.edits);
        }
    }
}

// Covers the whole way of a merge failure: its JSON form, the redirect to the pull's page, and the
// session entry under which the JSON is kept.
TEST_F(WebPullRules, MergeFailureIsKeptForThePullPage) {
    auto owner = user("olive");
    auto repo = world().repo(owner, "tools");
    struct Case {
        web::repo::PullMergeErrorFlash flash;
        std::string json;
    };
    // The JSON is compared as text, so the order of the keys counts as well. An empty path list
    // leaves conflict_paths out altogether instead of writing an empty array, and quotes in the
    // message are escaped.
    const std::vector<Case> cases = {
        {{"generic", "Merge failed.", "topic", "main", {}},
         R"({"kind":"generic","message":"Merge failed.","source_ref":"topic","target_ref":"main"})"},
        {{"content_conflict", "Conflicts in \"a\"", "feature/x", "main", {"a.txt", "dir/b.txt"}},
         R"({"kind":"content_conflict","message":"Conflicts in \"a\"","source_ref":"feature/x","target_ref":"main","conflict_paths":["a.txt","dir/b.txt"]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(web::repo::pull_merge_error_json(c.flash), c.json);

    http::Session session;
    auto res = web::repo::store_pull_merge_error("/olive/tools", session, repo, cases[1].flash, 7);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(std::string(res.headers.get("location").value_or("")), "/olive/tools/pulls/7");
    // The key joins the repository's uuid and the pull number, so failures of two pulls, or of
    // pull 7 in two repositories, do not overwrite each other.
    const std::string key = "repo_pull_merge_error:" + repo.uuid.to_string() + ":7";
    EXPECT_EQ(web::repo::pull_merge_error_key(repo, 7), key);
    EXPECT_EQ(session.get(key).value_or(""), cases[1].json);
}

}  // namespace

namespace {

// Adds two helpers to the world fixture: one turns a comparison into short text lines that can be
// compared in one go, the other runs git commands in a repository's directory.
class WebPullComparison : public vtest::WorldTest {
protected:
    // "A path" lines of the changes ("A", "D", "M", "R", "C"), in their order.
    static std::vector<std::string> lines(const web::repo::PullComparison& c) {
        std::vector<std::string> out;
        for (const auto& ch : c.changes) {
            // Starts as "M", so a kind without a case below is listed as modified.
            const char* k = "M";
            switch (ch.kind) {
                case git::diff::TreeChange::Kind::Added: k = "A"; break;
                case git::diff::TreeChange::Kind::Deleted: k = "D"; break;
                case git::diff::TreeChange::Kind::Renamed: k = "R"; break;
                case git::diff::TreeChange::Kind::Copied: k = "C"; break;
                default: break;
            }
            // The new path is preferred, so a rename shows where the file went; the old path
            // stands in when the new one is empty.
            out.push_back(std::string(k) + " " + (ch.new_path.empty() ? ch.old_path : ch.new_path));
        }
        return out;
    }
    // The directory is quoted but args goes to the shell as it is, so a caller must quote paths of
    // its own, as the fetch below does.
    std::string git(const models::Repo& repo, const std::string& args) {
        return vtest::git_cli::sh("git -C " + vtest::git_cli::quote(world().repo_dir(repo)) + " " + args);
    }
};

// The steps build on one another and cannot be reordered: branches deleted along the way stay
// deleted, and later parts rely on that to show which pulls can still be compared without them.
TEST_F(WebPullComparison, ComparesTheTwoCommitsOfEveryKindOfPull) {
    auto olive = user("olive");
    auto pat = user("pat");
    auto repo = world().repo(olive, "tools", {.on_disk = true});
    const std::string base = world().commit(repo, "main", "base.txt", "base\n");
    const std::string topic = world().commit(repo, "topic", "new.txt", "new\n", "main");
    auto inner = world().pull(repo, pat, {.source_ref = "topic"});

    auto c = wait(web::repo::load_pull_comparison(state(), olive, repo, inner));
    ASSERT_TRUE(c.has_value()) << c.error().debug();
    EXPECT_EQ(lines(*c), std::vector<std::string>{"A new.txt"});
    EXPECT_EQ(c->source_oid.hex(), topic);
    EXPECT_EQ(c->target_oid.hex(), base);
    // The flag is false for this open pull within one repository; further down it is true for the
    // pull from a fork and for a merged one.
    EXPECT_FALSE(c->source_in_target);

    // A pull from another repository goes through its hidden head, which is written first.
    auto fork = world().repo(pat, "tools-fork", {.on_disk = true});
    // Gives the fork the same main as the target, so that work starts from the shared commit and
    // the comparison comes to one added file.
    git(fork, "fetch -q " + vtest::git_cli::quote(world().repo_dir(repo)) + " +main:main");
    const std::string forked = world().commit(fork, "work", "fork.txt", "fork\n", "main");
    auto outer = world().pull(repo, pat, {.source_ref = "work", .source = fork});
    auto f = wait(web::repo::load_pull_comparison(state(), olive, repo, outer));
    ASSERT_TRUE(f.has_value()) << f.error().debug();
    EXPECT_EQ(lines(*f), std::vector<std::string>{"A fork.txt"});
    EXPECT_EQ(f->source_oid.hex(), forked);
    EXPECT_TRUE(f->source_in_target);
    const std::string head = "refs/pulls/" + std::to_string(outer.number) + "/head";
    // Looked up in the target repository, not in the fork where the commit was made.
    EXPECT_EQ(vtest::git_cli::rev(world().repo_dir(repo), head), forked);

    // Once the source branch is gone: an open pull has nothing to compare, a closed one keeps its hidden head.
    git(fork, "branch -D work");
    // The hidden head still names the commit at this point, as the closed case below proves.
    // NotFound therefore shows that an open pull depends on its live source branch.
    auto gone = wait(web::repo::load_pull_comparison(state(), olive, repo, outer));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().debug(), "NotFound(\"repo_commit\")");
    // The stored row and the struct passed in are both closed, so they agree.
    exec("update repo_pull set status = 'closed' where id = " + std::to_string(outer.id.value));
    outer.status = models::RepoPullStatus::Closed;
    auto closed = wait(web::repo::load_pull_comparison(state(), olive, repo, outer));
    ASSERT_TRUE(closed.has_value()) << closed.error().debug();
    EXPECT_EQ(closed->source_oid.hex(), forked);

    // A pull within one repository whose source branch was deleted has nothing to compare, closed or not.
    git(repo, "branch -D topic");
    inner.status = models::RepoPullStatus::Closed;
    auto deleted = wait(web::repo::load_pull_comparison(state(), olive, repo, inner));
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().debug(), "NotFound(\"repo_commit\")");

    // A merged pull is compared by its recorded ids, whatever became of its branches.
    struct Merged {
        std::optional<std::string> source, target;
        std::string expect;  // "" for success
    };
    // The first row succeeds although the topic branch was deleted above, so the recorded ids are
    // enough. An id cut to 39 digits or a missing one is an internal error that names the field at
    // fault, not a NotFound.
    const std::vector<Merged> merged = {
        {topic, base, ""},
        {topic.substr(0, 39), base, "Internal(\"repo_pull_source_oid\")"},
        {topic, std::nullopt, "Internal(\"repo_pull_target_before_oid\")"},
    };
    for (const auto& m : merged) {
        // A fresh copy for each row, so that the ids set for one do not carry over to the next.
        auto pull = inner;
        pull.status = models::RepoPullStatus::Merged;
        pull.source_oid_at_merge = m.source;
        pull.target_oid_before_merge = m.target;
        auto r = wait(web::repo::load_pull_comparison(state(), olive, repo, pull));
        if (m.expect.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().debug();
            EXPECT_EQ(lines(*r), std::vector<std::string>{"A new.txt"});
            EXPECT_TRUE(r->source_in_target);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().debug(), m.expect);
        }
    }
}

}  // namespace
