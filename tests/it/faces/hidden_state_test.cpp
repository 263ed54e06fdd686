// A caller who may not read a private repository learns nothing of its state from the gates that ask for
// maintainers before, or without, readers: the lock routes and tools, the branch-protection writes and the
// repository timers answer such a caller on an archived private repository exactly as on a live one, while
// everyone who may read it hears that it is archived. Each row is a caller and a repository, each column a
// request on one face.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../mcp/collab_fixture.hpp"

namespace {

using collabtest::Answer;

class HiddenStateFaces : public collabtest::CollabWorld {
protected:
    static void SetUpTestSuite() {
        start("hiddenstate");
        for (const char* name : {"ann", "bob", "cal", "oli"}) users[name] = world->user(name);
        users["sue"] = world->user("sue", {.staff = true});
        users["sam"] = world->user("sam", {.staff = true});
        for (const auto& [name, u] : users) tokens[name] = world->token(u);
        // ann made every repository and owns the team with oli; bob is a member, and so is sam, who is staff.
        auto core = world->team("core", {{users.at("ann"), models::TeamMemberRole::Owner},
                                         {users.at("oli"), models::TeamMemberRole::Owner},
                                         {users.at("bob"), models::TeamMemberRole::Member},
                                         {users.at("sam"), models::TeamMemberRole::Member}});
        const auto priv = models::RepoVisibility::Private;
        // Each private repository twice, live and archived, personal and of the team; one public archived one.
        for (const char* slug : {"vault", "attic"}) world->repo(users.at("ann"), slug, {.visibility = priv});
        for (const char* slug : {"app", "old"}) world->repo(users.at("ann"), slug, {.team = core.id, .visibility = priv});
        world->repo(users.at("ann"), "relic");
        // A rule in each, made while they are live, for the rule routes to name.
        for (const auto& [slug, prefix] : kRepos) {
            auto r = apitest::call(
                *srv, "POST", prefix + "/protections", tokens.at("ann"),
                R"({"branch_pattern":"main","require_pull":false,"require_pull_single_commit":false,)"
                R"("require_fastforward":false,"require_owner_merge":false,"allow_owner_bypass":false,"require_num_approvals":0})");
            ASSERT_EQ(r.status, 201) << slug << ": " << r.body;
            rules[slug] = apitest::str(boost::json::parse(r.body), "uuid");
        }
        world->exec("update repo set status = 'archived' where slug in ('attic', 'old', 'relic')");
    }
    static void TearDownTestSuite() { stop(); }

    static std::string request_uuid() {
        static int n = 0;
        char text[40];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", ++n);
        return text;
    }

    // Every request of the row, one answer each: the REST ones as "<status> <error>: <detail>", the MCP ones
    // as the tool's text ("ok" for a success).
    static std::vector<std::string> answers(const std::string& who, const std::string& slug) {
        const std::string prefix = kRepos.at(slug);
        const std::string& token = tokens.at(who);
        const std::string ticket = "00000000-0000-4000-8000-00000000ffff";
        const std::string locks = prefix + "/locks/hidden/tickets";
        const std::string rule = prefix + "/protections/" + rules.at(slug);
        const std::string approver = users.at("cal").uuid.to_string();
        std::vector<std::string> out;
        auto rest = [&](const std::string& method, const std::string& path, const std::string& body = "") {
            out.push_back(apitest::outcome(apitest::call(*srv, method, path, token, body)));
        };
        rest("POST", locks, R"({"request_uuid":")" + request_uuid() + "\"}");
        rest("GET", locks + "/" + ticket);
        rest("PUT", locks + "/" + ticket, R"({"lease_seconds":60})");
        rest("POST", prefix + "/protections",
             R"({"branch_pattern":"hidden/*","require_pull":false,"require_pull_single_commit":false,"require_fastforward":false,)"
             R"("require_owner_merge":false,"allow_owner_bypass":false,"require_num_approvals":0})");
        rest("PUT", rule, "{}");
        rest("DELETE", rule);
        rest("POST", rule + "/approvers", R"({"user_uuid":")" + approver + "\"}");
        rest("DELETE", rule + "/approvers/" + approver);
        rest("POST", prefix + "/timers", R"({"message":"m","run_in":"1h"})");
        const std::string locator = slug == "app" || slug == "old" ? "teams/core/" + slug : "ann/" + slug;
        auto mcp = [&](const std::string& name, boost::json::object args) {
            args["repo"] = locator;
            out.push_back(outcome(tool(name, boost::json::serialize(args), token)));
        };
        mcp("acquire_lock", {{"lock_name", "hidden"}, {"request_uuid", request_uuid()}});
        mcp("get_lock_ticket", {{"lock_name", "hidden"}, {"ticket_uuid", ticket}});
        mcp("heartbeat_lock_ticket", {{"lock_name", "hidden"}, {"ticket_uuid", ticket}});
        mcp("create_timer", {{"message", "m"}, {"run_in", "1h"}});
        return out;
    }

    static inline const std::map<std::string, std::string> kRepos = {
        {"vault", "/api/v1/users/ann/repos/vault"}, {"attic", "/api/v1/users/ann/repos/attic"}, {"app", "/api/v1/teams/core/repos/app"},
        {"old", "/api/v1/teams/core/repos/old"},    {"relic", "/api/v1/users/ann/repos/relic"},
    };
    static inline std::map<std::string, models::User> users;
    static inline std::map<std::string, std::string> tokens;
    static inline std::map<std::string, std::string> rules;
};

TEST_F(HiddenStateFaces, AStrangerToAPrivateRepositoryHearsTheSameWhetherItIsArchivedOrNot) {
    const std::string maintainer = "403 repo_maintainer_access: Maintainer access required.";
    const std::string mcp_maintainer = "Maintainer access required.";
    // What a caller who may not read the repository hears of each request, archived or not.
    const std::vector<std::string> hidden = {maintainer,     maintainer,     maintainer,       maintainer, maintainer,
                                             maintainer,     maintainer,     maintainer,       maintainer, mcp_maintainer,
                                             mcp_maintainer, mcp_maintainer, "Repo not found."};
    const std::string archived = "403 repo_archived: Archived repos are read-only.";
    const std::string mcp_archived = "Archived repos are read-only.";
    // What a reader hears of an archived repository: every request refused as read-only (the timer tool says it
    // in its own sentence for one who may not change the repository's timers).
    auto frozen = [&](const std::string& timer_tool) {
        return std::vector<std::string>{archived, archived, archived,     archived,     archived,     archived,  archived,
                                        archived, archived, mcp_archived, mcp_archived, mcp_archived, timer_tool};
    };
    const std::string no_timers = "You need maintainer access to manage this repo's timers.";
    struct Row {
        std::string who, slug;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        // cal stands outside everything; bob is a member of the team but a stranger to ann's own repositories.
        {"cal", "vault", hidden},
        {"cal", "attic", hidden},
        {"bob", "vault", hidden},
        {"bob", "attic", hidden},
        {"cal", "app", hidden},
        {"cal", "old", hidden},
        // Whoever may read the repository hears that it is archived: its creator, the team, staff, and anyone
        // at all for a public one.
        {"ann", "attic", frozen(no_timers)},
        {"sue", "attic", frozen(no_timers)},
        {"ann", "old", frozen(no_timers)},
        {"oli", "old", frozen(no_timers)},
        {"bob", "old", frozen(no_timers)},
        {"sue", "old", frozen(no_timers)},
        {"sam", "old", frozen(no_timers)},
        {"oli", "attic", hidden},
        {"cal", "relic", frozen(no_timers)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.who + " in " + row.slug);
        EXPECT_EQ(answers(row.who, row.slug), row.expected);
    }
    // Nobody signed in is asked for a token first, whatever the repository's state.
    for (const std::string slug : {"vault", "attic", "app", "old"}) {
        auto r =
            apitest::call(*srv, "POST", kRepos.at(slug) + "/locks/hidden/tickets", "", R"({"request_uuid":")" + request_uuid() + "\"}");
        EXPECT_EQ(r.status, 401) << slug << ": " << r.body;
        auto p = apitest::call(*srv, "DELETE", kRepos.at(slug) + "/protections/" + rules.at(slug), "");
        EXPECT_EQ(p.status, 401) << slug << ": " << p.body;
    }
}

}  // namespace
