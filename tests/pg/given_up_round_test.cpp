// Statements stuck on a lock that a session outside the pool holds. A round the progress bound gives up ends
// its statement in the database too: once the pool has given up on them, no backend of theirs is left waiting
// on the lock. And with a bound on lock waits, one statement stuck on such a lock holds only itself: on a pool
// of one, the statement queued behind it answers, and a writer that waits briefly behind another writer of the
// same row still succeeds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "pg/pool.hpp"
#include "pg_run.hpp"
#include "vtest/test_db.hpp"

using namespace std::chrono_literals;
using boost::asio::awaitable;

namespace {

using Answer = std::expected<pg::Result, pg::Error>;

// The statement that waits on the held row; its text marks its backends in pg_stat_activity.
constexpr const char* kTakeRow = "-- no parameters\nselect id /* stuck-on-held-row */ from held_row where id = 1 for update";
// The outside session's own, unmarked.
constexpr const char* kHoldRow = "-- no parameters\nselect id from held_row where id = 1 for update";
constexpr const char* kMarked =
    "-- no parameters\n"
    "select count(*)::integer as n from pg_stat_activity "
    "where datname = current_database() and query like '%stuck-on-held' || '-row%' and pid <> pg_backend_pid()";
constexpr const char* kMarkedWaiting =
    "-- no parameters\n"
    "select count(*)::integer as n from pg_stat_activity "
    "where datname = current_database() and query like '%stuck-on-held' || '-row%' and wait_event_type = 'Lock' "
    "and pid <> pg_backend_pid()";

std::string describe(const Answer& r) {
    if (r) return "answered";
    return std::string(pg::kind_name(r.error().kind)) + " " + r.error().sqlstate + ": " + r.error().message;
}

using pgtest::run_bounded;
using pgtest::sleep_for;

awaitable<int> count(pg::Executor db, const char* sql) {
    auto row = co_await db.query_one(sql);
    co_return row ? row->get<std::int32_t>("n") : -1;
}

// Polls `sql` (a count) until it is `want`, up to `tries` times; the last count.
awaitable<int> until_count(pg::Executor db, const char* sql, int want, int tries = 800) {
    int n = co_await count(db, sql);
    for (int i = 0; i < tries && n != want; ++i) {
        co_await sleep_for(25ms);
        n = co_await count(db, sql);
    }
    co_return n;
}

// `n` statements taking the held row, each on the pool as a task of its own; their answers as they come.
using Takers = std::shared_ptr<std::vector<std::optional<Answer>>>;
Takers take_row(boost::asio::io_context& io, const std::shared_ptr<pg::Pool>& pool, int n) {
    auto answers = std::make_shared<std::vector<std::optional<Answer>>>(n);
    for (int i = 0; i < n; ++i)
        boost::asio::co_spawn(
            io, [pool, answers, i]() -> awaitable<void> { (*answers)[i] = co_await pg::Executor(pool).query(kTakeRow); },
            boost::asio::detached);
    return answers;
}

// Every taker's answer, once all have one.
awaitable<std::vector<Answer>> answers_of(Takers takers) {
    auto all_in = [&] {
        for (const auto& a : *takers)
            if (!a) return false;
        return true;
    };
    while (!all_in()) co_await sleep_for(10ms);
    std::vector<Answer> out;
    for (auto& a : *takers) out.push_back(std::move(*a));
    co_return out;
}

class GivenUpRound : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (vtest::cluster_url().empty()) return;
        url_ = vtest::empty_database("pg_given_up_round");
        auto made = pgtest::run([&](boost::asio::io_context& io) -> awaitable<std::expected<void, pg::Error>> {
            auto pool = pgtest::make_pool(io, url_);
            co_return co_await pg::Executor(pool).run_script(
                "create table held_row (id integer primary key); insert into held_row values (1)");
        });
        if (!made) ADD_FAILURE() << made.error().message;
    }
    void SetUp() override { VTEST_REQUIRE_PG(); }

    static pg::PoolOptions options(std::size_t max) {
        pg::PoolOptions o;
        o.url = url_;
        o.max_connections = max;
        return o;
    }
    static std::string url_;
};
std::string GivenUpRound::url_;

// Rounds on a pool of four, more of them than it holds, each stuck on the row a second connection holds until
// the progress bound gives it up. Each answers the stall; then, with the row still held, no backend of theirs
// is left in the database, and the pool serves the next statement.
TEST_F(GivenUpRound, RoundsGivenUpOnAnOutsideLockLeaveNoBackendWaitingOnIt) {
    constexpr int kRounds = 6;
    struct Seen {
        std::vector<Answer> stuck;
        int left_behind = -1;
        Answer after = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "not run"));
    };
    auto seen = run_bounded(
        [&](boost::asio::io_context& io) -> awaitable<Seen> {
            auto outside = pgtest::make_pool(io, url_);
            auto look = pgtest::make_pool(io, url_);
            auto o = options(4);
            o.progress_timeout = 300ms;
            auto pool = *pg::Pool::create(io.get_executor(), o);
            Seen s;
            auto holder = co_await pg::Executor(outside).begin();
            if (!holder) co_return s;
            if (auto held = co_await pg::Executor(*holder).query(kHoldRow); !held) co_return s;
            auto takers = take_row(io, pool, kRounds);
            s.stuck = co_await answers_of(takers);
            s.left_behind = co_await until_count(look, kMarked, 0);
            s.after = co_await pg::Executor(pool).query("-- no parameters\nselect 1 as v");
            (void)co_await holder->rollback();
            co_return s;
        },
        120s);
    ASSERT_TRUE(seen) << "the stuck rounds never ended";
    ASSERT_EQ(seen->stuck.size(), static_cast<std::size_t>(kRounds)) << "the outside session could not hold the row";
    for (const auto& r : seen->stuck) {
        ASSERT_FALSE(r) << describe(r);
        EXPECT_EQ(r.error().kind, pg::ErrorKind::Connection) << describe(r);
        EXPECT_NE(r.error().message.find("made no progress"), std::string::npos) << describe(r);
    }
    EXPECT_EQ(seen->left_behind, 0) << "backends of rounds given up still wait on the held row";
    EXPECT_TRUE(seen->after) << describe(seen->after);
}

// A pool of one whose only connection is taken by a statement waiting on a row held from outside. The
// statement queued behind it answers once the lock bound ends the wait, on the same connection; and a writer
// waiting on a row that another writer holds for a moment gets it and succeeds.
TEST_F(GivenUpRound, OnAPoolOfOneAStatementStuckOnAnOutsideLockHoldsOnlyItself) {
    struct Seen {
        Answer stuck = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "not run"));
        std::expected<std::int32_t, pg::Error> queued = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "not run"));
        int waiting = -1;
        std::int32_t stuck_pid = -1;
        Answer brief = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "not run"));
    };
    auto seen = run_bounded(
        [&](boost::asio::io_context& io) -> awaitable<Seen> {
            auto outside = pgtest::make_pool(io, url_);
            auto look = pgtest::make_pool(io, url_);
            auto o = options(1);
            o.lock_timeout = 5s;
            o.progress_timeout = 60s;
            // Well past the lock bound; without one, the queued statement would give up waiting here.
            o.acquire_timeout = 20s;
            auto pool = *pg::Pool::create(io.get_executor(), o);
            Seen s;
            {
                auto holder = co_await pg::Executor(outside).begin();
                if (!holder) co_return s;
                if (auto held = co_await pg::Executor(*holder).query(kHoldRow); !held) co_return s;
                auto stuck = std::make_shared<std::optional<Answer>>();
                auto stuck_pid = std::make_shared<std::int32_t>(-1);
                boost::asio::co_spawn(
                    io,
                    [pool, stuck, stuck_pid]() -> awaitable<void> {
                        // Both on one held connection, so the pid is the stuck statement's.
                        auto session = co_await pool->session();
                        if (!session) {
                            *stuck = std::unexpected(session.error());
                            co_return;
                        }
                        if (auto pid = co_await pg::Executor(*session).query_one("-- no parameters\nselect pg_backend_pid() as pid"))
                            *stuck_pid = pid->get<std::int32_t>("pid");
                        *stuck = co_await pg::Executor(*session).query(kTakeRow);
                    },
                    boost::asio::detached);
                s.waiting = co_await until_count(look, kMarkedWaiting, 1);
                auto queued = co_await pg::Executor(pool).query_one("-- no parameters\nselect pg_backend_pid() as pid");
                if (queued) s.queued = queued->get<std::int32_t>("pid");
                else s.queued = std::unexpected(queued.error());
                while (!*stuck) co_await sleep_for(10ms);
                s.stuck = std::move(**stuck);
                s.stuck_pid = *stuck_pid;
                (void)co_await holder->rollback();
            }
            // Another writer holds the row for a moment only.
            auto writer = co_await pg::Executor(outside).begin();
            if (!writer) co_return s;
            if (auto held = co_await pg::Executor(*writer).query(kHoldRow); !held) co_return s;
            auto brief = std::make_shared<std::optional<Answer>>();
            boost::asio::co_spawn(
                io, [pool, brief]() -> awaitable<void> { *brief = co_await pg::Executor(pool).query(kTakeRow); }, boost::asio::detached);
            (void)co_await until_count(look, kMarkedWaiting, 1);
            (void)co_await writer->commit();
            while (!*brief) co_await sleep_for(10ms);
            s.brief = std::move(**brief);
            co_return s;
        },
        120s);
    ASSERT_TRUE(seen) << "the statements never ended";
    EXPECT_EQ(seen->waiting, 1) << "the statement never waited on the held row";
    ASSERT_TRUE(seen->queued) << pg::kind_name(seen->queued.error().kind) << ": " << seen->queued.error().message;
    ASSERT_FALSE(seen->stuck) << "the held row was taken";
    EXPECT_EQ(seen->stuck.error().kind, pg::ErrorKind::Server) << describe(seen->stuck);
    EXPECT_EQ(seen->stuck.error().sqlstate, "55P03") << describe(seen->stuck);
    // The lock bound ended only the statement: the queued one ran on the same connection.
    EXPECT_GT(seen->stuck_pid, 0);
    EXPECT_EQ(*seen->queued, seen->stuck_pid);
    EXPECT_TRUE(seen->brief) << describe(seen->brief);
}

// A pool of one and a row held from outside, with more statements queued on that row than the wait for a
// connection lasts lock bounds: one after another they would hold the connection until a statement that needs
// no lock at all, queued behind them, runs out of its wait. Once a task has waited half of it, the statements
// stuck on the row are cancelled, and that statement answers. A statement waiting on an advisory lock (as the
// server's merges do, on purpose) is left to wait.
TEST_F(GivenUpRound, StatementsStuckOnAnOutsideLockNeverMakeAnotherRunOutOfItsWaitForTheConnection) {
    constexpr int kStuck = 6;
    constexpr const char* kHoldAdvisory = "-- no parameters\nselect pg_advisory_lock(4242, 1)";
    constexpr const char* kReleaseAdvisory = "-- no parameters\nselect pg_advisory_unlock(4242, 1)";
    constexpr const char* kWaitAdvisory =
        "-- no parameters\n"
        "with unbounded as materialized (select set_config('lock_timeout', '0', true))\n"
        "select pg_advisory_xact_lock(4242, 1) /* stuck-on-held-row */ from unbounded";
    struct Seen {
        std::vector<Answer> stuck;
        Answer plain = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "not run"));
        Answer advisory = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "not run"));
    };
    auto seen = run_bounded(
        [&](boost::asio::io_context& io) -> awaitable<Seen> {
            auto outside = pgtest::make_pool(io, url_);
            auto look = pgtest::make_pool(io, url_);
            auto o = options(1);
            o.lock_timeout = 3s;
            o.progress_timeout = 60s;
            // Two lock bounds: without the watch, the third statement stuck on the row would make the plain
            // one behind it give up.
            o.acquire_timeout = 6s;
            auto pool = *pg::Pool::create(io.get_executor(), o);
            Seen s;
            {
                auto holder = co_await pg::Executor(outside).begin();
                if (!holder) co_return s;
                if (auto held = co_await pg::Executor(*holder).query(kHoldRow); !held) co_return s;
                auto takers = take_row(io, pool, kStuck);
                (void)co_await until_count(look, kMarkedWaiting, 1);
                s.plain = co_await pg::Executor(pool).query("-- no parameters\nselect 1 as v");
                s.stuck = co_await answers_of(takers);
                (void)co_await holder->rollback();
            }
            // An advisory lock held from outside past the wait for a connection: its waiter is not cancelled.
            auto advisory_holder = co_await pg::Executor(outside).begin();
            if (!advisory_holder) co_return s;
            if (auto held = co_await pg::Executor(*advisory_holder).query(kHoldAdvisory); !held) co_return s;
            auto advisory = std::make_shared<std::optional<Answer>>();
            boost::asio::co_spawn(
                io, [pool, advisory]() -> awaitable<void> { *advisory = co_await pg::Executor(pool).query(kWaitAdvisory); },
                boost::asio::detached);
            (void)co_await until_count(look, kMarkedWaiting, 1);
            // Queued behind it past its own wait, which starts the watch; the waiter of the advisory lock stays.
            (void)co_await pg::Executor(pool).query("-- no parameters\nselect 1 as v");
            (void)co_await pg::Executor(*advisory_holder).query(kReleaseAdvisory);
            (void)co_await advisory_holder->commit();
            while (!*advisory) co_await sleep_for(10ms);
            s.advisory = std::move(**advisory);
            co_return s;
        },
        120s);
    ASSERT_TRUE(seen) << "the statements never ended";
    ASSERT_EQ(seen->stuck.size(), static_cast<std::size_t>(kStuck)) << "the outside session could not hold the row";
    EXPECT_TRUE(seen->plain) << describe(seen->plain);
    for (const auto& r : seen->stuck) {
        ASSERT_FALSE(r) << "the held row was taken";
        EXPECT_EQ(r.error().kind, pg::ErrorKind::Server) << describe(r);
        EXPECT_TRUE(r.error().sqlstate == "55P03" || r.error().sqlstate == "57014") << describe(r);
    }
    EXPECT_TRUE(seen->advisory) << describe(seen->advisory);
}

// The same pool of one, the row held by a session at work: it took the row in its transaction and is busy in
// a statement there past the point where the watch looks. The statement waiting on the row is no stuck one:
// it is left to wait, and takes the row once that session commits. A holder idle in its transaction is what
// the watch cancels, also when the statement waits behind another outside session that waits for that holder.
TEST_F(GivenUpRound, AStatementWaitingOnASessionAtWorkIsLeftToWaitAndOneWaitingOnAnIdleHolderIsCancelled) {
    constexpr const char* kBusy = "-- no parameters\nselect pg_sleep(5)";
    struct Seen {
        int waiting = -1;
        Answer behind_busy = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "not run"));
        int queued_after_idle = -1;
        Answer behind_queue = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "not run"));
        Answer outside_queued = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "not run"));
    };
    auto seen = run_bounded(
        [&](boost::asio::io_context& io) -> awaitable<Seen> {
            auto outside = pgtest::make_pool(io, url_);
            auto look = pgtest::make_pool(io, url_);
            auto o = options(1);
            o.lock_timeout = 60s;
            o.progress_timeout = 60s;
            // The watch looks once a task has waited 1.5 s, well inside the holder's statement.
            o.acquire_timeout = 3s;
            auto pool = *pg::Pool::create(io.get_executor(), o);
            Seen s;
            {
                auto holder = co_await pg::Executor(outside).begin();
                if (!holder) co_return s;
                if (auto held = co_await pg::Executor(*holder).query(kHoldRow); !held) co_return s;
                auto takers = take_row(io, pool, 1);
                s.waiting = co_await until_count(look, kMarkedWaiting, 1);
                // A task queued for the connection past half its wait starts the watch.
                boost::asio::co_spawn(
                    io, [pool]() -> awaitable<void> { (void)co_await pg::Executor(pool).query("-- no parameters\nselect 1 as v"); },
                    boost::asio::detached);
                (void)co_await pg::Executor(*holder).query(kBusy);
                (void)co_await holder->commit();
                auto answered = co_await answers_of(takers);
                s.behind_busy = std::move(answered.front());
            }
            {
                // Idle in its transaction, with another outside session queued on the row ahead of the pool's.
                auto holder = co_await pg::Executor(outside).begin();
                if (!holder) co_return s;
                if (auto held = co_await pg::Executor(*holder).query(kHoldRow); !held) co_return s;
                auto queued = std::make_shared<std::optional<Answer>>();
                auto second = pgtest::make_pool(io, url_);
                boost::asio::co_spawn(
                    io,
                    [second, queued]() -> awaitable<void> {
                        auto tx = co_await pg::Executor(second).begin();
                        if (!tx) {
                            *queued = std::unexpected(tx.error());
                            co_return;
                        }
                        *queued = co_await pg::Executor(*tx).query(
                            "-- no parameters\nselect id /* queued-on-held-row */ from held_row where id = 1 for update");
                        (void)co_await tx->rollback();
                    },
                    boost::asio::detached);
                s.queued_after_idle = co_await until_count(look,
                                                           "-- no parameters\n"
                                                           "select count(*)::integer as n from pg_stat_activity "
                                                           "where datname = current_database() and query like '%queued-on-held' || '-row%' "
                                                           "and wait_event_type = 'Lock' and pid <> pg_backend_pid()",
                                                           1);
                auto takers = take_row(io, pool, 1);
                (void)co_await until_count(look, kMarkedWaiting, 1);
                (void)co_await pg::Executor(pool).query("-- no parameters\nselect 1 as v");
                auto answered = co_await answers_of(takers);
                s.behind_queue = std::move(answered.front());
                (void)co_await holder->rollback();
                while (!*queued) co_await sleep_for(10ms);
                s.outside_queued = std::move(**queued);
            }
            co_return s;
        },
        120s);
    ASSERT_TRUE(seen) << "the statements never ended";
    EXPECT_EQ(seen->waiting, 1) << "the statement never waited on the held row";
    EXPECT_TRUE(seen->behind_busy) << describe(seen->behind_busy);
    EXPECT_EQ(seen->queued_after_idle, 1) << "the outside session never queued on the held row";
    ASSERT_FALSE(seen->behind_queue) << "the held row was taken";
    EXPECT_EQ(seen->behind_queue.error().sqlstate, "57014") << describe(seen->behind_queue);
    EXPECT_TRUE(seen->outside_queued) << describe(seen->outside_queued);
}

}  // namespace
