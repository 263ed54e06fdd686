#include "base/broadcast.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace base::broadcast {

namespace {
// A one-slot channel per waiter: a wake-up sent before the wait starts stays buffered, so none is lost.
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}

struct Notifier::Impl {
    std::mutex mu;
    std::vector<std::shared_ptr<Wake>> waiters;
};

Notifier::Notifier() : impl_(std::make_unique<Impl>()) {}
Notifier::~Notifier() = default;

asio::awaitable<void> Notifier::wait(const std::function<bool()>& ready) {
    auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
    {
        std::lock_guard g(impl_->mu);
        if (ready()) co_return;
        impl_->waiters.push_back(wake);
    }
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
}

void Notifier::notify_all() {
    std::vector<std::shared_ptr<Wake>> ws;
    {
        std::lock_guard g(impl_->mu);
        ws.swap(impl_->waiters);
    }
    for (auto& w : ws) w->try_send(boost::system::error_code{});
}

}  // namespace base::broadcast
