/*
 * Counts running jobs under one mutex and lets a new one in only while the bounds allow it. enter
 * either takes a place at once or queues a waiter and sleeps on its timer; a permit that goes away
 * gives its place back, and that same step passes it to waiters that fit and cancels their timers
 * to wake them. The counts live in a state shared by the gate, its permits and suspended callers,
 * so it can outlast the gate.
 */
#include "runtime/job_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace runtime {

namespace asio = boost::asio;

namespace {

struct Waiter {
    std::string key;
    JobGate::Size size;
    asio::steady_timer timer;
    bool granted = false;  // under the gate's lock
    Waiter(std::string k, JobGate::Size s, asio::any_io_executor ex) : key(std::move(k)), size(s), timer(std::move(ex)) {}
};

}  // namespace

struct JobGate::State {
    Limits limits;
    mutable std::mutex mu;
    std::size_t running = 0;  // all jobs
    std::size_t large = 0;    // of them large
    // Each key's jobs of each size: a small job's bound for its key does not count the key's large jobs.
    std::unordered_map<std::string, std::size_t> per_key[2];

    std::deque<std::shared_ptr<Waiter>> waiting;

    explicit State(Limits l) : limits(l) {}

    static std::size_t index(Size size) { return size == Size::Small ? 1 : 0; }
    // With total 8 and small 2, large jobs stop at 8 while small ones may start until 10 run in
    // all.
    bool has_room() const { return running < limits.total + limits.small; }
    bool fits(const std::string& key, Size size) const {
        if (!has_room() || (size == Size::Large && large >= limits.total)) return false;
        const auto& keys = per_key[index(size)];
        auto it = keys.find(key);
        return it == keys.end() || it->second < limits.per_key;
    }
    void take(const std::string& key, Size size) {
        ++running;
        if (size == Size::Large) ++large;
        ++per_key[index(size)][key];
    }

    // Gives a place back and hands the freed places to the earliest waiters that fit. Each granted waiter's
    // timer is cancelled on its own executor (a timer is not safe to touch from another thread).
    void give_back(const std::string& key, Size size) {
        std::vector<std::shared_ptr<Waiter>> woken;
        {
            std::lock_guard lock(mu);
            --running;
            if (size == Size::Large) --large;
            auto& keys = per_key[index(size)];
            // A key with no jobs left is dropped, so the map does not grow with every key ever
            // seen.
            if (auto it = keys.find(key); it != keys.end() && --it->second == 0) keys.erase(it);
            for (auto it = waiting.begin(); it != waiting.end() && has_room();) {
                if (!fits((*it)->key, (*it)->size)) {
                    ++it;
                    continue;
                }
                // Counted under the same lock, so the next waiter is measured against the place
                // just given and no newcomer can take it first.
                take((*it)->key, (*it)->size);
                (*it)->granted = true;
                woken.push_back(*it);
                it = waiting.erase(it);
            }
        }
        // Posted after the lock is released; the captured pointer keeps the waiter alive until its
        // cancel has run.
        for (auto& w : woken) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    }
};

struct JobGate::Permit::Held {
    std::shared_ptr<JobGate::State> st;
    std::string key;
    Size size;
};

JobGate::Permit::Permit(std::unique_ptr<Held> held) : held_(std::move(held)) {}

JobGate::Permit::Permit(Permit&&) noexcept = default;

JobGate::Permit& JobGate::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        if (held_) held_->st->give_back(held_->key, held_->size);
        held_ = std::move(other.held_);
    }
    return *this;
}

JobGate::Permit::~Permit() {
    if (held_) held_->st->give_back(held_->key, held_->size);
}

JobGate::JobGate(Limits limits) : limits_(limits), st_(std::make_shared<State>(limits)) {}
JobGate::~JobGate() = default;

std::size_t JobGate::running() const {
    std::lock_guard lock(st_->mu);
    return st_->running;
}

std::size_t JobGate::waiting() const {
    std::lock_guard lock(st_->mu);
    return st_->waiting.size();
}

asio::awaitable<std::optional<JobGate::Permit>> JobGate::enter(const std::string& key, Size size) {
    // Own copy, for use after the wait even if the gate is gone by then; key stays a reference and
    // must live as long.
    auto st = st_;
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(st->mu);
        // Waiters are left only where their key is at its bound: a free place goes to the newcomer fairly.
        if (st->fits(key, size)) {
            st->take(key, size);
            co_return Permit(std::make_unique<Permit::Held>(Permit::Held{st, key, size}));
        }
        if (st->waiting.size() >= st->limits.queue || st->limits.wait.count() <= 0) co_return std::nullopt;
        waiter = std::make_shared<Waiter>(key, size, ex);
        waiter->timer.expires_after(st->limits.wait);
        st->waiting.push_back(waiter);
    }
    auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    std::lock_guard lock(st->mu);
    // granted decides, not the timer's result: a place may be given just as the wait runs out. It
    // is already counted, so only the permit is made.
    if (waiter->granted) co_return Permit(std::make_unique<Permit::Held>(Permit::Held{st, key, size}));
    // Not granted means still queued, as give_back sets the flag and removes the waiter under one
    // lock.
    st->waiting.erase(std::find(st->waiting.begin(), st->waiting.end(), waiter));
    co_return std::nullopt;
}

JobGate::Limits default_job_limits(std::size_t blocking_threads, std::size_t processors) {
    JobGate::Limits l;
    // 16 processors and 32 threads give min(16, 8) = 8, and 2 small places; with 3 threads the
    // quarter is 0 and is raised to 1.
    l.total = std::max<std::size_t>(1, std::min(std::max<std::size_t>(processors, 1), blocking_threads / 4));
    l.small = std::max<std::size_t>(1, l.total / 4);
    return l;
}

}  // namespace runtime
