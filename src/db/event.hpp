#pragma once
// The append-only event log. Every change stores its events in its own transaction (so they commit or roll
// back with it) and hands the returned rows to publication after the commit.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "db/error.hpp"
#include "db/event_scope.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models {

struct Event {
    EventId id;
    std::string kind;
    std::optional<UserId> actor_user_id;
    std::vector<EventScope> scopes;  // stored order: sorted by text, no repetitions
    boost::json::value summary;
    CreatedAt created_at;  // the inserting transaction's start time
};

// An event with its actor's public identity as it is at reading time.
struct EventWithActor {
    EventId id;
    std::string kind;
    std::optional<UserId> actor_user_id;
    std::optional<UserUuid> actor_user_uuid;
    std::optional<Username> actor_user_username;
    std::vector<EventScope> scopes;
    boost::json::value summary;
    CreatedAt created_at;
};

// Rows before their scope texts are parsed.
struct EventRow {
    EventId id;
    std::string kind;
    std::optional<UserId> actor_user_id;
    std::vector<std::string> scopes;
    boost::json::value summary;
    CreatedAt created_at;
};

struct EventWithActorRow {
    EventId id;
    std::string kind;
    std::optional<UserId> actor_user_id;
    std::optional<UserUuid> actor_user_uuid;
    std::optional<Username> actor_user_username;
    std::vector<std::string> scopes;
    boost::json::value summary;
    CreatedAt created_at;
};

// What an emitter stores: scopes in any order, repetitions allowed.
struct NewEvent {
    std::string kind;
    std::optional<UserId> actor_user_id;
    std::vector<EventScope> scopes;
    boost::json::value summary;
    // Given only by a writer that holds, in this transaction, the rows of the one repository the scopes name and
    // of the one pull they name, if any (rows it wrote or locked, held until its commit): whether those rows, as
    // held, keep readers out. Who may see them cannot change before the event is stored, and the insert reads
    // nothing to judge it. Unset, or given for other scopes: the insert judges.
    std::optional<bool> held_repo_confines = std::nullopt;
};

struct EventListFilter {
    std::vector<EventScope> scopes;  // empty: no scope condition
    std::vector<std::string> kinds;  // empty: no kind condition
    std::optional<EventId> before_id;
    std::optional<EventId> after_id;
    std::int64_t limit = 100;  // held to 1..100
    bool descending = false;
};

// One page of the event list, read in one statement so that what a reader may not see is left out before
// the limit: an event carrying any of `hidden` is never counted, whatever the page size.
struct EventPageQuery {
    std::vector<std::string> scopes;  // stored texts; the event carries at least one
    std::vector<std::string> kinds;   // empty: every kind
    std::optional<EventId> before_id;
    std::optional<EventId> after_id;  // given: ascending from it, else newest first
    std::int64_t limit = 1;
    std::vector<std::string> hidden;  // stored texts whose events are left out
};

// What a viewer may read of one user's history.
struct UserHistoryQuery {
    UserId target;
    std::optional<UserId> viewer;    // none: an anonymous viewer
    bool viewer_staff = false;       // the viewer is staff, who read deleted repositories and private pulls
    std::vector<EventScope> scopes;  // empty: no scope condition
    std::vector<std::string> kinds;  // empty: no kind condition
    std::optional<EventId> before_id;
    std::optional<EventId> after_id;
    std::int64_t limit = 21;
    bool ascending = false;  // paging forward from after_id
};

// What a reader is judged on before an event is read whole: its id and stored scope texts.
struct EventHead {
    EventId id;
    std::vector<std::string> scopes;
};

namespace event {

template <class T>
using Task = boost::asio::awaitable<DbResult<T>>;

DbResult<Event> event_from_row(EventRow row);
DbResult<EventWithActor> event_with_actor_from_row(EventWithActorRow row);
// Reads the six event columns by name.
std::expected<EventRow, pg::Error> decode_event_row(const pg::Row& row);
std::expected<EventWithActorRow, pg::Error> decode_event_with_actor_row(const pg::Row& row);

Task<Event> insert_event(pg::Executor db, const NewEvent& event);
// One statement for the whole batch, events returned in input order. Empty in, empty out, no statement.
Task<std::vector<Event>> insert_events(pg::Executor db, const std::vector<NewEvent>& events);

// An event insert that rides with the transaction's next round (its next statement or its COMMIT) behind a
// savepoint of its own, so that its failure undoes only it; `take` gives the stored row once that round was
// read (a failure when it failed, or when the round never went out).
class PendingEvent {
public:
    // `sent` is the row as sent; the store gives it its id and time.
    PendingEvent(pg::Later later, Event sent) : later_(std::move(later)), sent_(std::move(sent)) {}
    DbResult<Event> take();
    // The row as sent, without its id and time.
    const Event& sent() const { return sent_; }

private:
    pg::Later later_;
    Event sent_;
};
// On a transaction only; a failure here (scopes that cannot be stored, no transaction) sends nothing.
DbResult<PendingEvent> insert_event_later(pg::Executor tx, const NewEvent& event);
Task<EventWithActor> get_event(pg::Executor db, EventId id);

Task<std::vector<Event>> list_events(pg::Executor db, const EventListFilter& filter);
Task<std::vector<EventWithActor>> list_events_with_actor(pg::Executor db, const EventListFilter& filter);

Task<std::vector<EventWithActor>> list_page(pg::Executor db, const EventPageQuery& query);
// The distinct repository, pull and thread scope texts carried by the events the query selects without its
// limit and its hidden scopes, sorted: the scopes a reader must be judged on before the page is read.
Task<std::vector<std::string>> confining_scopes(pg::Executor db, const EventPageQuery& query);

// The events the target acted in that the viewer's history takes in: those sharing a scope with the viewer's
// own user scope, the viewer's active teams, the active repositories the viewer owns or whose team the viewer
// is in, and every active public repository; and the target's "user-created" and "user-activity-updated"
// events that name no repository. Ordered by id, newest first unless `ascending`, `limit` rows at most. Only
// ids and scopes: the event-visibility rule judges them before the page's events are read by `list_by_ids`.
// Staff (`viewer_staff`) are also taken to reach every deleted public repository and every private pull.
Task<std::vector<EventHead>> user_history_heads(pg::Executor db, const UserHistoryQuery& query);
// The home feed of a user below `before_id`, newest first, `limit` rows at most (not clamped): events of the
// user, of the user's active teams, of the user's active personal repositories and of completed, active forks
// of the repositories the user owns or shares through a team; and activity updates of teammates. Only ids and
// scopes, for the event-visibility rule to judge (ops::event_visibility::visible_home_feed).
Task<std::vector<EventHead>> home_feed_heads(pg::Executor db, UserId user, std::optional<EventId> before_id, std::int64_t limit);
// Of `teams`, those that are active and have `viewer` as a member: the team scopes a history takes in for that
// reader. Empty in, empty out, no statement.
Task<std::vector<TeamId>> active_teams_of(pg::Executor db, UserId viewer, const std::vector<TeamId>& teams);
// The events of `ids` that are stored, ordered by id (newest first unless `ascending`). Empty in, empty out,
// no statement.
Task<std::vector<EventWithActor>> list_by_ids(pg::Executor db, const std::vector<EventId>& ids, bool ascending);

}  // namespace event
}  // namespace models
