// The pool against the real server: laziness, waiting order, time-outs, limits and recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "pg/batch.hpp"
#include "pg/pool.hpp"
#include "pg_run.hpp"
#include "vtest/test_db.hpp"

using namespace std::chrono_literals;
using boost::asio::awaitable;

namespace {

awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

// The server process id behind the next pooled statement.
awaitable<std::int32_t> backend_pid(pg::Executor db) {
    auto row = co_await db.query_one("-- no parameters\nSELECT pg_backend_pid() AS pid");
    co_return row ? row->get<std::int32_t>("pid") : -1;
}

class PoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vtest::cluster_url().empty()) url_ = vtest::empty_database("pg_pool");
    }
    void SetUp() override { VTEST_REQUIRE_PG(); }
    static pg::PoolOptions options(std::size_t max = 1) {
        pg::PoolOptions o;
        o.url = url_;
        o.max_connections = max;
        return o;
    }
    static std::string url_;
};
std::string PoolTest::url_;

TEST(PoolCreate, ParsesTheUrlButConnectsNothing) {
    boost::asio::io_context io;
    auto bad = pg::Pool::create(io.get_executor(), {.url = "postgresql://host:notaport:x/db?sslmode"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, pg::ErrorKind::Config);

    // Nothing listens on port 1; creating the pool still succeeds, the first statement fails.
    auto lazy = pg::Pool::create(io.get_executor(), {.url = "postgresql://postgres@127.0.0.1:1/none"});
    ASSERT_TRUE(lazy);
    EXPECT_EQ((*lazy)->size(), 0u);
    auto r = pgtest::run([&](boost::asio::io_context& io2) -> awaitable<std::expected<pg::Result, pg::Error>> {
        auto pool = pgtest::make_pool(io2, "postgresql://postgres@127.0.0.1:1/none");
        co_return co_await pg::Executor(pool).query("-- no parameters\nSELECT 1");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, pg::ErrorKind::Connect);
}

TEST(PoolCreate, AServerThatNeverAnswersFailsAtTheConnectTimeout) {
    // A listener whose connections the kernel accepts but nobody reads: the startup exchange never completes.
    auto r = pgtest::run([&](boost::asio::io_context& io) -> awaitable<std::expected<pg::Result, pg::Error>> {
        boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        pg::PoolOptions o;
        o.url = fmt::format("postgresql://postgres@127.0.0.1:{}/none?sslmode=disable", silent.local_endpoint().port());
        o.connect_timeout = 300ms;
        auto pool = *pg::Pool::create(io.get_executor(), o);
        auto r = co_await pg::Executor(pool).query("-- no parameters\nSELECT 1");
        EXPECT_EQ(pool->size(), 0u);  // the slot is free again
        co_return r;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, pg::ErrorKind::Connect);
    EXPECT_EQ(r.error().message, "timed out connecting to the database");
}

TEST_F(PoolTest, WaitersAreServedFirstComeFirstServed) {
    auto order = pgtest::run([](boost::asio::io_context& io) -> awaitable<std::vector<int>> {
        auto pool = *pg::Pool::create(io.get_executor(), options());
        auto held = co_await pool->session();
        EXPECT_TRUE(held);
        auto seen = std::make_shared<std::vector<int>>();
        auto done = std::make_shared<int>(0);
        for (int i = 1; i <= 4; ++i) {
            boost::asio::co_spawn(
                io,
                [pool, seen, done, i]() -> awaitable<void> {
                    auto s = co_await pool->session();
                    EXPECT_TRUE(s);
                    seen->push_back(i);
                    co_await sleep_for(5ms);
                    ++*done;
                },
                boost::asio::detached);
            co_await sleep_for(10ms);  // fixes the arrival order
        }
        EXPECT_TRUE(seen->empty());
        held = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "released"));
        while (*done < 4) co_await sleep_for(5ms);
        EXPECT_EQ(pool->size(), 1u);
        co_return *seen;
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(PoolTest, AWaitTimesOutAndThePoolCarriesOn) {
    pgtest::run([](boost::asio::io_context& io) -> awaitable<void> {
        auto o = options();
        o.acquire_timeout = 200ms;
        auto pool = *pg::Pool::create(io.get_executor(), o);
        {
            auto held = co_await pool->session();
            auto starved = co_await pg::Executor(pool).query("-- no parameters\nSELECT 1");
            EXPECT_EQ(starved.error().kind, pg::ErrorKind::PoolTimeout);
            // The timed-out waiter left the queue: it is not handed the connection later.
        }
        auto after = co_await pg::Executor(pool).query("-- no parameters\nSELECT 1");
        EXPECT_TRUE(after);
        EXPECT_EQ(pool->size(), 1u);
        EXPECT_EQ(pool->idle(), 1u);
    });
}

// What one statement answered, as text: its column "v", or "error <sqlstate or kind>".
std::string answer(const std::expected<pg::Result, pg::Error>& r) {
    if (!r) return "error " + (r.error().sqlstate.empty() ? std::string(pg::kind_name(r.error().kind)) : r.error().sqlstate);
    if (r->empty()) return "no rows";
    return (*r)[0].get<std::string>("v");
}

constexpr const char* kQuotient = "-- $1 - divisor\nSELECT (12 / $1::int4)::text AS v";
constexpr const char* kEcho = "-- $1 - text\nSELECT $1::text AS v";
constexpr const char* kSetName = "-- no parameters\nSELECT set_config('application_name', 'handed over', true)";
constexpr const char* kName = "-- no parameters\nSELECT current_setting('application_name') AS v";

awaitable<std::string> quotient(pg::Executor db, int divisor) { co_return answer(co_await db.query(kQuotient, divisor)); }

TEST_F(PoolTest, FirstRoundsGoingOutWithTheHandOverAnswerAsAlone) {
    // Tasks queue for the one connection, each with a different first round. The statements are prepared on
    // it beforehand, so a round can go out as the task before hands the connection over, several together;
    // each task still gets its own answer, and a failure stays with the round that failed. (Tasks answered
    // together end in any order; the order the server runs them in is checked below.)
    using Make = std::function<awaitable<std::string>(std::shared_ptr<pg::Pool>)>;
    struct Case {
        const char* name;
        Make make;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"one statement", [](auto pool) { return quotient(pool, 4); }, "3"},
        {"a failing statement", [](auto pool) { return quotient(pool, 0); }, "error 22012"},
        {"after a failure", [](auto pool) { return quotient(pool, 6); }, "2"},
        {"a setting ahead of its statement",
         [](auto pool) -> awaitable<std::string> { co_return answer(co_await pg::Executor(pool).run_after(kSetName, kName, {})); },
         "handed over"},
        {"a batch of two",
         [](auto pool) -> awaitable<std::string> {
             pg::Batch batch(*pool);
             pg::Executor db(batch);
             auto [a, b] = co_await batch.both(quotient(db, 1), quotient(db, 2));
             co_return a + "," + b;
         },
         "12,6"},
        {"a batch whose first read fails",
         [](auto pool) -> awaitable<std::string> {
             pg::Batch batch(*pool);
             pg::Executor db(batch);
             auto [a, b] = co_await batch.both(quotient(db, 0), quotient(db, 3));
             co_return a + "," + b;
         },
         "error 22012,4"},
        {"a NUL parameter",
         [](auto pool) -> awaitable<std::string> { co_return answer(co_await pg::Executor(pool).query(kEcho, std::string("a\0b", 3))); },
         "error usage"},
        {"a statement not prepared yet",
         [](auto pool) -> awaitable<std::string> {
             co_return answer(co_await pg::Executor(pool).query("-- $1 - n\nSELECT ($1::int4 + 1)::text AS v", 41));
         },
         "42"},
        {"the last", [](auto pool) { return quotient(pool, 12); }, "1"},
    };
    auto seen = pgtest::run([&](boost::asio::io_context& io) -> awaitable<std::vector<std::string>> {
        auto pool = *pg::Pool::create(io.get_executor(), options());
        EXPECT_EQ(co_await quotient(pool, 1), "12");
        EXPECT_EQ(answer(co_await pg::Executor(pool).query(kEcho, "x")), "x");
        EXPECT_EQ(answer(co_await pg::Executor(pool).run_after(kSetName, kName, {})), "handed over");
        auto pid = co_await backend_pid(pool);
        auto held = co_await pool->session();
        EXPECT_TRUE(held);
        auto seen = std::make_shared<std::vector<std::string>>(cases.size());
        auto ended = std::make_shared<std::size_t>(0);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            boost::asio::co_spawn(
                io,
                [pool, seen, ended, &c = cases[i], i]() -> awaitable<void> {
                    auto got = co_await c.make(pool);
                    (*seen)[i] = std::string(c.name) + ": " + got;
                    ++*ended;
                },
                boost::asio::detached);
            co_await sleep_for(5ms);  // fixes the arrival order
        }
        EXPECT_EQ(*ended, 0u);
        held = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "released"));
        while (*ended < cases.size()) co_await sleep_for(5ms);
        EXPECT_EQ(co_await backend_pid(pool), pid);  // the one connection served them all
        EXPECT_EQ(pool->size(), 1u);
        EXPECT_EQ(pool->idle(), 1u);
        co_return *seen;
    });
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(std::string(c.name) + ": " + c.expected);
    EXPECT_EQ(seen, expected);
}

// Whether a round ran before the moment in hand_over_mark: set as the holder lets go, so that how long the
// test took to get there (a loaded machine) does not decide it.
constexpr const char* kNextWhen =
    "-- no parameters\n"
    "SELECT nextval('hand_over_order')::text || CASE WHEN clock_timestamp() < "
    "(SELECT at FROM hand_over_mark) THEN ' early' ELSE ' late' END AS v";
constexpr const char* kMarkSoon = "-- no parameters\nUPDATE hand_over_mark SET at = clock_timestamp() + interval '300 ms'";
constexpr const char* kDieIf =
    "-- $1 - whether the server ends this session\n"
    "SELECT coalesce(CASE WHEN $1::bool THEN pg_terminate_backend(pg_backend_pid())::text END, 'alive') AS v";

TEST_F(PoolTest, RoundsQueuedBehindTheNextHolderGoOutWithTheHandOver) {
    // Tasks queue for the one connection behind a holder. As it is released, the first waiting task's round
    // and those of the tasks queued behind it that can go out as they are leave together: the server runs
    // them while the releasing thread is still busy (here: blocked), instead of one after another as each
    // answer is read. Each gets its own answer, a failure or a setting stays in its round, and they run in
    // the order the tasks came; a task that cannot go out that way (a held session) and every task behind it
    // wait for the connection as before; a batch takes a connection again for its next read.
    auto seen = pgtest::run([&](boost::asio::io_context& io) -> awaitable<std::vector<std::string>> {
        auto pool = *pg::Pool::create(io.get_executor(), options());
        EXPECT_TRUE(
            co_await pg::Executor(pool).run_script("DROP SEQUENCE IF EXISTS hand_over_order; CREATE SEQUENCE hand_over_order; "
                                                   "DROP TABLE IF EXISTS hand_over_mark; CREATE TABLE hand_over_mark (at timestamptz); "
                                                   "INSERT INTO hand_over_mark VALUES ('infinity')"));
        auto next = [pool]() -> awaitable<std::string> { co_return answer(co_await pg::Executor(pool).query(kNextWhen)); };
        EXPECT_EQ(co_await quotient(pool, 1), "12");
        EXPECT_EQ(answer(co_await pg::Executor(pool).run_after(kSetName, kName, {})), "handed over");
        const auto plain_name = answer(co_await pg::Executor(pool).query(kName));
        EXPECT_NE(plain_name, "handed over");
        EXPECT_EQ(co_await next(), "1 early");
        auto held = co_await pool->session();
        EXPECT_TRUE(held);
        const std::vector<std::pair<std::string, std::function<awaitable<std::string>()>>> queued = {
            {"a read", next},
            {"a failing read", [pool]() { return quotient(pool, 0); }},
            {"a setting for its statement",
             [pool]() -> awaitable<std::string> { co_return answer(co_await pg::Executor(pool).run_after(kSetName, kName, {})); }},
            {"the setting's next round",
             [pool]() -> awaitable<std::string> { co_return answer(co_await pg::Executor(pool).query(kName)); }},
            {"a batch reading twice",
             [pool, next]() -> awaitable<std::string> {
                 pg::Batch batch(*pool);
                 pg::Executor db(batch);
                 auto [a, b] = co_await batch.both(quotient(db, 2), next());
                 co_return a + "," + b + " then " + co_await quotient(db, 4);
             }},
            {"a read", next},
            {"a held session",
             [pool]() -> awaitable<std::string> {
                 auto s = co_await pool->session();
                 if (!s) co_return "error";
                 co_return answer(co_await pg::Executor(*s).query(kNextWhen));
             }},
            {"a read behind the session", next},
        };
        auto seen = std::make_shared<std::vector<std::string>>(queued.size());
        auto ended = std::make_shared<std::size_t>(0);
        for (std::size_t i = 0; i < queued.size(); ++i) {
            boost::asio::co_spawn(
                io,
                [seen, ended, &q = queued[i], i]() -> awaitable<void> {
                    (*seen)[i] = q.first + ": " + co_await q.second();
                    ++*ended;
                },
                boost::asio::detached);
            co_await sleep_for(5ms);  // fixes the arrival order
        }
        EXPECT_EQ(*ended, 0u);
        // Rounds that run within 300 ms of letting go run while the releasing thread is blocked (600 ms).
        EXPECT_EQ(co_await pg::Executor(*held).execute(kMarkSoon), std::uint64_t{1});
        held = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "released"));
        std::this_thread::sleep_for(600ms);
        while (*ended < queued.size()) co_await sleep_for(5ms);
        EXPECT_EQ(pool->size(), 1u);
        EXPECT_EQ(pool->idle(), 1u);
        EXPECT_EQ(*seen, (std::vector<std::string>{
                             "a read: 2 early",
                             "a failing read: error 22012",
                             "a setting for its statement: handed over",
                             "the setting's next round: " + plain_name,
                             "a batch reading twice: 6,3 early then 3",
                             "a read: 4 early",
                             "a held session: 5 late",
                             "a read behind the session: 6 late",
                         }));
        co_return *seen;
    });
    EXPECT_EQ(seen.size(), 8u);
}

TEST_F(PoolTest, AConnectionLostAmongRoundsHandedOverTogetherFailsTheRoundsNotAnswered) {
    // Rounds of several waiting tasks go out together; the server ends the session in one of them. The rounds
    // before it keep their answers, that one and those behind it fail with the lost connection (they may have
    // run), and the pool opens a fresh connection for the next task.
    pgtest::run([&](boost::asio::io_context& io) -> awaitable<void> {
        auto pool = *pg::Pool::create(io.get_executor(), options());
        EXPECT_EQ(co_await quotient(pool, 1), "12");
        EXPECT_EQ(answer(co_await pg::Executor(pool).query(kDieIf, false)), "alive");
        auto pid = co_await backend_pid(pool);
        auto held = co_await pool->session();
        EXPECT_TRUE(held);
        auto seen = std::make_shared<std::vector<std::string>>();
        const std::vector<std::pair<std::string, std::function<awaitable<std::string>()>>> queued = {
            {"first", [pool]() { return quotient(pool, 2); }},
            {"second", [pool]() { return quotient(pool, 3); }},
            {"ending the session",
             [pool]() -> awaitable<std::string> { co_return answer(co_await pg::Executor(pool).query(kDieIf, true)); }},
            {"behind it", [pool]() { return quotient(pool, 4); }},
        };
        for (const auto& [name, make] : queued) {
            boost::asio::co_spawn(
                io, [seen, make, name]() -> awaitable<void> { seen->push_back(name + ": " + co_await make()); }, boost::asio::detached);
            co_await sleep_for(5ms);
        }
        held = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "released"));
        while (seen->size() < queued.size()) co_await sleep_for(5ms);
        std::sort(seen->begin(), seen->end());
        EXPECT_EQ(*seen, (std::vector<std::string>{"behind it: error connection", "ending the session: error connection", "first: 6",
                                                   "second: 4"}));
        EXPECT_EQ(co_await quotient(pool, 6), "2");
        EXPECT_NE(co_await backend_pid(pool), pid);
        EXPECT_EQ(pool->size(), 1u);
    });
}

TEST_F(PoolTest, AWaiterThatTimesOutLeavesTheConnectionToTheNext) {
    // The first waiter's time runs out while the connection is held; the second one, still in time, gets it
    // when it comes back.
    pgtest::run([](boost::asio::io_context& io) -> awaitable<void> {
        auto o = options();
        o.acquire_timeout = 400ms;
        auto pool = *pg::Pool::create(io.get_executor(), o);
        EXPECT_EQ(co_await quotient(pool, 1), "12");
        auto held = co_await pool->session();
        EXPECT_TRUE(held);
        auto first = std::make_shared<std::string>(), second = std::make_shared<std::string>();
        boost::asio::co_spawn(
            io,
            [pool, first]() -> awaitable<void> {
                auto r = co_await pg::Executor(pool).query(kQuotient, 2);
                *first = r ? answer(r) : r.error().message;
            },
            boost::asio::detached);
        co_await sleep_for(300ms);
        boost::asio::co_spawn(
            io, [pool, second]() -> awaitable<void> { *second = co_await quotient(pool, 3); }, boost::asio::detached);
        co_await sleep_for(250ms);  // the first has timed out, the second has 450 ms left
        EXPECT_EQ(*first, "timed out after 400 ms waiting for a free database connection");
        EXPECT_EQ(*second, "");
        held = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "released"));
        while (second->empty()) co_await sleep_for(5ms);
        EXPECT_EQ(*second, "4");
        EXPECT_EQ(pool->size(), 1u);
        EXPECT_EQ(pool->idle(), 1u);
    });
}

constexpr const char* kSlow = "-- $1 - seconds\nSELECT 'slept' AS v FROM pg_sleep($1::float8)";

TEST_F(PoolTest, ARoundSentBehindAnotherIsAnsweredWhateverItsTimer) {
    // A task whose round went out behind the next holder's slow one is no longer waiting for a connection:
    // its time running out then changes nothing, and it gets its answer once the server reaches it. A task
    // queued behind a held session still times out.
    pgtest::run([](boost::asio::io_context& io) -> awaitable<void> {
        auto o = options();
        o.acquire_timeout = 300ms;
        auto pool = *pg::Pool::create(io.get_executor(), o);
        EXPECT_EQ(answer(co_await pg::Executor(pool).query(kSlow, 0)), "slept");
        EXPECT_EQ(co_await quotient(pool, 1), "12");
        auto held = co_await pool->session();
        EXPECT_TRUE(held);
        auto slow = std::make_shared<std::string>(), behind = std::make_shared<std::string>();
        auto late = std::make_shared<std::string>();
        boost::asio::co_spawn(
            io, [pool, slow]() -> awaitable<void> { *slow = answer(co_await pg::Executor(pool).query(kSlow, 0.5)); },
            boost::asio::detached);
        co_await sleep_for(5ms);
        boost::asio::co_spawn(
            io, [pool, behind]() -> awaitable<void> { *behind = co_await quotient(pool, 3); }, boost::asio::detached);
        co_await sleep_for(5ms);
        boost::asio::co_spawn(
            io,
            [pool, late]() -> awaitable<void> {
                auto s = co_await pool->session();
                *late = s ? "a session" : std::string(pg::kind_name(s.error().kind));
            },
            boost::asio::detached);
        co_await sleep_for(5ms);
        held = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "released"));
        while (slow->empty() || behind->empty() || late->empty()) co_await sleep_for(5ms);
        EXPECT_EQ(*slow, "slept");
        EXPECT_EQ(*behind, "4");
        EXPECT_EQ(*late, "pool-timeout");
        EXPECT_EQ(pool->size(), 1u);
        EXPECT_EQ(pool->idle(), 1u);
    });
}

TEST_F(PoolTest, AConnectionThatDiedWhileHeldIsReplacedForTheWaiter) {
    // The server drops the held connection; the task waiting for it gets a fresh one in its place, and its
    // statement is answered there instead of failing on the dead one.
    pgtest::run([](boost::asio::io_context& io) -> awaitable<void> {
        auto pool = *pg::Pool::create(io.get_executor(), options());
        EXPECT_EQ(co_await quotient(pool, 1), "12");
        auto held = co_await pool->session();
        EXPECT_TRUE(held);
        auto pid = co_await backend_pid(*held);
        auto got = std::make_shared<std::string>();
        auto new_pid = std::make_shared<std::int32_t>(0);
        boost::asio::co_spawn(
            io,
            [pool, got, new_pid]() -> awaitable<void> {
                *got = co_await quotient(pool, 4);
                *new_pid = co_await backend_pid(pool);
            },
            boost::asio::detached);
        co_await sleep_for(10ms);
        vtest::admin_exec(fmt::format("SELECT pg_terminate_backend({}, 5000)", pid));
        held = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "released"));
        while (*new_pid == 0) co_await sleep_for(5ms);
        EXPECT_EQ(*got, "3");
        EXPECT_NE(*new_pid, pid);
        EXPECT_EQ(pool->size(), 1u);
    });
}

TEST_F(PoolTest, AConnectionMarkedAsKeepingSessionStateComesBackWithoutIt) {
    // A held session takes a session-level advisory lock and changes a setting of the session's, marks its
    // connection, and is dropped without letting either go (as a task that threw would): the next holder of the
    // one connection finds no lock held and the setting as the connection opened with it.
    struct Case {
        const char* name;
        bool in_transaction;  // dropped inside a transaction it had begun, holding a lock of its own
    };
    const Case cases[] = {{"between statements", false}, {"in a transaction", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pgtest::run([&](boost::asio::io_context& io) -> awaitable<void> {
            auto o = options();
            o.lock_timeout = 1500ms;
            auto pool = *pg::Pool::create(io.get_executor(), o);
            const auto pid = co_await backend_pid(pool);
            {
                auto session = co_await pool->session();
                EXPECT_TRUE(session);
                pg::Executor held(*session);
                held.keeps_session_state(true);
                EXPECT_TRUE(co_await held.query("-- no parameters\nSELECT pg_advisory_lock(4242, 1)"));
                EXPECT_TRUE(co_await held.query("-- no parameters\nSELECT set_config('lock_timeout', '4s', false)"));
                std::optional<pg::Transaction> tx;
                if (c.in_transaction) {
                    auto begun = co_await held.begin();
                    EXPECT_TRUE(begun);
                    tx.emplace(std::move(*begun));
                    EXPECT_TRUE(co_await pg::Executor(*tx).query("-- no parameters\nSELECT pg_advisory_xact_lock(4242, 2)"));
                }
            }
            auto row = co_await pg::Executor(pool).query_one(
                "-- no parameters\n"
                "SELECT (SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()) || ' ' ||"
                " current_setting('lock_timeout') AS held");
            EXPECT_TRUE(row);
            if (row) { EXPECT_EQ(row->get<std::string>("held"), "0 1500ms"); }
            EXPECT_EQ(co_await backend_pid(pool), pid);
            EXPECT_EQ(pool->size(), 1u);
        });
    }
}

TEST_F(PoolTest, IdleAndAgedConnectionsAreReplaced) {
    struct Case {
        const char* name;
        std::chrono::milliseconds idle, lifetime;
        bool keep_busy;  // statements every few ms, so only the lifetime can expire
        bool replaced;
    };
    const Case cases[] = {
        {"idle past the limit", 100ms, 1h, false, true},
        {"older than the lifetime while busy", 1h, 150ms, true, true},
        {"within both limits", 1h, 1h, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pgtest::run([&](boost::asio::io_context& io) -> awaitable<void> {
            auto o = options();
            o.idle_timeout = c.idle;
            o.max_lifetime = c.lifetime;
            auto pool = *pg::Pool::create(io.get_executor(), o);
            auto first = co_await backend_pid(pool);
            if (c.keep_busy) {
                for (int i = 0; i < 10; ++i) {
                    co_await sleep_for(20ms);
                    co_await backend_pid(pool);
                }
            } else {
                co_await sleep_for(200ms);
            }
            auto later = co_await backend_pid(pool);
            EXPECT_GT(first, 0);
            EXPECT_GT(later, 0);
            EXPECT_EQ(first != later, c.replaced);
            EXPECT_LE(pool->size(), 1u);  // an aged one may already be closed on its return
        });
    }
}

TEST_F(PoolTest, BackgroundMaintenanceClosesIdleConnections) {
    pgtest::run([](boost::asio::io_context& io) -> awaitable<void> {
        auto o = options();
        o.idle_timeout = 100ms;
        o.background_maintenance = true;
        auto pool = *pg::Pool::create(io.get_executor(), o);
        co_await backend_pid(pool);
        EXPECT_EQ(pool->idle(), 1u);
        co_await sleep_for(350ms);
        EXPECT_EQ(pool->size(), 0u);
        io.stop();  // the maintenance task would otherwise keep run() going
    });
}

TEST_F(PoolTest, AConnectionTheServerDroppedIsNotHandedOut) {
    for (bool tested : {true, false}) {
        SCOPED_TRACE(tested ? "tested before hand-out" : "not tested");
        pgtest::run([&](boost::asio::io_context& io) -> awaitable<void> {
            auto o = options();
            o.test_before_acquire = tested;
            auto pool = *pg::Pool::create(io.get_executor(), o);
            auto pid = co_await backend_pid(pool);
            vtest::admin_exec(fmt::format("SELECT pg_terminate_backend({}, 5000)", pid));
            auto next = co_await pg::Executor(pool).query_one("-- no parameters\nSELECT pg_backend_pid() AS pid");
            if (tested) {
                EXPECT_TRUE(next);
                if (next) { EXPECT_NE(next->get<std::int32_t>("pid"), pid); }
            } else {
                // Without the test the caller meets the dead connection once; it is then discarded.
                EXPECT_FALSE(next);
                if (!next) { EXPECT_EQ(next.error().kind, pg::ErrorKind::Connection) << next.error().message; }
                EXPECT_GT(co_await backend_pid(pool), 0);
            }
            EXPECT_EQ(pool->size(), 1u);
        });
    }
}

TEST_F(PoolTest, AConnectionsWaitsFollowItsHolderWhenAsked) {
    // One connection, opened by a task on a context that has stopped running for good by the time a task on
    // another context takes it. Following the holder, its waits move to the second context and the statement
    // answers; left on the pool's executor, nobody would run them (that setting is for one shared context).
    boost::asio::io_context home, first, second;
    auto o = options();
    o.waits_follow_holder = true;
    auto pool = *pg::Pool::create(home.get_executor(), o);
    auto opened = boost::asio::co_spawn(first, backend_pid(pool), boost::asio::use_future);
    first.run();
    auto pid = opened.get();
    ASSERT_GT(pid, 0);
    auto again = boost::asio::co_spawn(second, backend_pid(pool), boost::asio::use_future);
    second.run_for(60s);  // returns as soon as the statement answered; the bound only stops a hang
    ASSERT_EQ(again.wait_for(0s), std::future_status::ready) << "the statement never answered";
    EXPECT_EQ(again.get(), pid);
    EXPECT_EQ(pool->size(), 1u);
}

TEST_F(PoolTest, SslModeFromTheUrlIsHonoured) {
    // The test cluster runs without TLS: "require" must refuse it, "disable" and "prefer" connect.
    const std::pair<const char*, bool> cases[] = {{"disable", true}, {"prefer", true}, {"require", false}};
    for (const auto& [mode, connects] : cases) {
        SCOPED_TRACE(mode);
        auto r = pgtest::run([&](boost::asio::io_context& io) -> awaitable<std::expected<pg::Result, pg::Error>> {
            std::string url = url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "sslmode=" + mode;
            auto pool = pgtest::make_pool(io, url);
            co_return co_await pg::Executor(pool).query("-- no parameters\nSELECT 1");
        });
        EXPECT_EQ(r.has_value(), connects);
        if (!r) {
            EXPECT_EQ(r.error().kind, pg::ErrorKind::Connect);
            EXPECT_NE(r.error().message.find("SSL"), std::string::npos) << r.error().message;
        }
    }
}

// A private cluster that this test stops and starts again under the same pool.
TEST(PoolRestart, RecoversFromADatabaseRestartWithoutANewPool) {
    VTEST_REQUIRE_PG();
    namespace fs = std::filesystem;
    std::string script = std::string(VOSKARN_SOURCE_DIR) + "/scripts/pg-cluster.sh";
    std::string dir = fs::temp_directory_path() / fmt::format("voskarn-restart-{}", ::getpid());
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    std::string port_cmd = std::string(VOSKARN_SOURCE_DIR) + "/scripts/free-port.sh";
    FILE* p = ::popen(("bash " + port_cmd).c_str(), "r");
    char buf[32] = {};
    ASSERT_TRUE(p && std::fgets(buf, sizeof buf, p));
    ::pclose(p);
    std::string port = std::to_string(std::atoi(buf));
    auto cluster = [&](const std::string& cmd) {
        std::string line = fmt::format("bash {} {} {} {} >/dev/null", script, cmd, dir, cmd == "start" ? port : "");
        return std::system(line.c_str());
    };
    ASSERT_EQ(cluster("start"), 0);
    std::string url = fmt::format("postgresql://postgres@127.0.0.1:{}/postgres", port);

    auto steps = pgtest::run([&](boost::asio::io_context& io) -> awaitable<std::vector<bool>> {
        auto pool = pgtest::make_pool(io, url);
        std::vector<bool> ok;
        ok.push_back(co_await backend_pid(pool) > 0);
        cluster("stop");
        auto down = co_await pg::Executor(pool).query("-- no parameters\nSELECT 1");
        ok.push_back(down.has_value());
        cluster("start");
        ok.push_back(co_await backend_pid(pool) > 0);
        ok.push_back(pool->size() == 1);
        co_return ok;
    });
    cluster("stop");
    fs::remove_all(dir);
    EXPECT_EQ(steps, (std::vector<bool>{true, false, true, true}));
}

}  // namespace

namespace {

TEST_F(PoolTest, ManyTasksOnSeveralThreadsShareAFewConnections) {
    // The server runs one io_context on several threads; hand-outs, returns and waits race there.
    boost::asio::io_context io;
    auto pool = *pg::Pool::create(io.get_executor(), options(3));
    std::atomic<int> ok{0}, failed{0};
    std::atomic<std::size_t> most{0};
    constexpr int kTasks = 40, kRounds = 15;
    for (int t = 0; t < kTasks; ++t) {
        boost::asio::co_spawn(
            io,
            [&, t]() -> awaitable<void> {
                for (int i = 0; i < kRounds; ++i) {
                    pg::Executor db(pool);
                    // Alternate single statements and short transactions.
                    if (i % 3 == 0) {
                        auto tx = co_await db.begin();
                        if (!tx) {
                            failed++;
                            continue;
                        }
                        auto r = co_await pg::Executor(*tx).query_one("-- $1 - n\nSELECT $1::int4 + 1 AS n", t);
                        auto c = co_await tx->commit();
                        (r && c && r->get<std::int32_t>("n") == t + 1 ? ok : failed)++;
                    } else {
                        auto r = co_await db.query_one("-- $1 - n\nSELECT $1::int4 * 2 AS n", i);
                        (r && r->get<std::int32_t>("n") == i * 2 ? ok : failed)++;
                    }
                    auto size = pool->size();
                    auto seen = most.load();
                    while (size > seen && !most.compare_exchange_weak(seen, size)) {}
                }
            },
            boost::asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), kTasks * kRounds);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_LE(most.load(), 3u);
    EXPECT_EQ(pool->size(), pool->idle());  // everything returned
}

}  // namespace
