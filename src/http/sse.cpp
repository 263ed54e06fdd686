#include "http/sse.hpp"

#include "runtime/runtime.hpp"
#include "base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

namespace http {

std::string format_sse(const SseEvent& e) {
    std::string out;
    auto lines = [&out](std::string_view field, std::string_view text) {
        std::size_t i = 0;
        for (;;) {
            auto j = text.find('\n', i);
            out += field;
            out += text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
            out += '\n';
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
    };
    if (e.comment) lines(e.comment->empty() ? ":" : ": ", *e.comment);
    if (e.event) lines("event: ", *e.event);
    if (e.data) lines("data: ", *e.data);
    if (e.id) lines("id: ", *e.id);
    if (e.retry) out += "retry: " + std::to_string(e.retry->count()) + "\n";
    out += '\n';
    return out;
}

namespace {

using namespace asio::experimental::awaitable_operators;
using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The generator's answer lives here, not in a channel message: when a keep-alive timer and the answer finish
// together, the losing wait is cancelled and whatever it carried is dropped, so it must carry nothing but a
// wake-up. After every wake the reader looks here.
struct SseState {
    SseNext next;
    SseOptions opts;
    Doorbell doorbell;
    std::mutex mutex;
    std::optional<std::optional<SseEvent>> answer;  // set once per generator run; the inner nullopt ends the stream

    SseState(SseNext n, SseOptions o, asio::any_io_executor ex) : next(std::move(n)), opts(std::move(o)), doorbell(ex, 1) {}

    bool ready() {
        std::lock_guard lock(mutex);
        return answer.has_value();
    }

    std::optional<std::optional<SseEvent>> take() {
        std::lock_guard lock(mutex);
        return std::exchange(answer, std::nullopt);
    }
};

// Runs the generator once and leaves its answer in the state. A free coroutine rather than a capturing lambda:
// g++ 12 miscompiles capturing coroutine lambdas defined inside another coroutine.
asio::awaitable<void> run_generator(std::shared_ptr<SseState> st) {
    std::optional<SseEvent> ev;
    try {
        ev = co_await st->next();
    } catch (const std::exception& e) { VOSKARN_WARN("event stream generator failed error={}", e.what()); }
    {
        std::lock_guard lock(st->mutex);
        st->answer = std::move(ev);
    }
    st->doorbell.try_send(boost::system::error_code{});  // a full doorbell already wakes the reader
}

class SseStream final : public BodyStream {
public:
    SseStream(SseNext next, SseOptions opts)
        : st_(std::make_shared<SseState>(std::move(next), std::move(opts), runtime::Runtime::current()->local_io().get_executor())),
          started_(std::chrono::steady_clock::now()) {}
    ~SseStream() override { st_->doorbell.close(); }

    asio::awaitable<std::optional<std::string>> next() override {
        if (done_) co_return std::nullopt;
        if (!pending_) {
            pending_ = true;
            // The generator runs as its own operation so that a keep-alive does not cancel it halfway.
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(ex, run_generator(st_), runtime::LogFailure{"event stream"});
        }
        for (;;) {
            if (auto answer = st_->take()) {
                pending_ = false;
                if (!*answer) {
                    done_ = true;
                    co_return std::nullopt;
                }
                co_return format_sse(**answer);
            }
            auto wait = st_->opts.keepalive;
            bool lifetime_hit = false;
            if (st_->opts.lifetime.count() > 0) {
                auto left = st_->opts.lifetime - (std::chrono::steady_clock::now() - started_);
                if (left <= std::chrono::nanoseconds::zero()) {
                    done_ = true;
                    co_return std::nullopt;
                }
                if (left < wait || wait.count() <= 0) {
                    wait = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
                    lifetime_hit = true;
                }
            }
            if (wait.count() <= 0) wait = std::chrono::hours(24 * 365);
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(wait);
            auto r = co_await (st_->doorbell.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (r.index() == 0) {
                auto [ec] = std::get<0>(r);
                if (ec && !st_->ready()) {
                    done_ = true;  // closed
                    co_return std::nullopt;
                }
                continue;  // the answer is in the state (or the ring was a stale one)
            }
            if (st_->ready()) continue;  // the answer came as the timer fired
            if (lifetime_hit) {
                done_ = true;
                co_return std::nullopt;
            }
            SseEvent ka;
            ka.comment = st_->opts.keepalive_text;
            co_return format_sse(ka);
        }
    }

    void close() override { st_->doorbell.close(); }

private:
    std::shared_ptr<SseState> st_;
    std::chrono::steady_clock::time_point started_;
    bool pending_ = false, done_ = false;
};

}  // namespace

Response sse_response(SseNext next, SseOptions opts) {
    auto r = Response::streamed(200, "text/event-stream", std::make_shared<SseStream>(std::move(next), std::move(opts)));
    r.headers.set("cache-control", "no-cache");
    r.headers.set("x-accel-buffering", "no");
    return r;
}

}  // namespace http
