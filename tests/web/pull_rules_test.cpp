// Against a real database: who may see and who may edit a pull (the shared access decision underneath), and the
// merge failure the pull pages keep in the session.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/session.hpp"
#include "vtest/world.hpp"
#include "web/repo/pulls.hpp"

namespace {

class WebPullRules : public vtest::WorldTest {};

TEST_F(WebPullRules, WhoSeesAndWhoEditsAPull) {
    auto owner = user("olive");
    auto author = user("author");
    auto stranger = user("stranger");
    auto boss = user("boss", {.staff = true});
    auto mate = user("mate");
    auto lead = user("lead");
    auto core = world().team("core", {{lead, models::TeamMemberRole::Owner}, {mate, models::TeamMemberRole::Member}});
    auto personal = world().repo(owner, "tools", {.on_disk = true});
    auto team_repo = world().repo(lead, "api", {.team = core.id, .on_disk = true});
    auto archived = world().repo(owner, "old", {.on_disk = true});
    auto pub = world().pull(personal, author, {});
    auto priv = world().pull(personal, author, {.visibility = models::RepoPullVisibility::Private});
    auto team_priv = world().pull(team_repo, author, {.visibility = models::RepoPullVisibility::Private});
    auto old_pull = world().pull(archived, author, {});
    archived = world().alter_repo(archived, "status = 'archived'");

    struct Case {
        std::string name;
        std::optional<models::User> viewer;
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
        if (!seen) {
            EXPECT_EQ(seen.error().debug(), "NotFound(\"repo pull not found\")");
        }
        if (c.viewer) {
            auto edits = wait(web::repo::viewer_can_edit_pull(db(), *c.repo, *c.pull, *c.viewer));
            ASSERT_TRUE(edits.has_value());
            EXPECT_EQ(*edits, *c.edits);
        }
    }
}

TEST_F(WebPullRules, MergeFailureIsKeptForThePullPage) {
    auto owner = user("olive");
    auto repo = world().repo(owner, "tools");
    struct Case {
        web::repo::PullMergeErrorFlash flash;
        std::string json;
    };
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
    const std::string key = "repo_pull_merge_error:" + repo.uuid.to_string() + ":7";
    EXPECT_EQ(web::repo::pull_merge_error_key(repo, 7), key);
    EXPECT_EQ(session.get(key).value_or(""), cases[1].json);
}

}  // namespace
