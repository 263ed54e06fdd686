#pragma once
// Publication of a committed change's events to the open event streams. Callers store their events inside
// their transaction and publish them once after the commit, the change's own event first; nothing here can
// fail the change: failures are logged and only live delivery is lost (readers of the table still see them).
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/event.hpp"
#include "db/event_scope.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_thread.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace events_server {

// What the change holds, in the transaction that stored its events, of the records those events name, as
// they are after the change: the actors and the records behind scope texts and stream judgements.
// Publication takes them as they are and reads only the rest; a record held again replaces the first (a
// renamed repository, team or user gives its new text).
class InHand {
public:
    // A user as actor and as user scope.
    void user(const models::User& user) { records_.put_user(user.id, user.uuid, user.username); }
    // A user named by the row of another record (an author, a creator).
    void user(models::UserId id, const models::UserUuid& uuid, const models::Username& username) { records_.put_user(id, uuid, username); }
    // The same, unless the user is held already: for the caller, whose row may be older than the change's.
    void user_once(const models::User& user) {
        if (!records_.user(user.id)) this->user(user);
    }
    // A repository with the slug of its team (none for a personal one), and its team.
    void repo(const models::Repo& repo, const std::optional<models::TeamSlug>& team_slug) { records_.put_repo(repo, team_slug); }
    void team(const models::TeamRow& team) { records_.put_team(team.id, team.slug); }
    // A pull and its author; its repository is held on its own.
    void pull(const models::RepoPull& pull) { records_.put_pull(pull); }
    // A live thread and its creator; a deleted one has no text.
    void thread(const models::RepoThread& thread) {
        if (!thread.is_deleted) records_.put_thread(thread.id, thread.number);
        user(thread.created_by_id, thread.created_by_uuid, thread.created_by_username);
    }
    const models::event_scope::ScopeRecords& records() const { return records_; }
    // The records themselves, for the publication that ends with them.
    models::event_scope::ScopeRecords take_records() && { return std::move(records_); }

private:
    models::event_scope::ScopeRecords records_;
};

// What publishing a transaction's events reads, asked on that transaction before its COMMIT so that it goes
// out in the COMMIT's round (behind a savepoint of its own: a failed read costs the change nothing, and the
// publication then reads after the commit): the committed change is published without a round to wait for.
class Prefetch {
public:
    Prefetch() = default;
    // The actors and scope records `events` need beyond `in_hand`, and, while streams are open, what judges
    // who may see them. Nothing is sent when nothing is needed; a read that cannot be asked is read later.
    static Prefetch ask(const core::state::AppState& state, pg::Executor tx, const std::vector<const models::Event*>& events,
                        const InHand& in_hand);

    // Whether `count` events are worth rendering ahead of the COMMIT's answer: streams wait for them and the
    // read went out. The transaction's connection stays out of the pool until such a render ends, so a large
    // batch (a push of thousands of branches) renders after the commit, its connection given back.
    static constexpr std::size_t kAheadMost = 64;
    bool renders_ahead(std::size_t count) const { return access_ && pending_.has_value() && count <= kAheadMost; }
    // Renders the stored events from the read's answer, while the commit is still being made durable
    // (Transaction::commit's `once_owed_answered`); the publication after the commit then only hands them on.
    // Nothing is kept when the read failed: the publication reads after the commit, as without it.
    // Never throws.
    void render_ahead(const core::state::AppState& state, std::vector<models::Event> events, const InHand& in_hand) noexcept;

private:
    friend struct PrefetchAccess;
    std::optional<models::event_scope::PendingScopeRecords> pending_;
    bool access_ = false;  // what judges who may see the events was asked for too
    struct Rendered;
    std::shared_ptr<Rendered> rendered_;  // set by render_ahead
};

// Completes once the events are on the event channel and handed to the streams' threads: the writer answers
// after that, so a write's answer never precedes its events on the live streams, and nothing it stored is left
// unpublished by a context that stops after the answer. Never fails (an exception is logged, not thrown).
boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events);
boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events, InHand in_hand);
// The same, taking what `prefetch` asked for (the events are those it was asked for, the stored ones).
boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events, InHand in_hand,
                                     Prefetch prefetch);

}  // namespace events_server
