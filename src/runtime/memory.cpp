#include "runtime/memory.hpp"

#include "runtime/runtime.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace runtime::memory {

namespace {

using Clock = std::chrono::steady_clock;

// A walk waits for a pause this long in the asks, and never longer than the cap after the first one.
constexpr auto kQuiet = std::chrono::milliseconds(500);
constexpr auto kCap = std::chrono::seconds(3);

// The blocking pool's idle threads are held from other work while the others come, at most this long.
constexpr auto kPoolWait = std::chrono::milliseconds(200);

// Blocks this large or larger are mapped on their own and go back to the system as soon as they are freed.
constexpr int kMapThreshold = 1024 * 1024;

// A thread keeps the last few blocks of each small size it freed for its next requests, outside the arenas,
// and a walk gives back no page they lie on: after thousands of streams closed, those the I/O threads kept,
// and those the blocking pool's threads kept of what the streams' work freed there, lie scattered over all
// the memory the streams used, more of them burst after burst. Each of those threads hands them over to the
// trimming thread, whose own keep is full, so freed there they go back to their arenas before the walk.
constexpr int kSizes = 64;  // request sizes 24, 40, ... 1032: one per size a thread keeps blocks of
constexpr int kKept = 7;    // blocks it keeps of each
constexpr std::size_t block_size(int i) { return 24 + 16 * static_cast<std::size_t>(i); }

// Through pointers the compiler cannot see through, so that no pair of them is folded away.
void* (*volatile take)(std::size_t) = std::malloc;
void (*volatile give)(void*) = std::free;

// Fills the calling thread's keep, whatever it held (first with blocks of its own, made together), so that
// what it frees next goes to the arenas.
void fill_own_keep() {
    void* made[kSizes][kKept];
    for (int i = 0; i < kSizes; ++i)
        for (auto*& p : made[i]) p = take(block_size(i));
    for (auto& row : made)
        for (auto* p : row) give(p);
}

// The blocks the I/O threads took out of their keeps, for the trimming thread to free.
struct Handover {
    std::mutex mu;
    bool abandoned = false;  // the trimming thread stopped waiting: a late thread frees its own
    std::vector<void*> blocks;
    std::size_t handed = 0, freed = 0;  // every block handed over so far, and those of them freed
    std::condition_variable all_freed;
    std::mutex turn;  // the pool threads hand theirs over one at a time
};

// Takes every block the calling thread keeps, leaving its keep empty. A take its keep cannot answer is answered
// by the arena, which moves more blocks of that size into the keep on the way, from wherever they lie: as many
// takes as it keeps would leave about as many there as before. So each size is taken, given back until the
// keep is full (the rest go to the arena), and taken again, every take of that round answered by the full keep.
void take_whole_keep(void* (&taken)[kSizes * kKept]) {
    for (int i = 0; i < kSizes; ++i) {
        void** row = taken + i * kKept;
        for (int k = 0; k < kKept; ++k) row[k] = take(block_size(i));
        for (int k = 0; k < kKept; ++k) give(row[k]);
        for (int k = 0; k < kKept; ++k) row[k] = take(block_size(i));
    }
}

void hand_over_keep(Handover& h) {
    void* taken[kSizes * kKept];
    take_whole_keep(taken);
    std::lock_guard g(h.mu);
    if (h.abandoned) {
        for (auto* p : taken) give(p);
        return;
    }
    h.blocks.insert(h.blocks.end(), std::begin(taken), std::end(taken));
    h.handed += std::size(taken);
}

// Where a keep held fewer than it may, its takes make new blocks: the pool threads take theirs one at a time,
// each once what the one before handed over is freed, so that tens of them do not raise the peak together.
void hand_over_keep_in_turn(Handover& h) {
    std::lock_guard turn(h.turn);
    {
        std::unique_lock g(h.mu);
        h.all_freed.wait_for(g, kPoolWait, [&] { return h.freed == h.handed || h.abandoned; });
    }
    hand_over_keep(h);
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
    // The kept blocks of the I/O threads and of the blocking pool's idle threads, freed here into their arenas.
    // A pool thread busy with a long job hands its own over at a later walk.
    static void release_keeps() {
        auto h = std::make_shared<Handover>();
        h->blocks.reserve(static_cast<std::size_t>(kSizes * kKept) * std::max(1u, std::thread::hardware_concurrency()));
        Runtime::on_each_io_thread([h] { hand_over_keep(*h); }, std::chrono::seconds(1));
        auto free_handed = [h] {
            // What this thread's own work took from its keep since (the jobs it posted among it), put back first,
            // so that every block handed over goes to its arena.
            fill_own_keep();
            std::vector<void*> blocks;
            {
                std::lock_guard g(h->mu);
                blocks.swap(h->blocks);
            }
            for (auto* p : blocks) give(p);
            {
                std::lock_guard g(h->mu);
                h->freed += blocks.size();
            }
            h->all_freed.notify_all();
        };
        free_handed();
        // A pool thread that ran nothing since its last turn kept nothing new. What the others hand over is freed
        // as it comes.
        Runtime::on_each_idle_blocking_thread(
            [h](bool worked) {
                if (worked) hand_over_keep_in_turn(*h);
            },
            free_handed, kPoolWait);
        {
            std::lock_guard g(h->mu);
            h->abandoned = true;
        }
        h->all_freed.notify_all();
        free_handed();
    }

    void run(std::stop_token stop) {
        fill_own_keep();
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
            release_keeps();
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
