#include "face/event_stream.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <span>

#include "state/app_state.hpp"
#include "face/error_body.hpp"
#include "db/event.hpp"
#include "events/feed.hpp"
#include "events/scope_facts.hpp"
#include "events/streaming.hpp"
#include "http/piece_stream.hpp"
#include "ops/event_visibility.hpp"
#include "ops/event_scope.hpp"
#include "repo_access/decide.hpp"
#include "runtime/memory.hpp"

namespace asio = boost::asio;
namespace streaming = events_server::streaming;
namespace feed = events_server::feed;

namespace face::event_stream {

namespace {

using Clock = std::chrono::steady_clock;

struct StreamState;

// Ends a stream whose client left, on the connection's thread: a wait for events ends at once.
struct EndWhenGone {
    StreamState* stream;
    void operator()() const;
};

struct StreamState {
    // What a live event sent from the fan-out touches comes first, in a few lines that the fan-out asks for
    // ahead of the stream's turn (Subscriber::hint).
    enum class Phase { Opening, Replay, Live, CatchUp, Ended };
    Phase phase = Phase::Opening;
    bool html = false;
    std::int64_t cursor = 0;  // the highest id this stream has looked at
    std::size_t looked = 0;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point last_sent = Clock::now();
    std::vector<feed::ItemPtr> pending;  // taken from the feed; those from `looked` on are not looked at yet
    std::deque<http::Piece> out;         // an event's message is the feed's own, shared with every stream that sends it
    feed::Subscription feed;
    // The viewer as the facts published with live events are judged against; none once the account is inactive.
    std::optional<core::access::Viewer> who;

    core::state::AppState state;
    models::User viewer;
    std::int64_t replay_until = 0;  // stored events up to this id are read before the feed's are looked at
    std::vector<models::EventScope> scopes;
    std::vector<std::string> kinds;
    std::chrono::nanoseconds timeout{};
    std::chrono::nanoseconds retry{};
    std::chrono::nanoseconds keepalive{};
    std::optional<base::KeyedSlots::Slot> slot;  // the viewer's count of open streams, given back with the stream
    bool requested = false;                      // the client sent a cursor: its lifetime starts when the replay is done
    // Which events reach the viewer, each scope judged once and again only after a change of access.
    ops::event_visibility::EventVisibility visibility;
    std::optional<std::stop_callback<EndWhenGone>> gone;  // last: it may run while the rest is in use

    StreamState(core::state::AppState st, models::User v, feed::Subscription f)
        : feed(std::move(f)),
          who(repo_access::viewer_of(v)),
          state(std::move(st)),
          viewer(std::move(v)),
          visibility(std::optional<models::User>(viewer), feed.epochs()) {}
};

void EndWhenGone::operator()() const {
    stream->phase = StreamState::Phase::Ended;
    stream->feed.subscriber().close();
}

// The judgement of a live event without the store: from the records published with it, else from what the
// stream judged before; nothing when neither can tell.
std::optional<bool> judged_live(const StreamState& s, const feed::Item& item) {
    if (item.facts)
        if (auto seen = events_server::scope_facts::sees(s.who, *item.facts, item.scopes)) return seen;
    return s.visibility.known(item.scopes);
}

// nullopt when the store could not tell.
asio::awaitable<std::optional<bool>> may_read(StreamState& s, const std::vector<models::EventScope>& scopes) {
    if (auto known = s.visibility.known(scopes)) co_return *known;
    auto visible = co_await s.visibility.event_visible(s.state.db, scopes);
    if (!visible) co_return std::nullopt;
    co_return *visible;
}

// One page of stored events after the cursor, up to `replay_until`, into the queue: 1 more pages follow,
// 0 done, -1 failed. A stored event that cannot be rendered is never skipped: the stream ends before it, and
// a client that reconnects meets it again.
asio::awaitable<int> page_step(StreamState& s) {
    std::optional<models::EventId> until = models::EventId{s.replay_until};
    auto page = co_await streaming::next_backlog_page(s.state, s.scopes, s.kinds, models::EventId{s.cursor}, until);
    if (!page) co_return -1;
    for (auto& ev : page->events) {
        s.cursor = ev.id.value;
        auto may = co_await may_read(s, ev.scopes);
        if (!may) co_return -1;
        if (!*may) continue;
        auto message = co_await streaming::render_stream_event(s.state, std::move(ev), s.html);
        if (!message) co_return -1;
        s.out.emplace_back(streaming::event_message_bytes(*message));
    }
    co_return page->has_more&& s.cursor < s.replay_until ? 1 : 0;
}

bool concerns(const models::EventScope& followed, const models::EventScope& changed, std::string_view kind) {
    using K = models::EventScope::Kind;
    if (kind == "repo-updated")
        return changed.kind() == K::Repo && followed.kind() != K::Team && followed.kind() != K::User &&
               followed.repo_id() == changed.repo_id();
    return (kind == "team-updated" || kind == "pull-updated") && followed == changed;
}

// What a change of access asks of the store for one stream, once the judgements it may have changed are
// forgotten: nothing (most changes concern neither the viewer nor a scope the stream follows), its followed
// scopes settled again, or the viewer's account read again first. Forgetting twice forgets nothing more, so
// a step that cannot go on without the store may leave the change to the stream's own step.
struct Resettle {
    bool scopes = false;
    bool reader = false;
};

Resettle forget_access(StreamState& s, const feed::Item& item) {
    const auto& kind = item.envelope.kind;
    Resettle r;
    r.reader = s.visibility.forget(kind, item.scopes);
    r.scopes = r.reader;
    for (const auto& followed : s.scopes)
        for (const auto& changed : item.scopes)
            if (concerns(followed, changed, kind)) r.scopes = true;
    return r;
}

// After a change of access: forgets the judgements it may have changed and, when it concerns the viewer or a
// scope the stream follows, settles the stream's own scopes again. False when the stream must end: a scope
// it follows is no longer visible, or the store could not tell.
asio::awaitable<bool> settle_access(StreamState& s, const feed::Item& item) {
    const auto [recheck, reader] = forget_access(s, item);
    if (!recheck) co_return true;
    std::optional<models::User> viewer;
    if (reader) {
        auto fresh = co_await models::user::find_by_id(s.state.db, s.viewer.id);
        if (!fresh) co_return false;
        // An account made inactive is nobody from now on.
        if (fresh->is_active.value) viewer = *fresh;
        s.who.reset();
        if (viewer) s.who = repo_access::viewer_of(*viewer);
        s.viewer = std::move(*fresh);
        s.visibility = ops::event_visibility::EventVisibility(viewer, s.feed.epochs());
    } else if (s.viewer.is_active.value) {
        viewer = s.viewer;
    }
    for (const auto& followed : s.scopes) {
        auto visible = co_await ops::event_scope::require_followable(s.state.db, followed, viewer);
        if (!visible) co_return false;
    }
    co_return true;
}

// One event from the feed: sent when it matches and the viewer may read it.
asio::awaitable<void> on_item(StreamState& s, const feed::ItemPtr& shared) {
    const auto& item = *shared;
    const auto id = item.envelope.event_id;
    if (id <= s.cursor) co_return;
    s.cursor = id;
    if (item.access_change) {
        auto still = co_await settle_access(s, item);
        if (!still) {
            s.phase = StreamState::Phase::Ended;
            co_return;
        }
        if (!s.feed.subscriber().matches(item)) co_return;
    }
    auto may = judged_live(s, item);
    if (!may) may = co_await may_read(s, item.scopes);
    if (!may) {
        s.phase = StreamState::Phase::Ended;
        co_return;
    }
    if (*may) s.out.emplace_back(shared, s.html ? item.html_message : item.json_message);
}

enum class AtOnce { Send, Skip, Store };

// A live event above the cursor judged without suspending: sent or skipped (the cursor moves past it), or
// left for on_item (the cursor stays) when the store must be asked first: a change of access that concerns
// the viewer or a followed scope, or scopes neither its published records nor earlier judgements tell.
AtOnce judged_at_once(StreamState& s, const feed::Item& item) {
    if (item.access_change) {
        const auto r = forget_access(s, item);
        if (r.scopes) return AtOnce::Store;
        // Reached as a change of the viewer's own access, not as an event the stream follows.
        if (!s.feed.subscriber().matches(item)) {
            s.cursor = item.envelope.event_id;
            return AtOnce::Skip;
        }
    }
    auto known = judged_live(s, item);
    if (!known) return AtOnce::Store;
    s.cursor = item.envelope.event_id;
    return *known ? AtOnce::Send : AtOnce::Skip;
}

// The response body: the opening, the replay, then the feed's events as they come, and a keep-alive comment
// after every interval in which the stream sent nothing. It runs on its connection's executor, where the
// feed's wake-ups are posted.
class StreamBody final : public http::PieceStream {
public:
    explicit StreamBody(std::shared_ptr<StreamState> st) : st_(std::move(st)) {
        st_->feed.subscriber().on_offered([this] { return deliver_while_waiting(); });
        st_->feed.subscriber().hint(this, st_.get());
    }
    ~StreamBody() override {
        st_->feed.subscriber().on_offered({});
        st_->feed.subscriber().hint(nullptr, nullptr);
        // Thousands of streams often close together (a proxy or a client restarting): what they held is
        // given back once they are gone.
        runtime::memory::give_back_soon();
    }
    StreamBody(const StreamBody&) = delete;
    StreamBody& operator=(const StreamBody&) = delete;

    asio::awaitable<std::optional<http::Piece>> next_piece() override {
        using P = StreamState::Phase;
        auto& s = *st_;
        for (;;) {
            if (!s.out.empty()) {
                auto m = std::move(s.out.front());
                s.out.pop_front();
                s.last_sent = Clock::now();
                co_return m;
            }
            switch (s.phase) {
                case P::Ended: co_return std::nullopt;
                case P::Opening:
                    // The connection has attached its sender by now: its socket is asked for ahead too.
                    s.feed.subscriber().hint(this, st_.get(), send_hint());
                    s.out.emplace_back(streaming::comment_message_bytes("ok"));
                    s.out.emplace_back(streaming::retry_message_bytes(s.retry));
                    s.phase = s.requested && s.replay_until > s.cursor ? P::Replay : P::Live;
                    if (s.phase == P::Live) s.deadline = Clock::now() + s.timeout;
                    break;
                case P::Replay:
                case P::CatchUp: {
                    int r = co_await page_step(s);
                    if (r < 0) s.phase = P::Ended;
                    else if (r == 0) {
                        if (s.phase == P::Replay) s.deadline = Clock::now() + s.timeout;
                        s.phase = P::Live;
                    }
                    break;
                }
                case P::Live: {
                    const auto now = Clock::now();
                    if (now >= s.deadline) {
                        s.phase = P::Ended;
                        break;
                    }
                    if (s.looked < s.pending.size()) {
                        auto item = std::move(s.pending[s.looked++]);
                        // The common case without a suspension: an event whose scopes are judged already, of a
                        // kind that changes no access or of a change that asks nothing of the store here.
                        if (item->envelope.event_id <= s.cursor) break;
                        switch (judged_at_once(s, *item)) {
                            case AtOnce::Send: {
                                const std::string_view message = s.html ? item->html_message : item->json_message;
                                s.out.emplace_back(std::move(item), message);
                                break;
                            }
                            case AtOnce::Skip: break;
                            case AtOnce::Store: co_await on_item(s, item); break;
                        }
                        break;
                    }
                    s.looked = 0;
                    auto taken = s.feed.subscriber().take(s.pending);
                    if (taken.catch_up_to > s.cursor) {
                        // The stream fell behind and the feed dropped events for it: the store has them all.
                        s.replay_until = taken.catch_up_to;
                        s.phase = P::CatchUp;
                        break;
                    }
                    if (!s.pending.empty()) break;
                    if (taken.closed) {
                        s.phase = P::Ended;
                        break;
                    }
                    auto until = s.deadline;
                    if (s.keepalive.count() > 0) {
                        const auto keep = s.last_sent + std::chrono::duration_cast<Clock::duration>(s.keepalive);
                        if (now >= keep) {
                            s.last_sent = now;
                            co_return http::Piece(streaming::keep_alive_message_bytes());
                        }
                        until = std::min(until, keep);
                    }
                    co_await s.feed.subscriber().wait_until(until);
                    break;
                }
            }
        }
    }

    void close() override {
        st_->phase = StreamState::Phase::Ended;
        st_->feed.leave();
    }

private:
    // Called by the feed on the stream's thread while next_piece() waits live and events came: what the live
    // step above would send at once (kinds that change no access, scopes already judged) goes out here
    // through the connection's sender, and the wait goes on. Anything else, a stream past its lifetime, one
    // that fell behind or a socket that did not take a message whole, ends the wait (false), and next_piece()
    // goes on from where this stopped, with the same cursor, queue and pending events.
    bool deliver_while_waiting() {
        using P = StreamState::Phase;
        auto& s = *st_;
        const auto& send = sender();
        if (!send || s.phase != P::Live || !s.out.empty() || s.looked < s.pending.size()) return false;
        const auto now = Clock::now();
        if (now >= s.deadline) return false;
        s.looked = 0;
        auto taken = s.feed.subscriber().take(s.pending);
        if (taken.catch_up_to > s.cursor) {
            s.replay_until = taken.catch_up_to;
            s.phase = P::CatchUp;
            return false;
        }
        if (taken.closed) return false;
        // The events that came together go out in one write: a burst (a push of several branches) costs a
        // stream one write, not one for each of its events. An event that must ask the store first stops the
        // run, after what was judged before it went out.
        std::array<std::string_view, http::PieceStream::kSendAtOnce> run;
        for (;;) {
            std::size_t in_run = 0;
            bool must_ask = false;
            while (s.looked < s.pending.size() && in_run < run.size()) {
                const auto& item = s.pending[s.looked];
                if (item->envelope.event_id <= s.cursor) {
                    ++s.looked;
                    continue;
                }
                const auto judged = judged_at_once(s, *item);
                if (judged == AtOnce::Store) {
                    must_ask = true;
                    break;
                }
                ++s.looked;
                if (judged == AtOnce::Send) run[in_run++] = s.html ? item->html_message : item->json_message;
            }
            if (in_run > 0) {
                auto rest = send(std::span<const std::string_view>(run.data(), in_run));
                if (!rest) {
                    s.phase = P::Ended;
                    return false;
                }
                s.last_sent = now;
                if (!rest->empty()) {
                    s.out.emplace_back(http::Piece::rest_of_written(std::move(*rest)));
                    return false;
                }
            }
            if (must_ask) return false;
            if (s.looked == s.pending.size()) break;
        }
        s.pending.clear();
        s.looked = 0;
        return s.feed.subscriber().wait_again();
    }

    std::shared_ptr<StreamState> st_;
};

}  // namespace

std::expected<StreamQuery, http::Rejection> read_query(std::string_view raw, bool with_html) {
    auto read = http::Params::read(raw);
    if (!read) return std::unexpected(http::Rejection{400, "Failed to deserialize query string: " + read.error()});
    auto params = std::move(*read);
    params.with_prefix("Failed to deserialize query string: ", 400);
    StreamQuery q;
    q.scope = params.all("scope");
    q.kind = params.all("kind");
    auto ids = params.all("last_event_id");
    if (ids.size() > 1) return std::unexpected(params.reject("unsupported value"));
    if (ids.size() == 1 && !ids[0].empty()) {
        auto n = http::Params::parse_int<std::int64_t>(ids[0]);
        if (!n) return std::unexpected(params.reject(n.error()));
        q.last_event_id = *n;
    }
    if (!with_html) return q;
    auto html = params.all("html");
    if (html.size() > 1) return std::unexpected(params.reject("unsupported value"));
    if (html.size() == 1) {
        if (html[0] == "true") q.html = true;
        else if (html[0] != "false") return std::unexpected(params.reject("provided string was not `true` or `false`"));
    }
    return q;
}

asio::awaitable<http::Response> open(const core::state::AppState& state, const models::User& viewer, const StreamOptions& options) {
    // Each open stream holds a connection, a feed inbox and its judgements: one user may not hold them without end.
    auto slot = state.event_streams->try_take(viewer.uuid.to_string());
    if (!slot) {
        auto busy = write_error_body({"rate_limited", "Too many open event streams for this user (at most " +
                                                          std::to_string(state.event_streams->cap()) + "); close one first."});
        busy.status = 429;
        busy.header("retry-after", "5");
        co_return busy;
    }
    std::vector<std::string> scope_texts;
    for (const auto& s : options.scopes) scope_texts.push_back(s.text());
    auto joined = co_await events_server::feed::subscribe(state, viewer.id.value, std::move(scope_texts), options.kinds);
    if (!joined) {
        auto failed = write_error_body({"db_error", "An internal error occurred."});
        failed.status = 500;
        co_return failed;
    }
    auto st = std::make_shared<StreamState>(state, viewer, std::move(*joined));
    st->slot = std::move(slot);
    st->requested = options.cursor.has_value();
    st->scopes = options.scopes;
    st->kinds = options.kinds;
    st->html = options.html;
    st->timeout = state.sse_timeout;
    st->retry = state.sse_retry;
    st->keepalive = state.sse_keepalive_interval;
    // Everything the feed has settled is in the store: a client's cursor is replayed up to there, and the
    // feed brings what follows. Without a cursor the stream starts there.
    const auto settled = st->feed.from();
    st->cursor = options.cursor ? *options.cursor : settled;
    if (!options.cursor) {
        // Without a cursor the stream starts after the newest stored event that matches, even one the feed has
        // not settled yet (stored by another process): it is not sent as live. A failed lookup starts at the
        // feed's position.
        models::EventListFilter newest;
        newest.scopes = st->scopes;
        newest.kinds = st->kinds;
        newest.limit = 1;
        newest.descending = true;
        auto last = co_await models::event::list_events(state.db, newest);
        if (last && !last->empty()) st->cursor = std::max(st->cursor, last->front().id.value);
    }
    st->replay_until = settled;
    if (options.client_gone.stop_possible()) st->gone.emplace(options.client_gone, EndWhenGone{st.get()});
    auto res = http::Response::streamed(200, "text/event-stream", std::make_shared<StreamBody>(st));
    res.header("cache-control", "no-cache");
    res.header("x-accel-buffering", "no");
    co_return res;
}

}  // namespace face::event_stream
