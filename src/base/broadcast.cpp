#include "base/broadcast.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace base::broadcast {

// The notifier holds its waiters weakly: a wake-up belongs to the task waiting on it and goes with that task.
// Its last owner can still be a notifying thread that held it for a moment, after the waiter's I/O context is
// gone; so a wake-up's channel lives on the system executor, which outlives every context, never on the
// waiter's. The waiter's completion runs on its own coroutine's executor all the same.
struct Notifier::Impl {
    std::mutex mu;
    std::vector<std::weak_ptr<Wake>> waiters;
};

Notifier::Notifier() : impl_(std::make_unique<Impl>()) {}
Notifier::~Notifier() = default;

std::shared_ptr<Notifier::Wake> Notifier::subscribe(const std::function<bool()>& ready) {
    auto wake = std::make_shared<Wake>(asio::system_executor(), 1);
    std::lock_guard g(impl_->mu);
    if (ready()) return nullptr;
    impl_->waiters.push_back(wake);
    return wake;
}

asio::awaitable<void> Notifier::wait(const std::function<bool()>& ready) {
    auto wake = subscribe(ready);
    if (!wake) co_return;
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
}

void Notifier::notify_all() {
    std::vector<std::weak_ptr<Wake>> ws;
    {
        std::lock_guard g(impl_->mu);
        ws.swap(impl_->waiters);
    }
    for (auto& w : ws)
        if (auto wake = w.lock()) wake->try_send(boost::system::error_code{});
}

}  // namespace base::broadcast
