#pragma once
// A migrated database per test process for the content stores, with plain-SQL rows for the users, teams and
// repositories the tests hang their content on, and a way to run store coroutines from a test body.
#include <chrono>
#include <exception>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"
#include "vtest/test_db.hpp"

namespace content_test {

template <class T>
boost::asio::awaitable<void> store_into(std::shared_ptr<std::optional<T>> slot, boost::asio::awaitable<T> work) {
    slot->emplace(co_await std::move(work));
}

class ContentDb : public ::testing::Test {
protected:
    void SetUp() override {
        VTEST_REQUIRE_PG();
        if (url().empty()) {
            try {
                url() = vtest::fresh_database("content");
            } catch (const std::exception& e) {
                GTEST_SKIP() << "no migrated template database: " << e.what();
            }
        }
        pg::PoolOptions options;
        options.url = url();
        options.max_connections = 4;
        options.acquire_timeout = std::chrono::seconds(10);
        pool_ = *pg::Pool::create(io_.get_executor(), options);
    }

    static std::string& url() {
        static std::string u;
        return u;
    }

    // A spawned coroutine's outcome, once it has one.
    template <class T>
    struct Pending {
        std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
        std::shared_ptr<std::exception_ptr> failure = std::make_shared<std::exception_ptr>();
        bool ready() const { return value->has_value() || *failure; }
    };

    // Starts a coroutine; it makes progress whenever a test waits for anything.
    template <class T>
    Pending<T> spawn(boost::asio::awaitable<T> work) {
        Pending<T> p;
        boost::asio::co_spawn(io_, store_into(p.value, std::move(work)),
                              [failure = p.failure](std::exception_ptr e) { *failure = e; });
        return p;
    }

    // Runs the coroutine (and whatever else was spawned) until it is done.
    template <class T>
    T wait(boost::asio::awaitable<T> work) {
        return settle(spawn(std::move(work)));
    }

    template <class T>
    T settle(Pending<T> p) {
        while (!p.ready()) {
            io_.restart();
            io_.run_one_for(std::chrono::milliseconds(50));
        }
        if (*p.failure) std::rethrow_exception(*p.failure);
        return std::move(**p.value);
    }

    // Lets spawned work run for a while, for tests that need a writer to reach a lock and wait there.
    void run_for(std::chrono::milliseconds span) {
        io_.restart();
        io_.run_for(span);
    }

    // A value that a test cannot do without: fails the test with the store error when it is missing.
    template <class T>
    static T must(models::DbResult<T> r) {
        if (!r) {
            ADD_FAILURE() << "store error: " << r.error().debug();
            throw std::runtime_error(r.error().debug());
        }
        return std::move(*r);
    }

    pg::Executor db() { return pg::Executor(pool_); }

    pg::Transaction begin() {
        auto tx = wait(db().begin());
        if (!tx) throw std::runtime_error("begin: " + tx.error().message);
        return std::move(*tx);
    }

    // Set-up helpers stop the test at a failure: a fatal assertion inside a helper would return only from
    // the helper, and the test body would go on over a database that lacks what it expects.
    void commit(pg::Transaction& tx) {
        auto r = wait(tx.commit());
        if (!r) fail_setup("commit", r.error().message);
    }

    // Runs a statement whose only result is a bigint column `id`.
    template <class... A>
    std::int64_t insert_id(const std::string& sql, const A&... args) {
        auto row = wait(db().query_one(sql, args...));
        if (!row) throw std::runtime_error(sql + ": " + row.error().message);
        return row->template get<std::int64_t>("id");
    }

    void exec(const std::string& sql) {
        auto r = wait(db().run_script(sql));
        if (!r) fail_setup(sql, r.error().message);
    }

    [[noreturn]] static void fail_setup(const std::string& what, const std::string& error) {
        ADD_FAILURE() << what << ": " << error;
        throw std::runtime_error(what + ": " + error);
    }

    // Runs spawned work until some backend of this database waits on a lock: the point at which a test of
    // row locking may let the holder go on.
    void run_until_lock_waiter() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            run_for(std::chrono::milliseconds(20));
            auto row = wait(db().query_one(
                "-- no parameters\n"
                "select count(*)::bigint as n from pg_stat_activity "
                "where datname = current_database() and wait_event_type = 'Lock'"));
            if (!row) fail_setup("lock waiters", row.error().message);
            if (row->template get<std::int64_t>("n") > 0) return;
        }
        fail_setup("lock waiters", "no backend came to wait on a lock");
    }

    models::UserId user(const std::string& username) {
        return {insert_id("-- $1 - username\n"
                          "insert into user_ (username, email, name) values ($1, $1 || '@example.com', $1) "
                          "returning id",
                          username)};
    }

    models::TeamId team(const std::string& slug) {
        return {insert_id("-- $1 - slug\ninsert into team (name, slug) values ($1, $1) returning id", slug)};
    }

    models::RepoId repo(const std::string& slug, models::UserId owner,
                        std::optional<models::TeamId> team = std::nullopt) {
        return {insert_id("-- $1 - slug\n-- $2 - creator\n-- $3 - team\n"
                          "insert into repo (created_by_id, team_id, name, slug) "
                          "values ($2, $3, $1, $1) returning id",
                          slug, owner, team)};
    }

    boost::asio::io_context io_;
    std::shared_ptr<pg::Pool> pool_;
};

}  // namespace content_test
