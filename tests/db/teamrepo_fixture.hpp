#pragma once
// The team and repository store suites stand on the test world (a fresh database per test); this adds a pool
// that never answers and the builders in the forms these suites use: users by id, repositories named
// "<slug> name".
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "db/repo.hpp"
#include "db/team.hpp"
#include "pg/pool.hpp"
#include "vtest/world.hpp"

namespace teamrepo_test {

class StoreTest : public vtest::WorldTest {
protected:
    std::shared_ptr<pg::Pool> pool;

    void SetUp() override {
        vtest::WorldTest::SetUp();
        if (HasFatalFailure()) return;
        pool = world().pool();
    }

    // A pool whose server never answers: an operation that must not send a statement still succeeds on
    // it, one that sends a statement fails.
    std::shared_ptr<pg::Pool> dead_pool() {
        auto p = pg::Pool::create(vtest::runtime().io().get_executor(), pg::PoolOptions{.url = "postgresql://nobody@127.0.0.1:1/none",
                                                                                        .acquire_timeout = std::chrono::seconds(5),
                                                                                        .connect_timeout = std::chrono::seconds(2)});
        if (!p) throw std::runtime_error("pool: " + p.error().message);
        return *p;
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return wait(std::move(task));
    }

    // The value of a store call that must succeed.
    template <class T>
    T ok(boost::asio::awaitable<models::DbResult<T>> task) {
        auto r = run(std::move(task));
        if (!r) throw std::runtime_error("store call failed: " + r.error().debug());
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    models::UserId user(const std::string& username, bool active = true, const std::string& name = "") {
        vtest::UserOptions options;
        options.active = active;
        options.name = name;
        return world().user(username, options).id;
    }

    models::Repo repo(models::UserId creator, const std::string& slug, std::optional<models::TeamId> team = {},
                      models::RepoVisibility visibility = models::RepoVisibility::Public) {
        vtest::RepoOptions options;
        options.team = team;
        options.visibility = visibility;
        options.name = slug + " name";
        return world().repo(creator, slug, options);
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
