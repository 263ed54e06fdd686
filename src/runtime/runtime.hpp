#pragma once
// The process runtime: one io_context run by N threads for requests, one thread pool for blocking work.
// Handlers are coroutines on the I/O threads; anything that blocks (libgit2, file I/O, Argon2) goes through
// run_blocking so an I/O thread never waits on it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace runtime {

namespace asio = boost::asio;

namespace detail {
asio::awaitable<void> run_blocking_erased(std::function<void()> fn);
}

class Runtime {
public:
    // io_threads 0 picks one thread per processor. The first Runtime made becomes the process runtime
    // that run_blocking and spawn use.
    explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Each I/O thread runs an io_context of its own: work that stays on one thread never wakes another
    // (a single context shared by all threads hands every completion to whichever thread is idle).
    // io() is the first one (the listener's accept loop, the database pool's upkeep).
    asio::io_context& io();
    // The context for new independent work (an accepted connection): each in turn.
    asio::io_context& next_io();
    // The calling I/O thread's own context, so work it starts stays on its thread; next_io() elsewhere.
    asio::io_context& local_io();
    // Runs `fn` once on every I/O thread of the process runtime, if there is one, and returns when all have
    // run it or the wait has passed; the runtime is not destroyed meanwhile. Not for an I/O thread to call.
    static void on_each_io_thread(const std::function<void()>& fn, std::chrono::milliseconds wait);
    // Runs `fn` once on each thread of the process runtime's blocking pool that is idle now, telling it whether
    // that thread ran blocking work since its last such turn, and returns once they all have, the runtime kept
    // meanwhile. Each holds its thread after its run until every thread has come but those running a job of
    // run_blocking (which come once it ends), so that no thread runs it twice; once it is over a thread that
    // comes runs nothing. `wait` bounds the wait for threads to come; a run that began is waited for. `meanwhile`
    // runs on the calling thread after each run that ended, one or several runs later, and once more before the
    // return. What the turn's jobs take is not left with the threads that run them (a thread that ran nothing
    // else would keep it). Not for a pool thread to call.
    static void on_each_idle_blocking_thread(const std::function<void(bool worked)>& fn, const std::function<void()>& meanwhile,
                                             std::chrono::milliseconds wait);
    // Whether the calling thread is one of this runtime's I/O threads.
    bool in_io_thread() const;
    asio::thread_pool& blocking_pool();
    // The threads of the blocking pool.
    unsigned blocking_threads() const;
    // How many jobs run_blocking has handed to the blocking pool so far: what shows that work left the
    // calling thread.
    std::uint64_t blocking_jobs() const;

    // Runs `task` on the runtime and waits for it on the calling thread; exceptions propagate.
    template <class T>
    T block_on(asio::awaitable<T> task) {
        if constexpr (std::is_void_v<T>) {
            block_on_erased([t = std::make_shared<asio::awaitable<void>>(std::move(task))]() mutable { return std::move(*t); });
        } else {
            auto out = std::make_shared<std::optional<T>>();
            block_on_erased([t = std::make_shared<asio::awaitable<T>>(std::move(task)), out]() mutable -> asio::awaitable<void> {
                out->emplace(co_await std::move(*t));
            });
            return std::move(**out);
        }
    }

    static Runtime* current();

private:
    friend asio::awaitable<void> detail::run_blocking_erased(std::function<void()> fn);
    void block_on_erased(std::function<asio::awaitable<void>()> make);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// Exceptions thrown by `fn` are rethrown in the caller.
template <class F>
requires std::is_void_v<std::invoke_result_t<F&>> asio::awaitable<void> run_blocking(F fn) {
    // Named locals throughout: g++ 12 mishandles non-trivial temporaries inside co_await expressions.
    std::function<void()> job = [&fn] { fn(); };
    co_await detail::run_blocking_erased(std::move(job));
}

template <class F>
requires(!std::is_void_v<std::invoke_result_t<F&>>) asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    std::optional<std::invoke_result_t<F&>> out;
    std::function<void()> job = [&fn, &out] { out.emplace(fn()); };
    co_await detail::run_blocking_erased(std::move(job));
    co_return std::move(*out);
}

// Starts a detached task on the I/O threads (background jobs, stream producers): on the calling I/O thread's
// context, else on the next in turn. An exception that escapes the task is logged, never propagated.
void spawn(std::function<asio::awaitable<void>()> make);

// The completion of every detached task (connections, stream producers, background jobs): an exception that
// ended the task is logged once under the task's name and ends that task only, never the process.
void log_task_failure(const char* task, std::exception_ptr failure);
struct LogFailure {
    const char* task;
    template <class... Result>
    void operator()(std::exception_ptr failure, Result&&...) const {
        if (failure) log_task_failure(task, failure);
    }
};

// Waits for `d` without blocking the thread.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

}  // namespace runtime
