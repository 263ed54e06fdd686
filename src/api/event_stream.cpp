#include "api/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>

#include "api/event_scope.hpp"
#include "core/state.hpp"
#include "db/event.hpp"
#include "events/streaming.hpp"
#include "http_shared/event_visibility.hpp"
#include "runtime/runtime.hpp"

namespace asio = boost::asio;
namespace streaming = events_server::streaming;

namespace api::event_stream {

namespace {

using Envelope = core::TailEventEnvelope;
using Receiver = core::state::EventReceiver;

struct StreamState {
    core::state::AppState state;
    models::User viewer;
    bool requested = false;  // the client sent a cursor: replay before going live
    std::int64_t cursor = 0;
    std::vector<models::EventScope> scopes;
    std::vector<std::string> scope_texts;
    std::vector<std::string> kinds;
    bool html = false;
    Receiver receiver;
    std::chrono::nanoseconds timeout{};
    std::chrono::nanoseconds retry{};

    enum class Phase { Opening, Replay, Live, CatchUp, Ended };
    Phase phase = Phase::Opening;
    std::deque<std::string> out;
    std::chrono::steady_clock::time_point deadline;
    std::atomic<bool> abandoned{false};  // the client went away: stop at the next step instead of at the deadline
    // Signalled with `abandoned`, so that a stream waiting for events lets go of them at once.
    std::shared_ptr<base::broadcast::Notifier::Wake> gone;
    // Ids are handed out before transactions commit, so events can commit, and be published, out of id
    // order. `seen_until` is the highest id seen on the channel or in the store; `holes` are the ids below it
    // not seen yet: their events may still commit, and they are sent when they do, even below the cursor.
    std::int64_t seen_until = 0;
    std::map<std::int64_t, std::int64_t> holes;  // first id -> one past the last id of each run not seen
    // Which events reach the viewer, each scope judged once per stream.
    http_shared::event_visibility::EventVisibility visibility;

    StreamState(core::state::AppState st, models::User v, Receiver r, asio::any_io_executor ex)
        : state(std::move(st)),
          viewer(std::move(v)),
          receiver(std::move(r)),
          gone(std::make_shared<base::broadcast::Notifier::Wake>(std::move(ex), 1)),
          visibility(std::optional<models::User>(viewer)) {}
};

// nullopt when the store could not tell.
asio::awaitable<std::optional<bool>> may_read(StreamState& s, const std::vector<models::EventScope>& scopes) {
    auto visible = co_await s.visibility.event_visible(s.state.db, scopes);
    if (!visible) co_return std::nullopt;
    co_return *visible;
}

// Older runs of holes are forgotten first, so a stream that never sees some ids keeps bounded state.
constexpr std::size_t kMaxHoleRuns = 1024;

// Notes that `id` exists; true when it fills a hole.
bool observe(StreamState& s, std::int64_t id) {
    if (id > s.seen_until) {
        if (id > s.seen_until + 1) s.holes.emplace(s.seen_until + 1, id);
        while (s.holes.size() > kMaxHoleRuns) s.holes.erase(s.holes.begin());
        s.seen_until = id;
        return false;
    }
    auto it = s.holes.upper_bound(id);
    if (it == s.holes.begin()) return false;
    --it;
    auto [first, end] = *it;
    if (id >= end) return false;
    s.holes.erase(it);
    if (first < id) s.holes.emplace(first, id);
    if (id + 1 < end) s.holes.emplace(id + 1, end);
    while (s.holes.size() > kMaxHoleRuns) s.holes.erase(s.holes.begin());
    return true;
}

// One page of stored events after the cursor into the queue: 1 more pages follow, 0 done, -1 failed. A
// stored event that cannot be rendered is never skipped: the stream ends before it, and a client that
// reconnects meets it again.
asio::awaitable<int> page_step(StreamState& s) {
    auto page = co_await streaming::next_backlog_page(s.state, s.scopes, s.kinds, models::EventId{s.cursor});
    if (!page) co_return -1;
    for (auto& ev : page->events) {
        observe(s, ev.id.value);
        s.cursor = ev.id.value;
        auto may = co_await may_read(s, ev.scopes);
        if (!may) co_return -1;
        if (!*may) continue;
        auto message = co_await streaming::render_stream_event(s.state, std::move(ev), s.html);
        if (!message) co_return -1;
        s.out.push_back(streaming::event_message_bytes(*message));
    }
    co_return page->has_more ? 1 : 0;
}

bool matches(const StreamState& s, const Envelope& env) {
    bool scope_hit = false;
    for (const auto& t : env.scopes)
        if (std::find(s.scope_texts.begin(), s.scope_texts.end(), t) != s.scope_texts.end()) scope_hit = true;
    if (!scope_hit) return false;
    return s.kinds.empty() || std::find(s.kinds.begin(), s.kinds.end(), env.kind) != s.kinds.end();
}

// Sends one live envelope, or decides that stored events must be read first.
asio::awaitable<void> on_envelope(StreamState& s, const Envelope& env) {
    const std::int64_t id = env.event_id;
    // A jump in the ids seen: the events in between may have committed without their envelopes having
    // arrived yet, so the store is read from the cursor before anything above the jump is sent.
    const bool gap = id > s.seen_until + 1;
    const bool late = observe(s, id);
    if (!matches(s, env)) co_return;
    if (id <= s.cursor && !late) co_return;
    if (id > s.cursor && gap) {
        s.phase = StreamState::Phase::CatchUp;
        co_return;
    }
    std::vector<models::EventScope> scopes;
    for (const auto& t : env.scopes)
        if (auto sc = models::event_scope::parse_scope(t)) scopes.push_back(*sc);
    auto may = co_await may_read(s, scopes);
    if (!may) {
        s.phase = StreamState::Phase::Ended;
        co_return;
    }
    // An event that committed after later ones were sent goes out below the cursor rather than never.
    s.cursor = std::max(s.cursor, id);
    if (*may) s.out.push_back(streaming::event_message_bytes(streaming::stream_message(env, s.html)));
}

asio::awaitable<std::optional<std::string>> next_message(StreamState& s) {
    using P = StreamState::Phase;
    for (;;) {
        if (s.abandoned) co_return std::nullopt;
        if (!s.out.empty()) {
            auto m = std::move(s.out.front());
            s.out.pop_front();
            co_return m;
        }
        switch (s.phase) {
            case P::Ended: co_return std::nullopt;
            case P::Opening:
                s.out.push_back(streaming::comment_message_bytes("ok"));
                s.out.push_back(streaming::retry_message_bytes(s.retry));
                s.phase = s.requested ? P::Replay : P::Live;
                if (!s.requested) s.deadline = std::chrono::steady_clock::now() + s.timeout;
                break;
            case P::Replay:
            case P::CatchUp: {
                int r = co_await page_step(s);
                if (r < 0) s.phase = P::Ended;
                else if (r == 0) {
                    if (s.phase == P::Replay) s.deadline = std::chrono::steady_clock::now() + s.timeout;
                    s.phase = P::Live;
                }
                break;
            }
            case P::Live: {
                if (std::chrono::steady_clock::now() >= s.deadline) {
                    s.phase = P::Ended;
                    break;
                }
                auto item = s.receiver.try_recv();
                if (!item) {
                    // Sleeps until an event is published, the deadline passes or the client leaves, whichever
                    // comes first; each of those is looked at again from the top.
                    auto ex = co_await asio::this_coro::executor;
                    auto wake = s.receiver.waker();
                    if (wake) {
                        using namespace asio::experimental::awaitable_operators;
                        asio::steady_timer timer(ex);
                        timer.expires_at(s.deadline);
                        auto gone = s.gone;
                        auto woke = co_await (wake->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                              timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                              gone->async_receive(asio::as_tuple(asio::use_awaitable)));
                        (void)woke;
                    }
                    break;
                }
                std::shared_ptr<const Envelope> env;
                std::visit(
                    [&](auto& v) {
                        using V = std::decay_t<decltype(v)>;
                        if constexpr (std::is_same_v<V, std::shared_ptr<const Envelope>>) env = v;
                        else if constexpr (std::is_same_v<V, base::broadcast::Lagged>) s.phase = P::CatchUp;
                        else s.phase = P::Ended;
                    },
                    *item);
                if (env) co_await on_envelope(s, *env);
                break;
            }
        }
    }
}

using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;

// The response body: messages from the stream, and a keep-alive comment after every interval in which the
// stream sent nothing. The stream runs as its own operation so a keep-alive never interrupts it halfway.
class StreamBody final : public http::BodyStream {
public:
    StreamBody(std::shared_ptr<StreamState> st, std::chrono::nanoseconds keepalive) : st_(std::move(st)), keepalive_(keepalive) {}
    ~StreamBody() override { close(); }

    asio::awaitable<std::optional<std::string>> next() override {
        if (done_) co_return std::nullopt;
        auto ex = co_await asio::this_coro::executor;
        if (!slot_) slot_ = std::make_shared<Slot>(ex, 1);
        if (!pending_) {
            pending_ = true;
            asio::co_spawn(
                ex,
                [st = st_, slot = slot_]() -> asio::awaitable<void> {
                    std::optional<std::string> m;
                    try {
                        m = co_await next_message(*st);
                    } catch (const std::exception&) {
                        m.reset();
                    }
                    co_await slot->async_send(boost::system::error_code{}, std::move(m), asio::as_tuple(asio::use_awaitable));
                },
                runtime::LogFailure{"event stream"});
        }
        asio::steady_timer timer(ex);
        timer.expires_after(keepalive_.count() > 0 ? keepalive_ : std::chrono::nanoseconds(std::chrono::hours(24 * 365)));
        // Both outcomes are looked at: a message taken off the slot just as the timer ran out must still be
        // sent, or the stream would stall with only keep-alives from then on.
        auto [order, received, message, expired] =
            co_await asio::experimental::make_parallel_group(slot_->async_receive(asio::deferred), timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        if (received && !expired) co_return streaming::keep_alive_message_bytes();
        pending_ = false;
        if (received || !message) {
            done_ = true;
            co_return std::nullopt;
        }
        co_return std::move(*message);
    }

    void close() override {
        st_->abandoned = true;
        st_->gone->try_send(boost::system::error_code{});
        if (slot_) slot_->close();
    }

private:
    std::shared_ptr<StreamState> st_;
    std::chrono::nanoseconds keepalive_;
    std::shared_ptr<Slot> slot_;
    bool pending_ = false, done_ = false;
};

}  // namespace

asio::awaitable<http::Response> open(const core::state::AppState& state, const models::User& viewer, const StreamOptions& options) {
    auto st = std::make_shared<StreamState>(state, viewer, state.events.subscribe(), co_await asio::this_coro::executor);
    st->requested = options.cursor.has_value();
    for (const auto& s : options.scopes) st->scope_texts.push_back(s.text());
    st->scopes = options.scopes;
    st->kinds = options.kinds;
    st->html = options.html;
    st->timeout = state.sse_timeout;
    st->retry = state.sse_retry;
    if (options.cursor) {
        st->cursor = *options.cursor;
    } else {
        // A failed lookup starts from the beginning of the live phase alone: nothing is replayed either way.
        models::EventListFilter newest;
        newest.scopes = st->scopes;
        newest.kinds = st->kinds;
        newest.limit = 1;
        newest.descending = true;
        auto last = co_await models::event::list_events(state.db, newest);
        if (last && !last->empty()) st->cursor = last->front().id.value;
    }
    st->seen_until = st->cursor;
    auto res = http::Response::streamed(200, "text/event-stream", std::make_shared<StreamBody>(st, state.sse_keepalive_interval));
    res.header("cache-control", "no-cache");
    res.header("x-accel-buffering", "no");
    co_return res;
}

}  // namespace api::event_stream
