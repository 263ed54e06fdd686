// The single statements of the named-lock store, against the migrated schema.
#include <gtest/gtest.h>

#include <chrono>

#include "db/lock.hpp"
#include "vtest/world.hpp"

namespace {

using boost::asio::awaitable;
using namespace models;
using namespace std::chrono_literals;

// Microseconds are the finest step a PostgreSQL timestamp keeps, so a value built here comes back
// from the database unchanged and can be compared for equality, as the lease check in the release
// test does.
DateTime at(std::chrono::microseconds since_epoch) { return DateTime{pg::Timestamp(since_epoch)}; }
const DateTime kNow = at(1'780'000'000'000'000us);

pg::Uuid new_uuid() { return *base::uuid::new_v4(); }

using LockStoreTest = vtest::WorldTest;

// The same owner with the same name gives the row made before. A capital letter or a team in place
// of the user gives another row. A fresh lock has no holder and depth 0.
CO_TEST_F(LockStoreTest, FindOrCreateKeepsOneLockPerScopeAndExactName) {
    auto alice_user = co_await world().co_user("alice");
    auto team_made = co_await world().co_team("tt");
    auto alice = alice_user.id;
    auto team = team_made.id;
    auto pool = world().new_pool(2);
    auto tx = co_await pg::Executor(pool).begin();
    pg::Executor db(*tx);

    auto first = co_await lock::find_or_create_lock(db, alice, std::nullopt, std::nullopt, "build");
    auto again = co_await lock::find_or_create_lock(db, alice, std::nullopt, std::nullopt, "build");
    auto upper = co_await lock::find_or_create_lock(db, alice, std::nullopt, std::nullopt, "Build");
    auto in_team = co_await lock::find_or_create_lock(db, std::nullopt, team, std::nullopt, "build");
    // Expectations here are EXPECT and not ASSERT, because the body is a coroutine and the plain
    // return inside ASSERT does not compile there. A failed expectation therefore lets the body
    // run on.
    EXPECT_TRUE(first && again && upper && in_team);
    EXPECT_EQ(first->id, again->id);
    EXPECT_NE(first->id, upper->id);
    EXPECT_NE(first->id, in_team->id);
    EXPECT_EQ(in_team->team_id, team);
    EXPECT_FALSE(in_team->scope_user_id);
    EXPECT_FALSE(first->holder_user_id);
    EXPECT_EQ(first->hold_depth, 0);

    // The schema's name rule stands behind the operation's own check.
    auto bad = co_await lock::find_or_create_lock(db, alice, std::nullopt, std::nullopt, "a b");
    // The refused insert has put the PostgreSQL transaction into its failed state, where further
    // statements are rejected, so this check has to stay the last one on `db`.
    EXPECT_FALSE(bad);
    if (!bad) {
        EXPECT_EQ(bad.error().kind(), DbError::Kind::Constraint);
        EXPECT_EQ(bad.error().constraint_name(), "named_lock_name_valid");
    }
}

// Takes one held and one waiting ticket on a single lock through the accepted, refused, finished
// and missing cases. The later steps reuse both rows, so the refused inserts in between must not
// spoil the outer transaction.
CO_TEST_F(LockStoreTest, TicketRowsFollowTheStateRules) {
    auto alice_user = co_await world().co_user("alice");
    auto alice = alice_user.id;
    auto pool = world().new_pool(2);
    auto tx = co_await pg::Executor(pool).begin();
    pg::Executor db(*tx);
    auto lk = co_await lock::find_or_create_lock(db, alice, std::nullopt, std::nullopt, "x");
    auto token = co_await lock::next_fence_token(db);
    // Kept in a variable because the duplicate insert below has to repeat exactly this value; the
    // other tickets take a fresh one.
    auto request = new_uuid();

    // A ticket inserted as held carries a fence token and gets held_at at once, equal to
    // created_at. A waiting one passes no token and has no held_at yet.
    auto held = co_await lock::insert_ticket(db, request, lk->id, alice, LockTicketStatus::Held, 30, kNow, *token);
    auto waiting = co_await lock::insert_ticket(db, new_uuid(), lk->id, alice, LockTicketStatus::Waiting, 30, kNow, std::nullopt);
    EXPECT_TRUE(held && waiting);
    EXPECT_EQ(held->status, LockTicketStatus::Held);
    EXPECT_TRUE(held->held_at);
    if (held->held_at) { EXPECT_EQ(held->held_at->value, held->created_at.value); }
    EXPECT_FALSE(waiting->held_at);

    // (creator, request_uuid) identifies a request.
    {
        // The nested begin confines the constraint failure to `sp`, which ends with this block;
        // without it the statements on `db` further down would be rejected. The repeat is sent as
        // Waiting while the first was Held, so a different status does not make it a new request.
        auto sp = co_await db.begin();
        auto dup =
            co_await lock::insert_ticket(pg::Executor(*sp), request, lk->id, alice, LockTicketStatus::Waiting, 30, kNow, std::nullopt);
        EXPECT_FALSE(dup);
        if (!dup) { EXPECT_EQ(dup.error().constraint_name(), "lock_ticket_identity_request_unique"); }
    }
    // A held ticket without a token, and a lease out of bounds, are refused by the schema.
    struct Bad {
        LockTicketStatus status;
        std::int32_t lease;
        const char* constraint;
    };
    // Each case breaks one rule alone, so the constraint name is certain. Held with 30 seconds
    // fails just for the missing token, as the insert below passes none. Waiting needs no token,
    // so 4 and 301 fail just for the lease, while the 30 used above is accepted.
    for (auto [status, lease, constraint] :
         {Bad{LockTicketStatus::Held, 30, "lock_ticket_state_valid"}, Bad{LockTicketStatus::Waiting, 4, "lock_ticket_lease_seconds_valid"},
          Bad{LockTicketStatus::Waiting, 301, "lock_ticket_lease_seconds_valid"}}) {
        auto sp = co_await db.begin();
        // A fresh uuid for each attempt keeps the uniqueness of the request from being the rule
        // that fails.
        auto r = co_await lock::insert_ticket(pg::Executor(*sp), new_uuid(), lk->id, alice, status, lease, kNow, std::nullopt);
        EXPECT_FALSE(r) << constraint;
        if (!r) { EXPECT_EQ(r.error().constraint_name(), constraint); }
    }

    // Finishing changes the status and stamps finished_at in the row it returns.
    auto finished = co_await lock::finish_ticket(db, held->id, LockTicketStatus::Released);
    EXPECT_TRUE(finished);
    EXPECT_EQ(finished->status, LockTicketStatus::Released);
    EXPECT_TRUE(finished->finished_at);
    EXPECT_EQ(finished->fence_token, token.value());  // a finished ticket keeps what it had

    auto by_uuid = co_await lock::ticket_by_uuid_for_update(db, waiting->uuid);
    EXPECT_TRUE(by_uuid);
    EXPECT_EQ(by_uuid->id, waiting->id);

    // A statement that matches no row is no SQL error, so the transaction stays usable and the
    // second missing case can follow without a nested begin.
    auto missing = co_await lock::ticket_by_uuid_for_update(db, LockTicketUuid{new_uuid()});
    EXPECT_TRUE(!missing && missing.error().is(DbError::Kind::NotFound));
    auto missing_finish = co_await lock::finish_ticket(db, LockTicketId{999999}, LockTicketStatus::Cancelled);
    EXPECT_TRUE(!missing_finish && missing_finish.error().is(DbError::Kind::NotFound));
}

// Follows one lock through depth 2, 1 and 0. Holder, lease and token stay while a level is left
// and are cleared together with the last one.
CO_TEST_F(LockStoreTest, ReleaseHoldCountsDownAndFreesAtTheLastLevel) {
    auto alice_user = co_await world().co_user("alice");
    auto alice = alice_user.id;
    auto pool = world().new_pool(2);
    auto tx = co_await pg::Executor(pool).begin();
    pg::Executor db(*tx);
    auto lk = co_await lock::find_or_create_lock(db, alice, std::nullopt, std::nullopt, "x");
    auto held = co_await lock::set_holder(db, lk->id, alice, kNow, 7);
    EXPECT_TRUE(held);
    // Offers a lease end ten seconds before the one already set, so the later of the two has to
    // survive while the depth still goes up.
    auto deeper = co_await lock::reenter(db, lk->id, alice, at(kNow.value.time_since_epoch() - 10s));
    EXPECT_EQ(deeper->hold_depth, 2);
    EXPECT_EQ(deeper->lease_expires_at, kNow);  // re-entry never shortens the lease

    auto one_left = co_await lock::release_hold(db, lk->id);
    EXPECT_EQ(one_left->hold_depth, 1);
    EXPECT_EQ(one_left->holder_user_id, alice);
    EXPECT_EQ(one_left->fence_token, 7);
    auto freed = co_await lock::release_hold(db, lk->id);
    EXPECT_EQ(freed->hold_depth, 0);
    EXPECT_FALSE(freed->holder_user_id || freed->lease_expires_at || freed->fence_token);
    // A free lock has nothing to release: the call reports NotFound, and the depth does not fall
    // below 0.
    auto again = co_await lock::release_hold(db, lk->id);
    EXPECT_TRUE(!again && again.error().is(DbError::Kind::NotFound));
}

// Lock i is held by user i, and a waiting ticket of one user on another's lock forms an edge
// between them. The three edges are added one at a time, with the question asked after each
// insert, so the answer turns true exactly when the ring closes.
CO_TEST_F(LockStoreTest, WaitCycleIsFoundThroughAnyNumberOfUsers) {
    UserId u[3];
    for (int i = 0; i < 3; ++i) {
        const std::string name = "u" + std::to_string(i);
        auto made = co_await world().co_user(name);
        u[i] = made.id;
    }
    auto pool = world().new_pool(2);
    auto tx = co_await pg::Executor(pool).begin();
    pg::Executor db(*tx);
    NamedLockId locks[3];
    for (int i = 0; i < 3; ++i) {
        // All three locks lie in the scope of u[0] while their holders differ, so the edges must
        // come from the holder and not from the scope.
        auto lk = co_await lock::find_or_create_lock(db, u[0], std::nullopt, std::nullopt, "l" + std::to_string(i));
        co_await lock::set_holder(db, lk->id, u[i], kNow, 100 + i);
        locks[i] = lk->id;
    }
    // Inserts the edge from `who` to the holder of lock `on`. The closure is a named local because
    // a coroutine lambda reaches its captures through the closure object, which must live until
    // the awaited call ends.
    auto wait = [&](int who, int on) -> awaitable<void> {
        auto t = co_await lock::insert_ticket(db, new_uuid(), locks[on], u[who], LockTicketStatus::Waiting, 30, kNow, std::nullopt);
        EXPECT_TRUE(t);
    };
    co_await wait(0, 1);  // u0 -> u1
    auto after_one = co_await lock::would_deadlock(db, u[0]);
    co_await wait(1, 2);  // u1 -> u2
    auto after_two = co_await lock::would_deadlock(db, u[1]);
    co_await wait(2, 0);  // u2 -> u0 closes the ring
    auto closing = co_await lock::would_deadlock(db, u[2]);
    // The same ring seen from another member: u0 to u1 to u2 and back to u0. The answer does not
    // depend on who added the last edge.
    auto from_first = co_await lock::would_deadlock(db, u[0]);
    EXPECT_FALSE(*after_one);
    EXPECT_FALSE(*after_two);
    EXPECT_TRUE(*closing);
    EXPECT_TRUE(*from_first);
}

CO_TEST_F(LockStoreTest, CleanUpHonoursTheCutOffAndSparesLocksInUse) {
    auto alice_user = co_await world().co_user("alice");
    auto alice = alice_user.id;
    auto pool = world().new_pool(2);
    // The executor sits on the pool and not on a transaction, so every statement stands alone and
    // the two finishes below may carry different instants.
    auto db = pg::Executor(pool);
    auto old_lock = co_await lock::find_or_create_lock(db, alice, std::nullopt, std::nullopt, "old");
    auto busy_lock = co_await lock::find_or_create_lock(db, alice, std::nullopt, std::nullopt, "busy");
    auto old_t = co_await lock::insert_ticket(db, new_uuid(), old_lock->id, alice, LockTicketStatus::Waiting, 30, kNow, std::nullopt);
    auto young_t = co_await lock::insert_ticket(db, new_uuid(), busy_lock->id, alice, LockTicketStatus::Waiting, 30, kNow, std::nullopt);
    co_await lock::finish_ticket(db, old_t->id, LockTicketStatus::Cancelled);
    co_await lock::finish_ticket(db, young_t->id, LockTicketStatus::Cancelled);
    // The cut-offs are built from the stored finish instants, since kNow says nothing about when
    // the rows were finished.
    auto old_finished = (co_await lock::ticket_by_uuid_for_update(db, old_t->uuid))->finished_at->value;
    auto young_finished = (co_await lock::ticket_by_uuid_for_update(db, young_t->uuid))->finished_at->value;

    // A cut-off one microsecond before the finishes keeps both; at the later finish instant itself both
    // go, which leaves the lock without live tickets idle.
    co_await lock::delete_finished_tickets(db, DateTime{old_finished - 1us}, 100);
    // Runs after the ticket removal because a ticket keeps its lock, even a finished one: both
    // tickets are still there, so both locks stay.
    co_await lock::delete_idle_locks(db, 100);
    // The query has to name its result column `n`, which is the name read here.
    auto count = [&](const char* sql) -> awaitable<std::int64_t> {
        auto r = co_await db.query_one(sql);
        co_return r->get<std::int64_t>("n");
    };
    auto tickets_kept = co_await count("-- no parameters\nselect count(*) as n from lock_ticket");
    auto locks_kept = co_await count("-- no parameters\nselect count(*) as n from named_lock");
    EXPECT_EQ(tickets_kept, 2);
    EXPECT_EQ(locks_kept, 2);

    // Gives "busy" a ticket that is not finished. In the second pass the two cancelled tickets go,
    // this one stays, and so "old" is removed while "busy" is kept.
    auto live = co_await lock::insert_ticket(db, new_uuid(), busy_lock->id, alice, LockTicketStatus::Waiting, 30, kNow, std::nullopt);
    EXPECT_TRUE(live);
    co_await lock::delete_finished_tickets(db, DateTime{young_finished}, 100);
    co_await lock::delete_idle_locks(db, 100);
    auto tickets_left = co_await count("-- no parameters\nselect count(*) as n from lock_ticket");
    auto busy_left = co_await count("-- no parameters\nselect count(*) as n from named_lock where name = 'busy'");
    auto old_left = co_await count("-- no parameters\nselect count(*) as n from named_lock where name = 'old'");
    EXPECT_EQ(tickets_left, 1);
    EXPECT_EQ(busy_left, 1);
    EXPECT_EQ(old_left, 0);
}

}  // namespace
