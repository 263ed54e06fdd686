#pragma once
// What the lock and timer suites share: an AppState over a pool of the test's world, users through the world,
// counts by SQL; each test body a coroutine (CO_TEST_F) that takes the fixture with `fixture()`.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"
#include "db/user.hpp"
#include "vtest/co_test.hpp"
#include "vtest/world.hpp"

namespace lock_timer_test {

struct StateFixture {
    vtest::World& world;
    std::shared_ptr<pg::Pool> pool;
    core::state::AppState state;
    pg::Executor db;

    StateFixture(vtest::World& w, std::shared_ptr<pg::Pool> p) : world(w), pool(p), state(core::state::AppState::create(p)), db(p) {}

    boost::asio::awaitable<models::User> user(std::string_view username) { return world.co_user(username); }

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
        if (const auto* e = std::get_if<std::shared_ptr<const core::TailEventEnvelope>>(&*item)) kinds.push_back((*e)->kind);
        else kinds.push_back("<lagged or closed>");
    }
    return kinds;
}

// `Fixture` is built from the test's world and a pool of two connections over its database.
template <class Fixture>
class StateTest : public vtest::WorldTest {
protected:
    Fixture& fixture() {
        if (!fixture_) fixture_.emplace(world(), world().new_pool(2));
        return *fixture_;
    }
    void TearDown() override {
        fixture_.reset();
        WorldTest::TearDown();
    }

private:
    std::optional<Fixture> fixture_;
};

}  // namespace lock_timer_test
