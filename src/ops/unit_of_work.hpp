#pragma once
// One unit of work for every write: it owns the transaction the operation's checks and changes run on,
// stores the change's own event behind a savepoint (a failed insert costs only the event, never the change),
// stores mention events inside the transaction (their failure fails the change), commits, and only then
// publishes what it stored, in order, before the write answers. Dropped without a commit, it rolls back and
// publishes nothing.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/validation.hpp"
#include "db/event.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "events/event_emit.hpp"
#include "events/mentions.hpp"
#include "events/publish.hpp"
#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace ops {

class UnitOfWork {
public:
    // A failure to get a connection or to begin is a Store error of Stage::Connect.
    static boost::asio::awaitable<Result<UnitOfWork>> begin(const core::state::AppState& state);
    // begin for `caller`: a token not judged yet is looked up in the unit's first round, ahead of the
    // operation's first statement. The caller outlives the unit.
    static boost::asio::awaitable<Result<UnitOfWork>> begin(const core::state::AppState& state, Caller& caller);
    // begin on a connection the operation holds already (a session with its advisory locks); the session
    // outlives the unit.
    static boost::asio::awaitable<Result<UnitOfWork>> begin_on(const core::state::AppState& state, pg::Session& session);

    UnitOfWork(UnitOfWork&&) noexcept = default;
    UnitOfWork& operator=(UnitOfWork&&) noexcept = default;

    // Every statement of the operation runs here; nothing it calls takes a second pooled connection.
    pg::Executor db() { return pg::Executor(tx_); }
    pg::Transaction& transaction() { return tx_; }
    const core::state::AppState& state() const { return *state_; }

    // The caller's user, judged from the first round's answer (a round is sent for it now when none went out
    // yet). A refused token is OpError::store of the judgement's failure, which the caller keeps for its face.
    // Asked before the operation judges or writes anything: the operation's first read may have failed in the
    // same round, and the caller's refusal comes first.
    boost::asio::awaitable<Result<const models::User*>> actor();

    using Emit = std::function<event_emit::Task<models::Event>(pg::Executor)>;
    // The change's own event of `kind`, behind a savepoint; a failure to store it is logged at warning, with
    // the kind and the store's error, and the event dropped: the change goes on without it.
    boost::asio::awaitable<void> event(const std::string& kind, const Emit& emit);
    // The same for an event row already built, sent with the transaction's next statement or its COMMIT
    // instead of in a round of its own; a failure to store it is logged as above and dropped at the commit.
    void event(const models::NewEvent& event);
    // The mention events of a text; a failure fails the operation.
    boost::asio::awaitable<Result<void>> mentions(const models::User& actor, const models::Repo& repo,
                                                  const std::optional<models::TeamSlug>& team_slug, const event_emit::MentionSource& source,
                                                  const core::validation::Mentions& mentions);
    // Events stored by a shared step of their own (attachments, member changes), published after the
    // operation's own.
    void add_events(std::vector<models::Event> events);

    // What the operation holds of the records its events name, as they are after its change, so that
    // publishing them reads nothing again (events/publish.hpp): the shared steps that open or write a
    // repository, team, pull, thread or user put them here, and the caller's user is put at the commit. Only
    // what the transaction read or wrote goes here: the records are published as given.
    events_server::InHand& in_hand() { return in_hand_; }

    // Commits (a COMMIT answered with ROLLBACK is a Stage::Commit failure) and then publishes the events: they
    // are on the event channel, handed to the streams' threads, when this returns. A caller not judged yet is
    // judged first: nothing commits for a refused token.
    boost::asio::awaitable<Result<void>> commit();

private:
    UnitOfWork(const core::state::AppState& state, pg::Transaction tx) : state_(&state), tx_(std::move(tx)) {}
    const core::state::AppState* state_;
    pg::Transaction tx_;
    Caller* caller_ = nullptr;
    // Events in their order of storing; a pending one is read after the commit.
    struct Slot {
        std::optional<models::Event> stored;
        std::optional<models::event::PendingEvent> pending;
        // The kind of a pending event, for the line that tells it was not stored.
        std::string kind;
    };
    std::vector<Slot> events_;
    // The events stored so far, each pending one's answer taken (those that failed are told and dropped):
    // copies with `keep`, else the events themselves, the slots emptied.
    std::vector<models::Event> take_stored(bool keep);
    events_server::InHand in_hand_;
};

// Reads that must see one snapshot (a judgement and the rows it judges), on one held connection; nothing is
// written. `end` gives the connection back before the reader goes on to work that reads through the pool.
class ReadSnapshot {
public:
    // A failure to get a connection, to begin or to set the snapshot is a Store error of Stage::Connect.
    static boost::asio::awaitable<Result<ReadSnapshot>> begin(const core::state::AppState& state);

    ReadSnapshot(ReadSnapshot&&) noexcept = default;
    ReadSnapshot& operator=(ReadSnapshot&&) noexcept = default;

    pg::Executor db() { return pg::Executor(tx_); }
    boost::asio::awaitable<Result<void>> end();

private:
    explicit ReadSnapshot(pg::Transaction tx) : tx_(std::move(tx)) {}
    pg::Transaction tx_;
};

}  // namespace ops
