// The process runtime: blocking work leaves the I/O threads and comes back to them, failures reach the
// caller, detached tasks run on the I/O threads.
#include "runtime/runtime.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

struct Threads {
    std::thread::id before;
    std::thread::id work;
    std::thread::id after;
    bool io_after = false;
};

asio::awaitable<Threads> hop_to_the_pool() {
    Threads t;
    t.before = std::this_thread::get_id();
    auto job = [] { return std::this_thread::get_id(); };
    t.work = co_await runtime::run_blocking(std::move(job));
    t.after = std::this_thread::get_id();
    t.io_after = runtime::Runtime::current()->io().get_executor().running_in_this_thread();
    co_return t;
}

asio::awaitable<int> fail_on_the_pool() {
    auto job = []() -> int { throw std::runtime_error("disk gone"); };
    co_return co_await runtime::run_blocking(std::move(job));
}

TEST(Runtime, BlockingWorkRunsOnThePoolAndResumesOnAnIoThread) {
    runtime::Runtime rt(1, 1);
    ASSERT_EQ(runtime::Runtime::current(), &rt);
    auto seen = rt.block_on(hop_to_the_pool());
    EXPECT_EQ(rt.blocking_jobs(), 1u);
    EXPECT_NE(seen.work, seen.before);
    EXPECT_NE(seen.work, std::this_thread::get_id());
    EXPECT_TRUE(seen.io_after);
    // One I/O thread: the caller comes back to the very thread it left.
    EXPECT_EQ(seen.after, seen.before);

    try {
        rt.block_on(fail_on_the_pool());
        ADD_FAILURE() << "the failure of the blocking work was lost";
    } catch (const std::runtime_error& e) { EXPECT_STREQ(e.what(), "disk gone"); }
}

TEST(Runtime, SpawnedTasksRunOnTheIoThreadsAndSurviveAFailingOne) {
    runtime::Runtime rt(1, 1);
    runtime::spawn([]() -> asio::awaitable<void> {
        throw std::runtime_error("background failure");
        co_return;
    });
    auto done = std::make_shared<std::promise<bool>>();
    runtime::spawn([done]() -> asio::awaitable<void> {
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
        done->set_value(runtime::Runtime::current()->io().get_executor().running_in_this_thread());
        co_return;
    });
    EXPECT_TRUE(done->get_future().get());
}

// The thread a task spawned from outside runs on, and the thread of a task that task spawns in turn.
struct SpawnThreads {
    std::thread::id task;
    std::thread::id child;
};

std::future<SpawnThreads> spawn_with_child() {
    auto out = std::make_shared<std::promise<SpawnThreads>>();
    auto fut = out->get_future();
    runtime::spawn([out]() -> asio::awaitable<void> {
        auto task = std::this_thread::get_id();
        runtime::spawn([out, task]() -> asio::awaitable<void> {
            // After a real suspension, so the child cannot merely have run inline in its parent.
            co_await runtime::sleep_for(std::chrono::milliseconds(1));
            out->set_value(SpawnThreads{task, std::this_thread::get_id()});
        });
        co_return;
    });
    return fut;
}

TEST(Runtime, WorkFromOutsideIsSpreadOverTheIoThreadsAndWorkFromInsideStaysPut) {
    runtime::Runtime rt(2, 1);
    auto a = spawn_with_child().get();
    auto b = spawn_with_child().get();
    // Two tasks started from outside land on the two I/O threads in turn...
    EXPECT_NE(a.task, b.task);
    for (auto id : {a.task, b.task}) EXPECT_NE(id, std::this_thread::get_id());
    // ...and what a task starts runs on that task's own thread.
    EXPECT_EQ(a.child, a.task);
    EXPECT_EQ(b.child, b.task);
    EXPECT_FALSE(rt.in_io_thread());
}

TEST(Runtime, OnlyTheFirstRuntimeServesTheProcess) {
    runtime::Runtime first(1, 1);
    {
        runtime::Runtime second(1, 1);
        EXPECT_EQ(runtime::Runtime::current(), &first);
    }
    EXPECT_EQ(runtime::Runtime::current(), &first);
}

TEST(Runtime, WorkForEachIoThreadRunsOnceOnEveryOneOfThem) {
    // Without a process runtime there is nobody to run it.
    std::atomic<int> ran{0};
    runtime::Runtime::on_each_io_thread([&] { ++ran; }, std::chrono::seconds(1));
    EXPECT_EQ(ran.load(), 0);

    runtime::Runtime rt(3, 1);
    std::mutex mu;
    std::set<std::thread::id> seen;
    std::vector<bool> inside;
    runtime::Runtime::on_each_io_thread(
        [&] {
            std::lock_guard g(mu);
            seen.insert(std::this_thread::get_id());
            inside.push_back(rt.in_io_thread());
        },
        std::chrono::seconds(5));
    // Returned only once all three had run it, each on a thread of its own.
    std::lock_guard g(mu);
    EXPECT_EQ(inside, std::vector<bool>(3, true));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen.contains(std::this_thread::get_id()));
}

TEST(Runtime, WorkForEachIdleBlockingThreadRunsOnceOnEachIdleOneAndNeverOnABusyOne) {
    std::atomic<int> ran{0};
    runtime::Runtime::on_each_idle_blocking_thread([&](bool) { ++ran; }, [&] { ++ran; }, std::chrono::seconds(1));
    EXPECT_EQ(ran.load(), 0);

    runtime::Runtime rt(1, 4);
    std::mutex mu;
    std::multiset<std::thread::id> seen;
    std::set<std::thread::id> worked;
    auto note = [&](bool w) {
        std::lock_guard g(mu);
        seen.insert(std::this_thread::get_id());
        if (w) worked.insert(std::this_thread::get_id());
    };
    // What the caller's thread does meanwhile sees the runs that ended so far, its last call every one of them.
    std::vector<std::size_t> meanwhile;
    const auto caller = std::this_thread::get_id();
    auto between = [&] {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        std::lock_guard g(mu);
        meanwhile.push_back(seen.size());
    };
    // Every thread idle: each runs it once, and it returns once all four have. Each is told whether it ran
    // blocking work since its last turn: only the one that ran the job did, and at the next turn none has.
    std::thread::id job_thread;
    rt.block_on(runtime::run_blocking([&job_thread] { job_thread = std::this_thread::get_id(); }));
    for (const auto& want : {std::set<std::thread::id>{job_thread}, std::set<std::thread::id>{}}) {
        runtime::Runtime::on_each_idle_blocking_thread(note, between, std::chrono::minutes(1));
        std::lock_guard g(mu);
        EXPECT_EQ(seen.size(), 4u);
        ASSERT_FALSE(meanwhile.empty());
        EXPECT_EQ(meanwhile.back(), 4u);
        meanwhile.clear();
        EXPECT_EQ(std::set<std::thread::id>(seen.begin(), seen.end()).size(), 4u);
        EXPECT_FALSE(seen.contains(std::this_thread::get_id()));
        EXPECT_EQ(worked, want);
        seen.clear();
        worked.clear();
    }

    // One thread busy with a long job: the three idle ones run it, once each, and the busy one never does, not
    // even once its job is over and the turn meant for it comes.
    std::promise<std::thread::id> busy_id;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto long_job = std::async(std::launch::async, [&rt, &busy_id, released] {
        rt.block_on(runtime::run_blocking([&busy_id, released] {
            busy_id.set_value(std::this_thread::get_id());
            released.wait();
        }));
    });
    const auto busy = busy_id.get_future().get();
    runtime::Runtime::on_each_idle_blocking_thread(note, between, std::chrono::minutes(1));
    release.set_value();
    long_job.get();
    // The turn meant for it was queued before these jobs: once they are done, it has come and gone.
    for (int i = 0; i < 8; ++i) rt.block_on(runtime::run_blocking([] {}));
    {
        std::lock_guard g(mu);
        EXPECT_EQ(seen.size(), 3u);
        ASSERT_FALSE(meanwhile.empty());
        EXPECT_EQ(meanwhile.back(), 3u);
        EXPECT_EQ(std::set<std::thread::id>(seen.begin(), seen.end()).size(), 3u);
        EXPECT_FALSE(seen.contains(busy));
        seen.clear();
        meanwhile.clear();
    }

    // Every thread busy: nobody runs it, and it returns without waiting out its bound.
    std::promise<void> all_release;
    auto all_released = all_release.get_future().share();
    std::atomic<int> started{0};
    std::vector<std::future<void>> jobs;
    for (int i = 0; i < 4; ++i)
        jobs.push_back(std::async(std::launch::async, [&rt, &started, all_released] {
            rt.block_on(runtime::run_blocking([&started, all_released] {
                ++started;
                all_released.wait();
            }));
        }));
    while (started.load() < 4) std::this_thread::yield();
    const auto began = std::chrono::steady_clock::now();
    runtime::Runtime::on_each_idle_blocking_thread(note, between, std::chrono::minutes(4));
    const auto took = std::chrono::steady_clock::now() - began;
    all_release.set_value();
    for (auto& j : jobs) j.get();
    EXPECT_LT(took, std::chrono::minutes(2));
    std::lock_guard g(mu);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(meanwhile, std::vector<std::size_t>{0});
}

}  // namespace
