#include "events/feed.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "state/app_state.hpp"
#include "db/fetch.hpp"
#include "events/render.hpp"
#include "events/streaming.hpp"
#include "pg/pool.hpp"
#include "runtime/runtime.hpp"
#include "base/log.hpp"

namespace asio = boost::asio;

namespace events_server::feed {

namespace {

using Clock = std::chrono::steady_clock;
using Envelope = core::TailEventEnvelope;

// Whether another transaction of this database may still insert events: every insert holds the table's row
// exclusive lock until its transaction ends, and takes it before its id. When none holds it, every id handed
// out so far is settled, committed or rolled back.
constexpr const char* kWritersPending = R"sql(-- no parameters
SELECT EXISTS (
    SELECT 1 FROM pg_locks
    WHERE locktype = 'relation'
      AND database = (SELECT oid FROM pg_database WHERE datname = current_database())
      AND relation = 'event'::regclass
      AND mode = 'RowExclusiveLock'
      AND pid <> pg_backend_pid()) AS pending)sql";

ItemPtr prepare(Envelope envelope, scope_facts::FactsPtr facts) {
    auto item = std::make_shared<Item>();
    item->facts = std::move(facts);
    for (const auto& text : envelope.scopes)
        if (auto scope = models::event_scope::parse_scope(text)) item->scopes.push_back(*scope);
    const auto id = std::to_string(envelope.event_id);
    item->json_message = streaming::event_message_bytes(streaming::StreamMessage{id, envelope.kind, envelope.json_payload});
    item->html_message = streaming::event_message_bytes(streaming::StreamMessage{id, envelope.kind, envelope.html_payload});
    constexpr std::string_view kAccessKinds[] = {"member-added", "member-removed", "member-role-updated", "user-updated",
                                                 "team-updated", "repo-updated",   "pull-updated"};
    item->access_change = std::find(std::begin(kAccessKinds), std::end(kAccessKinds), envelope.kind) != std::end(kAccessKinds);
    item->envelope = std::move(envelope);
    return item;
}

// Ids given up on are remembered this far, so that one committing later is reported.
constexpr std::size_t kGivenUpMemory = 1024;
// Facts waiting for their envelopes are kept this far.
constexpr std::size_t kFactsKept = 4096;
// A gap re-read reads at most this many pages; what lies beyond comes with the next look.
constexpr int kResolvePages = 20;

}  // namespace

// ---- AccessEpochs ----

std::uint64_t AccessEpochs::of_repo(std::int64_t repo) const {
    std::lock_guard g(mu_);
    auto it = repos_.find(repo);
    return all_ + (it == repos_.end() ? 0 : it->second);
}

void AccessEpochs::bump_repo(std::int64_t repo) {
    std::lock_guard g(mu_);
    ++repos_[repo];
}

void AccessEpochs::bump_all() {
    std::lock_guard g(mu_);
    ++all_;
}

// ---- Subscriber ----

Subscriber::Subscriber(asio::any_io_executor executor, std::int64_t viewer, std::vector<std::string> scope_texts,
                       std::vector<std::string> kinds)
    : executor_(executor),
      context_(runtime::Runtime::current() && runtime::Runtime::current()->in_io_thread() ? &runtime::Runtime::current()->local_io()
                                                                                          : nullptr),
      timer_(executor),
      viewer_scope_("user:" + std::to_string(viewer)),
      scope_texts_(std::move(scope_texts)),
      kinds_(std::move(kinds)) {}

Subscriber::Taken Subscriber::take(std::vector<ItemPtr>& into) {
    into.clear();
    std::lock_guard g(mu_);
    Taken t;
    into.swap(inbox_);
    t.catch_up_to = std::exchange(catch_up_to_, 0);
    t.closed = closed_;
    return t;
}

asio::awaitable<void> Subscriber::wait_until(Clock::time_point until) {
    {
        std::lock_guard g(mu_);
        if (!inbox_.empty() || catch_up_to_ > 0 || closed_) co_return;
        waiting_ = true;
    }
    // A wake-up posted after `waiting_` was set runs on this executor only once this wait has begun.
    timer_.expires_at(until);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard g(mu_);
    waiting_ = false;
}

bool Subscriber::wants(const Item& item) const {
    const auto& env = item.envelope;
    if (item.access_change && (env.kind.starts_with("member-") || env.kind == "user-updated") &&
        std::find(env.scopes.begin(), env.scopes.end(), viewer_scope_) != env.scopes.end())
        return true;
    return matches(item);
}

bool Subscriber::matches(const Item& item) const {
    const auto& env = item.envelope;
    if (!kinds_.empty() && std::find(kinds_.begin(), kinds_.end(), env.kind) == kinds_.end()) return false;
    for (const auto& t : env.scopes)
        if (std::find(scope_texts_.begin(), scope_texts_.end(), t) != scope_texts_.end()) return true;
    return false;
}

bool Subscriber::offer(const ItemPtr& item) {
    std::lock_guard g(mu_);
    if (closed_) return false;
    if (inbox_.size() >= kInboxLimit) {
        // The stream reads these back from the store, where every one of them is by now.
        catch_up_to_ = item->envelope.event_id;
        inbox_.clear();
    } else {
        inbox_.push_back(item);
    }
    return std::exchange(waiting_, false);
}

void Subscriber::wake() {
    // A fan-out's hand-off runs on the stream's own I/O thread, which runs nothing else meanwhile: the wait
    // the stream is in ends at once, without a trip through its executor. Elsewhere the cancel is queued on
    // the stream's executor.
    if (context_ && runtime::Runtime::current() && runtime::Runtime::current()->in_io_thread() &&
        &runtime::Runtime::current()->local_io() == context_) {
        // The stream may send what came itself while its wait goes on: no wake-up and no resumption.
        if (deliver_ && deliver_()) return;
        timer_.cancel();
        return;
    }
    asio::dispatch(executor_, [self = shared_from_this()] { self->timer_.cancel(); });
}

bool Subscriber::wait_again() {
    std::lock_guard g(mu_);
    if (!inbox_.empty() || catch_up_to_ > 0 || closed_) return false;
    waiting_ = true;
    return true;
}

void Subscriber::close() {
    bool waiting = false;
    {
        std::lock_guard g(mu_);
        closed_ = true;
        waiting = std::exchange(waiting_, false);
    }
    if (waiting) asio::post(executor_, [self = shared_from_this()] { self->timer_.cancel(); });
}

// ---- Shard ----

// The streams opened on one I/O thread (or, without a context, anywhere else). The feeder hands a shard the
// events once, in id order; the shard offers them to its streams on its own thread, where waking a stream
// runs at once, and a job already on its way takes whatever was handed on meanwhile.
class Shard : public std::enable_shared_from_this<Shard> {
public:
    explicit Shard(asio::io_context* context) : context_(context) {}

    asio::io_context* context() const { return context_; }

    void add(const std::shared_ptr<Subscriber>& sub) {
        std::lock_guard g(mu_);
        sub->shard_slot_ = subs_.size();
        subs_.push_back(sub);
    }
    void remove(const std::shared_ptr<Subscriber>& sub) {
        std::lock_guard g(mu_);
        const auto slot = sub->shard_slot_;
        if (slot >= subs_.size() || subs_[slot] != sub) return;
        if (slot + 1 != subs_.size()) {
            subs_[slot] = std::move(subs_.back());
            subs_[slot]->shard_slot_ = slot;
        }
        subs_.pop_back();
    }
    void close() {
        std::lock_guard g(mu_);
        for (const auto& s : subs_) s->close();
    }

    void hand_over(const std::vector<ItemPtr>& items) {
        if (!context_) {
            // Streams that live on no I/O thread of the runtime are offered the events here.
            std::lock_guard g(mu_);
            offer_locked(items);
            return;
        }
        // Only the queue's lock: the feeder never waits for a shard that is offering.
        std::lock_guard q(queue_mu_);
        queued_.insert(queued_.end(), items.begin(), items.end());
        if (std::exchange(scheduled_, true)) return;
        asio::post(*context_, [self = shared_from_this()] { self->drain(); });
    }

private:
    void drain() {
        // The streams' lock first: what one drain took is offered before another can take more.
        std::lock_guard g(mu_);
        {
            std::lock_guard q(queue_mu_);
            draining_.swap(queued_);
            scheduled_ = false;
        }
        // Every stream that takes an event holds it until it has sent it: counted on the feeder's one count,
        // the streams of every thread would take that count's line from each other twice a stream. Each
        // thread's streams count on a holder of the thread's own instead.
        for (auto& item : draining_) {
            auto holder = std::make_shared<ItemPtr>(std::move(item));
            const Item* held = holder->get();
            item = ItemPtr(std::move(holder), held);
        }
        offer_locked(draining_);
        draining_.clear();
    }

    void offer_locked(const std::vector<ItemPtr>& items) {
        // A fan-out walks thousands of streams whose state is cold: each stream's is asked for a few streams
        // ahead of its turn, so the loads overlap instead of stalling one after the other.
        constexpr std::size_t kAhead = 4;
        constexpr std::size_t kLines = std::min<std::size_t>(8, (sizeof(Subscriber) + 63) / 64);
        constexpr std::size_t kHintLines = 3;
        const auto n = subs_.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kAhead < n) {
                const auto* ahead = reinterpret_cast<const char*>(subs_[i + kAhead].get());
                for (std::size_t line = 0; line < kLines; ++line) __builtin_prefetch(ahead + 64 * line);
            }
            if (i + kAhead / 2 < n) {
                const auto& near = *subs_[i + kAhead / 2];
                __builtin_prefetch(near.scope_texts_.data());
                // Its inbox is touched by this thread alone where the shard has one.
                if (context_) __builtin_prefetch(near.inbox_.data(), 1);
                for (const auto& held : near.hints_)
                    if (const auto* hint = held.load(std::memory_order_relaxed))
                        for (std::size_t line = 0; line < kHintLines; ++line)
                            __builtin_prefetch(static_cast<const char*>(hint) + 64 * line, 1);
            }
            const auto& s = subs_[i];
            bool wake = false;
            for (const auto& item : items)
                if (item->envelope.event_id > s->from_ && s->wants(*item) && s->offer(item)) wake = true;
            if (wake) s->wake();
        }
    }

    asio::io_context* const context_;
    std::mutex mu_;  // the streams, and the offering to them
    std::vector<std::shared_ptr<Subscriber>> subs_;
    std::vector<ItemPtr> draining_;  // being offered (under mu_)
    std::mutex queue_mu_;
    std::vector<ItemPtr> queued_;  // handed over, not offered yet
    bool scheduled_ = false;       // a drain() is on its way
};

// ---- Feeder ----

class Feeder : public std::enable_shared_from_this<Feeder> {
public:
    explicit Feeder(const core::state::AppState& state) : state_(state), raw_(state.events.subscribe()) {
        // The feeder only reads the channel; a sender of its own would keep the channel open for ever.
        state_.events = core::state::EventSender{1};
    }

    bool ready() const {
        std::lock_guard g(mu_);
        return ready_;
    }

    // Settles the starting point once; the first caller to get here starts the feeder's task.
    void start(std::int64_t newest) {
        {
            std::lock_guard g(mu_);
            if (ready_) return;
            ready_ = true;
            delivered_ = newest;
        }
        runtime::spawn([self = shared_from_this()] { return run(self); });
    }

    std::int64_t join(const std::shared_ptr<Subscriber>& sub) {
        std::lock_guard g(mu_);
        // What was published before this stream opened is settled first, so it does not arrive as live.
        pump_locked();
        sub->from_ = delivered_;
        shard_locked(sub->context()).add(sub);
        if (closed_) sub->close();
        // Rows this process never published (another process's, an administrator's) are found only in the
        // store: the next look reads it to its end, for this stream and every other one.
        if (!lagged_) {
            lagged_ = true;
            if (!timing_) open_gap_locked();
            if (kick_) kick_->try_send(boost::system::error_code{});
        }
        return delivered_;
    }

    void leave(const std::shared_ptr<Subscriber>& sub) {
        std::lock_guard g(mu_);
        shard_locked(sub->context()).remove(sub);
    }

    // Takes what was sent on the channel at once, on the sender's thread, so that a publication's events are
    // handed on to the streams' threads without a trip through the feeder's task.
    void pump() {
        std::lock_guard g(mu_);
        if (!ready_ || closed_) return;
        pump_locked();
        // A gap is timed by the feeder's task, whose wait may have begun before this opened one.
        if (gap_open_locked() && kick_) kick_->try_send(boost::system::error_code{});
    }

private:
    static asio::awaitable<void> run(std::shared_ptr<Feeder> self) { co_await self->loop(); }

    asio::awaitable<void> loop() {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex);
        std::shared_ptr<Kick> kick;
        {
            std::lock_guard g(mu_);
            kick_ = std::make_shared<Kick>(ex, 1);
            kick = kick_;
        }
        for (;;) {
            bool look = false;
            Clock::time_point until = Clock::time_point::max();
            {
                std::lock_guard g(mu_);
                pump_locked();
                if (closed_) co_return;
                if (gap_open_locked()) {
                    until = next_look_;
                    look = Clock::now() >= next_look_;
                }
            }
            if (look) {
                co_await resolve();
                continue;
            }
            auto wake = raw_.waker();
            if (!wake) continue;
            timer.expires_at(until);
            auto woke = co_await (wake->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                  kick->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            (void)woke;
        }
    }

    bool gap_open_locked() const { return lagged_ || !held_.empty(); }
    void close_gap_if_settled_locked() {
        if (!gap_open_locked()) timing_ = false;
    }

    void pump_locked() {
        while (auto item = raw_.try_recv()) {
            if (auto* env = std::get_if<std::shared_ptr<const Envelope>>(&*item)) {
                accept_locked(**env);
            } else if (std::holds_alternative<base::broadcast::Lagged>(*item)) {
                // Publications were lost: the store is read to its end at the next look.
                if (!timing_) open_gap_locked();
                lagged_ = true;
            } else {
                closed_ = true;
                for (const auto& shard : shards_) shard->close();
                return;
            }
        }
    }

public:
    void hand_facts(const std::vector<std::int64_t>& ids, const scope_facts::FactsPtr& facts) {
        std::lock_guard g(mu_);
        for (auto id : ids)
            if (id > delivered_) facts_.insert_or_assign(id, facts);
        // Facts of envelopes that never arrive (the channel dropped them) are not kept for ever.
        while (facts_.size() > kFactsKept) facts_.erase(facts_.begin());
    }

private:
    scope_facts::FactsPtr take_facts_locked(std::int64_t id) {
        auto it = facts_.find(id);
        if (it == facts_.end()) return nullptr;
        auto facts = std::move(it->second);
        facts_.erase(it);
        return facts;
    }

    void accept_locked(const Envelope& env) {
        const auto id = env.event_id;
        auto facts = take_facts_locked(id);
        if (id <= delivered_) {
            if (given_up_.erase(id))
                VOSKARN_WARN("event committed after live streams gave up waiting for it; streams read it only from the store event_id={}",
                             id);
            return;
        }
        if (held_.contains(id)) return;
        held_.emplace(id, prepare(env, std::move(facts)));
        flush_locked();
    }

    void open_gap_locked() {
        timing_ = true;
        gap_since_ = Clock::now();
        next_look_ = gap_since_ + kGapWindow;
    }

    // Hands on every held event that follows the last one handed on without a gap.
    void flush_locked() {
        while (!held_.empty() && held_.begin()->first == delivered_ + 1) {
            hand_on_locked(held_.begin()->second);
            held_.erase(held_.begin());
        }
        hand_over_locked();
        if (gap_open_locked() && !timing_) open_gap_locked();
        close_gap_if_settled_locked();
    }

    void hand_on_locked(const ItemPtr& item) {
        delivered_ = item->envelope.event_id;
        // Counted before any stream sees the change, so whatever a stream judges after it is judged afresh.
        if (item->access_change) {
            const auto& kind = item->envelope.kind;
            if (kind == "team-updated") epochs_->bump_all();
            for (const auto& scope : item->scopes)
                if ((kind == "repo-updated" || kind == "pull-updated") && scope.kind() != models::EventScope::Kind::Team &&
                    scope.kind() != models::EventScope::Kind::User)
                    epochs_->bump_repo(scope.repo_id().value);
        }
        handed_.push_back(item);
    }

    // Gives what was handed on since the last call to every shard at once: each I/O thread offers the events
    // to its own streams, in parallel with the others.
    void hand_over_locked() {
        if (handed_.empty()) return;
        for (const auto& shard : shards_) shard->hand_over(handed_);
        handed_.clear();
    }

    Shard& shard_locked(asio::io_context* context) {
        for (const auto& shard : shards_)
            if (shard->context() == context) return *shard;
        return *shards_.emplace_back(std::make_shared<Shard>(context));
    }

    // Hands on everything held up to `through`, skipping the ids still missing below it.
    void give_up_locked(std::int64_t through = std::numeric_limits<std::int64_t>::max()) {
        while (!held_.empty() && held_.begin()->first <= through) {
            auto first = held_.begin();
            for (auto id = delivered_ + 1; id < first->first && given_up_.size() < kGivenUpMemory; ++id) given_up_.insert(id);
            hand_on_locked(first->second);
            held_.erase(first);
        }
        hand_over_locked();
        while (given_up_.size() > kGivenUpMemory) given_up_.erase(given_up_.begin());
    }

    // One look at the store for the whole gap, for every stream at once.
    asio::awaitable<void> resolve() {
        std::int64_t lower = 0, upper = std::numeric_limits<std::int64_t>::max();
        // The ids a check finding no writer settles: those below an id committed before it is asked, ids being
        // handed out in order. What the read finds above them may follow ids of a writer that began after it.
        std::int64_t settled_to = 0;
        {
            std::lock_guard g(mu_);
            lower = delivered_;
            if (!lagged_ && !held_.empty()) upper = held_.rbegin()->first;
            settled_to = held_.empty() ? lower : held_.rbegin()->first;
        }
        // Asked before the store is read: with no writer left, the read below sees every id up to `upper`.
        auto pending = co_await models::fetch::flag(*state_.db, kWritersPending, "pending");
        std::vector<ItemPtr> found;
        bool read_all = true;
        auto after = lower;
        for (int page = 0; page < kResolvePages; ++page) {
            models::EventListFilter filter;
            filter.after_id = models::EventId{after};
            if (upper != std::numeric_limits<std::int64_t>::max()) filter.before_id = models::EventId{upper + 1};
            filter.limit = streaming::kBacklogPage;
            auto rows = co_await models::event::list_events_with_actor(*state_.db, filter);
            if (!rows) {
                VOSKARN_WARN("failed to read events at a gap of the live feed error={}", EventError::from_db(rows.error()).display());
                read_all = false;
                break;
            }
            const bool more = static_cast<std::int64_t>(rows->size()) == streaming::kBacklogPage;
            if (!rows->empty()) after = rows->back().id.value;
            auto rendered = co_await render_events(state_, std::move(*rows));
            if (!rendered) {
                VOSKARN_WARN("failed to render events at a gap of the live feed error={}", rendered.error().display());
                read_all = false;
                break;
            }
            // Read once for the page, so no stream reads them for itself; without them the streams do.
            std::vector<models::EventScope> scopes;
            for (const auto& r : *rendered) scopes.insert(scopes.end(), r.scopes.begin(), r.scopes.end());
            scope_facts::FactsPtr facts;
            if (auto read = co_await scope_facts::load(*state_.db, scopes)) facts = std::move(*read);
            for (auto& r : *rendered)
                if (auto envelope = event_json_payload(state_.templates.get(), std::move(r)))
                    found.push_back(prepare(std::move(*envelope), facts));
            if (!more) break;
            if (page + 1 == kResolvePages) read_all = false;
        }

        std::lock_guard g(mu_);
        for (auto& item : found) {
            auto id = item->envelope.event_id;
            if (id > delivered_ && !held_.contains(id)) held_.emplace(id, std::move(item));
        }
        if (read_all) lagged_ = false;
        flush_locked();
        if (!gap_open_locked()) co_return;
        const bool may_still_commit = !read_all || !pending || *pending;
        // A store that could not be read to its end after lost publications is looked at again, whatever the
        // time: giving up there would skip events that did commit.
        if (may_still_commit && (Clock::now() - gap_since_ < kGapCap || lagged_)) {
            next_look_ = Clock::now() + 4 * kGapWindow;
            co_return;
        }
        if (may_still_commit) {
            give_up_locked();
        } else {
            // Ids above what the check settled may belong to a writer that began after it: looked at again.
            give_up_locked(settled_to);
            flush_locked();
            if (gap_open_locked()) next_look_ = Clock::now() + kGapWindow;
        }
        close_gap_if_settled_locked();
    }

    using Kick = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    core::state::AppState state_;
    core::state::EventReceiver raw_;
    std::shared_ptr<Kick> kick_;  // wakes the feeder's task when a stream asks for a look at the store
    mutable std::mutex mu_;
    bool ready_ = false;
    bool closed_ = false;
    bool lagged_ = false;
    bool timing_ = false;  // a gap is open and its window runs from gap_since_
    std::int64_t delivered_ = 0;
    std::map<std::int64_t, ItemPtr> held_;
    Clock::time_point gap_since_{}, next_look_{};
    std::set<std::int64_t> given_up_;
    std::map<std::int64_t, scope_facts::FactsPtr> facts_;  // handed before their envelopes arrived
    std::vector<std::shared_ptr<Shard>> shards_;           // one per I/O thread that opened streams
    std::vector<ItemPtr> handed_;                          // handed on, not given to the shards yet

public:
    const std::shared_ptr<AccessEpochs> epochs_ = std::make_shared<AccessEpochs>();
};

// ---- Subscription ----

Subscription::Subscription(std::shared_ptr<Feeder> feeder, std::shared_ptr<Subscriber> subscriber, std::int64_t from,
                           std::shared_ptr<const AccessEpochs> epochs)
    : feeder_(std::move(feeder)), subscriber_(std::move(subscriber)), from_(from), epochs_(std::move(epochs)) {}

Subscription::~Subscription() { leave(); }

std::shared_ptr<const AccessEpochs> Subscription::epochs() const { return epochs_; }

void Subscription::leave() {
    if (feeder_ && subscriber_) feeder_->leave(subscriber_);
    feeder_.reset();
}

namespace {

// One feeder per event channel; the pool identifies the state every copy of it shares.
std::mutex feeders_mu;
std::map<const void*, std::weak_ptr<Feeder>> feeders;

std::shared_ptr<Feeder> running_feeder_for(const pg::Pool& db) {
    std::lock_guard g(feeders_mu);
    auto it = feeders.find(&db);
    return it == feeders.end() ? nullptr : it->second.lock();
}

std::shared_ptr<Feeder> feeder_for(const core::state::AppState& state) {
    std::lock_guard g(feeders_mu);
    auto& slot = feeders[state.db.get()];
    if (auto live = slot.lock()) return live;
    auto made = std::make_shared<Feeder>(state);
    slot = made;
    return made;
}

}  // namespace

void hand_facts(const pg::Pool& db, const std::vector<std::int64_t>& event_ids, scope_facts::FactsPtr facts) {
    if (auto feeder = running_feeder_for(db)) feeder->hand_facts(event_ids, facts);
}

void hand_on_sent(const pg::Pool& db) {
    if (auto feeder = running_feeder_for(db)) feeder->pump();
}

asio::awaitable<std::expected<Subscription, EventError>> subscribe(const core::state::AppState& state, std::int64_t viewer,
                                                                   std::vector<std::string> scope_texts, std::vector<std::string> kinds) {
    auto feeder = feeder_for(state);
    if (!feeder->ready()) {
        models::EventListFilter newest;
        newest.limit = 1;
        newest.descending = true;
        auto last = co_await models::event::list_events(*state.db, newest);
        if (!last) co_return std::unexpected(EventError::from_db(last.error()));
        feeder->start(last->empty() ? 0 : last->front().id.value);
    }
    auto ex = co_await asio::this_coro::executor;
    auto sub = std::make_shared<Subscriber>(ex, viewer, std::move(scope_texts), std::move(kinds));
    auto from = feeder->join(sub);
    std::shared_ptr<const AccessEpochs> epochs = feeder->epochs_;
    co_return Subscription(std::move(feeder), std::move(sub), from, std::move(epochs));
}

}  // namespace events_server::feed
