#pragma once
// The process's one feed of live events to its open streams (the REST tail and the MCP stream alike).
//
// Event ids are taken before transactions commit, so publications arrive out of id order, and an id whose
// transaction rolled back never arrives at all. The feeder takes every publication once, holds later ids back
// at a gap until the missing id is published or a short window passes, then reads the store once for the
// whole gap (for every stream at once) and hands the events on in strictly ascending id order. It keeps
// holding while a transaction that may still commit a missing id is open, up to a cap; past the cap the
// missing ids are given up. Each event is prepared once (its scopes parsed, both message forms framed) and
// handed once to each I/O thread that has streams open, which pushes it into the inbox of every stream of its
// own whose scopes and kinds it matches and wakes those, in parallel with the other threads: a live event costs
// no database work per stream, and a stream it does not concern is not woken.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/tail_event.hpp"
#include "db/event_scope.hpp"
#include "events/error.hpp"
#include "events/scope_facts.hpp"

namespace core::state {
struct AppState;
}

namespace events_server::feed {

// One published event as every stream needs it.
struct Item {
    core::TailEventEnvelope envelope;
    std::vector<models::EventScope> scopes;  // the envelope's stored scope texts that parse
    std::string json_message;                // the whole stream message with the JSON payload
    std::string html_message;                // ... with the HTML payload
    // A change that may move what readers may see (memberships, accounts, teams, repositories, pulls). Besides
    // the streams it matches, one of the viewer's own memberships or account reaches every stream of that
    // viewer; the others move the access counts.
    bool access_change = false;
    // The records its scopes name, as read once for every stream after it was stored; none when they were
    // not read (the streams then judge it from the store).
    scope_facts::FactsPtr facts;
};
using ItemPtr = std::shared_ptr<const Item>;

// Counts of the changes of access the feed has handed on, per repository (its visibility, status, owner, its
// pulls) and for everything (a team's changes). A reader that judged a repository under one count judges it
// again once the count has moved, so streams that do not follow a changed scope need not be woken for it.
class AccessEpochs {
public:
    std::uint64_t of_repo(std::int64_t repo) const;
    void bump_repo(std::int64_t repo);
    void bump_all();

private:
    mutable std::mutex mu_;
    std::uint64_t all_ = 0;
    std::map<std::int64_t, std::uint64_t> repos_;
};

// A stream's inbox. The feeder offers it events from its own task; the stream drains and waits for it on
// the stream's executor (a strand: the wake-up is posted there).
class Subscriber : public std::enable_shared_from_this<Subscriber> {
public:
    Subscriber(boost::asio::any_io_executor executor, std::int64_t viewer, std::vector<std::string> scope_texts,
               std::vector<std::string> kinds);

    struct Taken {
        std::int64_t catch_up_to = 0;  // above 0: events up to this id were dropped and must be read from the store
        bool closed = false;           // the feed ended: nothing more comes
    };
    // Moves what waits into `into` (empty on entry: its room goes to the inbox, so a stream that keeps
    // taking allocates nothing), in ascending id order.
    Taken take(std::vector<ItemPtr>& into);
    // Returns once something was offered since the last take(), `until` passed or the wait was woken for
    // another reason (spurious wake-ups are possible; callers look again).
    boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point until);

    // Whether the stream shows the event: one of its scopes and, when it names kinds, one of them.
    bool matches(const Item& item) const;
    // The feeder's side: the events that match, and the changes of the viewer's own memberships and account.
    bool wants(const Item& item) const;
    // True when the stream waits and must be woken (`wake`, on the stream's own thread when it has one).
    bool offer(const ItemPtr& item);
    void wake();
    // Set by the stream on its own thread: `wake` called there asks it first, and the wait goes on when it
    // took what was offered and sent it itself (true; it has called `wait_again`).
    void on_offered(std::function<bool()> deliver) { deliver_ = std::move(deliver); }
    // Where what `deliver` reads first lies (the stream's own objects, the connection it writes to): a fan-out
    // asks for it a few streams ahead of this one's turn. Set by the stream on its own thread; a hint set late
    // or gone stale costs a fan-out only a wasted request, as nothing here reads through it.
    void hint(const void* first, const void* second, const void* third = nullptr) {
        hints_[0].store(first, std::memory_order_relaxed);
        hints_[1].store(second, std::memory_order_relaxed);
        hints_[2].store(third, std::memory_order_relaxed);
    }
    // The wait goes on, as before the offer that woke it: false when more is offered already or the feed
    // closed (the wait must end).
    bool wait_again();
    void close();
    // The I/O thread's context the stream was opened on (and runs on), when it was opened on one.
    boost::asio::io_context* context() const { return context_; }

    // A stream whose client reads slower than events come keeps this many; older ones are dropped and read
    // back from the store.
    static constexpr std::size_t kInboxLimit = 1024;

private:
    friend class Feeder;
    friend class Shard;

    boost::asio::any_io_executor executor_;
    boost::asio::io_context* context_ = nullptr;
    std::int64_t from_ = 0;                            // set once when joining, under the feeder's lock: no event up to it is offered
    boost::asio::steady_timer timer_;                  // touched on the stream's executor only
    std::function<bool()> deliver_;                    // likewise
    std::array<std::atomic<const void*>, 3> hints_{};  // only ever read to ask for what they point to
    const std::string viewer_scope_;                   // "user:<viewer id>": changes of the viewer's own access reach the stream
    const std::vector<std::string> scope_texts_;
    const std::vector<std::string> kinds_;
    std::mutex mu_;
    std::vector<ItemPtr> inbox_;
    std::int64_t catch_up_to_ = 0;
    bool closed_ = false;
    bool waiting_ = false;
    std::size_t shard_slot_ = 0;  // its place in its shard's list, under the shard's lock
};

class Feeder;
class Shard;

// A stream's place in the feed: every event above `from` reaches the subscriber (when it matches), in id
// order, and none at or below it. Leaving the feed happens when the subscription is dropped.
class Subscription {
public:
    Subscription(std::shared_ptr<Feeder> feeder, std::shared_ptr<Subscriber> subscriber, std::int64_t from,
                 std::shared_ptr<const AccessEpochs> epochs);
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept = default;
    ~Subscription();

    Subscriber& subscriber() const { return *subscriber_; }
    std::int64_t from() const { return from_; }
    // Leaves the feed now rather than when dropped.
    void leave();
    std::shared_ptr<const AccessEpochs> epochs() const;

private:
    std::shared_ptr<Feeder> feeder_;
    std::shared_ptr<Subscriber> subscriber_;
    std::int64_t from_ = 0;
    std::shared_ptr<const AccessEpochs> epochs_;
};

// Joins the feed of `state`'s event channel, starting the feeder on first use (one per process and pool).
// Fails only when the feeder cannot start: its first read of the newest stored id failed.
boost::asio::awaitable<std::expected<Subscription, EventError>> subscribe(const core::state::AppState& state, std::int64_t viewer,
                                                                          std::vector<std::string> scope_texts,
                                                                          std::vector<std::string> kinds);

// The records behind the scopes of events this process publishes, handed to the feed before their envelopes are
// sent, so that the feed's items carry them. Nothing happens when no feed runs for the state whose pool is `db`.
void hand_facts(const pg::Pool& db, const std::vector<std::int64_t>& event_ids, scope_facts::FactsPtr facts);
// Hands what was sent on the event channel on to the streams now, on the caller's thread: for the publication
// that sent it. The feeder's task would take it too, a wake-up later.
void hand_on_sent(const pg::Pool& db);

// How long a gap is held before the store is read, and the longest a gap is held for a transaction that is
// still open.
inline constexpr std::chrono::milliseconds kGapWindow{50};
inline constexpr std::chrono::milliseconds kGapCap{10000};

}  // namespace events_server::feed
