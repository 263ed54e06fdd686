#include "runtime/memory.hpp"

#include "runtime/runtime.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace runtime::memory {

namespace {

using Clock = std::chrono::steady_clock;

// A walk waits for a pause this long in the asks, and never longer than the cap after the first one.
constexpr auto kQuiet = std::chrono::milliseconds(500);
constexpr auto kCap = std::chrono::seconds(3);

// Blocks this large or larger are mapped on their own and go back to the system as soon as they are freed.
constexpr int kMapThreshold = 1024 * 1024;

// A thread keeps the last few blocks of each small size it freed for its next requests, outside the arenas,
// and a walk gives back no page they lie on: after thousands of streams closed on an I/O thread, those it
// kept lie scattered over all the memory the streams used. Run on such a thread after a walk, this takes
// them back, has the blocks it keeps from then on drawn afresh (from what the walk left, packed together),
// and hands the scattered ones to the arena, so the next walk can give their pages back.
void settle_thread_cache() {
    constexpr int kSizes = 64;  // request sizes 24, 40, ... 1032: one per size the thread keeps blocks of
    constexpr int kKept = 7;    // blocks it keeps of each
    static void* (*volatile take)(std::size_t) = std::malloc;
    static void (*volatile give)(void*) = std::free;
    for (int i = 0; i < kSizes; ++i) {
        const std::size_t size = 24 + 16 * static_cast<std::size_t>(i);
        void* kept[kKept];
        void* fresh[kKept];
        for (auto*& p : kept) p = take(size);
        for (auto*& p : fresh) p = take(size);
        for (auto* p : fresh) give(p);
        for (auto* p : kept) give(p);
    }
}

class Trimmer {
public:
    void ask() {
        {
            std::lock_guard g(mu_);
            const auto now = Clock::now();
            if (!asked_) first_ = now;
            asked_ = true;
            last_ = now;
        }
        cv_.notify_one();
    }

private:
    void run(std::stop_token stop) {
        std::unique_lock lock(mu_);
        while (!stop.stop_requested()) {
            if (!cv_.wait(lock, stop, [this] { return asked_; })) return;
            const auto due = std::min(last_ + kQuiet, first_ + kCap);
            if (Clock::now() < due) {
                cv_.wait_until(lock, stop, due, [] { return false; });
                continue;
            }
            asked_ = false;
            lock.unlock();
            malloc_trim(0);
            // The I/O threads' kept blocks, where the streams lived, then a second walk for what they let go.
            Runtime::on_each_io_thread(settle_thread_cache, std::chrono::seconds(1));
            malloc_trim(0);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable_any cv_;
    bool asked_ = false;
    Clock::time_point first_{}, last_{};
    // Last, so the state above exists before the thread runs and outlives it.
    std::jthread thread_{[this](std::stop_token stop) { run(std::move(stop)); }};
};

Trimmer& trimmer() {
    static Trimmer t;
    return t;
}

}  // namespace

void limit_arenas() {
    if (!std::getenv("MALLOC_ARENA_MAX")) {
        unsigned cores = std::thread::hardware_concurrency();
        mallopt(M_ARENA_MAX, static_cast<int>(cores == 0 ? 2 : cores));
    }
    // A fixed threshold: left to itself the allocator raises it to the largest block freed so far (up to
    // 32 MiB), after which a pack's large buffers are carved from the arenas of whichever pool threads ran
    // it, and a little of each stays there, pinned between smaller blocks, clone after clone.
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, kMapThreshold);
}

void give_back_soon() { trimmer().ask(); }

}  // namespace runtime::memory
