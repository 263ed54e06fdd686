// Store errors: how client failures become DbError, against the real server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"
#include "vtest/test_db.hpp"

namespace {

using boost::asio::awaitable;
using namespace models;

// Runs one coroutine to its end on a context of its own and returns its result; an exception
// thrown in it comes out of get(). The context is passed to make so that pools can be built on it.
// io.run() must come before get(): no other thread drives the context, so get() would otherwise
// wait for ever.
template <class Make>
auto run(Make&& make) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, make(io), boost::asio::use_future);
    io.run();
    return fut.get();
}

// The pool works on the executor of the given context, so it is of use only inside the run() call
// that owns that context.
std::shared_ptr<pg::Pool> pool_for(boost::asio::io_context& io, const std::string& url,
                                   std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    pg::PoolOptions o;
    o.url = url;
    o.acquire_timeout = wait;
    return *pg::Pool::create(io.get_executor(), o);
}

// The tests share one database, filled once for the suite. The only inserts they try are ones a
// constraint refuses, so none depends on rows another has left.
class DbErrorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Suite set-up runs before any SetUp, so it has to check for a server itself.
        if (vtest::cluster_url().empty()) return;
        url_ = vtest::empty_database("db_error");
        run([](boost::asio::io_context& io) -> awaitable<void> {
            auto pool = pool_for(io, url_);
            // The unique index is over lower(username), so names differing only in case collide.
            // The status column has no check, which lets in 'paused', a word the token enumeration
            // does not know.
            auto r = co_await pg::Executor(pool).run_script(R"sql(
                CREATE TABLE e_user (id bigint PRIMARY KEY, username text NOT NULL);
                CREATE UNIQUE INDEX unique_e_user_username ON e_user (lower(username));
                CREATE TABLE e_token (user_id bigint NOT NULL REFERENCES e_user (id), status text NOT NULL);
                INSERT INTO e_user VALUES (1, 'Alice');
                INSERT INTO e_token VALUES (1, 'active'), (1, 'paused');
            )sql");
            // A non-fatal check, as everywhere in these coroutines: gtest's ASSERT macros use a
            // plain return, which a coroutine may not contain.
            EXPECT_TRUE(r) << r.error().message;
        });
    }
    void SetUp() override { VTEST_REQUIRE_PG(); }
    // Static because gtest makes a new fixture object for each test, while the database is made
    // once.
    static std::string url_;
};
std::string DbErrorTest::url_;

// Both ways to fail, the query and the decoding of its row, go through db_fail, so callers see one
// error type. The executor is taken by value, so the coroutine's frame holds its own while it is
// suspended.
awaitable<DbResult<std::string>> username_of(pg::Executor db, UserId id) {
    auto row = co_await db.query_one("-- $1 - user id\nSELECT username FROM e_user WHERE id = $1", id);
    if (!row) co_return db_fail(row.error());
    auto name = pg::decode_row(*row, [](const pg::Row& r) { return r.get<Username>("username"); });
    if (!name) co_return db_fail(name.error());
    co_return name->value;
}

TEST_F(DbErrorTest, FailuresMapToTheirVariants) {
    run([](boost::asio::io_context& io) -> awaitable<void> {
        auto pool = pool_for(io, url_);
        pg::Executor db(pool);

        // Only user 1 is stored, so the query finds no row, and that comes back as an error rather
        // than as an empty name.
        auto missing = co_await username_of(db, UserId{404});
        EXPECT_EQ(missing.error().debug(), "NotFound");
        EXPECT_EQ(missing.error().message(), "not found");

        // Id 2 is free, so the primary key is not what refuses the row: "ALICE" lowers to "alice",
        // as the stored "Alice" does.
        auto dup = co_await db.execute("-- $1 - id, $2 - username\nINSERT INTO e_user VALUES ($1, $2)", UserId{2}, "ALICE");
        DbError d = db_error(dup.error());
        EXPECT_EQ(d.constraint_name(), "unique_e_user_username");
        EXPECT_EQ(d.message(), "constraint violated: unique_e_user_username");
        EXPECT_EQ(d.debug(), "Constraint(\"unique_e_user_username\")");

        // The table definition gives the foreign key no name, so the one expected is what
        // PostgreSQL builds from table and column: e_token, user_id, fkey.
        auto fk = co_await db.execute("-- $1 - user id\nINSERT INTO e_token VALUES ($1, 'active')", UserId{77});
        EXPECT_EQ(db_error(fk.error()).constraint_name(), "e_token_user_id_fkey");

        // A server error that names no constraint keeps the client's own message.
        auto bad = co_await db.query("-- no parameters\nSELECT 1/0");
        DbError b = db_error(bad.error());
        EXPECT_TRUE(b.is(DbError::Kind::Driver));
        EXPECT_EQ(b.message(), "division by zero");
    });
}

TEST_F(DbErrorTest, LockAndPoolTimeoutsAreDriverErrors) {
    run([](boost::asio::io_context& io) -> awaitable<void> {
        pg::PoolOptions o;
        o.url = url_;
        // Exactly enough for the holder and the waiter; with a third connection the last read
        // would get one and wait on the table lock instead of on the pool.
        o.max_connections = 2;
        o.acquire_timeout = std::chrono::milliseconds(300);
        auto pool = *pg::Pool::create(io.get_executor(), o);
        auto holder = co_await pg::Executor(pool).begin();
        // This mode conflicts even with the lock of a plain SELECT, and it is kept until the
        // holder's transaction ends.
        EXPECT_TRUE(co_await pg::Executor(*holder).execute("-- no parameters\nLOCK TABLE e_user IN ACCESS EXCLUSIVE MODE"));

        auto waiter = co_await pg::Executor(pool).begin();
        pg::Executor w(*waiter);
        // Without a limit the read below would never return, since the holder lives in this same
        // coroutine and cannot let go while it waits. LOCAL ends the setting with the transaction.
        EXPECT_TRUE(co_await w.execute("-- no parameters\nSET LOCAL lock_timeout = '100ms'"));
        auto locked = co_await username_of(w, UserId{1});
        EXPECT_TRUE(locked.error().is(DbError::Kind::Driver));
        EXPECT_EQ(locked.error().message(), "canceling statement due to lock timeout");

        // Both connections are held: the third caller waits out the acquire time-out.
        auto starved = co_await username_of(pool, UserId{1});
        EXPECT_TRUE(starved.error().is(DbError::Kind::Driver));
        // Both time-outs are of kind Driver, so a caller tells them apart by the client error kept
        // inside.
        EXPECT_EQ(starved.error().driver_error().kind, pg::ErrorKind::PoolTimeout);
        EXPECT_NE(starved.error().message().find("timed out"), std::string::npos);
    });
}

TEST_F(DbErrorTest, AnUnknownStoredWordFailsOnlyThatRead) {
    run([](boost::asio::io_context& io) -> awaitable<void> {
        auto pool = pool_for(io, url_);
        pg::Executor db(pool);
        // The query itself succeeds. Of the rows 'active' and 'paused' the first would decode, but
        // the second fails the whole decode_rows call.
        auto rows = co_await db.query("-- no parameters\nSELECT status FROM e_token ORDER BY status");
        EXPECT_TRUE(rows);
        auto statuses = pg::decode_rows(*rows, [](const pg::Row& r) { return r.get<ApiTokenStatus>("status"); });
        EXPECT_FALSE(statuses);
        // The expectation above does not stop the test, and the error read below exists only when
        // decoding failed.
        if (statuses) co_return;
        DbError e = db_error(statuses.error());
        EXPECT_TRUE(e.is(DbError::Kind::Driver));
        // The text names api_token although the row came from e_token: it belongs to the
        // enumeration, not to the table queried.
        EXPECT_EQ(e.message(), "api_token.status must be constrained to 'active', 'revoked', or 'deleted'");

        // The same pool goes on serving.
        auto name = co_await username_of(db, UserId{1});
        EXPECT_EQ(name.value(), "Alice");
    });
}

// Needs no server, so it stands outside the fixture. The last case shows that a driver error
// displays the client's message with nothing added.
TEST(DbErrorTexts, EveryVariantDisplaysItsText) {
    const std::pair<DbError, std::string_view> cases[] = {
        {DbError::not_found(), "not found"},
        {DbError::constraint("reserved_team_slug"), "constraint violated: reserved_team_slug"},
        {DbError(DbError::Kind::UserInactive), "user is inactive"},
        {DbError(DbError::Kind::UserNotStaff), "user is not a staff member"},
        {DbError(DbError::Kind::Password), "password verification failed"},
        {DbError(DbError::Kind::ApiTokenNotFound), "API token not found"},
        {DbError(DbError::Kind::ApiTokenInactive), "API token is inactive"},
        {DbError(DbError::Kind::ApiTokenExpired), "API token is expired"},
        {DbError::driver(pg::make_error(pg::ErrorKind::Connect, "connection refused")), "connection refused"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

}  // namespace
