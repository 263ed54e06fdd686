#pragma once
// What the lock and timer suites share: an AppState over a pool of the suite's own copy of the migrated
// database, users made by name, counts by SQL, and each test body a coroutine on a private io_context.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.hpp"
#include "db/user.hpp"
#include "pg/pg_run.hpp"
#include "vtest/test_db.hpp"

namespace lock_timer_test {

struct StateFixture {
    boost::asio::io_context& io;
    std::shared_ptr<pg::Pool> pool;
    core::state::AppState state;
    pg::Executor db;

    StateFixture(boost::asio::io_context& io, std::shared_ptr<pg::Pool> p)
        : io(io), pool(p), state(core::state::AppState::create(p)), db(p) {}

    boost::asio::awaitable<models::User> user(std::string_view username) {
        std::string name(username);
        auto row = co_await db.query_one(
            "-- $1 - username\ninsert into user_ (username, email, name) values ($1, $1 || '@example.com', $1) "
            "returning id",
            name);
        if (!row) throw std::runtime_error(row.error().message);
        auto u = co_await models::user::find_by_id(db, row->get<models::UserId>("id"));
        if (!u) throw std::runtime_error(u.error().message());
        co_return *u;
    }

    boost::asio::awaitable<std::int64_t> count(const char* sql) {
        auto r = co_await db.query_one(sql);
        if (!r) throw std::runtime_error(r.error().message);
        co_return r->get<std::int64_t>("n");
    }
};

// The kinds of the envelopes published on `rx` since it subscribed or was last drained, in order.
inline std::vector<std::string> published_kinds(core::state::EventReceiver& rx) {
    std::vector<std::string> kinds;
    while (auto item = rx.try_recv()) {
        if (const auto* e = std::get_if<std::shared_ptr<const core::TailEventEnvelope>>(&*item))
            kinds.push_back((*e)->kind);
        else
            kinds.push_back("<lagged or closed>");
    }
    return kinds;
}

// `Derived::kTag` names the suite's database; `Fixture` is built from an io_context and a pool.
template <class Derived, class Fixture>
class StateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (vtest::cluster_url().empty()) return;
        url_ = vtest::fresh_database(Derived::kTag);
    }
    void SetUp() override { VTEST_REQUIRE_PG(); }

    template <class Body>
    void run(Body body) {
        pgtest::run([&](boost::asio::io_context& io) -> boost::asio::awaitable<void> {
            Fixture f(io, pgtest::make_pool(io, url_, 2));
            co_await body(f);
        });
    }
    static inline std::string url_;
};

}  // namespace lock_timer_test
