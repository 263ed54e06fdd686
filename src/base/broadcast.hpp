#pragma once
// A broadcast channel: every receiver sees every item sent after it subscribed. The channel keeps the last
// `capacity` items; a receiver that falls further behind loses the oldest and learns how many it missed. A
// send while no receiver exists is dropped.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace base::broadcast {

namespace asio = boost::asio;

// The non-template half: wake-ups for receivers waiting on the I/O threads.
class Notifier {
public:
    // A one-slot channel per waiter: a wake-up sent before the wait starts stays buffered, so none is lost.
    using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    Notifier();
    ~Notifier();
    // A wake-up that the next notify_all() signals, or null when `ready` already says so (checked under the
    // notifier's lock). For a wait raced against other events: the channel may be dropped unreceived. The
    // notifier holds it weakly: the caller keeps it for as long as it waits.
    std::shared_ptr<Wake> subscribe(const std::function<bool()>& ready);
    // Waits until notify_all() runs after this call began, or at once when `ready` says so. `ready` is
    // checked under the notifier's lock, so a send between the check and the wait is not missed.
    asio::awaitable<void> wait(const std::function<bool()>& ready);
    void notify_all();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct Lagged {
    std::uint64_t missed;
};
struct Closed {};

template <class T>
struct State {
    std::mutex mu;
    std::deque<std::shared_ptr<const T>> items;
    std::uint64_t head_seq = 0;  // sequence number of items.front()
    std::uint64_t next_seq = 0;  // sequence number of the next send
    std::size_t capacity;
    std::size_t receivers = 0;
    std::size_t senders = 0;
    Notifier notifier;
    explicit State(std::size_t cap) : capacity(cap) {}
};

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    explicit Sender(std::size_t capacity) : st_(std::make_shared<State<T>>(capacity)) { st_->senders = 1; }
    Sender(const Sender& o) : st_(o.st_) {
        std::lock_guard g(st_->mu);
        ++st_->senders;
    }
    Sender& operator=(const Sender& o) {
        if (this != &o) {
            Sender tmp(o);
            std::swap(st_, tmp.st_);
        }
        return *this;
    }
    ~Sender() {
        if (!st_) return;
        bool last;
        {
            std::lock_guard g(st_->mu);
            last = --st_->senders == 0;
        }
        if (last) st_->notifier.notify_all();
    }

    // The number of receivers the item reached; 0 means it was dropped. A handle's send changes the channel,
    // not the handle: a const one sends too.
    std::size_t send(T item) const {
        std::size_t n;
        {
            std::lock_guard g(st_->mu);
            n = st_->receivers;
            if (n == 0) return 0;
            st_->items.push_back(std::make_shared<const T>(std::move(item)));
            ++st_->next_seq;
            if (st_->items.size() > st_->capacity) {
                st_->items.pop_front();
                ++st_->head_seq;
            }
        }
        st_->notifier.notify_all();
        return n;
    }

    Receiver<T> subscribe() const { return Receiver<T>(st_); }
    std::size_t receiver_count() const {
        std::lock_guard g(st_->mu);
        return st_->receivers;
    }

private:
    std::shared_ptr<State<T>> st_;
};

template <class T>
class Receiver {
public:
    using Item = std::variant<std::shared_ptr<const T>, Lagged, Closed>;

    explicit Receiver(std::shared_ptr<State<T>> st) : st_(std::move(st)) {
        std::lock_guard g(st_->mu);
        ++st_->receivers;
        next_ = st_->next_seq;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
    ~Receiver() {
        if (!st_) return;
        std::lock_guard g(st_->mu);
        --st_->receivers;
    }

    // The next item, Lagged once after items were lost, or nullopt when nothing is waiting.
    std::optional<Item> try_recv() {
        std::lock_guard g(st_->mu);
        return take();
    }

    // Waits for the next item; Closed once every sender is gone and everything was read.
    asio::awaitable<Item> recv() {
        for (;;) {
            if (auto it = try_recv()) co_return std::move(*it);
            // A named callable: g++ 12 mishandles non-trivial temporaries inside co_await expressions.
            std::function<bool()> ready = [this] { return has_news(); };
            co_await st_->notifier.wait(ready);
        }
    }

    // A wake-up for when try_recv() may have something, or null when it has already: for a receiver that waits
    // on other things at the same time (a deadline, its client leaving).
    std::shared_ptr<Notifier::Wake> waker() {
        return st_->notifier.subscribe([this] { return has_news(); });
    }

private:
    bool has_news() {
        std::lock_guard g(st_->mu);
        return next_ < st_->next_seq || st_->senders == 0;
    }

    std::optional<Item> take() {
        if (next_ < st_->head_seq) {
            Lagged l{st_->head_seq - next_};
            next_ = st_->head_seq;
            return Item(l);
        }
        if (next_ < st_->next_seq) {
            auto item = st_->items[static_cast<std::size_t>(next_ - st_->head_seq)];
            ++next_;
            return Item(std::move(item));
        }
        if (st_->senders == 0) return Item(Closed{});
        return std::nullopt;
    }

    std::shared_ptr<State<T>> st_;
    std::uint64_t next_ = 0;
};

}  // namespace base::broadcast
