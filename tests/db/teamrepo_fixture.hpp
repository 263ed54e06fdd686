#pragma once
// A fresh migrated database per test, a pool on it, and small builders for the rows the team and
// repository stores stand on. Users are inserted with plain SQL: the user store is not under test here.
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "db/repo.hpp"
#include "db/team.hpp"
#include "pg/pool.hpp"
#include "vtest/test_db.hpp"

namespace teamrepo_test {

class StoreTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    std::shared_ptr<pg::Pool> pool;

    void SetUp() override {
        VTEST_REQUIRE_PG();
        pool = make_pool(vtest::fresh_database("teamrepo"));
    }

    std::shared_ptr<pg::Pool> make_pool(const std::string& url) {
        auto p = pg::Pool::create(io.get_executor(), pg::PoolOptions{.url = url});
        if (!p) throw std::runtime_error("pool: " + p.error().message);
        return *p;
    }

    // A pool whose server never answers: an operation that must not send a statement still succeeds on
    // it, one that sends a statement fails.
    std::shared_ptr<pg::Pool> dead_pool() {
        auto p = pg::Pool::create(io.get_executor(),
                                  pg::PoolOptions{.url = "postgresql://nobody@127.0.0.1:1/none",
                                                  .acquire_timeout = std::chrono::seconds(5),
                                                  .connect_timeout = std::chrono::seconds(2)});
        if (!p) throw std::runtime_error("pool: " + p.error().message);
        return *p;
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        io.restart();
        io.run();
        return fut.get();
    }

    // The value of a store call that must succeed.
    template <class T>
    T ok(boost::asio::awaitable<models::DbResult<T>> task) {
        auto r = run(std::move(task));
        if (!r) throw std::runtime_error("store call failed: " + r.error().debug());
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    // Plain SQL for fixtures and for reading back what a store wrote.
    void exec(const std::string& sql) {
        auto r = run(pg::Executor(pool).run_script(sql));
        if (!r) throw std::runtime_error("fixture SQL failed: " + r.error().message + ": " + sql);
    }
    std::int64_t count(const std::string& sql) {
        auto r = run(pg::Executor(pool).query_one(sql));
        if (!r) throw std::runtime_error("fixture SQL failed: " + r.error().message + ": " + sql);
        return r->get<std::int64_t>("n");
    }

    models::UserId user(const std::string& username, bool active = true, const std::string& name = "") {
        auto r = run(pg::Executor(pool).query_one(
            "insert into user_ (username, email, name, is_active) values ($1, $2, $3, $4) returning id", username,
            username + "@example.com", name.empty() ? username : name, active));
        if (!r) throw std::runtime_error("user insert failed: " + r.error().message);
        return r->get<models::UserId>("id");
    }

    models::Team team(const std::string& slug, bool active = true) {
        auto t = ok(models::team::create(pool, slug + " team", slug));
        if (!active) t = ok(models::team::update(pool, t, models::TeamChanges{.is_active = false}));
        return t;
    }

    models::Repo repo(models::UserId creator, const std::string& slug, std::optional<models::TeamId> team = {},
                      models::RepoVisibility visibility = models::RepoVisibility::Public) {
        return ok(models::repo::create(pool, models::NewRepo{.created_by_id = creator,
                                                             .team_id = team,
                                                             .name = slug + " name",
                                                             .slug = slug,
                                                             .visibility = visibility}));
    }
};

// The constraint name of a failed store call, or a description of what came back instead.
template <class T>
std::string constraint_of(const models::DbResult<T>& r) {
    if (r) return "<success>";
    if (!r.error().is(models::DbError::Kind::Constraint)) return r.error().debug();
    return r.error().constraint_name();
}

template <class T>
bool is_not_found(const models::DbResult<T>& r) {
    return !r && r.error().is(models::DbError::Kind::NotFound);
}

}  // namespace teamrepo_test
