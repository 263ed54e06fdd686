// Named locks through the library operations, against the real database: acquisition, queueing, hand-over,
// idempotent requests, re-entry, deadlock refusal, expiry with its event, the ticket operations, the
// scheduler tick and the guard's time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>

#include "base/json.hpp"
#include "base/time.hpp"
#include "lock_timer_fixture.hpp"
#include "ops/lock_ops.hpp"
#include "ops/lock_scheduler.hpp"
#include "repo_access/decide.hpp"

namespace {

using boost::asio::awaitable;
using namespace ops::lock_ops;
using models::LockTicketStatus;
using models::UserId;
using namespace std::chrono_literals;

DateTime later(DateTime t, std::chrono::microseconds d) { return DateTime{t.value + d}; }
pg::Uuid new_uuid() { return *base::uuid::new_v4(); }

// What an operation refused, as "<kind> <code>: <message>", or "" when it did not.
template <class T>
std::string refusal(const ops::Result<T>& r) {
    return r ? std::string() : r.error().debug();
}
template <class T>
bool refused_as(const ops::Result<T>& r, std::string_view code) {
    return !r && r.error().code() == code;
}
// A store failure of a row that is not there.
template <class T>
bool missing_row(const ops::Result<T>& r) {
    return !r && r.error().is(ops::OpError::Kind::Store) && r.error().is_missing_row();
}

// The context of one test: a state over a fresh pool, users by name, and shortcuts for the operations.
struct Fixture : lock_timer_test::StateFixture {
    DateTime now{base::time::now()};

    using StateFixture::StateFixture;

    awaitable<ops::Result<LockTicketView>> acquire(const models::User& who, std::string_view name, int wait = 0, int lease = 30,
                                                   std::optional<pg::Uuid> request = {}, std::optional<DateTime> at = {}) {
        LockScope scope = who.id;
        auto req = request.value_or(new_uuid());
        co_return co_await acquire_lock(state, scope, name, who, req, lease, wait, at.value_or(now));
    }

    // A team's scope of its own: a lock named in it is one lock for everyone who asks.
    awaitable<LockScope> team_scope() {
        auto row = co_await db.query_one("-- no parameters\ninsert into team (name, slug) values ('T', 'tt') returning id");
        co_return LockScope(row->get<models::TeamId>("id"));
    }

    // `who` asks for "build" in `scope`, with a request id of its own.
    awaitable<ops::Result<LockTicketView>> ask_build(LockScope scope, const models::User& who, int wait) {
        auto req = new_uuid();
        co_return co_await acquire_lock(state, scope, "build", who, req, 30, wait, now);
    }

    // `n` locks named l1…ln held by `who` whose leases ended a second ago; the fence token tells the order of
    // their ids. The number of rows made.
    awaitable<std::uint64_t> ended_locks(const models::User& who, int n) {
        auto made = co_await db.execute(
            "-- $1 - holder, $2 - lease end, $3 - how many\n"
            "insert into named_lock (scope_user_id, name, holder_user_id, hold_depth, lease_expires_at, fence_token) "
            "select $1, 'l' || g, $1, 1, $2, g from generate_series(1, $3::int) g order by g",
            who.id, later(now, -1s), n);
        co_return made.value_or(0);
    }
};

class LockOpsTest : public lock_timer_test::StateTest<Fixture> {};

CO_TEST_F(LockOpsTest, FreeLockIsHeldAtOnceAndRequestsAreIdempotent) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto request = new_uuid();
    auto first = co_await f.acquire(alice, "deploy", 0, 30, request);
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_EQ(first->status, LockTicketStatus::Held);
    EXPECT_EQ(first->lease_expires_at, later(f.now, 30s));
    EXPECT_EQ(first->wait_expires_at, first->lease_expires_at);
    EXPECT_FALSE(first->queue_position);
    EXPECT_TRUE(first->fence_token);

    // Same request, other lease: the same ticket as it stands, nothing drawn or extended.
    auto again = co_await f.acquire(alice, "deploy", 0, 300, request, later(f.now, 1s));
    EXPECT_TRUE(again);
    EXPECT_EQ(again->uuid, first->uuid);
    EXPECT_EQ(again->lease_expires_at, first->lease_expires_at);
    auto tickets = co_await f.count("-- no parameters\nselect count(*) as n from lock_ticket");
    EXPECT_EQ(tickets, 1);

    // The request uuid belongs to that lock; nothing of the other name stays.
    auto other = co_await f.acquire(alice, "other", 0, 30, request);
    EXPECT_EQ(refusal(other), "Invalid invalid_lock_request: request_uuid was already used for another lock");
    auto others = co_await f.count("-- no parameters\nselect count(*) as n from named_lock where name = 'other'");
    EXPECT_EQ(others, 0);

    // Another user may use the same request uuid.
    auto bob = co_await f.user("bob");
    auto bobs = co_await f.acquire(bob, "deploy", 0, 30, request);
    EXPECT_TRUE(bobs);

    // Fence tokens grow across locks.
    auto second = co_await f.acquire(alice, "another");
    EXPECT_TRUE(second);
    EXPECT_GT(*second->fence_token, *first->fence_token);
}

CO_TEST_F(LockOpsTest, ReentryDeepensTheHoldAndNeverShortensTheLease) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto first = co_await f.acquire(alice, "x", 0, 60);
    auto shorter = co_await f.acquire(alice, "x", 0, 10);
    EXPECT_TRUE(first && shorter);
    EXPECT_EQ(shorter->status, LockTicketStatus::Held);
    EXPECT_EQ(shorter->fence_token, first->fence_token);
    EXPECT_EQ(shorter->lease_expires_at, later(f.now, 60s));
    auto longer = co_await f.acquire(alice, "x", 0, 120);
    EXPECT_EQ(longer->lease_expires_at, later(f.now, 120s));
    auto depth = co_await f.count("-- no parameters\nselect hold_depth::bigint as n from named_lock");
    EXPECT_EQ(depth, 3);

    // Release gives back one level at a time; the token and lease stay until the last.
    LockScope scope = alice.id;
    auto r1 = co_await release_ticket(f.state, scope, alice, "x", first->uuid, f.now);
    auto r2 = co_await release_ticket(f.state, scope, alice, "x", shorter->uuid, f.now);
    EXPECT_TRUE(r1 && r2);
    auto still = co_await get_ticket(f.state, scope, alice, "x", longer->uuid, f.now);
    EXPECT_TRUE(still);
    EXPECT_EQ(still->status, LockTicketStatus::Held);
    EXPECT_EQ(still->fence_token, first->fence_token);
    EXPECT_EQ(still->lease_expires_at, later(f.now, 120s));
    auto r3 = co_await release_ticket(f.state, scope, alice, "x", longer->uuid, f.now);
    EXPECT_TRUE(r3);
    auto free = co_await f.count("-- no parameters\nselect count(*) as n from named_lock where holder_user_id is null");
    EXPECT_EQ(free, 1);
}

CO_TEST_F(LockOpsTest, WaitersQueueInOrderAndReleaseHandsOver) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto bob = co_await f.user("bob");
    auto carol = co_await f.user("carol");
    // All three in one team scope, so that the lock is shared.
    const LockScope scope = co_await f.team_scope();
    auto ask = [&](const models::User& who, int wait) { return f.ask_build(scope, who, wait); };
    auto held = co_await ask(alice, 0);
    auto busy = co_await ask(bob, 0);
    EXPECT_EQ(refusal(busy), "Conflict lock_busy: The lock is currently held.");
    auto no_ticket = co_await f.count("-- no parameters\nselect count(*) as n from lock_ticket");
    EXPECT_EQ(no_ticket, 1);

    auto b = co_await ask(bob, 30);
    auto c = co_await ask(carol, 30);
    EXPECT_TRUE(held && b && c);
    EXPECT_EQ(b->status, LockTicketStatus::Waiting);
    EXPECT_EQ(b->queue_position, 1);
    EXPECT_EQ(c->queue_position, 2);
    EXPECT_EQ(b->wait_expires_at, later(f.now, 30s));
    EXPECT_FALSE(b->fence_token || b->lease_expires_at);

    auto released = co_await release_ticket(f.state, scope, alice, "build", held->uuid, later(f.now, 2s));
    EXPECT_TRUE(released);
    auto b_now = co_await get_ticket(f.state, scope, bob, "build", b->uuid, later(f.now, 2s));
    auto c_now = co_await get_ticket(f.state, scope, carol, "build", c->uuid, later(f.now, 2s));
    EXPECT_TRUE(b_now && c_now);
    EXPECT_EQ(b_now->status, LockTicketStatus::Held);
    EXPECT_GT(*b_now->fence_token, *held->fence_token);
    EXPECT_EQ(b_now->lease_expires_at, later(f.now, 32s));  // counted from the release
    EXPECT_EQ(c_now->queue_position, 1);

    // Releasing again and releasing a uuid nobody has succeed; someone else's ticket is not found and is left
    // waiting.
    auto twice = co_await release_ticket(f.state, scope, alice, "build", held->uuid, f.now);
    models::LockTicketUuid unknown{new_uuid()};
    auto nobody = co_await release_ticket(f.state, scope, alice, "build", unknown, f.now);
    auto foreign = co_await release_ticket(f.state, scope, alice, "build", c->uuid, f.now);
    EXPECT_TRUE(twice && *twice);
    EXPECT_TRUE(nobody && !*nobody);
    EXPECT_TRUE(!foreign && foreign.error().is(ops::OpError::Kind::NotFound));
    auto c_waits = co_await get_ticket(f.state, scope, carol, "build", c->uuid, f.now);
    EXPECT_TRUE(c_waits && c_waits->status == LockTicketStatus::Waiting);

    // Cancelling a waiting ticket.
    auto cancelled = co_await release_ticket(f.state, scope, carol, "build", c->uuid, f.now);
    auto c_after = co_await get_ticket(f.state, scope, carol, "build", c->uuid, f.now);
    EXPECT_TRUE(cancelled && c_after);
    EXPECT_EQ(c_after->status, LockTicketStatus::Cancelled);
    EXPECT_TRUE(c_after->finished_at);
}

// The hand-over of a lock the caller takes for free while its row has a holder fails as not found and grants
// nothing over the holder; a free lock passes to its oldest waiter, and a held one comes back as it is.
CO_TEST_F(LockOpsTest, HandOverOfALockThatIsNotFreeGrantsNothing) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto bob = co_await f.user("bob");
    const LockScope scope = co_await f.team_scope();
    auto held = co_await f.ask_build(scope, alice, 0);
    auto waits = co_await f.ask_build(scope, bob, 30);
    EXPECT_TRUE(held && waits && waits->status == LockTicketStatus::Waiting);
    if (!held || !waits) co_return;

    auto tx = co_await lock_graph_transaction(f.state);
    EXPECT_TRUE(tx);
    if (!tx) co_return;
    auto id_row = co_await tx->db().query_one("-- no parameters\nselect id from named_lock where name = 'build'");
    auto lock = co_await models::lock::lock_by_id_for_update(tx->db(), id_row->get<models::NamedLockId>("id"));
    EXPECT_TRUE(lock && lock->holder_user_id == alice.id);
    if (!lock) co_return;
    auto same = co_await grant_next_waiter(tx->db(), *lock, f.now);
    EXPECT_TRUE(same && same->holder_user_id == alice.id && same->fence_token == lock->fence_token);
    auto stale = *lock;
    stale.holder_user_id.reset();
    stale.hold_depth = 0;
    stale.lease_expires_at.reset();
    stale.fence_token.reset();
    auto refused = co_await grant_next_waiter(tx->db(), stale, f.now);
    EXPECT_TRUE(missing_row(refused)) << (refused
                                              ? "granted to " + std::to_string(refused->holder_user_id.value_or(models::UserId{0}).value)
                                              : refused.error().debug());
    auto ended = co_await tx->transaction().rollback();
    EXPECT_TRUE(ended);
    auto still = co_await get_ticket(f.state, scope, bob, "build", waits->uuid, f.now);
    EXPECT_TRUE(still && still->status == LockTicketStatus::Waiting);
}

// A release that leaves a hold keeps the lock from the queue; the last one hands it to the oldest wait that has
// not ended by then, and one with nobody left waiting frees it.
CO_TEST_F(LockOpsTest, ReleaseHandsOverOnlyAtTheLastHoldAndOnlyToAWaitStillOpen) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto bob = co_await f.user("bob");
    auto carol = co_await f.user("carol");
    const LockScope scope = co_await f.team_scope();
    auto ask = [&](const models::User& who, int wait) { return f.ask_build(scope, who, wait); };
    auto outer = co_await ask(alice, 0);
    auto inner = co_await ask(alice, 0);
    auto b = co_await ask(bob, 5);
    auto c = co_await ask(carol, 60);
    EXPECT_TRUE(outer && inner && b && c);
    if (!outer || !inner || !b || !c) co_return;

    auto first = co_await release_ticket(f.state, scope, alice, "build", outer->uuid, later(f.now, 1s));
    EXPECT_TRUE(first);
    auto kept = co_await get_ticket(f.state, scope, alice, "build", inner->uuid, later(f.now, 1s));
    auto b_waits = co_await get_ticket(f.state, scope, bob, "build", b->uuid, later(f.now, 1s));
    auto c_waits = co_await get_ticket(f.state, scope, carol, "build", c->uuid, later(f.now, 1s));
    EXPECT_TRUE(kept && b_waits && c_waits);
    EXPECT_EQ(kept->status, LockTicketStatus::Held);
    EXPECT_EQ(kept->fence_token, outer->fence_token);
    EXPECT_EQ(b_waits->status, LockTicketStatus::Waiting);
    EXPECT_EQ(b_waits->queue_position, 1);
    EXPECT_EQ(c_waits->queue_position, 2);

    // Bob's wait ended 5 s after he asked: at the last release the lock goes past him to Carol.
    auto last = co_await release_ticket(f.state, scope, alice, "build", inner->uuid, later(f.now, 10s));
    EXPECT_TRUE(last);
    // The release itself handed over, before any later call brought the queue up to date.
    auto handed = co_await f.db.query_one(
        "-- no parameters\n"
        "select (select count(*) from named_lock where holder_user_id is not null) as holders, "
        "(select string_agg(status, ',' order by id) from lock_ticket) as statuses");
    EXPECT_TRUE(handed);
    if (handed) {
        EXPECT_EQ(handed->get<std::int64_t>("holders"), 1);
        EXPECT_EQ(handed->get<std::string>("statuses"), "released,released,expired,held");
    }
    auto b_after = co_await get_ticket(f.state, scope, bob, "build", b->uuid, later(f.now, 10s));
    auto c_after = co_await get_ticket(f.state, scope, carol, "build", c->uuid, later(f.now, 10s));
    EXPECT_TRUE(b_after && c_after);
    EXPECT_EQ(b_after->status, LockTicketStatus::Expired);
    EXPECT_TRUE(b_after->finished_at);
    EXPECT_EQ(c_after->status, LockTicketStatus::Held);
    EXPECT_GT(*c_after->fence_token, *outer->fence_token);
    EXPECT_EQ(c_after->lease_expires_at, later(f.now, 40s));  // counted from the release

    auto freed = co_await release_ticket(f.state, scope, carol, "build", c->uuid, later(f.now, 11s));
    EXPECT_TRUE(freed);
    auto free = co_await f.count("-- no parameters\nselect count(*) as n from named_lock where holder_user_id is null and hold_depth = 0");
    EXPECT_EQ(free, 1);
    auto open = co_await f.count("-- no parameters\nselect count(*) as n from lock_ticket where status in ('held', 'waiting')");
    EXPECT_EQ(open, 0);
}

CO_TEST_F(LockOpsTest, CrossedWaitsAreRefusedAsDeadlock) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto bob = co_await f.user("bob");
    auto team_row = co_await f.db.query_one("-- no parameters\ninsert into team (name, slug) values ('T', 'tt') returning id");
    LockScope scope = team_row->get<models::TeamId>("id");
    auto ask = [&](const models::User& who, std::string_view name, pg::Uuid req) -> awaitable<ops::Result<LockTicketView>> {
        co_return co_await acquire_lock(f.state, scope, name, who, req, 30, 60, f.now);
    };
    auto ax = co_await ask(alice, "x", new_uuid());
    auto by = co_await ask(bob, "y", new_uuid());
    auto a_waits = co_await ask(alice, "y", new_uuid());
    EXPECT_TRUE(ax && by && a_waits);
    EXPECT_EQ(a_waits->status, LockTicketStatus::Waiting);

    auto crossing = new_uuid();
    auto b_waits = co_await ask(bob, "x", crossing);
    EXPECT_FALSE(b_waits);
    if (b_waits) co_return;
    EXPECT_EQ(refusal(b_waits), "Conflict deadlock: This wait would create a deadlock, so the newest ticket was rejected.");
    // The refused ticket comes with the refusal, as the faces show it.
    const auto* refused = b_waits.error().record();
    EXPECT_NE(refused, nullptr);
    if (!refused) co_return;
    EXPECT_EQ(refused->at("status").as_string(), "deadlocked");
    EXPECT_FALSE(refused->at("finished_at").is_null());

    // The refused ticket is stored; asking again answers it as a normal result. Alice keeps waiting.
    auto repeated = co_await ask(bob, "x", crossing);
    EXPECT_TRUE(repeated);
    EXPECT_EQ(repeated->status, LockTicketStatus::Deadlocked);
    EXPECT_EQ(repeated->uuid.to_string(), refused->at("uuid").as_string());
    auto a_still = co_await get_ticket(f.state, scope, alice, "y", a_waits->uuid, f.now);
    EXPECT_EQ(a_still->status, LockTicketStatus::Waiting);
}

CO_TEST_F(LockOpsTest, EndedLeasePassesToTheOldestWaiterWithOneEvent) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto bob = co_await f.user("bob");
    auto carol = co_await f.user("carol");
    auto team_row = co_await f.db.query_one("-- no parameters\ninsert into team (name, slug) values ('T', 'tt') returning id");
    LockScope scope = team_row->get<models::TeamId>("id");
    auto rx = f.state.events.subscribe();
    auto held = co_await acquire_lock(f.state, scope, "db", alice, new_uuid(), 10, 0, f.now);
    auto reheld = co_await acquire_lock(f.state, scope, "db", alice, new_uuid(), 10, 0, f.now);
    auto b = co_await acquire_lock(f.state, scope, "db", bob, new_uuid(), 20, 300, f.now);
    auto c = co_await acquire_lock(f.state, scope, "db", carol, new_uuid(), 20, 300, f.now);
    EXPECT_TRUE(held && reheld && b && c);

    // Exactly at the lease end the lease counts as ended; the first waiter's poll sees itself holding.
    auto at_end = later(f.now, 10s);
    auto b_now = co_await get_ticket(f.state, scope, bob, "db", b->uuid, at_end);
    EXPECT_TRUE(b_now);
    EXPECT_EQ(b_now->status, LockTicketStatus::Held);
    EXPECT_EQ(b_now->lease_expires_at, later(at_end, 20s));
    EXPECT_GT(*b_now->fence_token, *held->fence_token);
    auto c_now = co_await get_ticket(f.state, scope, carol, "db", c->uuid, at_end);
    EXPECT_EQ(c_now->queue_position, 1);
    auto a_now = co_await get_ticket(f.state, scope, alice, "db", reheld->uuid, at_end);
    EXPECT_EQ(a_now->status, LockTicketStatus::Expired);
    // Published once, after the commit of the poll that expired it.
    EXPECT_EQ(lock_timer_test::published_kinds(rx), std::vector<std::string>{"lock-expired"});

    auto events = co_await f.db.query("-- no parameters\nselect kind, actor_user_id, scopes, summary::text as summary from event");
    EXPECT_TRUE(events && events->size() == 1);
    if (!events || events->size() != 1) co_return;
    auto row = (*events)[0];
    EXPECT_EQ(row.get<std::string>("kind"), "lock-expired");
    EXPECT_EQ(row.get<std::optional<UserId>>("actor_user_id"), alice.id);
    EXPECT_EQ(row.get<std::vector<std::string>>("scopes"), std::vector<std::string>{"user:" + std::to_string(alice.id.value)});
    auto summary = boost::json::parse(row.get<std::string>("summary")).as_object();
    EXPECT_EQ(summary.at("lock_name").as_string(), "db");
    EXPECT_EQ(summary.at("fence_token").as_int64(), *held->fence_token);
    EXPECT_EQ(summary.at("lease_expires_at").as_string(),
              base::time::format_rfc3339(later(f.now, 10s).value, base::time::Fraction::Fewest, base::time::Zone::PlusZero));

    // A heartbeat on the expired ticket, on a waiting one, and a short heartbeat on the new holder.
    auto late_beat = co_await heartbeat_ticket(f.state, scope, alice, "db", held->uuid, 30, at_end);
    EXPECT_EQ(refusal(late_beat), "Gone lock_expired: The lock lease has expired.");
    auto waiting_beat = co_await heartbeat_ticket(f.state, scope, carol, "db", c->uuid, 30, at_end);
    EXPECT_EQ(refusal(waiting_beat), "Invalid invalid_lock_request: only a held ticket can be renewed");
    auto long_beat = co_await heartbeat_ticket(f.state, scope, bob, "db", b->uuid, 300, at_end);
    auto short_beat = co_await heartbeat_ticket(f.state, scope, bob, "db", b->uuid, 5, later(at_end, 1s));
    EXPECT_TRUE(long_beat && short_beat);
    EXPECT_EQ(short_beat->lease_expires_at, later(at_end, 6s));
    EXPECT_EQ(short_beat->lease_seconds, 5);
    auto wrong_name = co_await heartbeat_ticket(f.state, scope, bob, "other", b->uuid, 30, at_end);
    EXPECT_TRUE(refused_as(wrong_name, "lock_ticket_not_found"));
    auto bad_name = co_await get_ticket(f.state, scope, bob, "a b", b->uuid, at_end);
    EXPECT_TRUE(refused_as(bad_name, "invalid_lock_request"));

    // Waits run out by the clock too.
    auto c_late = co_await get_ticket(f.state, scope, carol, "db", c->uuid, later(f.now, 300s));
    EXPECT_EQ(c_late->status, LockTicketStatus::Expired);
    EXPECT_FALSE(c_late->queue_position);
}

CO_TEST_F(LockOpsTest, FailedCallUndoesTheExpiryItMadeAndPublishesNothing) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto bob = co_await f.user("bob");
    auto rx = f.state.events.subscribe();
    auto request = new_uuid();
    auto held = co_await f.acquire(alice, "x", 0, 10, request);
    auto other = co_await f.acquire(bob, "y");
    EXPECT_TRUE(held && other);

    // At the lease end, a reused request uuid fails the call after expiry ran inside it.
    auto at_end = later(f.now, 10s);
    auto reused = co_await f.acquire(alice, "x2", 0, 10, request, at_end);
    EXPECT_TRUE(refused_as(reused, "invalid_lock_request"));
    auto stored = co_await f.count("-- no parameters\nselect count(*) as n from event");
    auto still_held = co_await f.count("-- no parameters\nselect count(*) as n from lock_ticket where status = 'held'");
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(still_held, 2);
    EXPECT_TRUE(lock_timer_test::published_kinds(rx).empty());

    // The scheduler finds the ended lease again, stores its one event and publishes it after its commit.
    auto tick = co_await process_lock_tick(f.state, at_end, kTickBatch);
    EXPECT_TRUE(tick);
    auto after = co_await f.count("-- no parameters\nselect count(*) as n from event where kind = 'lock-expired'");
    EXPECT_EQ(after, 1);
    EXPECT_EQ(lock_timer_test::published_kinds(rx), std::vector<std::string>{"lock-expired"});
}

CO_TEST_F(LockOpsTest, TickExpiresHandsOverAndCleansUp) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto bob = co_await f.user("bob");
    auto team_row = co_await f.db.query_one("-- no parameters\ninsert into team (name, slug) values ('T', 'tt') returning id");
    LockScope scope = team_row->get<models::TeamId>("id");
    auto held = co_await acquire_lock(f.state, scope, "a", alice, new_uuid(), 10, 0, f.now);
    auto waiting = co_await acquire_lock(f.state, scope, "a", bob, new_uuid(), 10, 60, f.now);
    auto gone = co_await acquire_lock(f.state, scope, "old", alice, new_uuid(), 10, 0, f.now);
    EXPECT_TRUE(held && waiting && gone);
    auto released = co_await release_ticket(f.state, scope, alice, "old", gone->uuid, f.now);
    EXPECT_TRUE(released);

    auto tick = co_await process_lock_tick(f.state, later(f.now, 10s), kTickBatch);
    EXPECT_TRUE(tick);
    auto b_now = co_await get_ticket(f.state, scope, bob, "a", waiting->uuid, later(f.now, 10s));
    EXPECT_EQ(b_now->status, LockTicketStatus::Held);
    auto again = co_await process_lock_tick(f.state, later(f.now, 11s), kTickBatch);
    EXPECT_TRUE(again);
    auto events = co_await f.count("-- no parameters\nselect count(*) as n from event where kind = 'lock-expired'");
    EXPECT_EQ(events, 1);

    // Finished tickets stay for seven days; then they go, and so does the lock they left idle.
    auto week = later(f.now, std::chrono::seconds(604'800));
    auto early = co_await process_lock_tick(f.state, later(week, -1s), kTickBatch);
    EXPECT_TRUE(early);
    auto old_lock = co_await f.count("-- no parameters\nselect count(*) as n from named_lock where name = 'old'");
    EXPECT_EQ(old_lock, 1);
    // finished_at is the database's time, a little after f.now. A lock held at that moment stays.
    auto clean_at = later(week, 60s);
    auto live = co_await acquire_lock(f.state, scope, "live", bob, new_uuid(), 30, 0, clean_at);
    EXPECT_TRUE(live);
    auto cleaned = co_await process_lock_tick(f.state, clean_at, kTickBatch);
    EXPECT_TRUE(cleaned);
    auto old_after = co_await f.count("-- no parameters\nselect count(*) as n from named_lock where name = 'old'");
    auto in_use = co_await f.count("-- no parameters\nselect count(*) as n from named_lock where name = 'live'");
    EXPECT_EQ(old_after, 0);
    EXPECT_EQ(in_use, 1);
}

CO_TEST_F(LockOpsTest, TickTakesAtMostTheBatchOfDueLocksLowestIdsFirst) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto rx = f.state.events.subscribe();
    // 150 locks whose leases ended a second ago.
    auto made = co_await f.ended_locks(alice, 150);
    EXPECT_EQ(made, 150u);

    auto first = co_await process_lock_tick(f.state, f.now, kTickBatch);
    EXPECT_TRUE(first);
    auto held = co_await f.count("-- no parameters\nselect count(*) as n from named_lock where holder_user_id is not null");
    auto lowest = co_await f.count("-- no parameters\nselect min(fence_token) as n from named_lock where holder_user_id is not null");
    EXPECT_EQ(held, 50);
    EXPECT_EQ(lowest, 101);
    EXPECT_EQ(lock_timer_test::published_kinds(rx).size(), 100u);

    auto second = co_await process_lock_tick(f.state, f.now, kTickBatch);
    EXPECT_TRUE(second);
    auto left = co_await f.count("-- no parameters\nselect count(*) as n from named_lock");
    auto events = co_await f.count("-- no parameters\nselect count(*) as n from event where kind = 'lock-expired'");
    EXPECT_EQ(left, 0);  // freed and without tickets: idle, removed in the tick that freed them
    EXPECT_EQ(events, 150);
    EXPECT_EQ(lock_timer_test::published_kinds(rx).size(), 50u);
}

CO_TEST_F(LockOpsTest, FailedTickLeavesNoTraceOfTheLocksItHadHandled) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto rx = f.state.events.subscribe();
    // Five locks whose leases ended; freeing the third one fails.
    auto made = co_await f.ended_locks(alice, 5);
    EXPECT_EQ(made, 5u);
    auto fn = co_await f.db.execute(
        "-- no parameters\n"
        "create function poison_release() returns trigger language plpgsql as "
        "$$ begin raise exception 'poisoned release'; end $$");
    auto trigger = co_await f.db.execute(
        "-- no parameters\n"
        "create trigger poison_release before update on named_lock for each row "
        "when (old.name = 'l3' and new.holder_user_id is null) execute function poison_release()");
    EXPECT_TRUE(fn && trigger);

    auto failed = co_await process_lock_tick(f.state, f.now, kTickBatch);
    EXPECT_FALSE(failed);
    if (!failed) { EXPECT_NE(failed.error().debug().find("poisoned release"), std::string::npos); }
    auto held = co_await f.count("-- no parameters\nselect count(*) as n from named_lock where holder_user_id is not null");
    auto events = co_await f.count("-- no parameters\nselect count(*) as n from event");
    EXPECT_EQ(held, 5);
    EXPECT_EQ(events, 0);
    EXPECT_TRUE(lock_timer_test::published_kinds(rx).empty());

    // Once the cause is gone the next tick does all five.
    auto dropped = co_await f.db.execute("-- no parameters\ndrop trigger poison_release on named_lock");
    EXPECT_TRUE(dropped);
    auto next = co_await process_lock_tick(f.state, f.now, kTickBatch);
    EXPECT_TRUE(next);
    EXPECT_EQ(lock_timer_test::published_kinds(rx).size(), 5u);
}

// Whoever holds the guard row keeps every lock operation out, not only the operations of the locks it works
// on: each of them, and the scheduler's tick, answers busy once the 2 s lock time-out struck, and changes
// nothing.
CO_TEST_F(LockOpsTest, GuardRowHeldElsewhereMakesEveryOperationBusy) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    LockScope scope = alice.id;
    auto held = co_await f.acquire(alice, "x");
    EXPECT_TRUE(held);
    if (!held) co_return;
    auto other = f.world.new_pool(1);
    auto holder = co_await pg::Executor(other).begin();
    EXPECT_TRUE(holder);
    if (!holder) co_return;
    auto guard = co_await pg::Executor(*holder).query_one("-- no parameters\nselect id from lock_graph_guard where id = 1 for update");
    EXPECT_TRUE(guard);

    auto is_busy = [](const auto& r) { return refused_as(r, "lock_service_busy"); };
    // A request the checks refuse never waits for the guard: its name, then its lease, is told at once.
    auto bad_name = co_await f.acquire(alice, "a b", 301, 4);
    EXPECT_EQ(refusal(bad_name), "Invalid invalid_lock_request: lock name must be 1-200 ASCII letters, digits, '.', '_', or '-'");
    auto bad_lease = co_await f.acquire(alice, "y", 301, 4);
    EXPECT_EQ(refusal(bad_lease), "Invalid invalid_lock_request: lease_seconds must be between 5 and 300");
    auto bad_renewal = co_await heartbeat_ticket(f.state, scope, alice, "x", held->uuid, 4, f.now);
    EXPECT_EQ(refusal(bad_renewal), "Invalid invalid_lock_request: lease_seconds must be between 5 and 300");
    auto fresh = co_await f.acquire(alice, "y");
    EXPECT_EQ(refusal(fresh), "Unavailable lock_service_busy: The lock graph is busy; retry shortly.");
    auto reentered = co_await f.acquire(alice, "x");
    EXPECT_TRUE(is_busy(reentered));
    auto read = co_await get_ticket(f.state, scope, alice, "x", held->uuid, f.now);
    EXPECT_TRUE(is_busy(read));
    auto renewed = co_await heartbeat_ticket(f.state, scope, alice, "x", held->uuid, 60, f.now);
    EXPECT_TRUE(is_busy(renewed));
    auto released = co_await release_ticket(f.state, scope, alice, "x", held->uuid, f.now);
    EXPECT_TRUE(is_busy(released));
    auto tick = co_await process_lock_tick(f.state, f.now, kTickBatch);
    EXPECT_TRUE(is_busy(tick));
    // The scheduler's warning names the busy service in the lock service's own words.
    if (!tick) { EXPECT_EQ(ops::lock_scheduler::tick_failure_text(tick.error()), "lock service is busy"); }
    auto locks = co_await f.count("-- no parameters\nselect count(*) as n from named_lock where name = 'y'");
    EXPECT_EQ(locks, 0);
    auto holds = co_await f.count("-- no parameters\nselect count(*) as n from named_lock where hold_depth = 1");
    EXPECT_EQ(holds, 1);

    auto let_go = co_await holder->rollback();
    EXPECT_TRUE(let_go);
    // Inside a lock-graph transaction both time-outs are in force.
    auto own = co_await lock_graph_transaction(f.state);
    EXPECT_TRUE(own);
    if (!own) co_return;
    auto in_force = co_await own->db().query_one(
        "-- no parameters\nselect current_setting('lock_timeout') || ' ' || current_setting('statement_timeout') as v");
    EXPECT_EQ(in_force->get<std::string>("v"), "2s 5s");
    auto ended = co_await own->transaction().rollback();
    EXPECT_TRUE(ended);

    auto granted = co_await f.acquire(alice, "y");
    EXPECT_TRUE(granted);
    auto freed = co_await release_ticket(f.state, scope, alice, "x", held->uuid, f.now);
    EXPECT_TRUE(freed && *freed);
    // The time-outs were local to the lock transaction: the pooled connection is back to the defaults.
    auto setting = co_await f.db.query_one("-- no parameters\nselect current_setting('lock_timeout') as v");
    EXPECT_EQ(setting->get<std::string>("v"), "0");
}

// A lock-graph transaction holds the guard row until it ends: an operation that comes meanwhile waits for it
// and goes on once it commits, within the lock time-out.
CO_TEST_F(LockOpsTest, OperationWaitsForTheGuardAndGoesOnAfterTheCommit) {
    Fixture& f = fixture();
    using namespace boost::asio::experimental::awaitable_operators;
    auto alice = co_await f.user("alice");
    Fixture other(f.world, f.world.new_pool(1));
    auto tx = co_await lock_graph_transaction(other.state);
    EXPECT_TRUE(tx);
    if (!tx) co_return;
    auto started = std::chrono::steady_clock::now();
    // The commit comes half a second after the request was sent; the request is answered only after it was
    // asked. The time is taken as the COMMIT goes out: the server lets the waiting backend go on as it ends
    // the transaction, so the request's answer may be read before the COMMIT's own.
    auto hold_then_commit = [&]() -> awaitable<std::chrono::steady_clock::time_point> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 500ms);
        co_await t.async_wait(boost::asio::use_awaitable);
        auto asked = std::chrono::steady_clock::now();
        auto done = co_await tx->commit();
        EXPECT_TRUE(done);
        co_return asked;
    };
    auto ask = [&]() -> awaitable<std::pair<ops::Result<LockTicketView>, std::chrono::steady_clock::time_point>> {
        auto r = co_await f.acquire(alice, "after");
        co_return std::pair(std::move(r), std::chrono::steady_clock::now());
    };
    auto [commit_asked_at, answer] = co_await (hold_then_commit() && ask());
    EXPECT_TRUE(answer.first && answer.first->status == LockTicketStatus::Held);
    EXPECT_GE(answer.second, commit_asked_at);
    EXPECT_GE(answer.second - started, 400ms);
}

// Once the guard row is gone every operation fails as not found and changes nothing.
CO_TEST_F(LockOpsTest, GuardRowMissingFailsEveryOperation) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    LockScope scope = alice.id;
    auto held = co_await f.acquire(alice, "x");
    auto beside = co_await f.acquire(alice, "y");
    EXPECT_TRUE(held && beside);
    if (!held) co_return;

    auto removed = co_await f.db.execute("-- no parameters\ndelete from lock_graph_guard");
    EXPECT_TRUE(removed);
    auto is_not_found = [](const auto& r) { return missing_row(r); };
    auto acquired = co_await f.acquire(alice, "z");
    EXPECT_TRUE(is_not_found(acquired));
    auto reentered = co_await f.acquire(alice, "x");
    EXPECT_TRUE(is_not_found(reentered));
    auto read_again = co_await get_ticket(f.state, scope, alice, "x", held->uuid, f.now);
    EXPECT_TRUE(is_not_found(read_again));
    auto renewed = co_await heartbeat_ticket(f.state, scope, alice, "x", held->uuid, 60, f.now);
    EXPECT_TRUE(is_not_found(renewed));
    auto release_refused = co_await release_ticket(f.state, scope, alice, "x", held->uuid, f.now);
    EXPECT_TRUE(is_not_found(release_refused));
    auto no_tick = co_await process_lock_tick(f.state, f.now, kTickBatch);
    EXPECT_TRUE(is_not_found(no_tick));
    if (!no_tick) { EXPECT_EQ(ops::lock_scheduler::tick_failure_text(no_tick.error()), "database error: not found"); }
    auto rows = co_await f.count("-- no parameters\nselect count(*) as n from named_lock where name <> 'z' and hold_depth = 1");
    EXPECT_EQ(rows, 2);
    auto z = co_await f.count("-- no parameters\nselect count(*) as n from named_lock where name = 'z'");
    EXPECT_EQ(z, 0);
    auto tickets = co_await f.count("-- no parameters\nselect count(*) as n from lock_ticket where status = 'held'");
    EXPECT_EQ(tickets, 2);
}

CO_TEST_F(LockOpsTest, TwoProcessesAtOnceKeepOneQueueAndExpireALeaseOnce) {
    Fixture& f = fixture();
    using namespace boost::asio::experimental::awaitable_operators;
    // A second state with its own pool, as a second server process on the same database would have.
    Fixture other(f.world, f.world.new_pool(4));
    auto alice = co_await f.user("alice");
    std::vector<models::User> waiters;
    for (int i = 0; i < 8; ++i) {
        auto name = "w" + std::to_string(i);
        waiters.push_back(co_await f.user(name));
    }
    auto team_row = co_await f.db.query_one("-- no parameters\ninsert into team (name, slug) values ('T', 'tt') returning id");
    const LockScope scope = team_row->get<models::TeamId>("id");
    auto held = co_await acquire_lock(f.state, scope, "shared", alice, new_uuid(), 10, 0, f.now);
    EXPECT_TRUE(held);
    if (!held) co_return;

    // Eight requests at once, alternating between the two processes: one queue, every place given once.
    const auto asked_at = later(f.now, 1s);
    std::vector<pg::Uuid> requests;
    for (int i = 0; i < 8; ++i) requests.push_back(new_uuid());
    // A busy lock service is answered by asking again with the same request, as a client would.
    auto ask = [&](int i) -> awaitable<ops::Result<LockTicketView>> {
        const auto& state = i % 2 == 0 ? f.state : other.state;
        for (int attempt = 1;; ++attempt) {
            auto r = co_await acquire_lock(state, scope, "shared", waiters[i], requests[i], 20, 60, asked_at);
            if (r || !refused_as(r, "lock_service_busy") || attempt == 10) co_return r;
        }
    };
    auto [r0, r1, r2, r3, r4, r5, r6, r7] = co_await (ask(0) && ask(1) && ask(2) && ask(3) && ask(4) && ask(5) && ask(6) && ask(7));
    std::vector<std::int64_t> places;
    for (const auto* r : {&r0, &r1, &r2, &r3, &r4, &r5, &r6, &r7}) {
        EXPECT_TRUE(*r) << refusal(*r);
        if (*r) places.push_back(r->value().queue_position.value_or(0));
    }
    std::sort(places.begin(), places.end());
    EXPECT_EQ(places, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    // Both processes tick at once after the lease ended: one expiry, one event, one hand-over.
    auto rx_a = f.state.events.subscribe();
    auto rx_b = other.state.events.subscribe();
    const auto ended = later(f.now, 10s);
    auto [tick_a, tick_b] = co_await (process_lock_tick(f.state, ended, kTickBatch) && process_lock_tick(other.state, ended, kTickBatch));
    // A tick that found the guard taken for too long leaves the work to the other one.
    EXPECT_TRUE(tick_a || tick_b);
    for (const auto* t : {&tick_a, &tick_b})
        if (!*t) { EXPECT_TRUE(refused_as(*t, "lock_service_busy")) << refusal(*t); }
    auto events = co_await f.count("-- no parameters\nselect count(*) as n from event where kind = 'lock-expired'");
    EXPECT_EQ(events, 1);
    EXPECT_EQ(lock_timer_test::published_kinds(rx_a).size() + lock_timer_test::published_kinds(rx_b).size(), 1u);
    auto holders = co_await f.count("-- no parameters\nselect count(*) as n from lock_ticket where status = 'held'");
    EXPECT_EQ(holders, 1);
    // The ticket that got place 1 now holds the lock, with a larger token; the rest moved up by one.
    for (int i = 0; i < 8; ++i) {
        const auto* r = std::vector{&r0, &r1, &r2, &r3, &r4, &r5, &r6, &r7}[i];
        if (!*r) continue;
        auto now_seen = co_await get_ticket(f.state, scope, waiters[i], "shared", r->value().uuid, ended);
        EXPECT_TRUE(now_seen);
        if (!now_seen) continue;
        if (r->value().queue_position == 1) {
            EXPECT_EQ(now_seen->status, LockTicketStatus::Held);
            EXPECT_GT(now_seen->fence_token.value_or(0), *held->fence_token);
        } else {
            EXPECT_EQ(now_seen->queue_position, *r->value().queue_position - 1);
        }
    }
}

// Both halves of a crossing are sent at the same moment, from two pools (two server processes). However the
// two checks interleave in the database, the second one sees the first one's wait.
CO_TEST_F(LockOpsTest, WaitsThatCloseACycleAtTheSameMomentAreRefusedOnce) {
    Fixture& f = fixture();
    using namespace boost::asio::experimental::awaitable_operators;
    Fixture one(f.world, f.world.new_pool(4));
    Fixture two(f.world, f.world.new_pool(4));
    const LockScope scope = co_await f.team_scope();
    auto a = co_await f.user("alice");
    auto b = co_await f.user("brian");
    auto a_holds = co_await acquire_lock(f.state, scope, "a-lock", a, new_uuid(), 30, 0, f.now);
    auto b_holds = co_await acquire_lock(f.state, scope, "b-lock", b, new_uuid(), 30, 0, f.now);
    EXPECT_TRUE(a_holds && b_holds);
    auto a_req = new_uuid();
    auto b_req = new_uuid();
    auto [a_waits, b_waits] = co_await (acquire_lock(one.state, scope, "b-lock", a, a_req, 30, 60, f.now) &&
                                        acquire_lock(two.state, scope, "a-lock", b, b_req, 30, 60, f.now));
    int refused = 0, waiting = 0;
    for (const auto* r : {&a_waits, &b_waits}) {
        if (*r && r->value().status == LockTicketStatus::Waiting) ++waiting;
        else if (refused_as(*r, "deadlock")) ++refused;
        else ADD_FAILURE() << (*r ? models::word(r->value().status) : refusal(*r));
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(waiting, 1);
    auto waits = co_await f.count("-- no parameters\nselect count(*) as n from lock_ticket where status = 'waiting'");
    auto refusals = co_await f.count("-- no parameters\nselect count(*) as n from lock_ticket where status = 'deadlocked'");
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(refusals, 1);
}

// A lock row that a transaction outside the lock service holds keeps out the operations that need that row,
// which answer busy once the 2 s lock time-out struck; the operations before them, on other locks, went ahead.
CO_TEST_F(LockOpsTest, ALockRowHeldOutsideTheServiceHoldsUpTheOperationsThatNeedIt) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto bob = co_await f.user("bob");
    auto x = co_await f.acquire(alice, "x");
    auto y = co_await f.acquire(alice, "y");
    EXPECT_TRUE(x && y);
    if (!x || !y) co_return;
    auto other = f.world.new_pool(1);
    auto holder = co_await pg::Executor(other).begin();
    EXPECT_TRUE(holder);
    if (!holder) co_return;
    auto row = co_await pg::Executor(*holder).query_one("-- no parameters\nselect id from named_lock where name = 'x' for update");
    EXPECT_TRUE(row);

    // Everything on y and on a new lock goes ahead; x answers busy once the 2 s lock time-out struck.
    LockScope scope = alice.id;
    auto y_again = co_await f.acquire(alice, "y");
    auto y_read = co_await get_ticket(f.state, scope, alice, "y", y->uuid, f.now);
    auto y_beat = co_await heartbeat_ticket(f.state, scope, alice, "y", y->uuid, 60, f.now);
    auto fresh = co_await f.acquire(bob, "z");
    auto y_freed = co_await release_ticket(f.state, scope, alice, "y", y->uuid, f.now);
    EXPECT_TRUE(y_again && y_read && y_beat && fresh && y_freed);
    auto x_taken = co_await acquire_lock(f.state, scope, "x", bob, new_uuid(), 30, 60, f.now);
    EXPECT_EQ(refusal(x_taken), "Unavailable lock_service_busy: The lock graph is busy; retry shortly.")
        << (x_taken ? models::word(x_taken->status) : "");
    auto x_freed = co_await release_ticket(f.state, scope, alice, "x", x->uuid, f.now);
    EXPECT_TRUE(refused_as(x_freed, "lock_service_busy"));

    auto let_go = co_await holder->rollback();
    EXPECT_TRUE(let_go);
    auto x_later = co_await release_ticket(f.state, scope, alice, "x", x->uuid, f.now);
    EXPECT_TRUE(x_later);
    auto queued = co_await f.count("-- no parameters\nselect count(*) as n from lock_ticket where status = 'waiting'");
    EXPECT_EQ(queued, 0);
}

// An ended lease is expired inside the operation that found it; when that operation is then refused, the
// expiry is undone with it: no event, the holder's tickets as they were.
CO_TEST_F(LockOpsTest, RefusalAfterAnExpiryUndoesTheExpiry) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto bob = co_await f.user("bob");
    auto carol = co_await f.user("carol");
    auto rx = f.state.events.subscribe();
    LockScope scope = alice.id;
    auto held = co_await f.acquire(alice, "db", 0, 10);
    auto waits = co_await acquire_lock(f.state, scope, "db", carol, new_uuid(), 10, 300, f.now);
    EXPECT_TRUE(held && waits);
    if (!held || !waits) co_return;
    const auto at_end = later(f.now, 10s);
    struct Case {
        const char* what;
        const char* code;
    };
    const Case cases[] = {
        // The expiry hands the lock to carol, so bob, who will not wait, finds it busy.
        {"acquire without waiting", "lock_busy"},
        // The expiry ends alice's ticket, so her renewal finds the lease gone.
        {"renewal of the ended lease", "lock_expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ops::Result<LockTicketView> r = std::unexpected(ops::OpError::conflict(ops::Reason::Unnamed, ""));
        if (std::string_view(c.code) == "lock_busy") r = co_await acquire_lock(f.state, scope, "db", bob, new_uuid(), 10, 0, at_end);
        else r = co_await heartbeat_ticket(f.state, scope, alice, "db", held->uuid, 10, at_end);
        EXPECT_TRUE(refused_as(r, c.code)) << refusal(r);
        auto events = co_await f.count("-- no parameters\nselect count(*) as n from event");
        auto alice_holds = co_await f.count("-- no parameters\nselect count(*) as n from lock_ticket where status = 'held'");
        auto carol_waits = co_await f.count("-- no parameters\nselect count(*) as n from lock_ticket where status = 'waiting'");
        EXPECT_EQ(events, 0);
        EXPECT_EQ(alice_holds, 1);
        EXPECT_EQ(carol_waits, 1);
        EXPECT_TRUE(lock_timer_test::published_kinds(rx).empty());
    }
    // A read commits the same expiry, with its one event.
    auto c_now = co_await get_ticket(f.state, scope, carol, "db", waits->uuid, at_end);
    EXPECT_TRUE(c_now && c_now->status == LockTicketStatus::Held);
    EXPECT_EQ(lock_timer_test::published_kinds(rx), std::vector<std::string>{"lock-expired"});
}

// Each refusal is one OpError whose kind, code and text the faces answer as they are: a wrong kind would turn a
// 409 into a 400, a wrong code the tools' texts into the REST ones.
CO_TEST_F(LockOpsTest, EachRefusalIsItsKindCodeAndText) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto bob = co_await f.user("bob");
    auto carol = co_await f.user("carol");
    const LockScope scope = co_await f.team_scope();
    const auto used = new_uuid();
    auto x = co_await acquire_lock(f.state, scope, "x", alice, used, 10, 0, f.now);
    auto y = co_await acquire_lock(f.state, scope, "y", bob, new_uuid(), 30, 0, f.now);
    auto carol_waits = co_await acquire_lock(f.state, scope, "x", carol, new_uuid(), 30, 60, f.now);
    auto alice_waits = co_await acquire_lock(f.state, scope, "y", alice, new_uuid(), 30, 60, f.now);
    EXPECT_TRUE(x && y && carol_waits && alice_waits);
    if (!x || !y || !carol_waits || !alice_waits) co_return;
    const models::LockTicketUuid nobody{new_uuid()};
    const auto at_end = later(f.now, 10s);
    // Named, not made in the calls: an operation holds its request uuid by reference until it has run, and
    // each case's call runs after the lambda that made it has returned.
    const auto busy = new_uuid(), cycle = new_uuid(), short_lease = new_uuid();

    struct Case {
        const char* what;
        std::function<awaitable<ops::Result<LockTicketView>>()> run;
        const char* refusal;
    };
    const Case cases[] = {
        {"a held lock asked for without waiting", [&] { return acquire_lock(f.state, scope, "x", bob, busy, 30, 0, f.now); },
         "Conflict lock_busy: The lock is currently held."},
        {"a wait that closes a cycle", [&] { return acquire_lock(f.state, scope, "x", bob, cycle, 30, 60, f.now); },
         "Conflict deadlock: This wait would create a deadlock, so the newest ticket was rejected."},
        {"a request uuid of another lock", [&] { return acquire_lock(f.state, scope, "z", alice, used, 30, 0, f.now); },
         "Invalid invalid_lock_request: request_uuid was already used for another lock"},
        {"a lease out of bounds", [&] { return acquire_lock(f.state, scope, "z", alice, short_lease, 4, 0, f.now); },
         "Invalid invalid_lock_request: lease_seconds must be between 5 and 300"},
        {"a name out of bounds", [&] { return get_ticket(f.state, scope, alice, "a b", x->uuid, f.now); },
         "Invalid invalid_lock_request: lock name must be 1-200 ASCII letters, digits, '.', '_', or '-'"},
        {"a renewal of a waiting ticket", [&] { return heartbeat_ticket(f.state, scope, carol, "x", carol_waits->uuid, 30, f.now); },
         "Invalid invalid_lock_request: only a held ticket can be renewed"},
        {"a ticket nobody has", [&] { return get_ticket(f.state, scope, alice, "x", nobody, f.now); },
         "NotFound lock_ticket_not_found: Lock ticket not found."},
        {"a renewal after the lease ended", [&] { return heartbeat_ticket(f.state, scope, alice, "x", x->uuid, 30, at_end); },
         "Gone lock_expired: The lock lease has expired."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = co_await c.run();
        EXPECT_EQ(refusal(r), c.refusal);
        // Only the refused wait carries a record: the ticket that was turned away.
        if (!r) { EXPECT_EQ(r.error().record() != nullptr, r.error().code() == "deadlock"); }
    }
    // Only the refused wait finished a ticket: the expiry that the late renewal ran was undone with it.
    auto finished = co_await f.count("-- no parameters\nselect count(*) as n from lock_ticket where finished_at is not null");
    auto held = co_await f.count("-- no parameters\nselect count(*) as n from lock_ticket where status = 'held'");
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(held, 2);
}

// The lock-expired event goes out with the expiry's commit, behind a savepoint of its own: an event the store
// refuses is lost alone, and the expiry and hand-over it belonged to still commit.
CO_TEST_F(LockOpsTest, ARefusedExpiryEventLeavesTheExpiryCommitted) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto bob = co_await f.user("bob");
    auto rx = f.state.events.subscribe();
    const LockScope scope = co_await f.team_scope();
    auto held = co_await acquire_lock(f.state, scope, "db", alice, new_uuid(), 10, 0, f.now);
    auto waits = co_await acquire_lock(f.state, scope, "db", bob, new_uuid(), 10, 300, f.now);
    EXPECT_TRUE(held && waits);
    if (!held || !waits) co_return;
    auto fn = co_await f.db.execute(
        "-- no parameters\n"
        "create function refuse_event() returns trigger language plpgsql as $$ begin raise exception 'no events'; end $$");
    auto trigger = co_await f.db.execute(
        "-- no parameters\n"
        "create trigger refuse_event before insert on event for each row execute function refuse_event()");
    EXPECT_TRUE(fn && trigger);

    struct Case {
        const char* what;
        bool by_tick;
    };
    for (const auto& c : {Case{"an operation's expiry", false}, Case{"the scheduler's", true}}) {
        SCOPED_TRACE(c.what);
        const auto at = c.by_tick ? later(f.now, 20s) : later(f.now, 10s);
        const auto& holder = c.by_tick ? bob : alice;
        if (c.by_tick) {
            auto tick = co_await process_lock_tick(f.state, at, kTickBatch);
            EXPECT_TRUE(tick) << refusal(tick);
        } else {
            auto b_now = co_await get_ticket(f.state, scope, bob, "db", waits->uuid, at);
            EXPECT_TRUE(b_now && b_now->status == LockTicketStatus::Held) << refusal(b_now);
        }
        auto expired = co_await f.db.query_one(
            "-- $1 - the holder whose lease ended\n"
            "select count(*) as n from lock_ticket where created_by_id = $1 and status = 'expired'",
            holder.id);
        EXPECT_TRUE(expired && expired->get<std::int64_t>("n") == 1);
        auto events = co_await f.count("-- no parameters\nselect count(*) as n from event");
        EXPECT_EQ(events, 0);
        EXPECT_TRUE(lock_timer_test::published_kinds(rx).empty());
    }
    auto free = co_await f.count("-- no parameters\nselect count(*) as n from named_lock where holder_user_id is null");
    EXPECT_EQ(free, 1);
}

// An operation that finds a lease ended runs the expiry in a second unit of work; it begins only once the
// first gave its connection back, so a pool of one connection serves it, and the scheduler's tick too.
CO_TEST_F(LockOpsTest, AnExpiryAfterTheFirstCallNeedsNoSecondConnection) {
    Fixture& f = fixture();
    Fixture one(f.world, f.world.new_pool(1));
    auto alice = co_await f.user("alice");
    auto bob = co_await f.user("bob");
    const LockScope scope = co_await f.team_scope();
    auto held = co_await acquire_lock(one.state, scope, "db", alice, new_uuid(), 10, 0, f.now);
    auto waits = co_await acquire_lock(one.state, scope, "db", bob, new_uuid(), 10, 300, f.now);
    EXPECT_TRUE(held && waits);
    if (!held || !waits) co_return;
    const auto at_end = later(f.now, 10s);
    auto b_now = co_await get_ticket(one.state, scope, bob, "db", waits->uuid, at_end);
    EXPECT_TRUE(b_now && b_now->status == LockTicketStatus::Held) << refusal(b_now);
    auto freed = co_await release_ticket(one.state, scope, bob, "db", waits->uuid, at_end);
    EXPECT_TRUE(freed && *freed) << refusal(freed);
    auto tick = co_await process_lock_tick(one.state, later(f.now, 7 * 86'400s + 60s), kTickBatch);
    EXPECT_TRUE(tick) << refusal(tick);
    auto locks = co_await f.count("-- no parameters\nselect count(*) as n from named_lock");
    EXPECT_EQ(locks, 0);
}

// A repository's locks are its maintainers': whoever else asks hears the one refusal, whether they may read
// a private repository or not, before an archived repository's own refusal only for its maintainers.
CO_TEST_F(LockOpsTest, ARepositoryScopeRefusesEveryoneWithoutWriteAccessAlike) {
    Fixture& f = fixture();
    auto ann = co_await f.user("ann");
    auto reader = co_await f.user("reader");
    auto stranger = co_await f.user("stranger");
    const auto team = co_await f.world.co_team("crew");
    co_await f.world.co_member(team, ann, models::TeamMemberRole::Owner);
    // Named: a temporary in a co_await expression does not live long enough under this compiler.
    const vtest::RepoOptions private_personal{.visibility = models::RepoVisibility::Private};
    const vtest::RepoOptions public_personal{};
    const vtest::RepoOptions private_team{.team = team.id, .visibility = models::RepoVisibility::Private};
    const auto shut = co_await f.world.co_repo(ann, "shut", private_personal);
    const auto open = co_await f.world.co_repo(ann, "open", public_personal);
    const auto held = co_await f.world.co_repo(ann, "held", private_team);
    auto viewer = [](const models::User& u) { return core::access::Viewer{u.id.value, false, true}; };
    const std::string maintainers = "Forbidden repo_maintainer_access: Maintainer access required.";
    struct Case {
        const char* what;
        const models::User* who;
        const models::Repo* repo;
        std::string refusal;  // empty: admitted
    };
    const std::vector<Case> cases = {
        {"the creator of a private repository", &ann, &shut, ""},
        {"a stranger to a private repository", &stranger, &shut, maintainers},
        {"a reader of a public repository", &reader, &open, maintainers},
        {"a team owner of a private team repository", &ann, &held, ""},
        {"a stranger to a private team repository", &stranger, &held, maintainers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopeOwner owner{*c.repo};
        const core::access::Viewer caller = viewer(*c.who);
        auto right = co_await judge_scope(f.db, caller, owner);
        EXPECT_TRUE(right) << refusal(right);
        if (!right) continue;
        EXPECT_EQ(refusal(right->managed()), c.refusal);
    }
}

// The scope is judged on one connection and the call runs in a later transaction: a repository deleted or
// made inactive in between takes no new ticket, renewal or release, and its tickets are not read. Each case
// judges the scope while the repository is live, then takes the repository away, then acts on the judgement.
CO_TEST_F(LockOpsTest, ARepositoryGoneAfterItsScopeWasJudgedTakesNoCallOfItsHolder) {
    Fixture& f = fixture();
    auto ann = co_await f.user("ann");
    const std::vector<std::string> actions = {"acquire", "renew", "read", "release"};
    struct Way {
        std::string label, change;
    };
    const std::vector<Way> ways = {{"deleted", "status = 'deleted'"}, {"inactive", "is_active = false"}};
    int n = 0;
    for (const auto& way : ways)
        for (const auto& action : actions) {
            const std::string slug = "r" + std::to_string(++n);
            const std::string where = action + " in a repository " + way.label;
            auto repo = co_await f.world.co_repo(ann, slug);
            LockScope scope = repo.id;
            auto held = co_await acquire_lock(f.state, scope, "build", ann, new_uuid(), 30, 0, f.now);
            EXPECT_TRUE(held) << where << ": " << refusal(held);
            if (!held) co_return;
            auto right = co_await judge_scope(f.db, repo_access::viewer_of(ann), ScopeOwner{repo});
            EXPECT_TRUE(right && right->managed()) << where;
            if (!right) co_return;

            const std::string take_away = "-- $1 - repo id\nupdate repo set " + way.change + " where id = $1::bigint";
            auto gone = co_await f.db.execute(take_away, repo.id);
            EXPECT_EQ(gone.value_or(0), 1u) << where;

            ops::Result<void> done;
            if (action == "acquire") {
                auto r = co_await acquire_lock(f.state, right->scope, "build", ann, new_uuid(), 30, 0, f.now);
                if (!r) done = std::unexpected(r.error());
            } else if (action == "renew") {
                auto r = co_await heartbeat_ticket(f.state, right->scope, ann, "build", held->uuid, 60, f.now);
                if (!r) done = std::unexpected(r.error());
            } else if (action == "read") {
                auto r = co_await get_ticket(f.state, right->scope, ann, "build", held->uuid, f.now);
                if (!r) done = std::unexpected(r.error());
            } else {
                done = co_await release_in_scope(f.state, *right, ann, "build", held->uuid, f.now);
            }
            EXPECT_TRUE(refused_as(done, "repo_not_found")) << where << ": " << refusal(done);
            if (!done) { EXPECT_EQ(done.error().message(), "repo with slug '" + slug + "' not found.") << where; }
            // Nothing changed there: the one ticket is held as it was, its lease as it was.
            auto tickets = co_await f.db.query_one(
                "-- $1 - repo id\n"
                "select count(*) as n, count(*) filter (where t.status = 'held' and t.lease_seconds = 30) as held, "
                "max(l.lease_expires_at) = $2::timestamptz as same_lease "
                "from lock_ticket t join named_lock l on l.id = t.lock_id where l.repo_id = $1::bigint",
                repo.id, *held->lease_expires_at);
            EXPECT_TRUE(tickets) << where;
            if (!tickets) co_return;
            EXPECT_EQ(tickets->get<std::int64_t>("n"), 1) << where;
            EXPECT_EQ(tickets->get<std::int64_t>("held"), 1) << where;
            EXPECT_TRUE(tickets->get<bool>("same_lease")) << where;
        }
}

TEST(LockErrors, RequestBoundsAndTexts) {
    struct Case {
        std::int32_t lease, wait;
        const char* message;  // empty when accepted
    };
    const Case cases[] = {
        {5, 0, ""},
        {300, 300, ""},
        {4, 0, "Invalid invalid_lock_request: lease_seconds must be between 5 and 300"},
        {301, 0, "Invalid invalid_lock_request: lease_seconds must be between 5 and 300"},
        {-1, 0, "Invalid invalid_lock_request: lease_seconds must be between 5 and 300"},
        {5, 301, "Invalid invalid_lock_request: wait_seconds must be between 0 and 300"},
        {5, -1, "Invalid invalid_lock_request: wait_seconds must be between 0 and 300"},
        {4, 301, "Invalid invalid_lock_request: lease_seconds must be between 5 and 300"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(validate_lock_request(c.lease, c.wait)), c.message) << c.lease << " " << c.wait;
    for (std::string name : {std::string(200, 'a'), std::string("a.b_c-D9")}) EXPECT_TRUE(validate_lock_name(name)) << name;
    for (std::string name :
         {std::string(), std::string(201, 'a'), std::string("a b"), std::string("a/b"), std::string("a:b"), std::string("\xc3\xa4")})
        EXPECT_FALSE(validate_lock_name(name)) << name;

    pg::Error timeout{.kind = pg::ErrorKind::Server, .message = "canceling statement", .sqlstate = "57014"};
    pg::Error lock_na{.kind = pg::ErrorKind::Server, .message = "could not obtain lock", .sqlstate = "55P03"};
    pg::Error unique{
        .kind = pg::ErrorKind::Server, .message = "duplicate", .sqlstate = "23505", .constraint = "lock_ticket_identity_request_unique"};
    EXPECT_EQ(lock_error_from_driver(timeout).debug(), "Unavailable lock_service_busy: The lock graph is busy; retry shortly.");
    EXPECT_EQ(lock_error_from_driver(timeout).retry_after(), std::chrono::seconds(1));
    EXPECT_EQ(lock_error_from_db(models::db_error(lock_na)).code(), "lock_service_busy");
    auto constraint = lock_error_from_db(models::db_error(unique));
    EXPECT_TRUE(constraint.is(ops::OpError::Kind::Store));
    EXPECT_EQ(constraint.db()->constraint_name(), "lock_ticket_identity_request_unique");
    EXPECT_TRUE(lock_error_from_db(models::DbError::not_found()).is_missing_row());
}

TEST(LockTicketViewJson, AllKeysInOrderAndCompact) {
    LockTicketView v{.uuid = {*base::uuid::parse("00000000-0000-4000-8000-000000000001")},
                     .request_uuid = *base::uuid::parse("00000000-0000-4000-8000-000000000002"),
                     .lock_uuid = {*base::uuid::parse("00000000-0000-4000-8000-000000000003")},
                     .lock_name = "build x",
                     .status = LockTicketStatus::Waiting,
                     .lease_seconds = 30,
                     .queue_position = 2,
                     .created_at = {pg::Timestamp(1'700'000'000'250'000us)}};
    EXPECT_EQ(to_json_text(v), R"({"uuid":"00000000-0000-4000-8000-000000000001","request_uuid":"00000000-0000-4000-8000-000000000002",)"
                               R"("lock_uuid":"00000000-0000-4000-8000-000000000003","lock_name":"build x","status":"waiting",)"
                               R"("lease_seconds":30,"lease_expires_at":null,"wait_expires_at":null,"fence_token":null,)"
                               R"("queue_position":2,"held_at":null,"finished_at":null,"created_at":"2023-11-14T22:13:20.250Z"})");
}

// The text is written straight, without the object: it must be the object's text for every answer, each field
// null and present, names that need escapes or repair, times with and without fractions, at the edges of
// their forms.
TEST(LockTicketViewJson, TextIsTheObjectsTextForEveryField) {
    const auto at = [](std::int64_t us) { return DateTime{pg::Timestamp(std::chrono::microseconds(us))}; };
    const auto created = [](std::int64_t us) { return models::CreatedAt{pg::Timestamp(std::chrono::microseconds(us))}; };
    const LockTicketView base{.uuid = {*base::uuid::parse("0f1e2d3c-4b5a-4697-8877-a6b5c4d3e2f1")},
                              .request_uuid = *base::uuid::parse("ffffffff-ffff-4fff-bfff-ffffffffffff"),
                              .lock_uuid = {pg::Uuid{}},
                              .lock_name = "deploy.main_1-a",
                              .status = LockTicketStatus::Held,
                              .lease_seconds = 30,
                              .created_at = created(1'700'000'000'000'000)};
    std::vector<LockTicketView> cases;
    cases.push_back(base);
    for (auto status : {LockTicketStatus::Waiting, LockTicketStatus::Held, LockTicketStatus::Released, LockTicketStatus::Cancelled,
                        LockTicketStatus::Expired, LockTicketStatus::Deadlocked}) {
        auto v = base;
        v.status = status;
        cases.push_back(v);
    }
    for (std::string name :
         {std::string(), std::string("a\"b\\c/d"), std::string("tab\tnl\ncr\r\b\f"), std::string("\x01\x1f\x7f"),
          std::string("\xc3\xa4\xe2\x82\xac"), std::string("bad\xff\xc3"), std::string(1, '\0') + "nul", std::string(200, 'z')}) {
        auto v = base;
        v.lock_name = name;
        cases.push_back(v);
    }
    for (std::int32_t lease : {0, 5, 300, -1, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}) {
        auto v = base;
        v.lease_seconds = lease;
        cases.push_back(v);
    }
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-7}, std::numeric_limits<std::int64_t>::max(),
                           std::numeric_limits<std::int64_t>::min()}) {
        auto fenced = base;
        fenced.fence_token = n;
        cases.push_back(fenced);
        auto queued = base;
        queued.queue_position = n;
        cases.push_back(queued);
    }
    // Whole seconds, milliseconds, microseconds; before 1970; before year 1000; past 9999.
    for (std::int64_t us :
         {std::int64_t{0}, std::int64_t{1'700'000'000'250'000}, std::int64_t{1'700'000'000'000'001}, std::int64_t{-1},
          std::int64_t{-62'000'000'000'000'000}, std::int64_t{253'402'300'800'000'000}, std::int64_t{-70'000'000'000'000'000}}) {
        auto v = base;
        v.lease_expires_at = at(us);
        v.wait_expires_at = at(us + 1000);
        v.held_at = at(us - 1);
        v.finished_at = at(us + 1'000'000);
        v.created_at = created(us);
        cases.push_back(v);
        auto one = base;
        one.finished_at = at(us);
        cases.push_back(one);
    }
    auto full = base;
    full.lease_expires_at = at(1);
    full.wait_expires_at = at(2);
    full.fence_token = 3;
    full.queue_position = 4;
    full.held_at = at(5);
    full.finished_at = at(6);
    cases.push_back(full);
    for (const auto& v : cases) {
        const auto text = to_json_text(v);
        EXPECT_EQ(text, base::json::write(to_json(v))) << text;
    }
}
}  // namespace
