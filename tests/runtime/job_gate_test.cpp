// The gate of long jobs: bounds in all and per key, places kept for small jobs, waiters served in order as places
// free, refusals when the wait runs out or the waiting room is full.
#include "runtime/job_gate.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Callers of one gate: each enters under a name and key; what it got is kept until the test lets it go.
struct Callers {
    runtime::JobGate& gate;
    std::mutex mu;
    std::vector<std::string> entered;  // names in the order they got a place
    std::vector<std::string> refused;
    std::map<std::string, std::optional<runtime::JobGate::Permit>> held;

    void start(const std::string& name, const std::string& key, runtime::JobGate::Size size = runtime::JobGate::Size::Large) {
        runtime::spawn([this, name, key, size]() -> asio::awaitable<void> {
            auto permit = co_await gate.enter(key, size);
            std::lock_guard lock(mu);
            if (permit) {
                entered.push_back(name);
                held[name].emplace(std::move(*permit));
            } else {
                refused.push_back(name);
            }
        });
    }
    // Gives a caller's place back (from this thread: a permit may go on any thread).
    void release(const std::string& name) {
        std::lock_guard lock(mu);
        held.at(name).reset();
    }
    // Waits until `n` callers entered and `r` were refused (bounded, so a lost wake-up fails the test).
    bool settle(std::size_t n, std::size_t r = 0) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(mu);
                if (entered.size() >= n && refused.size() >= r) return entered.size() == n && refused.size() == r;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Waits until `n` callers wait at the gate, so that the order of their arrival is the test's own.
    bool queued(std::size_t n) {
        for (int i = 0; i < 1000; ++i) {
            if (gate.waiting() == n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST(JobGate, BoundsAllAndPerKeyAndServesWaitersInOrder) {
    runtime::Runtime rt(2, 2);
    runtime::JobGate gate({.total = 2, .per_key = 1, .queue = 8, .wait = 60s});
    Callers c{gate};
    c.start("a1", "a");
    ASSERT_TRUE(c.settle(1));
    c.start("a2", "a");  // its key is at its bound
    ASSERT_TRUE(c.queued(1));
    c.start("b1", "b");
    ASSERT_TRUE(c.settle(2));
    c.start("c1", "c");  // the gate is full
    ASSERT_TRUE(c.queued(2));
    c.start("c2", "c");
    ASSERT_TRUE(c.queued(3));
    EXPECT_EQ(gate.running(), 2u);
    EXPECT_EQ(c.entered, (std::vector<std::string>{"a1", "b1"}));

    // a1's place goes to the earliest waiter that fits: a2, queued before c1.
    c.release("a1");
    ASSERT_TRUE(c.settle(3));
    EXPECT_EQ(c.entered.back(), "a2");
    // b1's goes to c1; c2 waits for c1's key although a place frees.
    c.release("b1");
    ASSERT_TRUE(c.settle(4));
    EXPECT_EQ(c.entered.back(), "c1");
    c.release("a2");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.entered.size(), 4u);
    EXPECT_EQ(gate.running(), 1u);
    c.release("c1");
    ASSERT_TRUE(c.settle(5));
    EXPECT_EQ(c.entered.back(), "c2");
    c.release("c2");
    EXPECT_EQ(gate.running(), 0u);
    EXPECT_TRUE(c.refused.empty());
}

TEST(JobGate, RefusesWhenTheWaitRunsOutOrTheWaitingRoomIsFull) {
    runtime::Runtime rt(1, 1);
    runtime::JobGate gate({.total = 1, .per_key = 1, .queue = 1, .wait = 200ms});
    Callers c{gate};
    c.start("first", "x");
    ASSERT_TRUE(c.settle(1));
    c.start("waits", "y");
    std::this_thread::sleep_for(20ms);
    c.start("no-room", "z");  // the one waiting place is taken: refused at once
    ASSERT_TRUE(c.settle(1, 2));
    EXPECT_EQ(c.refused, (std::vector<std::string>{"no-room", "waits"}));
    // A refused waiter left nothing behind: the next caller gets the place as soon as it frees.
    c.release("first");
    c.start("later", "y");
    ASSERT_TRUE(c.settle(2, 2));
    EXPECT_EQ(c.entered.back(), "later");
    c.release("later");
    EXPECT_EQ(gate.running(), 0u);
}

TEST(JobGate, KeepsPlacesForSmallJobsThatLargeOnesCannotTake) {
    runtime::Runtime rt(2, 2);
    runtime::JobGate gate({.total = 2, .per_key = 2, .queue = 8, .wait = 60s, .small = 1});
    Callers c{gate};
    constexpr auto small = runtime::JobGate::Size::Small;
    c.start("a1", "a");
    c.start("a2", "a");
    ASSERT_TRUE(c.settle(2));
    c.start("b1", "b");  // every place of large jobs is taken
    ASSERT_TRUE(c.queued(1));
    // A small job enters beside them, even for the key whose large jobs are at its bound.
    c.start("a-small", "a", small);
    ASSERT_TRUE(c.settle(3));
    EXPECT_EQ(c.entered.back(), "a-small");
    c.start("c-small", "c", small);  // now every place is taken
    ASSERT_TRUE(c.queued(2));
    // The freed small place goes to the small job, though the large one waited longer: it does not fit.
    c.release("a-small");
    ASSERT_TRUE(c.settle(4));
    EXPECT_EQ(c.entered.back(), "c-small");
    c.release("a1");
    ASSERT_TRUE(c.settle(5));
    EXPECT_EQ(c.entered.back(), "b1");
    for (const char* name : {"a2", "b1", "c-small"}) c.release(name);
    EXPECT_EQ(gate.running(), 0u);
    EXPECT_TRUE(c.refused.empty());
}

TEST(JobGate, DefaultBoundsLeaveMostOfThePoolToOtherWork) {
    EXPECT_EQ(runtime::default_job_limits(32, 8).total, 8u);
    EXPECT_EQ(runtime::default_job_limits(16, 64).total, 4u);
    EXPECT_EQ(runtime::default_job_limits(2, 1).total, 1u);
    EXPECT_EQ(runtime::default_job_limits(32, 8).per_key, 4u);
    // A quarter more for small jobs, at least one: still under a third of the pool.
    EXPECT_EQ(runtime::default_job_limits(32, 8).small, 2u);
    EXPECT_EQ(runtime::default_job_limits(2, 1).small, 1u);
}

}  // namespace
