#include "events/publish_queue.hpp"
#include "base/log.hpp"

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace events_server::publish_queue {
namespace {

namespace asio = boost::asio;

// A waiter for the jobs ahead of it, resumed on its own executor.
struct Mark {
    asio::any_io_executor on;
    asio::any_completion_handler<void()> resume;
};

// One per execution context, made on its first hand-off and destroyed with the context. The mutex covers a
// context run by several threads; an I/O thread's context has one and never waits on it.
class Queue : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit Queue(asio::execution_context& context) : asio::execution_context::service(context) {}

    // Queues `entry`; true when no drain runs, and the caller is to start one.
    bool put(std::variant<Job, Mark> entry) {
        std::lock_guard g(mu_);
        if (closed_) return false;
        entries_.push_back(std::move(entry));
        if (draining_) return false;
        draining_ = true;
        return true;
    }

    // The next entry, or nothing once the queue is empty: the drain then ends, and the next hand-off starts
    // another.
    std::optional<std::variant<Job, Mark>> next() {
        std::lock_guard g(mu_);
        if (entries_.empty()) {
            draining_ = false;
            return std::nullopt;
        }
        auto entry = std::move(entries_.front());
        entries_.pop_front();
        return entry;
    }

private:
    void shutdown() override {
        std::deque<std::variant<Job, Mark>> dropped;
        {
            std::lock_guard g(mu_);
            closed_ = true;
            dropped.swap(entries_);
        }
        // Destroyed outside the lock: a job's handles may end objects of their own.
    }

    std::mutex mu_;
    std::deque<std::variant<Job, Mark>> entries_;
    bool draining_ = false;
    bool closed_ = false;
};

asio::execution_context::id Queue::id;

Queue& queue_of(const asio::any_io_executor& on) { return asio::use_service<Queue>(asio::query(on, asio::execution::context)); }

asio::awaitable<void> drain(Queue& queue, asio::any_io_executor on) {
    // First the thread goes back to whoever handed the job: their answer is not to wait for it.
    co_await asio::post(on, asio::use_awaitable);
    while (auto entry = queue.next()) {
        if (auto* mark = std::get_if<Mark>(&*entry)) {
            asio::post(mark->on, std::move(mark->resume));
            continue;
        }
        try {
            co_await std::get<Job> (*entry)();
        } catch (const std::exception& e) { VOSKARN_WARN("a publication ended by an exception error={}", e.what()); } catch (...) {
            VOSKARN_WARN("a publication ended by an exception error={}", "unknown");
        }
    }
}

void start(Queue& queue, const asio::any_io_executor& on) { asio::co_spawn(on, drain(queue, on), asio::detached); }

}  // namespace

void hand(const asio::any_io_executor& on, Job job) {
    auto& queue = queue_of(on);
    if (queue.put(std::move(job))) start(queue, on);
}

asio::awaitable<void> drained() {
    auto on = co_await asio::this_coro::executor;
    auto& queue = queue_of(on);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&queue, on](auto handler) {
            if (queue.put(Mark{on, std::move(handler)})) start(queue, on);
        },
        asio::use_awaitable);
}

}  // namespace events_server::publish_queue
