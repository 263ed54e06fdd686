// A merge waits for its repository's row where its branch is to move; what was committed while it waited
// decides it, on every face: the merger's API token revoked (REST, MCP) or the page's session ended by a
// password change (web) refuses the merge, and the branch stays where it was.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "../web/page_fixture.hpp"

namespace {

constexpr char kTag[] = "mergeheld";

class MergeHeldRow : public webtest::PageSuite<kTag> {
protected:
    static void SetUpTestSuite() {
        start({});
        world->state().repos_dir = srv->repos_dir();
    }
    static std::string tip(const models::Repo& repo, const std::string& branch) {
        return apitest::sh("git --git-dir=" + apitest::shell_quote(world->repo_dir(repo)) + " rev-parse --verify -q refs/heads/" + branch);
    }
    static std::int64_t waiting_on_a_lock() {
        return world->count(
            "select count(*)::bigint as n from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock'");
    }
    // Holds the repository's row on a transaction of the test's own while `merge` runs, applies `change` on it
    // once the merge is seen waiting for a lock, and commits; the merge's answer. Watched until the merge waits or
    // has answered without waiting (the fault this would be); on a loaded machine it can take long to come so far.
    template <class Merge>
    static std::optional<vtest::HttpResponse> held_while(const models::Repo& repo, Merge merge, const std::string& change,
                                                         bool& merge_waited) {
        auto pool = world->new_pool(1);
        pg::Executor db(pool);
        auto tx = world->run(db.begin());
        EXPECT_TRUE(tx.has_value());
        if (!tx) return std::nullopt;
        pg::Executor held(*tx);
        const bool holding =
            world->run(held.execute("-- $1 - repo id\nselect id from repo where id = $1 for update", repo.id.value)).has_value();
        EXPECT_TRUE(holding);
        if (!holding) return std::nullopt;
        auto pending = std::async(std::launch::async, merge);
        const auto patience = std::chrono::steady_clock::now() + vtest::kProcessPatience;
        while (waiting_on_a_lock() == 0 && pending.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < patience) {}
        merge_waited = waiting_on_a_lock() >= 1;
        EXPECT_TRUE(world->run(held.execute("-- no parameters\n" + change)).has_value());
        EXPECT_TRUE(world->run(tx->commit()).has_value());
        return pending.get();
    }
};

TEST_F(MergeHeldRow, ACallerRefusedWhileTheMergeWaitedDoesNotMerge) {
    auto owner = world->user("mh_owner");
    const std::string token = world->token(owner, "merging");
    const std::string digest = models::api_token::digest(token);
    struct Case {
        std::string face;
        std::string change;  // committed while the merge waits
        std::function<vtest::HttpResponse(const models::RepoPull&)> merge;
        std::function<void(const vtest::HttpResponse&)> refused;
    };
    const std::string revoke = "update api_token set status = 'revoked' where token = '" + digest + "'";
    const std::vector<Case> cases = {
        {"rest", revoke,
         [&](const models::RepoPull& p) {
             return apitest::call(*srv, "POST", "/api/v1/users/mh_owner/repos/mh-rest/pulls/" + std::to_string(p.number) + "/merge", token,
                                  "{}");
         },
         [](const vtest::HttpResponse& r) { EXPECT_EQ(apitest::error_of(r), "403 api_token_inactive: API token is inactive."); }},
        {"mcp", revoke,
         [&](const models::RepoPull& p) {
             return apitest::call(
                 *srv, "POST", "/api/v1/mcp", token,
                 R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"merge_pull","arguments":{"repo":"mh_owner/mh-mcp","pull_number":)" +
                     std::to_string(p.number) + "}}}");
         },
         [](const vtest::HttpResponse& r) {
             EXPECT_EQ(r.status, 403) << r.body;
             EXPECT_NE(r.body.find("API token user is invalid or inactive."), std::string::npos) << r.body;
         }},
        // A password change moves the account's session generation on, which ends the page's session.
        {"web", "update user_ set session_generation = session_generation + 1 where id = " + std::to_string(owner.id.value),
         [&](const models::RepoPull& p) {
             auto b = as(owner);
             const std::string path = "/mh_owner/mh-web/pulls/" + std::to_string(p.number);
             const std::string csrf = b.csrf_token(path);
             return b.post_form(path + "/merge", {{"csrf_token", csrf}});
         },
         [](const vtest::HttpResponse& r) {
             EXPECT_EQ(r.status, 303);
             EXPECT_TRUE(r.header("location").value_or("").starts_with("/signin")) << r.header("location").value_or("");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        world->exec("update api_token set status = 'active' where token = '" + digest + "'");
        auto repo = world->repo(owner, "mh-" + c.face, {.on_disk = true});
        world->commit(repo, "feature", "f.txt", "f\n", "main");
        auto p = world->pull(repo, owner, {.source_ref = "feature", .title = "Feature"});
        const std::string before = tip(repo, "main");
        ASSERT_FALSE(before.empty()) << "main's tip could not be read";
        bool waited = false;
        auto answer = held_while(
            repo, [&] { return c.merge(p); }, c.change, waited);
        ASSERT_TRUE(waited) << "the merge never waited on the held row";
        ASSERT_TRUE(answer);
        c.refused(*answer);
        EXPECT_EQ(tip(repo, "main"), before) << "main moved";
        EXPECT_EQ(world->count("select count(*)::bigint as n from repo_pull where status = 'open' and id = " + std::to_string(p.id.value)),
                  1);
        EXPECT_EQ(world->count("select count(*)::bigint as n from event where kind = 'pull-merged' and summary->>'repo_slug' = '" +
                               repo.slug + "'"),
                  0);
    }
}

}  // namespace
