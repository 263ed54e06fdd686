// Lock tickets over HTTP: acquire, queue, heartbeat, release with hand-over and lease expiry with strictly
// increasing fence tokens; idempotent requests, re-entry, deadlock; the access matrix of the four scopes;
// the error tables of the readers, the lock operations and a busy lock graph.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "../shared/api_fixture.hpp"
#include "../shared/refused_tokens.hpp"

namespace {

using apitest::call;
using apitest::error_of;
using apitest::json;

class ApiLock : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(
            vtest::ServerProcess::Options{.extra_args = {"--sse-timeout", "120s", "--sse-keepalive-interval", "1s"}, .tag = "apilock"});
        for (const char* u : {"ann", "bob", "carl", "dave"}) apitest::make_user(*srv, u);
        apitest::make_user(*srv, "chief", true);
        apitest::make_team(*srv, "core", "ann", "owner");
        apitest::make_team(*srv, "core", "bob", "member");
        apitest::make_team(*srv, "core", "carl", "member");
        create_repo("teams/core", "tok-ann", "app", "private");
        create_repo("teams/core", "tok-ann", "old", "private");
        create_repo("teams/core", "tok-ann", "gone", "private");
        create_repo("users/ann", "tok-ann", "pub", "public");
        create_repo("users/ann", "tok-ann", "priv", "private");
        apitest::sql(*srv, "update repo set status = 'archived' where slug = 'old'");
        apitest::sql(*srv, "update repo set status = 'deleted' where slug = 'gone'");
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    static void create_repo(const std::string& owner, const std::string& token, const std::string& slug, const std::string& visibility) {
        auto r = call(*srv, "POST", "/api/v1/" + owner + "/repos", token,
                      R"({"name":"n","slug":")" + slug + R"(","visibility":")" + visibility + R"(","default_branch":"main"})");
        ASSERT_EQ(r.status, 201) << r.body;
    }
    // A request uuid no other request of this suite uses.
    static std::string fresh_uuid() {
        static int n = 0;
        char buf[40];
        std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++n);
        return buf;
    }
    static vtest::HttpResponse acquire(const std::string& scope, const std::string& name, const std::string& token,
                                       const std::string& extra = "", const std::string& request_uuid = "") {
        std::string body = R"({"request_uuid":")" + (request_uuid.empty() ? fresh_uuid() : request_uuid) + "\"" + extra + "}";
        return call(*srv, "POST", "/api/v1/" + scope + "/locks/" + name + "/tickets", token, body);
    }
    static std::string ticket_path(const std::string& scope, const std::string& name, const std::string& ticket) {
        return "/api/v1/" + scope + "/locks/" + name + "/tickets/" + ticket;
    }
    static vtest::HttpResponse get(const std::string& scope, const std::string& name, const std::string& ticket, const std::string& token) {
        return call(*srv, "GET", ticket_path(scope, name, ticket), token);
    }
    static vtest::HttpResponse heartbeat(const std::string& scope, const std::string& name, const std::string& ticket,
                                         const std::string& token, const std::string& body = "{}") {
        return call(*srv, "PUT", ticket_path(scope, name, ticket), token, body);
    }
    static vtest::HttpResponse release(const std::string& scope, const std::string& name, const std::string& ticket,
                                       const std::string& token) {
        return call(*srv, "DELETE", ticket_path(scope, name, ticket), token);
    }
    static std::string str(const vtest::HttpResponse& r, const char* key) {
        auto v = json(r).at(key);
        return v.is_null() ? "null" : std::string(v.as_string());
    }
    static std::int64_t num(const vtest::HttpResponse& r, const char* key) {
        auto v = json(r).at(key);
        return v.is_null() ? -1 : v.as_int64();
    }
    // Ends the current lease of the lock as if its time had run out.
    static void end_lease(const std::string& name) {
        apitest::sql(*srv, "update named_lock set lease_expires_at = now() - interval '1 second' where name = '" + name + "'");
    }
    static vtest::ServerProcess* srv;
};
vtest::ServerProcess* ApiLock::srv = nullptr;

TEST_F(ApiLock, QueueHeartbeatReleaseAndExpiryHandTheLockOnWithRisingFenceTokens) {
    const std::string team = "teams/core";
    auto first = acquire(team, "deploy", "tok-ann");
    ASSERT_EQ(first.status, 201) << first.body;
    std::vector<std::string> keys;
    const auto view = json(first);
    for (const auto& kv : view.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"uuid", "request_uuid", "lock_uuid", "lock_name", "status", "lease_seconds", "lease_expires_at",
                                        "wait_expires_at", "fence_token", "queue_position", "held_at", "finished_at", "created_at"}));
    EXPECT_EQ(str(first, "status"), "held");
    EXPECT_EQ(num(first, "lease_seconds"), 60);
    EXPECT_EQ(num(first, "queue_position"), -1);
    auto fence1 = num(first, "fence_token");
    ASSERT_GT(fence1, 0);
    EXPECT_NE(str(first, "lease_expires_at"), "null");
    auto ann_ticket = str(first, "uuid");

    auto bob = acquire(team, "deploy", "tok-bob", R"(,"wait_seconds":30,"lease_seconds":20)");
    ASSERT_EQ(bob.status, 202) << bob.body;
    EXPECT_EQ(bob.header("retry-after").value_or(""), "1");
    EXPECT_EQ(str(bob, "status"), "waiting");
    EXPECT_EQ(num(bob, "queue_position"), 1);
    EXPECT_EQ(num(bob, "fence_token"), -1);
    EXPECT_EQ(str(bob, "lease_expires_at"), "null");
    auto bob_ticket = str(bob, "uuid");
    auto carl = acquire(team, "deploy", "tok-carl", R"(,"wait_seconds":30)");
    ASSERT_EQ(carl.status, 202) << carl.body;
    EXPECT_EQ(num(carl, "queue_position"), 2);
    auto carl_ticket = str(carl, "uuid");
    // Without a wait the request is refused and leaves no ticket behind.
    auto count_before = apitest::sql(*srv, "select count(*) from lock_ticket");
    EXPECT_EQ(error_of(acquire(team, "deploy", "tok-chief")), "409 lock_busy: The lock is currently held.");
    EXPECT_EQ(apitest::sql(*srv, "select count(*) from lock_ticket"), count_before);

    // The heartbeat sets the lease end, also to an earlier one.
    auto long_beat = heartbeat(team, "deploy", ann_ticket, "tok-ann", R"({"lease_seconds":300})");
    ASSERT_EQ(long_beat.status, 200) << long_beat.body;
    auto short_beat = heartbeat(team, "deploy", ann_ticket, "tok-ann", R"({"lease_seconds":5})");
    ASSERT_EQ(short_beat.status, 200) << short_beat.body;
    EXPECT_LT(str(short_beat, "lease_expires_at"), str(long_beat, "lease_expires_at"));
    EXPECT_EQ(num(short_beat, "lease_seconds"), 5);
    EXPECT_EQ(num(short_beat, "fence_token"), fence1);
    EXPECT_EQ(error_of(heartbeat(team, "deploy", bob_ticket, "tok-bob")), "400 invalid_lock_request: only a held ticket can be renewed");

    // Release hands the lock to the oldest waiter with a new, larger fence token.
    auto released = release(team, "deploy", ann_ticket, "tok-ann");
    EXPECT_EQ(released.status, 204);
    EXPECT_EQ(released.body, "");
    auto bob_now = get(team, "deploy", bob_ticket, "tok-bob");
    ASSERT_EQ(bob_now.status, 200) << bob_now.body;
    EXPECT_EQ(str(bob_now, "status"), "held");
    auto fence2 = num(bob_now, "fence_token");
    EXPECT_GT(fence2, fence1);
    EXPECT_EQ(num(bob_now, "queue_position"), -1);
    EXPECT_NE(str(bob_now, "held_at"), "null");
    EXPECT_EQ(num(get(team, "deploy", carl_ticket, "tok-carl"), "queue_position"), 1);
    EXPECT_EQ(str(get(team, "deploy", ann_ticket, "tok-ann"), "status"), "released");
    EXPECT_EQ(release(team, "deploy", ann_ticket, "tok-ann").status, 204);

    // Bob's lease runs out: the next poll of the waiter finds the lock handed on, and Bob's own event stream
    // hears of the ended lease.
    vtest::OpenStream stream(srv->port(), {.target = "/api/v1/tail-events?scope=self", .headers = {{"authorization", "Bearer tok-bob"}}});
    ASSERT_TRUE(stream.wait_for(": ok\n\n")) << stream.current().body;
    end_lease("deploy");
    auto carl_now = get(team, "deploy", carl_ticket, "tok-carl");
    ASSERT_EQ(carl_now.status, 200) << carl_now.body;
    EXPECT_EQ(str(carl_now, "status"), "held");
    EXPECT_GT(num(carl_now, "fence_token"), fence2);
    EXPECT_TRUE(stream.wait_for("event: lock-expired\n")) << stream.current().body;
    EXPECT_NE(stream.current().body.find("\"fence_token\":" + std::to_string(fence2)), std::string::npos) << stream.current().body;
    EXPECT_EQ(str(get(team, "deploy", bob_ticket, "tok-bob"), "status"), "expired");
    EXPECT_EQ(error_of(heartbeat(team, "deploy", bob_ticket, "tok-bob")), "410 lock_expired: The lock lease has expired.");
    EXPECT_EQ(release(team, "deploy", bob_ticket, "tok-bob").status, 204);
    EXPECT_EQ(release(team, "deploy", carl_ticket, "tok-carl").status, 204);

    // A free lock taken afresh still gets a larger token than every earlier holder.
    auto again = acquire(team, "deploy", "tok-ann");
    ASSERT_EQ(again.status, 201) << again.body;
    EXPECT_GT(num(again, "fence_token"), num(carl_now, "fence_token"));
    EXPECT_EQ(release(team, "deploy", str(again, "uuid"), "tok-ann").status, 204);
}

TEST_F(ApiLock, RepeatedRequestAnswersTheFirstTicket) {
    const std::string scope = "users/ann";
    auto id = fresh_uuid();
    auto first = acquire(scope, "idem", "tok-ann", "", id);
    ASSERT_EQ(first.status, 201) << first.body;
    auto again = acquire(scope, "idem", "tok-ann", R"(,"lease_seconds":100)", id);
    ASSERT_EQ(again.status, 201) << again.body;
    EXPECT_EQ(str(again, "uuid"), str(first, "uuid"));
    EXPECT_EQ(num(again, "lease_seconds"), 60);
    EXPECT_EQ(apitest::sql(*srv, "select hold_depth from named_lock where name = 'idem'"), "1");
    // The ranges are checked before the earlier ticket is looked up.
    EXPECT_EQ(error_of(acquire(scope, "idem", "tok-ann", R"(,"lease_seconds":4)", id)),
              "400 invalid_lock_request: lease_seconds must be between 5 and 300");
    EXPECT_EQ(error_of(acquire(scope, "other", "tok-ann", "", id)),
              "400 invalid_lock_request: request_uuid was already used for another lock");
    // The same request uuid is another request for another user.
    EXPECT_EQ(acquire("users/bob", "idem", "tok-bob", "", id).status, 201);

    ASSERT_EQ(release(scope, "idem", str(first, "uuid"), "tok-ann").status, 204);
    auto after = acquire(scope, "idem", "tok-ann", "", id);
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(str(after, "uuid"), str(first, "uuid"));
    EXPECT_EQ(str(after, "status"), "released");
    EXPECT_NE(str(after, "finished_at"), "null");
}

TEST_F(ApiLock, ReenteredLockIsKeptUntilTheLastHoldIsReleased) {
    const std::string scope = "users/ann/repos/pub";
    std::vector<std::string> tickets;
    std::int64_t fence = 0;
    for (int i = 0; i < 3; ++i) {
        auto r = acquire(scope, "reenter", "tok-ann");
        ASSERT_EQ(r.status, 201) << r.body;
        if (i == 0) fence = num(r, "fence_token");
        EXPECT_EQ(num(r, "fence_token"), fence);
        tickets.push_back(str(r, "uuid"));
    }
    EXPECT_EQ(apitest::sql(*srv, "select hold_depth from named_lock where name = 'reenter'"), "3");
    auto lease = apitest::sql(*srv, "select lease_expires_at from named_lock where name = 'reenter'");
    EXPECT_EQ(release(scope, "reenter", tickets[0], "tok-ann").status, 204);
    EXPECT_EQ(release(scope, "reenter", tickets[1], "tok-ann").status, 204);
    EXPECT_EQ(apitest::sql(*srv, "select hold_depth || ' ' || fence_token from named_lock where name = 'reenter'"),
              "1 " + std::to_string(fence));
    EXPECT_EQ(apitest::sql(*srv, "select lease_expires_at from named_lock where name = 'reenter'"), lease);
    EXPECT_EQ(release(scope, "reenter", tickets[2], "tok-ann").status, 204);
    EXPECT_EQ(
        apitest::sql(*srv, "select hold_depth || ' ' || coalesce(holder_user_id::text, 'free') from named_lock where name = 'reenter'"),
        "0 free");
}

TEST_F(ApiLock, WaitThatClosesACycleIsRefusedAsDeadlock) {
    const std::string team = "teams/core";
    auto a = acquire(team, "dl-a", "tok-ann");
    auto b = acquire(team, "dl-b", "tok-bob");
    ASSERT_EQ(a.status, 201);
    ASSERT_EQ(b.status, 201);
    auto ann_waits = acquire(team, "dl-b", "tok-ann", R"(,"wait_seconds":60)");
    ASSERT_EQ(ann_waits.status, 202) << ann_waits.body;
    auto id = fresh_uuid();
    EXPECT_EQ(error_of(acquire(team, "dl-a", "tok-bob", R"(,"wait_seconds":60)", id)),
              "409 deadlock: This wait would create a deadlock, so the newest ticket was rejected.");
    auto repeated = acquire(team, "dl-a", "tok-bob", R"(,"wait_seconds":60)", id);
    ASSERT_EQ(repeated.status, 200) << repeated.body;
    EXPECT_EQ(str(repeated, "status"), "deadlocked");
    for (auto [name, r, token] : {std::tuple{"dl-a", a, "tok-ann"}, {"dl-b", b, "tok-bob"}, {"dl-b", ann_waits, "tok-ann"}})
        EXPECT_EQ(release(team, name, str(r, "uuid"), token).status, 204);
}

TEST_F(ApiLock, AccessMatrixOfTheFourScopes) {
    struct Case {
        std::string scope, token;
        std::string want;  // "201", or the error as "<status> <code>: <detail>"
    };
    const Case cases[] = {
        {"users/ann", "tok-ann", "201"},
        {"users/ANN", "tok-ann", "201"},
        {"users/ann", "tok-bob", "403 lock_scope: A user may only manage locks in their own user scope."},
        {"users/ann", "tok-chief", "403 lock_scope: A user may only manage locks in their own user scope."},
        {"users/nobody", "tok-ann", "404 not_found: Resource not found."},
        {"teams/core", "tok-bob", "201"},
        {"teams/core", "tok-chief", "201"},
        {"teams/core", "tok-dave", "403 staff_or_member: Only available to team members."},
        {"teams/Core", "tok-ann", "404 not_found: Resource not found."},
        {"teams/nope", "tok-ann", "404 not_found: Resource not found."},
        {"teams/core/repos/app", "tok-bob", "201"},
        {"teams/core/repos/app", "tok-chief", "201"},
        {"teams/core/repos/app", "tok-dave", "403 repo_maintainer_access: Maintainer access required."},
        {"teams/core/repos/old", "tok-bob", "403 repo_archived: Archived repos are read-only."},
        {"teams/core/repos/gone", "tok-ann", "404 repo_not_found: repo with slug 'gone' not found."},
        {"teams/core/repos/nope", "tok-ann", "404 not_found: repo with team 'core' and slug 'nope' not found."},
        {"users/ann/repos/pub", "tok-ann", "201"},
        {"users/ann/repos/pub", "tok-bob", "403 repo_maintainer_access: Maintainer access required."},
        {"users/ann/repos/priv", "tok-bob", "403 repo_maintainer_access: Maintainer access required."},
        {"users/ann/repos/priv", "tok-chief", "201"},
        {"users/ANN/repos/pub", "tok-ann", "404 not_found: personal repo with username 'ANN' and slug 'pub' not found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope + " " + c.token);
        auto r = acquire(c.scope, "matrix", c.token);
        if (c.want == "201") {
            ASSERT_EQ(r.status, 201) << r.body;
            auto ticket = str(r, "uuid");
            EXPECT_EQ(get(c.scope, "matrix", ticket, c.token).status, 200);
            EXPECT_EQ(heartbeat(c.scope, "matrix", ticket, c.token).status, 200);
            EXPECT_EQ(release(c.scope, "matrix", ticket, c.token).status, 204);
            continue;
        }
        EXPECT_EQ(error_of(r), c.want);
        const std::string any_ticket = "11111111-2222-4333-8444-555555555555";
        EXPECT_EQ(error_of(get(c.scope, "matrix", any_ticket, c.token)), c.want);
        EXPECT_EQ(error_of(heartbeat(c.scope, "matrix", any_ticket, c.token)), c.want);
    }
    // Both spellings of the caller's own user scope name the same lock.
    EXPECT_EQ(
        apitest::sql(
            *srv,
            "select count(*) from named_lock l join user_ u on u.id = l.scope_user_id where u.username = 'ann' and l.name = 'matrix'"),
        "1");
    // A refused request changed nothing: the only tickets are the released ones of the admitted callers.
    EXPECT_EQ(apitest::sql(*srv,
                           "select count(*) || ' ' || count(*) filter (where t.status = 'released') from lock_ticket t "
                           "join named_lock l on l.id = t.lock_id where l.name = 'matrix'"),
              "8 8");
    EXPECT_EQ(apitest::sql(*srv, "select count(*) from named_lock where name = 'matrix' and holder_user_id is not null"), "0");
}

// A token that stopped being good, or a user who was deactivated, is refused on every lock route of the scopes
// whose admission and call are one statement, and the ticket the caller still holds stays held.
TEST_F(ApiLock, ATokenOrUserThatNoLongerAdmitsChangesNothing) {
    struct Case {
        std::string user, scope, spoil, restore, want;
    };
    const Case cases[] = {
        {"erin", "users/erin", "update api_token set status = 'revoked' where user_id = (select id from user_ where username = 'erin')",
         "update api_token set status = 'active' where user_id = (select id from user_ where username = 'erin')",
         "403 api_token_inactive: API token is inactive."},
        {"erin", "teams/core",
         "update api_token set expires_at = now() - interval '1 second' where user_id = (select id from user_ where username = 'erin')",
         "update api_token set expires_at = now() + interval '1 day' where user_id = (select id from user_ where username = 'erin')",
         "403 api_token_expired: API token has expired."},
        {"erin", "teams/core", "update user_ set is_active = false where username = 'erin'",
         "update user_ set is_active = true where username = 'erin'", "403 user_inactive: User account is inactive."},
    };
    apitest::make_user(*srv, "erin");
    apitest::make_team(*srv, "core", "erin", "member");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope + ": " + c.spoil);
        auto held = acquire(c.scope, "spoiled", "tok-erin");
        ASSERT_EQ(held.status, 201) << held.body;
        auto ticket = str(held, "uuid");
        apitest::sql(*srv, c.spoil);
        EXPECT_EQ(error_of(acquire(c.scope, "spoiled-too", "tok-erin")), c.want);
        EXPECT_EQ(error_of(get(c.scope, "spoiled", ticket, "tok-erin")), c.want);
        EXPECT_EQ(error_of(heartbeat(c.scope, "spoiled", ticket, "tok-erin")), c.want);
        EXPECT_EQ(error_of(release(c.scope, "spoiled", ticket, "tok-erin")), c.want);
        EXPECT_EQ(apitest::sql(*srv, "select status from lock_ticket where uuid = '" + ticket + "'"), "held");
        EXPECT_EQ(apitest::sql(*srv, "select count(*) from named_lock where name = 'spoiled-too'"), "0");
        apitest::sql(*srv, c.restore);
        EXPECT_EQ(release(c.scope, "spoiled", ticket, "tok-erin").status, 204);
    }
}

// The writes of a repository scope, and of every caller the one-statement way did not admit, judge the token
// in their own unit of work, beside the scope's lookup: a token the store refuses is answered ahead of a fine
// write, a body or lock name the route or operation refuses, a missing repository or ticket and a scope the
// caller may not manage, and no ticket or lock is stored or changed.
TEST_F(ApiLock, ARefusedTokenComesFirstOnEveryStepByStepWriteAndStoresNothing) {
    apitest::make_user(*srv, "rhea");
    create_repo("users/rhea", "tok-rhea", "own", "private");
    auto held = acquire("users/rhea/repos/own", "kept", "tok-rhea");
    ASSERT_EQ(held.status, 201) << held.body;
    const auto ticket = str(held, "uuid");
    const std::string none = "00000000-0000-4000-8000-0000000000ff";
    const std::string own = "/api/v1/users/rhea/repos/own/locks/";
    // The answers once the token is fine.
    const std::vector<apitest::RestWrite> writes = {
        {"a fine acquire", "POST", own + "fresh/tickets", R"({"request_uuid":"00000000-0000-4000-8000-0000000000e1"})", "201"},
        {"a body that does not read", "POST", own + "fresh/tickets", "{", "400"},
        {"a lock name refused", "POST", own + "bad%20name/tickets", R"({"request_uuid":"00000000-0000-4000-8000-0000000000e2"})", "400"},
        {"a lease out of range", "POST", own + "fresh/tickets",
         R"({"request_uuid":"00000000-0000-4000-8000-0000000000e3","lease_seconds":1})", "400"},
        {"no such repository", "POST", "/api/v1/users/rhea/repos/none/locks/fresh/tickets",
         R"({"request_uuid":"00000000-0000-4000-8000-0000000000e4"})", "404"},
        {"a repository it may not manage", "POST", "/api/v1/users/ann/repos/pub/locks/fresh/tickets",
         R"({"request_uuid":"00000000-0000-4000-8000-0000000000e5"})", "403"},
        {"a user scope not its own", "POST", "/api/v1/users/ann/locks/fresh/tickets",
         R"({"request_uuid":"00000000-0000-4000-8000-0000000000e6"})", "403"},
        {"a missing ticket", "PUT", own + "kept/tickets/" + none, "{}", "404"},
        {"a fine heartbeat", "PUT", own + "kept/tickets/" + ticket, R"({"lease_seconds":120})", "200"},
        {"a fine release", "DELETE", own + "kept/tickets/" + ticket, "", "204"},
    };
    const auto stored = [] {
        return apitest::sql(*srv,
                            "select count(*) || ':' || string_agg(t.status || '/' || t.lease_seconds, ',' order by t.id) "
                            "from lock_ticket t join named_lock l on l.id = t.lock_id") +
               " " + apitest::sql(*srv, "select count(*) from named_lock");
    };
    apitest::expect_rest_refusals_first(*srv, {"rhea", "tok-rhea"}, writes, stored);
}

// A release only looks its scope up: a ticket that does not exist (any more) is released already, 204, for
// whoever names a scope that exists, whatever their rights there, and the ticket's owner decides the rest:
// another user's ticket, or one of another lock or scope, is 404 and stays held. Only a repository the caller
// may not even read answers its refusal, as GET and PUT do, unless the caller gives back a ticket of their own.
TEST_F(ApiLock, ReleaseLooksTheScopeUpAndTheTicketsOwnerDecides) {
    const std::string unknown = "11111111-2222-4333-8444-666666666666";
    const std::string not_theirs = "404 lock_ticket_not_found: Lock ticket not found.";
    const std::string hidden = "403 repo_maintainer_access: Maintainer access required.";
    struct Case {
        std::string scope, holder, token, of_unknown, of_other;
    };
    const Case cases[] = {
        {"users/ann", "tok-ann", "tok-bob", "204", not_theirs},            // another user's own scope
        {"teams/core", "tok-bob", "tok-dave", "204", not_theirs},          // a team the caller is not in
        {"users/ann/repos/pub", "tok-ann", "tok-bob", "204", not_theirs},  // read, but not maintained
        {"teams/core/repos/old", "", "tok-bob", "204", ""},                // archived: nobody acquires there
        {"teams/core/repos/app", "tok-ann", "tok-dave", hidden, hidden},   // private, not readable
        {"users/ann/repos/priv", "tok-ann", "tok-dave", hidden, hidden},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope + " " + c.token);
        EXPECT_EQ(apitest::outcome(get(c.scope, "rel", unknown, c.token)).substr(0, 4), "403 ");
        EXPECT_EQ(apitest::outcome(release(c.scope, "rel", unknown, c.token)), c.of_unknown);
        if (c.holder.empty()) continue;
        auto held = acquire(c.scope, "rel", c.holder);
        ASSERT_EQ(held.status, 201) << held.body;
        auto ticket = str(held, "uuid");
        EXPECT_EQ(apitest::outcome(release(c.scope, "rel", ticket, c.token)), c.of_other);
        EXPECT_EQ(apitest::sql(*srv, "select status from lock_ticket where uuid = '" + ticket + "'"), "held");
        EXPECT_EQ(release(c.scope, "rel", ticket, c.holder).status, 204);
    }

    // A scope that is not there, or whose repository is gone, is answered before anything else.
    const Case missing[] = {
        {"users/nobody", "", "tok-bob", "404 not_found: Resource not found.", ""},
        {"teams/nope", "", "tok-bob", "404 not_found: Resource not found.", ""},
        {"teams/core/repos/gone", "", "tok-ann", "404 repo_not_found: repo with slug 'gone' not found.", ""},
    };
    for (const auto& c : missing) EXPECT_EQ(error_of(release(c.scope, "rel", unknown, c.token)), c.of_unknown) << c.scope;

    // Inside a scope the caller manages, someone else's ticket is not found, and so is one's own under another
    // lock or scope; a missing one is released already.
    auto held = acquire("teams/core", "rel", "tok-bob");
    ASSERT_EQ(held.status, 201);
    auto ticket = str(held, "uuid");
    for (const char* scope : {"teams/core", "users/carl"}) {
        SCOPED_TRACE(scope);
        EXPECT_EQ(release(scope, "rel", unknown, "tok-carl").status, 204);
        EXPECT_EQ(error_of(release(scope, "rel", ticket, "tok-carl")), not_theirs);
    }
    EXPECT_EQ(error_of(release("teams/core", "other", ticket, "tok-bob")), not_theirs);
    EXPECT_EQ(error_of(release("users/bob", "rel", ticket, "tok-bob")), not_theirs);
    EXPECT_EQ(apitest::sql(*srv, "select status from lock_ticket where uuid = '" + ticket + "'"), "held");
    EXPECT_EQ(error_of(get("teams/core", "rel", ticket, "tok-carl")), not_theirs);
    // A member who leaves the team may still give back the ticket, though no longer read it; in the team's
    // private repository, which the member can no longer read at all, only their own ticket is theirs to give.
    auto in_repo = acquire("teams/core/repos/app", "rel", "tok-bob");
    ASSERT_EQ(in_repo.status, 201) << in_repo.body;
    const auto repo_ticket = str(in_repo, "uuid");
    apitest::sql(*srv, "delete from team_member where user_id = (select id from user_ where username = 'bob')");
    EXPECT_EQ(error_of(get("teams/core", "rel", ticket, "tok-bob")), "403 staff_or_member: Only available to team members.");
    EXPECT_EQ(release("teams/core", "rel", unknown, "tok-bob").status, 204);
    EXPECT_EQ(release("teams/core", "rel", ticket, "tok-bob").status, 204);
    EXPECT_EQ(apitest::sql(*srv, "select status from lock_ticket where uuid = '" + ticket + "'"), "released");
    EXPECT_EQ(release("teams/core", "rel", ticket, "tok-bob").status, 204) << "a ticket of one's own stays released, again";
    EXPECT_EQ(error_of(get("teams/core/repos/app", "rel", repo_ticket, "tok-bob")), hidden);
    EXPECT_EQ(error_of(release("teams/core/repos/app", "rel", unknown, "tok-bob")), hidden);
    EXPECT_EQ(release("teams/core/repos/app", "rel", repo_ticket, "tok-bob").status, 204);
    EXPECT_EQ(apitest::sql(*srv, "select status from lock_ticket where uuid = '" + repo_ticket + "'"), "released");
    apitest::make_team(*srv, "core", "bob", "member");
}

// A ticket's holder who can no longer read the private repository (its creator, who left the team) gives the
// ticket back while the repository is live or archived; once it is deleted or inactive the holder is told it
// is gone and the ticket stays as it is. Whoever holds no ticket there hears what they hear of the live
// repository, so its state is told to nobody who may not read it.
TEST_F(ApiLock, AHolderOfATicketInARepositoryThatIsGoneIsToldSoAndReleasesNothing) {
    apitest::make_user(*srv, "fay");
    apitest::make_team(*srv, "side", "ann", "owner");
    apitest::make_team(*srv, "side", "fay", "owner");
    const std::string unknown = "11111111-2222-4333-8444-777777777777";
    const std::string hidden = "403 repo_maintainer_access: Maintainer access required.";
    struct Case {
        std::string state, change;  // the repository's state and the statement that puts it there
        std::string own, of_unknown, as_owner;
    };
    auto gone = [](const std::string& slug) { return "404 repo_not_found: repo with slug '" + slug + "' not found."; };
    const Case cases[] = {
        {"live", "", "204", hidden, "204"},
        {"archived", "status = 'archived'", "204", hidden, "204"},
        {"deleted", "status = 'deleted'", gone("held-deleted"), hidden, gone("held-deleted")},
        {"inactive", "is_active = false", gone("held-inactive"), hidden, gone("held-inactive")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        const std::string slug = "held-" + c.state;
        const std::string scope = "teams/side/repos/" + slug;
        create_repo("teams/side", "tok-fay", slug, "private");
        auto mine = acquire(scope, "rel", "tok-fay");
        ASSERT_EQ(mine.status, 201) << mine.body;
        const auto ticket = str(mine, "uuid");
        auto others = acquire(scope, "other", "tok-ann");
        ASSERT_EQ(others.status, 201) << others.body;
        const auto other_ticket = str(others, "uuid");
        apitest::sql(*srv, "delete from team_member where user_id = (select id from user_ where username = 'fay')");
        if (!c.change.empty()) apitest::sql(*srv, "update repo set " + c.change + " where slug = '" + slug + "'");

        EXPECT_EQ(apitest::outcome(release(scope, "rel", unknown, "tok-fay")), c.of_unknown);
        EXPECT_EQ(apitest::outcome(release(scope, "other", other_ticket, "tok-fay")), c.of_unknown);
        EXPECT_EQ(apitest::outcome(release(scope, "rel", unknown, "tok-dave")), c.of_unknown);
        EXPECT_EQ(apitest::outcome(release(scope, "rel", ticket, "tok-dave")), c.of_unknown);
        EXPECT_EQ(apitest::outcome(release(scope, "rel", unknown, "tok-ann")), c.as_owner);
        EXPECT_EQ(apitest::sql(*srv, "select status from lock_ticket where uuid = '" + other_ticket + "'"), "held");
        EXPECT_EQ(apitest::outcome(release(scope, "rel", ticket, "tok-fay")), c.own);
        EXPECT_EQ(apitest::sql(*srv, "select status from lock_ticket where uuid = '" + ticket + "'"), c.own == "204" ? "released" : "held");
        EXPECT_EQ(apitest::sql(*srv,
                               "select count(*) from named_lock where name = 'rel' and holder_user_id is not null and repo_id = "
                               "(select id from repo where slug = '" +
                                   slug + "')"),
                  c.own == "204" ? "0" : "1");
        apitest::make_team(*srv, "side", "fay", "owner");
    }
}

TEST_F(ApiLock, RefusalsOfNamesRangesAndReaders) {
    const std::string scope = "users/carl";
    const std::string name200(200, 'n');
    const std::string name_msg = "400 invalid_lock_request: lock name must be 1-200 ASCII letters, digits, '.', '_', or '-'";
    struct Case {
        std::string name, extra, want;
    };
    const Case cases[] = {
        {name200, "", "201"},
        {name200 + "n", "", name_msg},
        {"a%20b", "", name_msg},
        {"a%2Fb", "", name_msg},
        {"a+b", "", name_msg},
        {"n.1_-x", R"(,"lease_seconds":5)", "201"},
        {"n2", R"(,"lease_seconds":300)", "201"},
        {"n3", R"(,"lease_seconds":4)", "400 invalid_lock_request: lease_seconds must be between 5 and 300"},
        {"n3", R"(,"lease_seconds":301)", "400 invalid_lock_request: lease_seconds must be between 5 and 300"},
        {"n3", R"(,"wait_seconds":-1)", "400 invalid_lock_request: wait_seconds must be between 0 and 300"},
        {"n3", R"(,"wait_seconds":301)", "400 invalid_lock_request: wait_seconds must be between 0 and 300"},
        {"n4", R"(,"wait_seconds":null,"lease_seconds":null,"other":1)", "201"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + c.extra);
        auto r = acquire(scope, c.name, "tok-carl", c.extra);
        if (c.want == "201") EXPECT_EQ(r.status, 201) << r.body;
        else EXPECT_EQ(error_of(r), c.want);
    }
    // The name is checked after the scope: another user's scope is refused first.
    EXPECT_EQ(error_of(acquire("users/ann", "a%20b", "tok-carl")), "403 lock_scope: A user may only manage locks in their own user scope.");
    // ... and before the ticket is looked up.
    EXPECT_EQ(error_of(get(scope, "a%20b", "11111111-2222-4333-8444-777777777777", "tok-carl")), name_msg);
    EXPECT_EQ(error_of(heartbeat(scope, "n2", "11111111-2222-4333-8444-777777777777", "tok-carl", R"({"lease_seconds":1})")),
              "400 invalid_lock_request: lease_seconds must be between 5 and 300");
    EXPECT_EQ(error_of(get(scope, "n2", "11111111-2222-4333-8444-777777777777", "tok-carl")),
              "404 lock_ticket_not_found: Lock ticket not found.");

    // The readers' plain-text refusals come before any scope check, after authentication.
    struct Plain {
        std::string method, target, token, body, content_type;
        int status;
        std::string starts;
    };
    const std::string tickets = "/api/v1/users/ann/locks/x/tickets";
    const Plain plain[] = {
        {"GET", tickets + "/not-a-uuid", "", "", "", 401, "{\"error\":\"api_token\""},
        {"GET", tickets + "/not-a-uuid", "tok-carl", "", "", 400, "Invalid URL: UUID parsing failed: "},
        {"DELETE", tickets + "/not-a-uuid", "tok-carl", "", "", 400, "Invalid URL: "},
        {"POST", tickets, "tok-carl", "{}", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `request_uuid`"},
        {"POST", tickets, "tok-carl", R"({"request_uuid":"nope"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: request_uuid"},
        {"POST", tickets, "tok-carl", R"({"request_uuid":"00000000-0000-4000-8000-000000000001","lease_seconds":4294967301})",
         "application/json", 422, "Failed to deserialize the JSON body into the target type: lease_seconds: invalid value"},
        {"POST", tickets, "tok-carl", R"({"request_uuid":"00000000-0000-4000-8000-000000000001","lease_seconds":"60"})", "application/json",
         422, "Failed to deserialize the JSON body into the target type: lease_seconds: invalid type"},
        {"POST", tickets, "tok-carl",
         R"({"request_uuid":"00000000-0000-4000-8000-000000000001","request_uuid":"00000000-0000-4000-8000-000000000002"})",
         "application/json", 422, "Failed to deserialize the JSON body into the target type: duplicate field"},
        {"POST", tickets, "tok-carl", "{", "application/json", 400, "Failed to parse the request body as JSON"},
        {"POST", tickets, "tok-carl", "{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {"PUT", tickets + "/11111111-2222-4333-8444-777777777777", "tok-carl", R"({"lease_seconds":1.5})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: lease_seconds: invalid type"},
        {"PATCH", tickets + "/11111111-2222-4333-8444-777777777777", "tok-carl", "", "", 405, ""},
        // A token the store refuses is refused ahead of the path and ahead of the scope's lookup.
        {"GET", tickets + "/not-a-uuid", "tok-gone", "", "", 403, "{\"error\":\"api_token_inactive\""},
        {"GET", "/api/v1/users/ann/repos/nowhere/locks/x/tickets/11111111-2222-4333-8444-777777777777", "tok-gone", "", "", 403,
         "{\"error\":\"api_token_inactive\""},
        {"GET", "/api/v1/teams/nowhere/repos/r/locks/x/tickets/not-a-uuid", "tok-gone", "", "", 403, "{\"error\":\"api_token_inactive\""},
        {"GET", "/api/v1/teams/nowhere/locks/x/tickets/11111111-2222-4333-8444-777777777777", "tok-gone", "", "", 403,
         "{\"error\":\"api_token_inactive\""},
        {"GET", "/api/v1/users/ann/repos/nowhere/locks/x/tickets/11111111-2222-4333-8444-777777777777", "tok-carl", "", "", 404, ""},
    };
    apitest::make_user(*srv, "gone");
    apitest::sql(*srv, "update api_token set status = 'revoked' where user_id = (select id from user_ where username = 'gone')");
    for (const auto& p : plain) {
        SCOPED_TRACE(p.method + " " + p.target + " " + p.body);
        auto r = call(*srv, p.method, p.target, p.token, p.body, p.content_type);
        EXPECT_EQ(r.status, p.status) << r.body;
        EXPECT_EQ(r.body.substr(0, p.starts.size()), p.starts);
    }
}

TEST_F(ApiLock, BusyLockGraphAnswersServiceUnavailableWithRetryAfter) {
    // Another session holds the lock graph's guard row longer than the lock time-out of the operations. It
    // counts as holding once it sleeps (its statement is active from the start, before the row is locked), and
    // only in this case's own database: the same case may run at once in another process against another
    // database. Every lock operation is kept out, whatever lock it is for, and changes nothing.
    auto held = acquire("users/dave", "kept", "tok-dave");
    ASSERT_EQ(held.status, 201) << held.body;
    const auto ticket = str(held, "uuid");
    std::thread holder([] {
        apitest::sh("psql -X -q -v ON_ERROR_STOP=1 -d " + apitest::shell_quote(srv->database_url()) +
                    " -c 'begin; select id from lock_graph_guard where id = 1 for update; select pg_sleep(12); commit;' >/dev/null");
    });
    for (int i = 0;
         i < 200 && apitest::sql(*srv,
                                 "select count(*) from pg_stat_activity where datname = current_database() and query like '%pg_sleep(12)%' "
                                 "and wait_event = 'PgSleep' and pid <> pg_backend_pid()") == "0";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const vtest::HttpResponse answers[] = {
        acquire("users/dave", "busy", "tok-dave"),
        get("users/dave", "kept", ticket, "tok-dave"),
        heartbeat("users/dave", "kept", ticket, "tok-dave"),
        release("users/dave", "kept", ticket, "tok-dave"),
    };
    // This case's tickets only: the server's own lock tick, held back by the guard too, may expire others'
    // tickets once the guard is free.
    const std::string mine = "select count(*) || ' ' || max(updated_at) from lock_ticket where uuid = '" + ticket +
                             "' or lock_id in (select id from named_lock where name = 'busy')";
    const auto tickets_then = apitest::sql(*srv, mine);
    holder.join();
    for (const auto& r : answers) {
        EXPECT_EQ(error_of(r), "503 lock_service_busy: The lock graph is busy; retry shortly.");
        EXPECT_EQ(r.header("retry-after").value_or(""), "1");
    }
    EXPECT_EQ(apitest::sql(*srv, mine), tickets_then);
    EXPECT_EQ(apitest::sql(*srv, "select count(*) from named_lock where name = 'busy'"), "0");
    EXPECT_EQ(str(get("users/dave", "kept", ticket, "tok-dave"), "status"), "held");
    EXPECT_EQ(acquire("users/dave", "busy", "tok-dave").status, 201);
    EXPECT_EQ(release("users/dave", "kept", ticket, "tok-dave").status, 204);
}

TEST_F(ApiLock, StatementRunningLongerThanFiveSecondsAnswersServiceUnavailable) {
    // The call's insert of a new lock named "slow" sleeps past the statement time-out; no row is waited for.
    apitest::sql(*srv,
                 "create function slow_named_lock() returns trigger language plpgsql as "
                 "$$ begin perform pg_sleep(8); return new; end $$");
    apitest::sql(*srv,
                 "create trigger slow_named_lock before insert on named_lock for each row when (new.name = 'slow') "
                 "execute function slow_named_lock()");
    auto r = acquire("users/dave", "slow", "tok-dave");
    apitest::sql(*srv, "drop trigger slow_named_lock on named_lock; drop function slow_named_lock()");
    EXPECT_EQ(error_of(r), "503 lock_service_busy: The lock graph is busy; retry shortly.");
    EXPECT_EQ(r.header("retry-after").value_or(""), "1");
    // Nothing of the cancelled call stays, and the time-outs ended with it: the next call on a pooled
    // connection runs as long as it needs.
    EXPECT_EQ(apitest::sql(*srv, "select count(*) from named_lock where name = 'slow'"), "0");
    EXPECT_EQ(acquire("users/dave", "slow", "tok-dave").status, 201);
}

}  // namespace
