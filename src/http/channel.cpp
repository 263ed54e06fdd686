#include "http/channel.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace http {

namespace {
using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct BodyChannel::State {
    Chan chan;
    std::atomic<bool> receiver_gone{false};
    State(asio::any_io_executor ex, std::size_t cap) : chan(ex, cap) {}

    // Closing the channel wakes a waiting receiver but leaves a sender that waits on a full buffer waiting for
    // ever. The receiver leaves instead by raising the flag every send looks at first, then cancelling the
    // waiting sends and emptying the buffer: a send that slipped in between finds room and returns, and the
    // producer sees the flag at its next send.
    void leave() {
        receiver_gone.store(true);
        chan.reset();
    }
};

namespace {

class ChannelStream final : public BodyStream {
public:
    explicit ChannelStream(std::shared_ptr<BodyChannel::State> s) : st_(std::move(s)) {}
    ~ChannelStream() override { st_->leave(); }

    asio::awaitable<std::optional<std::string>> next() override {
        if (done_) co_return std::nullopt;
        auto [ec, piece] = co_await st_->chan.async_receive(use_tuple);
        if (!ec) co_return std::move(piece);
        done_ = true;
        if (ec != asio::error::eof) aborted_ = true;
        co_return std::nullopt;
    }
    bool aborted() const override { return aborted_; }
    void close() override { st_->leave(); }

private:
    std::shared_ptr<BodyChannel::State> st_;
    bool done_ = false, aborted_ = false;
};

}  // namespace

std::pair<std::shared_ptr<BodyChannel>, std::shared_ptr<BodyStream>> BodyChannel::create(std::size_t capacity) {
    runtime::Runtime* rt = runtime::Runtime::current();
    if (!rt) throw std::logic_error("BodyChannel without a runtime");
    auto st = std::make_shared<State>(rt->local_io().get_executor(), capacity);
    std::shared_ptr<BodyChannel> tx(new BodyChannel(st));
    return {tx, std::make_shared<ChannelStream>(st)};
}

BodyChannel::~BodyChannel() {
    if (!finished_) st_->chan.close();
}

asio::awaitable<bool> BodyChannel::send(std::string piece) {
    if (finished_ || st_->receiver_gone.load()) co_return false;
    auto [ec] = co_await st_->chan.async_send(boost::system::error_code{}, std::move(piece), use_tuple);
    co_return !ec;
}

asio::awaitable<void> BodyChannel::finish() {
    if (finished_) co_return;
    finished_ = true;
    if (st_->receiver_gone.load()) co_return;
    co_await st_->chan.async_send(asio::error::eof, std::string(), use_tuple);
}

void BodyChannel::fail() {
    finished_ = true;
    st_->chan.close();
}

}  // namespace http
