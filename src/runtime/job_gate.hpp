#pragma once
// Bounds how many long jobs of one kind (pack answers, path history walks) hold blocking-pool threads at once,
// in all and per client key (an address), so that one kind can never take every thread: other work (info/refs,
// pages) always finds one. A caller over a bound waits its turn, first come first served among the waiters whose
// key is under its bound, for at most `wait`; when no place frees in that time, or `queue` callers wait already,
// it is refused and answers "try again later". A few places beyond the total are kept for small jobs (a pack of a
// small repository): large ones can never take them, so however many large jobs fill the gate, a small one finds
// a place at once.
//
//   auto permit = co_await gate.enter(address);
//   if (!permit) co_return busy_answer(gate.limits().retry_after());
//   co_await runtime::run_blocking([&] { work(); });   // the permit is given back when it is destroyed
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace runtime {

class JobGate {
public:
    struct Limits {
        std::size_t total = 8;    // jobs of this kind at once
        std::size_t per_key = 4;  // of them for one key
        std::size_t queue = 64;   // callers that may wait for a place
        std::chrono::milliseconds wait{20000};
        std::size_t small = 0;  // places beyond `total` that only small jobs take; small jobs also use the total's
        // The seconds a refused caller is told to wait (the "retry-after" value).
        std::chrono::seconds retry_after() const { return std::chrono::seconds(5); }
    };

    // A place of the gate, given back when the permit is destroyed (on any thread).
    class Permit {
    public:
        Permit(Permit&&) noexcept;
        Permit& operator=(Permit&&) noexcept;
        ~Permit();

    private:
        friend class JobGate;
        struct Held;
        explicit Permit(std::unique_ptr<Held> held);
        std::unique_ptr<Held> held_;
    };

    // What the caller knows of its job before it runs it. A small job counts against its key's bound apart from
    // the key's large jobs, so a client's own large jobs do not keep its small one waiting either.
    enum class Size { Large, Small };

    explicit JobGate(Limits limits);
    ~JobGate();
    JobGate(const JobGate&) = delete;
    JobGate& operator=(const JobGate&) = delete;

    // A place for a job of `key`, or nothing when none freed within the wait (or the waiting room is full).
    // Await it on an I/O thread.
    boost::asio::awaitable<std::optional<Permit>> enter(const std::string& key, Size size = Size::Large);

    const Limits& limits() const { return limits_; }
    // Jobs holding a place now.
    std::size_t running() const;
    // Callers waiting for a place now.
    std::size_t waiting() const;

    struct State;

private:
    Limits limits_;
    std::shared_ptr<State> st_;
};

// Default bounds for a server whose blocking pool has `blocking_threads` threads on `processors` processors:
// one job per processor of each kind, never more than a quarter of the pool, and 4 per client address; a quarter
// of the total more (at least 1) for small jobs.
JobGate::Limits default_job_limits(std::size_t blocking_threads, std::size_t processors);

}  // namespace runtime
