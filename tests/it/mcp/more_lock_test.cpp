// The lock tools over HTTP: scope and argument refusals in their order, two agents taking one lock in turn
// with rising fence tokens, re-entry and idempotent requests, a refused wait that would deadlock, the read
// check every lock tool makes on a repository scope before it reveals anything of a ticket, and the scope
// check a release makes before it looks at the ticket.
#include <gtest/gtest.h>

#include <string>

#include "../shared/refused_tokens.hpp"
#include "more_fixture.hpp"
#include "vtest/server_log.hpp"

namespace {

using mcpmore::Answer;
using mcpmore::call_tool;
using mcpmore::outcome;
using mcpmore::str;

constexpr const char* kReq1 = "00000000-0000-4000-8000-000000000001";
constexpr const char* kReq2 = "00000000-0000-4000-8000-000000000002";
constexpr const char* kReq3 = "00000000-0000-4000-8000-000000000003";
constexpr const char* kReq4 = "00000000-0000-4000-8000-000000000004";
constexpr const char* kNoTicket = "00000000-0000-4000-8000-0000000000ff";

class McpLocks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "mcplock"});
        for (const char* u : {"ann", "bob", "cid", "dan", "rhea"}) apitest::make_user(*srv, u);
        apitest::make_user(*srv, "chief", true);
        apitest::make_team(*srv, "core", "ann", "owner");
        apitest::make_team(*srv, "core", "bob");
        apitest::make_team(*srv, "core", "dan");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "pub", "public");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "secret", "private");
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    static Answer tool(const std::string& name, const std::string& args, const std::string& who) {
        return call_tool(*srv, name, args, "tok-" + who);
    }
    static Answer acquire(const std::string& who, const std::string& scope, const std::string& lock, const std::string& request,
                          int wait = 0) {
        return tool("acquire_lock",
                    "{" + scope + R"("lock_name":")" + lock + R"(","request_uuid":")" + request + R"(","wait_seconds":)" +
                        std::to_string(wait) + "}",
                    who);
    }
    static Answer ticket_call(const std::string& name, const std::string& who, const std::string& scope, const std::string& lock,
                              const std::string& ticket) {
        return tool(name, "{" + scope + R"("lock_name":")" + lock + R"(","ticket_uuid":")" + ticket + R"("})", who);
    }
    static vtest::ServerProcess* srv;
};

vtest::ServerProcess* McpLocks::srv = nullptr;

TEST_F(McpLocks, RefusalsInTheirOrder) {
    const std::string long_name(201, 'a');
    struct Case {
        std::string tool;
        std::string args;  // empty: no arguments at all
        std::string who;
        std::string expected;
    };
    const Case cases[] = {
        // Without arguments the first required argument is missing; nothing else answers first.
        {"acquire_lock", "", "ann", "Missing required parameter 'lock_name'."},
        {"get_lock_ticket", "", "ann", "Missing required parameter 'lock_name'."},
        {"acquire_lock", R"({"team":"core","repo":"ann/pub"})", "ann", "Provide either 'team' or 'repo', not both."},
        {"release_lock_ticket", R"({"team":"","repo":""})", "ann", "Provide either 'team' or 'repo', not both."},
        {"acquire_lock", R"({"team":"nope","lock_name":"a"})", "ann", "Team 'nope' not found."},
        {"acquire_lock", R"({"team":"core","lock_name":"a"})", "cid", "Team membership is required to manage this lock."},
        {"heartbeat_lock_ticket", R"({"team":"core","lock_name":"a"})", "cid", "Team membership is required to manage this lock."},
        {"acquire_lock", R"({"repo":"a/b/c","lock_name":"a"})", "ann",
         "Invalid repo path 'a/b/c'. Expected 'teams/{team}/{repo}' or '{username}/{repo}'."},
        {"acquire_lock", R"({"repo":"ann/none","lock_name":"a"})", "ann", "Not found."},
        {"acquire_lock", R"({"repo":"ann/pub","lock_name":"a"})", "bob", "Maintainer access required."},
        {"acquire_lock", R"({"lock_name":5})", "ann", "Missing required parameter 'lock_name'."},
        {"acquire_lock", R"({"lock_name":"a"})", "ann", "Missing required parameter 'request_uuid'."},
        {"acquire_lock", R"({"lock_name":"a","request_uuid":"nope"})", "ann", "'request_uuid' must be a UUID."},
        {"acquire_lock", std::string(R"({"lock_name":"a","request_uuid":")") + kReq1 + R"(","lease_seconds":3000000000})", "ann",
         "Lease and wait values are out of range."},
        {"acquire_lock", std::string(R"({"lock_name":"a","request_uuid":")") + kReq1 + R"(","wait_seconds":-3000000000})", "ann",
         "Lease and wait values are out of range."},
        // Beyond the signed 64-bit range is out of range too, never the default.
        {"acquire_lock", std::string(R"({"lock_name":"a","request_uuid":")") + kReq1 + R"(","wait_seconds":18446744073709551615})", "ann",
         "Lease and wait values are out of range."},
        {"acquire_lock", std::string(R"({"lock_name":"a","request_uuid":")") + kReq1 + R"(","lease_seconds":4})", "ann",
         "lease_seconds must be between 5 and 300"},
        {"acquire_lock", std::string(R"({"lock_name":"a","request_uuid":")") + kReq1 + R"(","wait_seconds":301})", "ann",
         "wait_seconds must be between 0 and 300"},
        {"acquire_lock", std::string(R"({"lock_name":")") + long_name + R"(","request_uuid":")" + kReq1 + R"("})", "ann",
         "lock name must be 1-200 ASCII letters, digits, '.', '_', or '-'"},
        {"acquire_lock", std::string(R"({"lock_name":"a b","request_uuid":")") + kReq1 + R"("})", "ann",
         "lock name must be 1-200 ASCII letters, digits, '.', '_', or '-'"},
        {"get_lock_ticket", R"({"lock_name":"a","ticket_uuid":"x"})", "ann", "'ticket_uuid' must be a UUID."},
        {"get_lock_ticket", std::string(R"({"lock_name":"a/b","ticket_uuid":")") + kNoTicket + R"("})", "ann",
         "lock name must be 1-200 ASCII letters, digits, '.', '_', or '-'"},
        {"get_lock_ticket", std::string(R"({"lock_name":"a","ticket_uuid":")") + kNoTicket + R"("})", "ann", "Lock ticket not found."},
        {"heartbeat_lock_ticket", std::string(R"({"lock_name":"a","ticket_uuid":")") + kNoTicket + R"(","lease_seconds":3000000000})",
         "ann", "Lease value is out of range."},
        {"heartbeat_lock_ticket", std::string(R"({"lock_name":"a","ticket_uuid":")") + kNoTicket + R"(","lease_seconds":301})", "ann",
         "lease_seconds must be between 5 and 300"},
        {"heartbeat_lock_ticket", std::string(R"({"lock_name":"a","ticket_uuid":")") + kNoTicket + R"("})", "ann",
         "Lock ticket not found."},
        // Release of no ticket is done already, also in a scope the caller may not manage.
        {"release_lock_ticket", std::string(R"({"lock_name":"a","ticket_uuid":")") + kNoTicket + R"("})", "ann", "ok"},
        {"release_lock_ticket", std::string(R"({"repo":"ann/pub","lock_name":"a","ticket_uuid":")") + kNoTicket + R"("})", "ann", "ok"},
        {"release_lock_ticket", std::string(R"({"repo":"ann/pub","lock_name":"a","ticket_uuid":")") + kNoTicket + R"("})", "bob", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(tool(c.tool, c.args, c.who)), c.expected) << c.tool << " " << c.args;
}

TEST_F(McpLocks, APrivateRepositoryScopeRevealsNothingToWhoCannotReadIt) {
    auto held = acquire("ann", R"("repo":"ann/secret",)", "deploy", "00000000-0000-4000-8000-0000000000c1");
    ASSERT_FALSE(held.error) << held.text;
    const std::string ticket = str(held.json(), "uuid");
    // An outsider learns nothing of the tickets, whether or not one exists: the scope is refused as to any
    // caller who does not maintain the repository.
    const std::string refused = "Maintainer access required.";
    for (const char* name : {"get_lock_ticket", "heartbeat_lock_ticket", "release_lock_ticket"}) {
        EXPECT_EQ(outcome(ticket_call(name, "bob", R"("repo":"ann/secret",)", "deploy", ticket)), refused) << name;
        EXPECT_EQ(outcome(ticket_call(name, "bob", R"("repo":"ann/secret",)", "deploy", kNoTicket)), refused) << name;
    }
    EXPECT_EQ(outcome(acquire("bob", R"("repo":"ann/secret",)", "deploy", "00000000-0000-4000-8000-0000000000c2")), refused);
    // The owner still holds it.
    auto view = ticket_call("get_lock_ticket", "ann", R"("repo":"ann/secret",)", "deploy", ticket);
    ASSERT_FALSE(view.error) << view.text;
    EXPECT_EQ(str(view.json(), "status"), "held");
}

// A release needs no right over the scope, only the scope: a ticket that does not exist is released already,
// for a caller outside the scope too, and another user's ticket is not found and stays held, in a scope the
// caller may manage or not.
TEST_F(McpLocks, ReleaseNeedsNoRightOverTheScopeAndOnlyTheOwnerLetsATicketGo) {
    struct Case {
        std::string scope, holder, stranger, refusal, request;
    };
    const Case cases[] = {
        {R"("team":"core",)", "ann", "cid", "Team membership is required to manage this lock.", "00000000-0000-4000-8000-0000000000e1"},
        {R"("repo":"ann/pub",)", "ann", "bob", "Maintainer access required.", "00000000-0000-4000-8000-0000000000e3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope + " " + c.stranger);
        auto held = acquire(c.holder, c.scope, "kept", c.request);
        ASSERT_FALSE(held.error) << held.text;
        const std::string ticket = str(held.json(), "uuid");
        EXPECT_EQ(outcome(ticket_call("get_lock_ticket", c.stranger, c.scope, "kept", kNoTicket)), c.refusal);
        EXPECT_EQ(outcome(ticket_call("release_lock_ticket", c.stranger, c.scope, "kept", kNoTicket)), "ok");
        EXPECT_EQ(outcome(ticket_call("release_lock_ticket", c.stranger, c.scope, "kept", ticket)), "Lock ticket not found.");
        EXPECT_EQ(apitest::sql(*srv, "select status from lock_ticket where uuid = '" + ticket + "'"), "held");
        EXPECT_FALSE(ticket_call("release_lock_ticket", c.holder, c.scope, "kept", ticket).error);
    }
    // A member, and anyone in their own scope, is told another user's ticket is not found; none is released.
    const std::string team = R"("team":"core",)";
    auto held = acquire("ann", team, "kept", "00000000-0000-4000-8000-0000000000e2");
    ASSERT_FALSE(held.error) << held.text;
    const std::string ticket = str(held.json(), "uuid");
    for (const std::string& scope : {team, std::string()}) {
        EXPECT_EQ(outcome(ticket_call("release_lock_ticket", "bob", scope, "kept", kNoTicket)), "ok") << scope;
        EXPECT_EQ(outcome(ticket_call("release_lock_ticket", "bob", scope, "kept", ticket)), "Lock ticket not found.") << scope;
    }
    EXPECT_EQ(apitest::sql(*srv, "select status from lock_ticket where uuid = '" + ticket + "'"), "held");
    EXPECT_FALSE(ticket_call("release_lock_ticket", "ann", team, "kept", ticket).error);
}

// A ticket's holder who can no longer read the private repository (its creator, who left the team) gives the
// ticket back while the repository is live or archived; deleted or inactive, the holder hears what its
// owner hears there and the ticket stays held. Whoever holds no ticket there hears what they would of the
// live repository.
TEST_F(McpLocks, AHolderOfATicketInARepositoryThatIsGoneIsToldSoAndReleasesNothing) {
    apitest::make_user(*srv, "fay");
    apitest::make_team(*srv, "side", "ann", "owner");
    apitest::make_team(*srv, "side", "fay", "owner");
    const std::string refused = "Maintainer access required.";
    struct Case {
        std::string state, change;
        bool gone;
    };
    const Case cases[] = {
        {"live", "", false},
        {"archived", "status = 'archived'", false},
        {"deleted", "status = 'deleted'", true},
        {"inactive", "is_active = false", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        const std::string slug = "held-" + c.state;
        const std::string scope = R"("repo":"teams/side/)" + slug + "\",";
        mcpmore::make_repo(*srv, "teams/side", "tok-fay", slug, "private");
        auto mine = acquire("fay", scope, "rel", "00000000-0000-4000-8000-0000000001" + std::to_string(10 + n++));
        ASSERT_FALSE(mine.error) << mine.text;
        const std::string ticket = str(mine.json(), "uuid");
        apitest::sql(*srv, "delete from team_member where user_id = (select id from user_ where username = 'fay')");
        if (!c.change.empty()) apitest::sql(*srv, "update repo set " + c.change + " where slug = '" + slug + "'");

        for (const char* who : {"fay", "cid"})
            EXPECT_EQ(outcome(ticket_call("release_lock_ticket", who, scope, "rel", kNoTicket)), refused) << who;
        EXPECT_EQ(outcome(ticket_call("release_lock_ticket", "cid", scope, "rel", ticket)), refused);
        const std::string as_owner = outcome(ticket_call("release_lock_ticket", "ann", scope, "rel", kNoTicket));
        EXPECT_EQ(as_owner, c.gone ? "Repo not found." : "ok");
        EXPECT_EQ(outcome(ticket_call("release_lock_ticket", "fay", scope, "rel", ticket)), as_owner);
        EXPECT_EQ(apitest::sql(*srv, "select status from lock_ticket where uuid = '" + ticket + "'"), c.gone ? "held" : "released");
        apitest::make_team(*srv, "side", "fay", "owner");
    }
}

TEST_F(McpLocks, TwoAgentsTakeALockInTurnWithRisingFenceTokens) {
    const std::string team = R"("team":"core",)";
    auto first = acquire("ann", team, "build", kReq1);
    ASSERT_FALSE(first.error) << first.text;
    auto held = first.json();
    EXPECT_EQ(mcpmore::keys(held),
              (std::vector<std::string>{"uuid", "request_uuid", "lock_uuid", "lock_name", "status", "lease_seconds", "lease_expires_at",
                                        "wait_expires_at", "fence_token", "queue_position", "held_at", "finished_at", "created_at"}));
    EXPECT_EQ(str(held, "status"), "held");
    EXPECT_EQ(str(held, "lease_seconds"), "60");
    EXPECT_EQ(str(held, "request_uuid"), kReq1);
    const auto fence = held.at("fence_token").as_int64();

    // The same request again answers the same ticket; the same request for another lock is refused.
    auto again = acquire("ann", team, "build", kReq1);
    EXPECT_EQ(str(again.json(), "uuid"), str(held, "uuid"));
    EXPECT_EQ(outcome(acquire("ann", team, "other", kReq1)), "request_uuid was already used for another lock");

    EXPECT_EQ(outcome(acquire("bob", team, "build", kReq2)), "lock_busy: the lock is held.");
    auto waiting = acquire("bob", team, "build", kReq3, 30);
    ASSERT_FALSE(waiting.error) << waiting.text;
    EXPECT_EQ(str(waiting.json(), "status"), "waiting");
    EXPECT_EQ(str(waiting.json(), "queue_position"), "1");
    EXPECT_EQ(str(waiting.json(), "fence_token"), "null");
    const std::string bob_ticket = str(waiting.json(), "uuid");
    EXPECT_EQ(outcome(ticket_call("heartbeat_lock_ticket", "bob", team, "build", bob_ticket)), "only a held ticket can be renewed");
    // Another agent's ticket, or the right ticket under another name or scope, is not found.
    EXPECT_EQ(outcome(ticket_call("get_lock_ticket", "ann", team, "build", bob_ticket)), "Lock ticket not found.");
    EXPECT_EQ(outcome(ticket_call("get_lock_ticket", "bob", team, "other", bob_ticket)), "Lock ticket not found.");
    EXPECT_EQ(outcome(ticket_call("get_lock_ticket", "bob", "", "build", bob_ticket)), "Lock ticket not found.");

    auto released = ticket_call("release_lock_ticket", "ann", team, "build", str(held, "uuid"));
    ASSERT_FALSE(released.error) << released.text;
    EXPECT_EQ(released.text, R"({"released":true,"ticket_uuid":")" + str(held, "uuid") + R"("})");
    // Released twice: the same answer, nothing more changes.
    EXPECT_EQ(ticket_call("release_lock_ticket", "ann", team, "build", str(held, "uuid")).text, released.text);

    auto granted = ticket_call("get_lock_ticket", "bob", team, "build", bob_ticket);
    ASSERT_FALSE(granted.error) << granted.text;
    EXPECT_EQ(str(granted.json(), "status"), "held");
    EXPECT_GT(granted.json().at("fence_token").as_int64(), fence);
    auto renewed = tool("heartbeat_lock_ticket",
                        R"({"team":"core","lock_name":"build","lease_seconds":120,"ticket_uuid":")" + bob_ticket + R"("})", "bob");
    ASSERT_FALSE(renewed.error) << renewed.text;
    EXPECT_EQ(str(renewed.json(), "lease_seconds"), "120");

    // Ann waits in turn and gets a still higher token once bob lets go.
    auto ann_waits = acquire("ann", team, "build", kReq4, 30);
    EXPECT_EQ(str(ann_waits.json(), "status"), "waiting");
    EXPECT_FALSE(ticket_call("release_lock_ticket", "bob", team, "build", bob_ticket).error);
    auto ann_holds = ticket_call("get_lock_ticket", "ann", team, "build", str(ann_waits.json(), "uuid"));
    EXPECT_EQ(str(ann_holds.json(), "status"), "held");
    EXPECT_GT(ann_holds.json().at("fence_token").as_int64(), granted.json().at("fence_token").as_int64());
    EXPECT_FALSE(ticket_call("release_lock_ticket", "ann", team, "build", str(ann_waits.json(), "uuid")).error);
}

TEST_F(McpLocks, AWaitThatWouldCloseACycleIsRefusedAsADeadlock) {
    // Personal scopes are the caller's own, so the cycle is built in the team scope.
    const std::string team = R"("team":"core",)";
    ASSERT_FALSE(acquire("ann", team, "left", "00000000-0000-4000-8000-0000000000a2").error);
    ASSERT_FALSE(acquire("dan", team, "right", "00000000-0000-4000-8000-0000000000a3").error);
    auto ann_waits = acquire("ann", team, "right", "00000000-0000-4000-8000-0000000000a4", 30);
    EXPECT_EQ(str(ann_waits.json(), "status"), "waiting");
    auto refused = acquire("dan", team, "left", "00000000-0000-4000-8000-0000000000a5", 30);
    ASSERT_FALSE(refused.error) << refused.text;
    auto v = refused.json();
    EXPECT_EQ(mcpmore::keys(v), (std::vector<std::string>{"detail", "error", "ticket"}));
    EXPECT_EQ(str(v, "detail"), "This wait would create a deadlock; the newest ticket was rejected.");
    EXPECT_EQ(str(v, "error"), "deadlock");
    EXPECT_EQ(str(v.at("ticket"), "status"), "deadlocked");
    // The refused ticket stays stored as it was refused.
    auto stored = ticket_call("get_lock_ticket", "dan", team, "left", str(v.at("ticket"), "uuid"));
    EXPECT_EQ(str(stored.json(), "status"), "deadlocked");
}

TEST_F(McpLocks, TeamScopeRights) {
    const std::string team = R"("team":"core",)";
    const std::string vault = R"("repo":"teams/core/vault",)";
    apitest::make_user(*srv, "eve");
    apitest::make_team(*srv, "core", "eve", "owner");
    mcpmore::make_repo(*srv, "teams/core", "tok-ann", "vault", "private");
    auto held = acquire("eve", team, "leaving", "00000000-0000-4000-8000-0000000000b1");
    ASSERT_FALSE(held.error) << held.text;
    auto in_repo = acquire("eve", vault, "leaving", "00000000-0000-4000-8000-0000000000b3");
    ASSERT_FALSE(in_repo.error) << in_repo.text;
    const std::string repo_ticket = str(in_repo.json(), "uuid");
    apitest::sql(*srv, "delete from team_member where user_id = (select id from user_ where username = 'eve')");
    // A former member may no longer read the ticket but may still let it go, in the team's scope and in that of
    // its private repository, which they can no longer read at all; of a ticket not theirs they learn nothing.
    EXPECT_EQ(outcome(ticket_call("get_lock_ticket", "eve", team, "leaving", str(held.json(), "uuid"))),
              "Team membership is required to manage this lock.");
    EXPECT_EQ(outcome(ticket_call("release_lock_ticket", "eve", team, "leaving", str(held.json(), "uuid"))), "ok");
    EXPECT_EQ(outcome(ticket_call("get_lock_ticket", "eve", vault, "leaving", repo_ticket)), "Maintainer access required.");
    EXPECT_EQ(outcome(ticket_call("release_lock_ticket", "eve", vault, "leaving", kNoTicket)), "Maintainer access required.");
    EXPECT_EQ(outcome(ticket_call("release_lock_ticket", "eve", vault, "leaving", repo_ticket)), "ok");
    EXPECT_EQ(apitest::sql(*srv, "select status from lock_ticket where uuid = '" + repo_ticket + "'"), "released");
    // Staff pass the team check without being members.
    auto staff = acquire("chief", team, "leaving", "00000000-0000-4000-8000-0000000000b2");
    ASSERT_FALSE(staff.error) << staff.text;
    EXPECT_EQ(str(staff.json(), "status"), "held");
}

TEST_F(McpLocks, AnEndedLeaseIsFoundOnTheNextCall) {
    auto held = acquire("bob", "", "lease", "00000000-0000-4000-8000-0000000000d1");
    ASSERT_FALSE(held.error) << held.text;
    const std::string ticket = str(held.json(), "uuid");
    apitest::sql(*srv, "update named_lock set lease_expires_at = now() - interval '1 second' where name = 'lease'");
    // The renewal fails; a read finds the ticket expired and keeps that.
    EXPECT_EQ(outcome(ticket_call("heartbeat_lock_ticket", "bob", "", "lease", ticket)), "lock_expired: the lock lease expired.");
    auto read = ticket_call("get_lock_ticket", "bob", "", "lease", ticket);
    EXPECT_EQ(str(read.json(), "status"), "expired");
    EXPECT_EQ(apitest::sql(*srv, "select status from lock_ticket where uuid = '" + ticket + "'"), "expired");
    EXPECT_EQ(ticket_call("release_lock_ticket", "bob", "", "lease", ticket).text,
              R"({"released":true,"ticket_uuid":")" + ticket + R"("})");
}

}  // namespace

namespace {

// The writing tools judge the token in their own unit of work, beside the scope's lookup: a token the store
// refuses is answered by the endpoint ahead of a fine write in each kind of scope, an argument the tool or the
// operation refuses, a missing team, repository or ticket and a scope the caller may not manage, and no
// ticket or lock is stored or changed.
TEST_F(McpLocks, ARefusedTokenComesFirstOnEveryWriteAndStoresNothing) {
    mcpmore::make_repo(*srv, "rhea", "tok-rhea", "own", "private");
    apitest::make_team(*srv, "core", "rhea");
    auto held = acquire("rhea", "", "kept", "00000000-0000-4000-8000-0000000000d0");
    ASSERT_FALSE(held.error) << held.text;
    const auto ticket = str(held.json(), "uuid");
    const auto take = [](const std::string& scope, const std::string& lock, const std::string& request) {
        return "{" + scope + R"("lock_name":")" + lock + R"(","request_uuid":")" + request + R"("})";
    };
    const auto on = [](const std::string& lock, const std::string& ticket) {
        return R"({"lock_name":")" + lock + R"(","ticket_uuid":")" + ticket + R"("})";
    };
    // The answers once the token is fine.
    const std::vector<apitest::McpWrite> writes = {
        {"a fine acquire of its own", "acquire_lock", take("", "mine", "00000000-0000-4000-8000-0000000000d1"), "ok"},
        {"a fine acquire in a team", "acquire_lock", take(R"("team":"core",)", "ours", "00000000-0000-4000-8000-0000000000d2"), "ok"},
        {"a fine acquire in a repository", "acquire_lock", take(R"("repo":"rhea/own",)", "repo", "00000000-0000-4000-8000-0000000000d3"),
         "ok"},
        {"both scopes", "acquire_lock", take(R"("team":"core","repo":"rhea/own",)", "x", "00000000-0000-4000-8000-0000000000d4"),
         "Provide either 'team' or 'repo', not both."},
        {"no request", "acquire_lock", R"({"lock_name":"x"})", ""},
        {"a lock name refused", "acquire_lock", take("", "bad name", "00000000-0000-4000-8000-0000000000d5"), ""},
        {"no such team", "acquire_lock", take(R"("team":"none",)", "x", "00000000-0000-4000-8000-0000000000d6"), "Team 'none' not found."},
        {"no such repository", "acquire_lock", take(R"("repo":"rhea/none",)", "x", "00000000-0000-4000-8000-0000000000d7"), ""},
        {"a repository it may not manage", "acquire_lock", take(R"("repo":"ann/pub",)", "x", "00000000-0000-4000-8000-0000000000d8"), ""},
        {"a missing ticket", "heartbeat_lock_ticket", on("kept", "00000000-0000-4000-8000-0000000000ff"), ""},
        {"a fine heartbeat", "heartbeat_lock_ticket", on("kept", ticket), "ok"},
        {"a fine release", "release_lock_ticket", on("kept", ticket), "ok"},
    };
    const auto stored = [] {
        return apitest::sql(*srv,
                            "select count(*) || ':' || string_agg(t.status || '/' || t.lease_seconds, ',' order by t.id) "
                            "from lock_ticket t") +
               " " + apitest::sql(*srv, "select count(*) from named_lock");
    };
    apitest::expect_mcp_refusals_first(*srv, {"rhea", "tok-rhea"}, writes, stored);
}

TEST_F(McpLocks, AStoreFailureIsLoggedAsAnErrorInTheToolsWords) {
    // The lock row refused by the database, not by the caller's input: the tools' one store answer, logged.
    apitest::sql(*srv, "alter table named_lock add constraint no_failing_lock check (name <> 'fail-me')");
    auto failed = acquire("rhea", "", "fail-me", "00000000-0000-4000-8000-0000000000f1");
    apitest::sql(*srv, "alter table named_lock drop constraint no_failing_lock");
    EXPECT_EQ(outcome(failed), "Lock operation failed.");
    EXPECT_EQ(vtest::lines_fitting(srv->output(), "ERROR *: lock MCP operation failed error=*no_failing_lock*").size(), 1u)
        << srv->output();
}

}  // namespace

namespace {

// The store failing while a scope is looked up: a team that cannot be read is answered as one that is not
// there, unlogged; a repository in the tools' generic store words, with its one error line; nothing is taken.
TEST_F(McpLocks, AScopeWhoseLookupFailsInTheStoreTakesNothing) {
    struct Case {
        const char* what;
        const char* table;  // out of reach for the call
        const char* scope;
        const char* answer;
        const char* line;  // the one error line, or none
    };
    const Case cases[] = {
        {"the team", "team", R"("team":"core",)", "Team 'core' not found.", nullptr},
        {"the repository", "repo", R"("repo":"ann/pub",)", "An internal error occurred.",
         "ERROR voskarn::mcp::tools::*: find repo failed: relation \"repo\" does not exist"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string request = "00000000-0000-4000-8000-0000000000e" + std::to_string(n++);
        const std::string before =
            apitest::sql(*srv, "select count(*) from lock_ticket") + " " + apitest::sql(*srv, "select count(*) from named_lock");
        const std::size_t log_from = srv->output().size();
        apitest::sql(*srv, std::string("alter table ") + c.table + " rename to " + c.table + "_away");
        auto failed = acquire("bob", c.scope, "scoped", request);
        apitest::sql(*srv, std::string("alter table ") + c.table + "_away rename to " + c.table);
        EXPECT_EQ(outcome(failed), c.answer);
        const std::string log = srv->output().substr(log_from);
        if (c.line) EXPECT_EQ(vtest::lines_fitting(log, c.line).size(), 1u) << log;
        else EXPECT_EQ(vtest::error_lines(log), "") << log;
        EXPECT_EQ(apitest::sql(*srv, "select count(*) from lock_ticket") + " " + apitest::sql(*srv, "select count(*) from named_lock"),
                  before);
    }
}

}  // namespace
