#pragma once
// The content store suites stand on the test world (a fresh database per test); this adds transactions that
// stop the test when they fail, coroutines left running while a test looks on, and users, teams and
// repositories by id.
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"
#include "vtest/world.hpp"

namespace content_test {

class ContentDb : public vtest::WorldTest {
protected:
    // A spawned coroutine's outcome, once it has one.
    template <class T>
    struct Pending {
        std::future<std::optional<T>> outcome;
        bool ready() const { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    };

    // Starts a coroutine on the test runtime; it goes on while the test does other things.
    template <class T>
    Pending<T> spawn(boost::asio::awaitable<T> work) {
        return {vtest::WorldTest::spawn(std::move(work))};
    }

    template <class T>
    T settle(Pending<T> p) {
        return std::move(*p.outcome.get());
    }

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

    [[noreturn]] static void fail_setup(const std::string& what, const std::string& error) {
        ADD_FAILURE() << what << ": " << error;
        throw std::runtime_error(what + ": " + error);
    }

    // Waits until some backend of this database waits on a lock: the point at which a test of row locking
    // may let the holder go on.
    void run_until_lock_waiter() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            auto row =
                wait(db().query_one("-- no parameters\n"
                                    "select count(*)::bigint as n from pg_stat_activity "
                                    "where datname = current_database() and wait_event_type = 'Lock'"));
            if (!row) fail_setup("lock waiters", row.error().message);
            if (row->template get<std::int64_t>("n") > 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        fail_setup("lock waiters", "no backend came to wait on a lock");
    }

    models::UserId user(const std::string& username) { return world().user(username).id; }

    models::TeamId team(const std::string& slug) { return world().team(slug).id; }

    models::RepoId repo(const std::string& slug, models::UserId owner, std::optional<models::TeamId> team = std::nullopt) {
        vtest::RepoOptions options;
        options.team = team;
        return world().repo(owner, slug, options).id;
    }
};

}  // namespace content_test
