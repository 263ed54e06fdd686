// Transactions and savepoints on one connection, against the real server.
#include <gtest/gtest.h>

#include "pg/pool.hpp"
#include "pg_run.hpp"
#include "vtest/test_db.hpp"

namespace {

using boost::asio::awaitable;

class TransactionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (vtest::cluster_url().empty()) return;
        url_ = vtest::empty_database("pg_tx");
    }
    void SetUp() override {
        VTEST_REQUIRE_PG();
        auto r = pgtest::run([](boost::asio::io_context& io) -> awaitable<std::expected<void, pg::Error>> {
            auto pool = pgtest::make_pool(io, url_);
            co_return co_await pg::Executor(pool).run_script(
                "DROP TABLE IF EXISTS t_item;"
                "CREATE TABLE t_item (id bigint PRIMARY KEY, name text NOT NULL);");
        });
        ASSERT_TRUE(r) << r.error().message;
    }

    // Names in t_item, in id order.
    static awaitable<std::vector<std::string>> names(pg::Executor db) {
        auto r = co_await db.query("-- no parameters\nSELECT name FROM t_item ORDER BY id");
        std::vector<std::string> out;
        if (r)
            for (auto row : *r) out.push_back(row.get<std::string>("name"));
        co_return out;
    }

    static constexpr const char* kInsert =
        "-- $1 - id, $2 - name\n"
        "INSERT INTO t_item (id, name) VALUES ($1, $2)";
    static std::string url_;
};
std::string TransactionTest::url_;

TEST_F(TransactionTest, CommitKeepsAndRollbackDiscards) {
    auto seen = pgtest::run([](boost::asio::io_context& io) -> awaitable<std::vector<std::string>> {
        auto pool = pgtest::make_pool(io, url_);
        {
            auto tx = co_await pg::Executor(pool).begin();
            EXPECT_TRUE(tx);
            EXPECT_TRUE(co_await pg::Executor(*tx).execute(kInsert, std::int64_t{1}, "kept"));
            EXPECT_TRUE(co_await tx->commit());
            EXPECT_FALSE(co_await tx->commit());  // finished
            EXPECT_FALSE(co_await pg::Executor(*tx).execute(kInsert, std::int64_t{9}, "late"));
        }
        {
            auto tx = co_await pg::Executor(pool).begin();
            EXPECT_TRUE(co_await pg::Executor(*tx).execute(kInsert, std::int64_t{2}, "rolled back"));
            EXPECT_TRUE(co_await tx->rollback());
        }
        {
            // Dropped without an ending: rolled back before the connection is handed out again.
            auto tx = co_await pg::Executor(pool).begin();
            EXPECT_TRUE(co_await pg::Executor(*tx).execute(kInsert, std::int64_t{3}, "dropped"));
        }
        co_return co_await names(pool);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"kept"}));
}

TEST_F(TransactionTest, CommitAfterAFailedStatementIsAFailure) {
    auto r = pgtest::run([](boost::asio::io_context& io) -> awaitable<std::expected<void, pg::Error>> {
        auto pool = pgtest::make_pool(io, url_);
        auto tx = co_await pg::Executor(pool).begin();
        if (!tx) co_return std::unexpected(tx.error());
        pg::Executor db(*tx);
        EXPECT_TRUE(co_await db.execute(kInsert, std::int64_t{1}, "first"));
        auto dup = co_await db.execute(kInsert, std::int64_t{1}, "duplicate");
        EXPECT_FALSE(dup);
        auto done = co_await tx->commit();
        auto left = co_await names(pool);
        EXPECT_TRUE(left.empty());
        co_return done;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, pg::ErrorKind::CommitRolledBack);
}

TEST_F(TransactionTest, SavepointsUndoOnlyTheirOwnPart) {
    auto seen = pgtest::run([](boost::asio::io_context& io) -> awaitable<std::vector<std::string>> {
        auto pool = pgtest::make_pool(io, url_);
        auto tx = co_await pg::Executor(pool).begin();
        pg::Executor db(*tx);
        EXPECT_TRUE(co_await db.execute(kInsert, std::int64_t{1}, "outer"));
        {
            // A best-effort insert that fails: the savepoint keeps the outer work committable.
            auto sp = co_await db.begin();
            EXPECT_TRUE(sp && sp->is_savepoint());
            EXPECT_FALSE(co_await pg::Executor(*sp).execute(kInsert, std::int64_t{1}, "clash"));
            EXPECT_TRUE(co_await sp->rollback());
        }
        {
            auto sp = co_await db.begin();
            EXPECT_TRUE(co_await pg::Executor(*sp).execute(kInsert, std::int64_t{2}, "released"));
            EXPECT_TRUE(co_await sp->commit());
        }
        {
            // Dropped while open, after a failure: undone before the next statement of the enclosing transaction.
            auto sp = co_await db.begin();
            EXPECT_TRUE(co_await pg::Executor(*sp).execute(kInsert, std::int64_t{3}, "dropped"));
            EXPECT_FALSE(co_await pg::Executor(*sp).execute(kInsert, std::int64_t{3}, "clash"));
        }
        {
            // Nested two deep; the inner is undone, the middle kept.
            auto mid = co_await db.begin();
            EXPECT_TRUE(co_await pg::Executor(*mid).execute(kInsert, std::int64_t{4}, "middle"));
            auto inner = co_await pg::Executor(*mid).begin();
            EXPECT_TRUE(co_await pg::Executor(*inner).execute(kInsert, std::int64_t{5}, "inner"));
            EXPECT_TRUE(co_await inner->rollback());
            EXPECT_TRUE(co_await mid->commit());
        }
        EXPECT_TRUE(co_await db.execute(kInsert, std::int64_t{6}, "after"));
        auto c = co_await tx->commit();
        EXPECT_TRUE(c) << c.error().message;
        co_return co_await names(pool);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "released", "middle", "after"}));
}

TEST_F(TransactionTest, ATransactionOnAPoolOfOneNeverNeedsASecondConnection) {
    // Reads through the transaction's executor run on its connection; with one connection in the pool a
    // second acquire would wait out the whole acquire time-out.
    auto r = pgtest::run([](boost::asio::io_context& io) -> awaitable<std::expected<std::int64_t, pg::Error>> {
        pg::PoolOptions o;
        o.url = url_;
        o.acquire_timeout = std::chrono::milliseconds(200);
        auto pool = *pg::Pool::create(io.get_executor(), o);
        auto tx = co_await pg::Executor(pool).begin();
        if (!tx) co_return std::unexpected(tx.error());
        pg::Executor db(*tx);
        co_await db.execute(kInsert, std::int64_t{1}, "one");
        auto inside = co_await db.query_one("-- no parameters\nSELECT count(*) AS n FROM t_item");
        if (!inside) co_return std::unexpected(inside.error());
        auto outside = co_await pg::Executor(pool).query("-- no parameters\nSELECT 1");
        EXPECT_EQ(outside.error().kind, pg::ErrorKind::PoolTimeout);
        co_await tx->commit();
        co_return inside->get<std::int64_t>("n");
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, 1);
}

TEST_F(TransactionTest, SettingsSentBeforeAStatementHoldForThatStatementAlone) {
    auto r = pgtest::run([](boost::asio::io_context& io) -> awaitable<std::expected<void, pg::Error>> {
        auto pool = pgtest::make_pool(io, url_);  // one connection: every statement below shares it
        pg::Executor db(pool);
        const std::string setup = "-- no parameters\nselect set_config('statement_timeout', '200ms', true)";
        // A time-out set this way bounds the statement after it, which a setting inside it never could.
        const std::string sleep = "-- no parameters\nselect pg_sleep(2)";
        auto slow = co_await db.run_after(setup, sleep, pg::Params{});
        EXPECT_FALSE(slow);
        if (!slow) {
            EXPECT_EQ(slow.error().sqlstate, "57014") << slow.error().message;
        }
        // What the statement wrote is committed with it.
        pg::Params row;
        row.add(std::int64_t{1}).add(std::string("kept"));
        const std::string insert = kInsert;
        EXPECT_TRUE(co_await db.run_after(setup, insert, row));
        const auto seen = co_await names(db);
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen.empty() ? std::string() : seen[0], "kept");
        // The setting ended with the statement's round.
        auto now = co_await db.query_one("-- no parameters\nselect current_setting('statement_timeout') as value");
        EXPECT_TRUE(now);
        if (now) {
            EXPECT_EQ(now->get<std::string>("value"), "0");
        }
        EXPECT_TRUE(co_await db.query("-- no parameters\nselect pg_sleep(0.4)"));
        co_return std::expected<void, pg::Error>{};
    });
    ASSERT_TRUE(r) << r.error().message;
}

}  // namespace
