// Reads of two tasks side by side on one session: they go to the server as one round, each task gets its own
// answer, and a failure of one leaves the other's answer and the session intact.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "pg/batch.hpp"
#include "pg/pool.hpp"
#include "pg_run.hpp"
#include "vtest/test_db.hpp"

using boost::asio::awaitable;

namespace {

class BatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vtest::cluster_url().empty()) url_ = vtest::empty_database("pg_batch");
    }
    void SetUp() override { VTEST_REQUIRE_PG(); }
    static std::string url_;
};
std::string BatchTest::url_;

// What one statement answered, as text: "<value>" or "error <sqlstate or kind>".
std::string answer(const std::expected<pg::Result, pg::Error>& r, const char* column = "v") {
    if (!r) return "error " + (r.error().sqlstate.empty() ? std::string(pg::kind_name(r.error().kind)) : r.error().sqlstate);
    if (r->empty()) return "no rows";
    return (*r)[0].get<std::string>(column);
}

awaitable<std::expected<pg::Result, pg::Error>> value_of(pg::Executor db, std::string text) {
    co_return co_await db.query("-- $1 - text\nSELECT $1::text AS v, now()::text AS started, pg_backend_pid() AS pid", text);
}

// Fails with division by zero when `divisor` is 0.
awaitable<std::expected<pg::Result, pg::Error>> quotient(pg::Executor db, int divisor) {
    co_return co_await db.query("-- $1 - divisor\nSELECT (12 / $1::int)::text AS v, now()::text AS started", divisor);
}

TEST_F(BatchTest, TwoTasksReadsShareOneRoundAndKeepTheirOwnAnswers) {
    auto r = pgtest::run([&](boost::asio::io_context& io) -> awaitable<std::expected<bool, pg::Error>> {
        auto pool = pgtest::make_pool(io, url_);
        auto session = co_await pool->session();
        if (!session) co_return std::unexpected(session.error());
        // Twice: first the statements are prepared on the connection, then they run prepared.
        for (int round = 0; round < 2; ++round) {
            pg::Batch batch(*session);
            pg::Executor db(batch);
            auto [a, b] = co_await batch.both(value_of(db, "left"), value_of(db, "right"));
            EXPECT_EQ(answer(a), "left");
            EXPECT_EQ(answer(b), "right");
            // One round is one implicit transaction on the server: both statements saw the same start time.
            // Apart, each would be a transaction of its own, a round trip later.
            EXPECT_EQ(answer(a, "started"), answer(b, "started")) << "round " << round;
            EXPECT_EQ(answer(a, "pid"), answer(b, "pid"));
        }
        co_return true;
    });
    ASSERT_TRUE(r) << r.error().message;
}

TEST_F(BatchTest, AFailedReadLeavesTheOthersAnswerAndTheSessionIntact) {
    struct Case {
        int left_divisor, right_divisor;
        std::string left, right;
    };
    // The server skips what follows a failure in its round; a skipped read runs again alone.
    const Case cases[] = {
        {0, 4, "error 22012", "3"},
        {3, 0, "4", "error 22012"},
        {0, 0, "error 22012", "error 22012"},
    };
    for (const auto& c : cases) {
        auto r = pgtest::run([&](boost::asio::io_context& io) -> awaitable<std::expected<bool, pg::Error>> {
            auto pool = pgtest::make_pool(io, url_);
            auto session = co_await pool->session();
            if (!session) co_return std::unexpected(session.error());
            pg::Batch batch(*session);
            pg::Executor db(batch);
            auto [a, b] = co_await batch.both(quotient(db, c.left_divisor), quotient(db, c.right_divisor));
            EXPECT_EQ(answer(a), c.left) << c.left_divisor << "/" << c.right_divisor;
            EXPECT_EQ(answer(b), c.right) << c.left_divisor << "/" << c.right_divisor;
            // Nothing of the round is left open: the next statements run each in a transaction of its own.
            auto after = co_await value_of(db, "after");
            auto again = co_await value_of(db, "again");
            EXPECT_EQ(answer(after), "after");
            EXPECT_EQ(answer(again), "again");
            EXPECT_NE(answer(after, "started"), answer(again, "started"));
            co_return true;
        });
        ASSERT_TRUE(r) << r.error().message;
    }
}

TEST_F(BatchTest, ATaskWithSeveralReadsGetsEachInTurn) {
    // The left task reads twice (the second read after the first answer), the right one once, then a NUL
    // parameter that is refused before anything is sent.
    auto r = pgtest::run([&](boost::asio::io_context& io) -> awaitable<std::expected<bool, pg::Error>> {
        auto pool = pgtest::make_pool(io, url_);
        auto session = co_await pool->session();
        if (!session) co_return std::unexpected(session.error());
        pg::Batch batch(*session);
        pg::Executor db(batch);
        auto twice = [](pg::Executor db) -> awaitable<std::string> {
            auto first = co_await value_of(db, "one");
            auto second = co_await value_of(db, answer(first) + "+two");
            co_return answer(second);
        };
        auto once_then_nul = [](pg::Executor db) -> awaitable<std::string> {
            auto first = co_await value_of(db, "three");
            auto nul = co_await value_of(db, std::string("a\0b", 3));
            co_return answer(first) + ", " + answer(nul);
        };
        auto [left, right] = co_await batch.both(twice(db), once_then_nul(db));
        EXPECT_EQ(left, "one+two");
        EXPECT_EQ(right, "three, error usage");
        co_return true;
    });
    ASSERT_TRUE(r) << r.error().message;
}

TEST_F(BatchTest, ABatchOnThePoolTakesItsConnectionWithItsFirstRound) {
    // Made on the pool, a batch holds nothing until its first round and gives the connection back once the
    // round is answered, taking one again for its next; when no connection comes in time, each read of the
    // round answers the time-out.
    auto r = pgtest::run([&](boost::asio::io_context& io) -> awaitable<std::expected<bool, pg::Error>> {
        pg::PoolOptions o;
        o.url = url_;
        o.acquire_timeout = std::chrono::milliseconds(200);
        auto pool = *pg::Pool::create(io.get_executor(), o);
        {
            pg::Batch batch(*pool);
            pg::Executor db(batch);
            EXPECT_EQ(pool->size(), 0u);
            auto [a, b] = co_await batch.both(value_of(db, "left"), value_of(db, "right"));
            EXPECT_EQ(answer(a), "left");
            EXPECT_EQ(answer(b), "right");
            EXPECT_EQ(answer(a, "started"), answer(b, "started"));
            EXPECT_EQ(pool->idle(), 1u);  // given back before the answers are looked at
            auto after = co_await value_of(db, "after");
            EXPECT_EQ(answer(after), "after");
            EXPECT_EQ(answer(after, "pid"), answer(a, "pid"));
        }
        EXPECT_EQ(pool->idle(), 1u);
        {
            auto session = co_await pool->session();
            if (!session) co_return std::unexpected(session.error());
            pg::Batch batch(*pool);
            pg::Executor db(batch);
            auto [a, b] = co_await batch.both(value_of(db, "left"), value_of(db, "right"));
            EXPECT_EQ(answer(a), "error pool-timeout");
            EXPECT_EQ(answer(b), "error pool-timeout");
            session = std::unexpected(pg::make_error(pg::ErrorKind::Usage, "released"));
            // The batch takes the connection with its next statement.
            EXPECT_EQ(answer(co_await value_of(db, "later")), "later");
        }
        EXPECT_EQ(pool->size(), 1u);
        EXPECT_EQ(pool->idle(), 1u);
        co_return true;
    });
    ASSERT_TRUE(r) << r.error().message;
}

}  // namespace
