#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/spdlog.h>

#include <atomic>
#include <thread>
#include <vector>

namespace runtime {

namespace {
std::atomic<Runtime*> g_current{nullptr};
}

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::thread_pool pool;
    std::atomic<std::uint64_t> blocking_jobs{0};
    std::vector<std::thread> threads;

    Impl(unsigned io_threads, unsigned blocking) : pool(blocking) {
        for (unsigned i = 0; i < io_threads; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Impl() {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        pool.stop();
        pool.join();
    }
};

static unsigned default_io_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 2 : n;
}

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(io_threads ? io_threads : default_io_threads(),
                                   blocking_threads ? blocking_threads : std::max(16u, 4 * default_io_threads()))) {
    Runtime* expected = nullptr;
    g_current.compare_exchange_strong(expected, this);
}

Runtime::~Runtime() {
    Runtime* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

asio::io_context& Runtime::io() { return impl_->io; }
asio::thread_pool& Runtime::blocking_pool() { return impl_->pool; }
std::uint64_t Runtime::blocking_jobs() const { return impl_->blocking_jobs.load(); }
Runtime* Runtime::current() { return g_current.load(); }

void Runtime::block_on_erased(std::function<asio::awaitable<void>()> make) {
    auto fut = asio::co_spawn(asio::make_strand(impl_->io), make(), asio::use_future);
    fut.get();
}

namespace detail {

asio::awaitable<void> run_blocking_erased(std::function<void()> fn) {
    Runtime* rt = Runtime::current();
    if (!rt) {
        // No runtime (a unit test calling a store helper directly): run in place.
        fn();
        co_return;
    }
    std::exception_ptr err;
    ++rt->impl_->blocking_jobs;
    co_await asio::co_spawn(
        rt->blocking_pool(),
        [&]() -> asio::awaitable<void> {
            try {
                fn();
            } catch (...) {
                err = std::current_exception();
            }
            co_return;
        },
        asio::use_awaitable);
    if (err) std::rethrow_exception(err);
}

}  // namespace detail

void spawn(std::function<asio::awaitable<void>()> make) {
    Runtime* rt = Runtime::current();
    if (!rt) throw std::logic_error("runtime::spawn without a runtime");
    // A strand per task, as for connections: raced operations must not complete on two threads at once.
    asio::co_spawn(
        asio::make_strand(rt->io()), [make = std::move(make)]() -> asio::awaitable<void> { co_await make(); },
        LogFailure{"background task"});
}

void log_task_failure(const char* task, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        spdlog::error("{} failed error={}", task, e.what());
    } catch (...) {
        spdlog::error("{} failed error=unknown exception", task);
    }
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace runtime
