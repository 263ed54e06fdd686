// Transactions and savepoints on one connection, against the real server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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

    static constexpr const char* kBehind = "-- $1 - n\nSELECT $1::int + 1 AS n, (SELECT count(*) FROM t_item) AS items";
    // How often kBehind is prepared on the pool's one connection.
    static awaitable<std::int64_t> times_prepared(std::shared_ptr<pg::Pool> pool) {
        const std::string statement = kBehind;
        auto c = co_await pg::Executor(pool).query_one(
            "-- $1 - statement\nSELECT count(*) AS n FROM pg_prepared_statements WHERE statement = $1", statement);
        co_return c ? c->get<std::int64_t>("n") : -1;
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

// A statement that always follows a BEGIN or a savepoint's start or undoing goes out in their round, and is
// prepared there on its first use: it answers as alone, and is parsed once per connection, not at every run.
// A preparation its round skipped or refused is not taken as done.
TEST_F(TransactionTest, AStatementBehindDeferredStatementsIsPreparedInTheirRound) {
    auto r = pgtest::run([](boost::asio::io_context& io) -> awaitable<std::expected<void, pg::Error>> {
        auto pool = pgtest::make_pool(io, url_);  // one connection: every statement below shares it
        const std::string behind = kBehind;
        enum class Before { Begin, SavepointStart, SavepointUndone };
        struct Case {
            const char* name;
            Before before;
        };
        const Case cases[] = {{"behind BEGIN", Before::Begin},
                              {"behind a savepoint's start", Before::SavepointStart},
                              {"behind a dropped savepoint's undoing", Before::SavepointUndone}};
        std::int64_t id = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            for (int run = 1; run <= 3; ++run) {
                auto tx = co_await pg::Executor(pool).begin();
                if (!tx) co_return std::unexpected(tx.error());
                pg::Executor db(*tx);
                std::optional<pg::Transaction> sp;
                if (c.before != Before::Begin) {
                    EXPECT_TRUE(co_await db.execute(kInsert, ++id, "outer"));
                    auto started = co_await db.begin();
                    if (!started) co_return std::unexpected(started.error());
                    sp.emplace(std::move(*started));
                }
                if (c.before == Before::SavepointUndone) {
                    EXPECT_FALSE(co_await pg::Executor(*sp).execute(kInsert, id, "clash"));
                    sp.reset();  // its undoing waits for the next statement
                }
                pg::Executor on = sp ? pg::Executor(*sp) : db;
                auto row = co_await on.query_one(behind, run);
                EXPECT_TRUE(row) << (row ? "" : row.error().message);
                if (row) {
                    EXPECT_EQ(row->get<std::int32_t>("n"), run + 1);
                    EXPECT_EQ(row->get<std::int64_t>("items"), c.before == Before::Begin ? 0 : run);
                }
                sp.reset();
                EXPECT_TRUE(co_await tx->commit());
            }
            EXPECT_EQ(co_await times_prepared(pool), 1);
            pool = pgtest::make_pool(io, url_);  // a fresh connection, with nothing prepared
            EXPECT_TRUE(co_await pg::Executor(pool).execute("-- no parameters\nDELETE FROM t_item"));
        }

        // A statement the server refuses answers with its own error at every run, and is never taken as prepared.
        const std::string broken = "-- $1 - n\nSELECT $1::int FROM t_no_such_table";
        for (int run = 0; run < 2; ++run) {
            auto tx = co_await pg::Executor(pool).begin();
            auto refused = co_await pg::Executor(*tx).query(broken, run);
            EXPECT_FALSE(refused);
            if (!refused) { EXPECT_EQ(refused.error().sqlstate, "42P01") << refused.error().message; }
        }
        // A savepoint started in an aborted transaction fails, and so the statement behind it, unprepared.
        {
            auto tx = co_await pg::Executor(pool).begin();
            pg::Executor db(*tx);
            EXPECT_TRUE(co_await db.execute(kInsert, std::int64_t{100}, "first"));
            EXPECT_FALSE(co_await db.execute(kInsert, std::int64_t{100}, "clash"));
            auto sp = co_await db.begin();
            auto skipped = co_await pg::Executor(*sp).query_one(behind, 7);
            EXPECT_FALSE(skipped);
            if (!skipped) { EXPECT_EQ(skipped.error().sqlstate, "25P02") << skipped.error().message; }
        }
        EXPECT_EQ(co_await times_prepared(pool), 0);
        {
            auto tx = co_await pg::Executor(pool).begin();
            auto row = co_await pg::Executor(*tx).query_one(behind, 7);
            EXPECT_TRUE(row && row->get<std::int32_t>("n") == 8);
            EXPECT_TRUE(co_await tx->commit());
        }
        EXPECT_EQ(co_await times_prepared(pool), 1);

        // A plan lost under the prepared statement (its result type changed) fails that one transaction; the
        // next prepares it afresh.
        const std::string names_sql = "-- no parameters\nSELECT name FROM t_item ORDER BY id";
        for (int run = 0; run < 3; ++run) {
            if (run == 1) {
                EXPECT_TRUE(co_await pg::Executor(pool).execute("-- no parameters\nALTER TABLE t_item ALTER COLUMN name TYPE varchar(50)"));
            }
            auto tx = co_await pg::Executor(pool).begin();
            auto read = co_await pg::Executor(*tx).query(names_sql);
            if (run == 1) {
                EXPECT_FALSE(read);
                if (!read) { EXPECT_EQ(read.error().sqlstate, "0A000") << read.error().message; }
            } else {
                EXPECT_TRUE(read) << run << ": " << (read ? "" : read.error().message);
            }
        }
        co_return std::expected<void, pg::Error>{};
    });
    ASSERT_TRUE(r) << r.error().message;
}

// A statement sent later goes out with the transaction's next round, in its place among what is owed: the
// next statement sees what it did, and its answer is there once that round was read. Behind a savepoint of its
// own its failure undoes only it and the round goes on; without one the failure is the round's.
TEST_F(TransactionTest, AStatementSentLaterGoesOutWithTheNextRound) {
    auto r = pgtest::run([](boost::asio::io_context& io) -> awaitable<std::expected<void, pg::Error>> {
        auto pool = pgtest::make_pool(io, url_);
        const auto sqlstate = [](pg::Later& later) {
            auto a = later.take();
            return a ? std::string("ok") : a.error().sqlstate.empty() ? a.error().message : a.error().sqlstate;
        };
        enum class Then { Commit, Statement };
        struct Case {
            const char* name;
            bool behind_savepoint;
            std::int64_t id;  // 1 clashes with the row the transaction wrote first
            Then then;
            bool committed;
            std::vector<std::string> kept;
            const char* answer;
        };
        const std::vector<Case> cases = {
            {"then COMMIT", false, 2, Then::Commit, true, {"outer", "later"}, "ok"},
            {"then a statement", false, 2, Then::Statement, true, {"outer", "later", "after"}, "ok"},
            {"failing behind a savepoint, then COMMIT", true, 1, Then::Commit, true, {"outer"}, "23505"},
            {"failing behind a savepoint, then a statement", true, 1, Then::Statement, true, {"outer", "after"}, "23505"},
            {"behind a savepoint, then a statement", true, 2, Then::Statement, true, {"outer", "later", "after"}, "ok"},
            {"failing without a savepoint, then COMMIT", false, 1, Then::Commit, false, {}, "23505"},
            {"failing without a savepoint, then a statement", false, 1, Then::Statement, false, {}, "23505"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_TRUE(co_await pg::Executor(pool).execute("-- no parameters\nDELETE FROM t_item"));
            auto tx = co_await pg::Executor(pool).begin();
            if (!tx) co_return std::unexpected(tx.error());
            pg::Executor db(*tx);
            EXPECT_TRUE(co_await db.execute(kInsert, std::int64_t{1}, "outer"));
            auto later = c.behind_savepoint ? db.later_behind_savepoint(kInsert, c.id, "later") : db.later(kInsert, c.id, "later");
            if (!later) co_return std::unexpected(later.error());
            if (c.then == Then::Statement) {
                // Sees the row the statement sent later wrote, or answers its failure.
                auto seen = co_await db.query_one("-- no parameters\nSELECT count(*) AS n FROM t_item");
                EXPECT_EQ(seen.has_value(), c.committed);
                EXPECT_EQ(sqlstate(*later), c.answer);
                if (seen) { EXPECT_TRUE(co_await db.execute(kInsert, std::int64_t{3}, "after")); }
            }
            auto done = co_await tx->commit();
            EXPECT_EQ(done.has_value(), c.committed);
            if (c.then == Then::Commit) { EXPECT_EQ(sqlstate(*later), c.answer); }
            const auto kept = co_await names(pool);
            EXPECT_EQ(kept, c.kept);
        }

        // Two sent later and a savepoint begun between them, in their order: the first fails behind its own
        // savepoint, the savepoint's statement fails and is undone, the second is kept.
        EXPECT_TRUE(co_await pg::Executor(pool).execute("-- no parameters\nDELETE FROM t_item"));
        {
            auto tx = co_await pg::Executor(pool).begin();
            if (!tx) co_return std::unexpected(tx.error());
            pg::Executor db(*tx);
            EXPECT_TRUE(co_await db.execute(kInsert, std::int64_t{1}, "outer"));
            auto first = db.later_behind_savepoint(kInsert, std::int64_t{1}, "first");
            auto sp = co_await db.begin();
            EXPECT_FALSE(co_await pg::Executor(*sp).execute(kInsert, std::int64_t{1}, "clash"));
            EXPECT_TRUE(co_await sp->rollback());
            auto second = db.later(kInsert, std::int64_t{2}, "second");
            EXPECT_TRUE(first && second);
            EXPECT_TRUE(co_await tx->commit());
            if (first) { EXPECT_EQ(sqlstate(*first), "23505"); }
            if (second) { EXPECT_EQ(sqlstate(*second), "ok"); }
            const auto kept = co_await names(pool);
            EXPECT_EQ(kept, (std::vector<std::string>{"outer", "second"}));
        }
        // Dropped before its round: nothing was sent, and the answer says so.
        EXPECT_TRUE(co_await pg::Executor(pool).execute("-- no parameters\nDELETE FROM t_item"));
        {
            std::optional<pg::Later> later;
            {
                auto tx = co_await pg::Executor(pool).begin();
                if (!tx) co_return std::unexpected(tx.error());
                auto l = pg::Executor(*tx).later(kInsert, std::int64_t{1}, "dropped");
                if (l) later.emplace(std::move(*l));
            }
            EXPECT_TRUE(later && later->take().error().kind == pg::ErrorKind::Usage);
            EXPECT_TRUE((co_await names(pool)).empty());
        }
        // One that went out is undone with the rest; one still owed at the rollback never runs, and its
        // failure cannot fail the rollback.
        {
            auto tx = co_await pg::Executor(pool).begin();
            if (!tx) co_return std::unexpected(tx.error());
            auto later = pg::Executor(*tx).later(kInsert, std::int64_t{2}, "rolled back");
            EXPECT_TRUE(co_await pg::Executor(*tx).execute(kInsert, std::int64_t{1}, "first"));
            auto clash = pg::Executor(*tx).later(kInsert, std::int64_t{1}, "clash");
            EXPECT_TRUE(co_await tx->rollback());
            EXPECT_TRUE(later && later->take().has_value());
            EXPECT_TRUE(clash && clash->take().error().kind == pg::ErrorKind::Usage);
            EXPECT_TRUE((co_await names(pool)).empty());
        }
        // Only a transaction has a next round to send it with.
        EXPECT_EQ(pg::Executor(pool).later(kInsert, std::int64_t{1}, "nowhere").error().kind, pg::ErrorKind::Usage);
        co_return std::expected<void, pg::Error>{};
    });
    ASSERT_TRUE(r) << r.error().message;
}

// Work given to a COMMIT runs once the statements owed before it are answered, before the COMMIT itself
// answers: while the commit still waits (its deferred check takes a lock another session holds), the work has
// run and found every owed answer there. A round that failed before them never runs it.
TEST_F(TransactionTest, WorkGivenToACommitRunsOnceTheOwedAnswersAreInAndBeforeTheCommitAnswers) {
    auto r = pgtest::run_bounded(
        [](boost::asio::io_context& io) -> awaitable<std::expected<void, pg::Error>> {
            auto pool = pgtest::make_pool(io, url_, 2);
            auto made = co_await pg::Executor(pool).run_script(
                "CREATE OR REPLACE FUNCTION t_item_waits() RETURNS trigger LANGUAGE plpgsql AS "
                "$$ BEGIN PERFORM pg_advisory_xact_lock(4242); RETURN NULL; END $$;"
                "CREATE CONSTRAINT TRIGGER t_item_waits AFTER INSERT ON t_item DEFERRABLE INITIALLY DEFERRED "
                "FOR EACH ROW EXECUTE FUNCTION t_item_waits();");
            if (!made) co_return std::unexpected(made.error());
            auto holder = co_await pool->session();
            if (!holder) co_return std::unexpected(holder.error());
            if (auto held = co_await pg::Executor(*holder).execute("-- no parameters\nSELECT pg_advisory_lock(4242)"); !held)
                co_return std::unexpected(held.error());

            auto tx = co_await pg::Executor(pool).begin();
            if (!tx) co_return std::unexpected(tx.error());
            EXPECT_TRUE(co_await pg::Executor(*tx).execute(kInsert, std::int64_t{1}, "kept"));
            auto later = pg::Executor(*tx).later(kBehind, 41);
            if (!later) co_return std::unexpected(later.error());
            int ran = 0;
            bool answered_when_ran = false;
            std::optional<std::expected<void, pg::Error>> committed;
            boost::asio::co_spawn(
                io,
                [&]() -> awaitable<void> {
                    committed = co_await tx->commit([&] {
                        ++ran;
                        answered_when_ran = later->ready();
                    });
                },
                boost::asio::detached);
            while (ran == 0) co_await pgtest::sleep_for(std::chrono::milliseconds(2));
            EXPECT_FALSE(committed.has_value());
            EXPECT_TRUE(answered_when_ran);
            if (auto let_go = co_await pg::Executor(*holder).execute("-- no parameters\nSELECT pg_advisory_unlock(4242)"); !let_go)
                co_return std::unexpected(let_go.error());
            while (!committed) co_await pgtest::sleep_for(std::chrono::milliseconds(2));
            EXPECT_TRUE(*committed);
            EXPECT_EQ(ran, 1);
            auto answer = later->take();
            EXPECT_TRUE(answer && answer->size() == 1 && (*answer)[0].get<std::int32_t>("n") == 42);
            const auto kept = co_await names(pool);
            EXPECT_EQ(kept, (std::vector<std::string>{"kept"}));

            // An owed statement that fails (not behind a savepoint of its own) fails the round: no work, and
            // the commit fails.
            auto failing = co_await pg::Executor(pool).begin();
            if (!failing) co_return std::unexpected(failing.error());
            auto clash = pg::Executor(*failing).later(kInsert, std::int64_t{1}, "clash");
            EXPECT_TRUE(clash);
            int ran_after_failure = 0;
            EXPECT_FALSE(co_await failing->commit([&] { ++ran_after_failure; }));
            EXPECT_EQ(ran_after_failure, 0);
            const auto still = co_await names(pool);
            EXPECT_EQ(still, (std::vector<std::string>{"kept"}));
            co_return std::expected<void, pg::Error>{};
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(r) << "the work given to the COMMIT did not run while the COMMIT waited";
    ASSERT_TRUE(*r) << r->error().message;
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
        if (!slow) { EXPECT_EQ(slow.error().sqlstate, "57014") << slow.error().message; }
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
        if (now) { EXPECT_EQ(now->get<std::string>("value"), "0"); }
        EXPECT_TRUE(co_await db.query("-- no parameters\nselect pg_sleep(0.4)"));
        co_return std::expected<void, pg::Error>{};
    });
    ASSERT_TRUE(r) << r.error().message;
}

}  // namespace
