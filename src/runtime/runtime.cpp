#include "runtime/runtime.hpp"
#include "runtime/signals.hpp"
#include "base/log.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace runtime {

namespace {
std::atomic<Runtime*> g_current{nullptr};
// Held while work is handed to the process runtime's threads from outside it, and by the runtime as it stops
// being the process runtime, so it is never destroyed under that work.
std::mutex g_current_use;
// Strands made on each context as it starts: each picks one of the strand service's 193 shared locks by a
// hash of its address and a counter, and this many draws leave none of them undrawn.
constexpr int kStrandDraws = 4096;
}  // namespace

namespace {
// A context whose services can be shut down before any context is destroyed: a handler abandoned on one
// context may own an object bound to another (a pooled database connection), which must still find that
// context's services when it goes.
struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    void shut_down() { shutdown(); }
};
}  // namespace

struct Runtime::Impl {
    // One context per I/O thread, each run by that thread alone (concurrency hint 1: nobody else is woken
    // for its completions). Posting to a context from another thread stays safe.
    std::vector<std::unique_ptr<Context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    asio::thread_pool pool;
    unsigned pool_threads;
    std::atomic<std::uint64_t> blocking_jobs{0};
    std::atomic<unsigned> pool_busy{0};  // pool threads running a job of run_blocking now
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;

    Impl(unsigned io_threads, unsigned blocking) : pool(blocking), pool_threads(blocking) {
        for (unsigned i = 0; i < io_threads; ++i) {
            contexts.push_back(std::make_unique<Context>());
            work.emplace_back(contexts.back()->get_executor());
            // A context makes its reactor (epoll, wake-up and timer descriptors) for its first timer or socket;
            // made now, the process holds the same descriptors from its start whichever contexts get work.
            asio::steady_timer warm(*contexts.back());
            // Its strands share a fixed set of locks, each made for the first strand that draws it and kept for
            // the context's life. Drawn now, the locks lie together from the start; drawn by the first burst of
            // connections, each would sit among their memory and keep its page from going back once they close.
            for (int k = 0; k < kStrandDraws; ++k) (void)asio::make_strand(*contexts.back());
        }
        for (unsigned i = 0; i < io_threads; ++i)
            threads.emplace_back([this, i] {
                signals::give_thread_signal_stack();
                t_context = contexts[i].get();
                t_runtime = this;
                contexts[i]->run();
            });
    }
    ~Impl() {
        for (auto& w : work) w.reset();
        for (auto& c : contexts) c->stop();
        for (auto& t : threads) t.join();
        pool.stop();
        pool.join();
        for (auto& c : contexts) c->shut_down();
    }

    static thread_local asio::io_context* t_context;
    static thread_local Impl* t_runtime;
};

thread_local asio::io_context* Runtime::Impl::t_context = nullptr;
thread_local Runtime::Impl* Runtime::Impl::t_runtime = nullptr;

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
    std::lock_guard hold(g_current_use);
    g_current.compare_exchange_strong(self, nullptr);
}

asio::io_context& Runtime::io() { return *impl_->contexts.front(); }
asio::io_context& Runtime::next_io() {
    auto i = impl_->next.fetch_add(1, std::memory_order_relaxed);
    return *impl_->contexts[i % impl_->contexts.size()];
}
asio::io_context& Runtime::local_io() { return in_io_thread() ? *Impl::t_context : next_io(); }
void Runtime::on_each_io_thread(const std::function<void()>& fn, std::chrono::milliseconds wait) {
    std::lock_guard hold(g_current_use);
    Runtime* rt = g_current.load();
    if (!rt) return;
    auto& contexts = rt->impl_->contexts;
    struct Count {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t left;
    };
    auto count = std::make_shared<Count>();
    count->left = contexts.size();
    for (auto& c : contexts)
        asio::post(*c, [count, fn] {
            fn();
            std::lock_guard g(count->mu);
            if (--count->left == 0) count->cv.notify_all();
        });
    std::unique_lock lock(count->mu);
    count->cv.wait_for(lock, wait, [&] { return count->left == 0; });
}
namespace {
// The blocking jobs the calling pool thread has run, and how many it had at its last turn of
// on_each_idle_blocking_thread.
thread_local std::uint64_t t_pool_jobs = 0, t_pool_jobs_at_turn = 0;

using TurnClock = std::chrono::steady_clock;

// What one call of on_each_idle_blocking_thread shares with the jobs it posts. The jobs take no memory from the
// threads' keeps: a job's memory is freed on the thread that runs it, and a thread that ran nothing else since its
// last turn hands nothing over (its keep holds nothing new), so each turn would leave one more block of the
// caller's there, on whatever page the caller found it. So the jobs' memory is carved from this one block, larger
// than any block a thread keeps, and the jobs share it by a count of their own rather than through a shared
// pointer, whose count would be a small block freed by whichever thread lets it go last. For the same reason
// `fn` is the caller's own, not a copy: the caller waits for every run that began.
struct alignas(std::max_align_t) Gather {
    static constexpr std::size_t kSlot = 256;  // more than a posted job of this kind takes, a multiple of the alignment

    std::mutex mu;
    std::condition_variable cv;
    std::size_t total = 0, came = 0, ran = 0;
    bool over = false;  // no thread starts a run from now on
    TurnClock::time_point until;
    const std::atomic<unsigned>* busy = nullptr;
    const std::function<void(bool)>* fn = nullptr;
    std::atomic<std::size_t> refs{1}, next{0};
    std::size_t slots = 0;  // of kSlot bytes each, in the same block right after this

    // Every thread has come but those busy with a job: a thread that ends its job comes next.
    bool all_came() const { return came + busy->load() >= total; }

    static Gather* make(std::size_t total) {
        // At least as many slots as make the block larger than any kept block, however small the pool.
        const std::size_t slots = std::max<std::size_t>(total, 8);
        void* raw = ::operator new(sizeof(Gather) + slots * kSlot);
        auto* g = new (raw) Gather;
        g->total = total;
        g->slots = slots;
        return g;
    }
    void release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            this->~Gather();
            ::operator delete(this);
        }
    }
    std::byte* slab() { return reinterpret_cast<std::byte*>(this) + sizeof(Gather); }
    void* take(std::size_t bytes) {
        const auto i = next.fetch_add(1, std::memory_order_relaxed);
        if (bytes <= kSlot && i < slots) return slab() + i * kSlot;
        return ::operator new(bytes);
    }
    void give(void* p) {
        const auto* b = static_cast<const std::byte*>(p);
        if (b >= slab() && b < slab() + slots * kSlot) return;
        ::operator delete(p);
    }
};

// A job's hold on its Gather.
class GatherRef {
public:
    explicit GatherRef(Gather* g) : g_(g) { g_->refs.fetch_add(1, std::memory_order_relaxed); }
    GatherRef(const GatherRef& o) : GatherRef(o.g_) {}
    GatherRef(GatherRef&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    GatherRef& operator=(const GatherRef&) = delete;
    ~GatherRef() {
        if (g_) g_->release();
    }
    Gather* operator->() const { return g_; }

private:
    Gather* g_;
};

// Hands the jobs' memory out of their Gather's slots.
template <class T>
struct TurnAllocator {
    using value_type = T;
    Gather* g;
    explicit TurnAllocator(Gather* g) noexcept : g(g) {}
    template <class U>
    TurnAllocator(const TurnAllocator<U>& o) noexcept : g(o.g) {}
    T* allocate(std::size_t n) { return static_cast<T*>(g->take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { g->give(p); }
    template <class U>
    bool operator==(const TurnAllocator<U>& o) const noexcept {
        return g == o.g;
    }
};

}  // namespace

void Runtime::on_each_idle_blocking_thread(const std::function<void(bool)>& fn, const std::function<void()>& meanwhile,
                                           std::chrono::milliseconds wait) {
    std::lock_guard hold(g_current_use);
    Runtime* rt = g_current.load();
    if (!rt) return;
    Gather* const g = Gather::make(rt->impl_->pool_threads);
    // However this returns, no run starts after it.
    struct Drop {
        Gather* g;
        ~Drop() {
            {
                std::lock_guard lock(g->mu);
                g->over = true;
            }
            g->cv.notify_all();
            g->release();
        }
    } drop{g};
    g->until = TurnClock::now() + wait;
    g->busy = &rt->impl_->pool_busy;
    g->fn = &fn;
    for (std::size_t i = 0; i < g->total; ++i)
        asio::post(rt->impl_->pool, asio::bind_allocator(TurnAllocator<void>(g), [g = GatherRef(g)] {
                       std::unique_lock lock(g->mu);
                       if (g->over) return;
                       ++g->came;
                       lock.unlock();
                       (*g->fn)(std::exchange(t_pool_jobs_at_turn, t_pool_jobs) != t_pool_jobs);
                       lock.lock();
                       ++g->ran;
                       g->cv.notify_all();
                       // Held here, the thread takes no other of these jobs while idle ones are still to come. A
                       // job's end tells nobody here: the wait looks again every millisecond.
                       while (!g->over && !g->all_came() && TurnClock::now() < g->until)
                           g->cv.wait_until(lock, std::min(g->until, TurnClock::now() + std::chrono::milliseconds(1)));
                       g->over = true;
                       g->cv.notify_all();
                   }));
    std::unique_lock lock(g->mu);
    // Over once every thread came but the busy ones (none may come at all, every thread busy) and every run ended;
    // past the bound no run starts, and those that began are waited for.
    const auto finished = [&] { return (g->over || g->all_came()) && g->ran == g->came; };
    for (std::size_t seen = 0;;) {
        g->cv.wait_until(lock, std::min(g->until, TurnClock::now() + std::chrono::milliseconds(1)),
                         [&] { return g->ran > seen || finished(); });
        if (TurnClock::now() >= g->until) g->over = true;
        const bool done = finished();
        if (g->ran > seen || done) {
            seen = g->ran;
            lock.unlock();
            meanwhile();
            lock.lock();
        }
        if (done) break;
    }
}
bool Runtime::in_io_thread() const { return Impl::t_runtime == impl_.get(); }
asio::thread_pool& Runtime::blocking_pool() { return impl_->pool; }
unsigned Runtime::blocking_threads() const { return impl_->pool_threads; }
std::uint64_t Runtime::blocking_jobs() const { return impl_->blocking_jobs.load(); }
Runtime* Runtime::current() { return g_current.load(); }

void Runtime::block_on_erased(std::function<asio::awaitable<void>()> make) {
    auto fut = asio::co_spawn(asio::make_strand(io()), make(), asio::use_future);
    fut.get();
}

namespace detail {

asio::awaitable<void> run_blocking_erased(std::function<void()> fn) {
    // Work asked for on a runtime's I/O thread goes to that runtime's own pool, which it joins before its
    // contexts go: a job's completion then never resumes on a context that is already gone. (A process can
    // hold several runtimes, test programs do, and the current one need not be the caller's.)
    Runtime::Impl* impl = Runtime::Impl::t_runtime;
    if (!impl) {
        Runtime* rt = Runtime::current();
        if (!rt) {
            // No runtime (a unit test calling a store helper directly): run in place.
            fn();
            co_return;
        }
        impl = rt->impl_.get();
    }
    std::exception_ptr err;
    ++impl->blocking_jobs;
    co_await asio::co_spawn(
        impl->pool,
        [&]() -> asio::awaitable<void> {
            // A fault of stack overflow in the job can be told (runtime::signals::tell_ends).
            signals::give_thread_signal_stack();
            ++t_pool_jobs;
            ++impl->pool_busy;
            try {
                fn();
            } catch (...) { err = std::current_exception(); }
            --impl->pool_busy;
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
        asio::make_strand(rt->local_io()), [make = std::move(make)]() -> asio::awaitable<void> { co_await make(); },
        LogFailure{"background task"});
}

void log_task_failure(const char* task, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) { VOSKARN_ERROR("{} failed error={}", task, e.what()); } catch (...) {
        VOSKARN_ERROR("{} failed error=unknown exception", task);
    }
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace runtime
