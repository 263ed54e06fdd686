// The two background schedulers of a running voskarn-server: a due timer fires and an ended lock lease is
// expired without any request, and both events reach an open event stream live.
#include <gtest/gtest.h>

#include <algorithm>

#include "../shared/api_fixture.hpp"

namespace {

// The event kinds of a stream body, in order.
std::vector<std::string> kinds_of(const std::string& body) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while ((i = body.find("\nevent: ", i)) != std::string::npos) {
        auto start = i + 8;
        auto nl = body.find('\n', start);
        out.push_back(body.substr(start, nl - start));
        i = nl;
    }
    return out;
}

TEST(Schedulers, DueTimerAndEndedLeaseAreHandledAndStreamedLive) {
    vtest::ServerProcess srv(vtest::ServerProcess::Options{
        .extra_args = {"--timer-tick-interval", "200ms", "--sse-timeout", "120s", "--sse-keepalive-interval", "1s"}, .tag = "schedulers"});
    apitest::make_user(srv, "ann");

    vtest::OpenStream stream(srv.port(), {.target = "/api/v1/tail-events?scope=self", .headers = {{"authorization", "Bearer tok-ann"}}});
    // The stream listens for live events once its opening comment is out.
    ASSERT_TRUE(stream.wait_for(": ok\n\n")) << stream.current().body;
    // Written straight into the database: nothing but the schedulers will notice them.
    apitest::sql(srv,
                 "insert into timer (created_by_id, message, schedule_kind, run_at, timezone, status, next_run_at) "
                 "select id, 'standup', 'once', now() - interval '1 second', 'UTC', 'active', now() - interval '1 second' "
                 "from user_ where username = 'ann'");
    apitest::sql(srv,
                 "with l as (insert into named_lock (scope_user_id, name, holder_user_id, hold_depth, lease_expires_at, "
                 "fence_token) select id, 'build', id, 1, now() - interval '1 second', nextval('named_lock_fence_seq') "
                 "from user_ where username = 'ann' returning *) "
                 "insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds, wait_expires_at, "
                 "fence_token, held_at) select gen_random_uuid(), l.id, l.holder_user_id, 'held', 30, l.lease_expires_at, "
                 "l.fence_token, now() from l");
    EXPECT_TRUE(stream.wait_for("event: timer-fired\n"));
    EXPECT_TRUE(stream.wait_for("event: lock-expired\n"));
    auto body = stream.current().body;

    EXPECT_EQ(apitest::sql(srv, "select status || ' ' || run_count from timer"), "completed 1");
    EXPECT_EQ(apitest::sql(srv, "select coalesce(holder_user_id::text, 'free') from named_lock"), "free");
    EXPECT_EQ(apitest::sql(srv, "select status from lock_ticket"), "expired");
    EXPECT_EQ(apitest::sql(srv, "select string_agg(kind, ' ' order by kind) from event"), "lock-expired timer-fired");

    auto kinds = kinds_of(body);
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"lock-expired", "timer-fired"})) << body;
}

}  // namespace
