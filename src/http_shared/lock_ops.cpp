/*
 * Runs named locks with leases, fence tokens and a waiting queue, kept in the database and reached
 * through tickets. Each operation opens a transaction through lock_graph_transaction, which takes
 * one shared guard, so operations on locks run one after another. They then bring the lock up to
 * date with expire_lock, which ends overdue waits and leases and hands a free lock to the next
 * waiter, before acting on its state. Events gather in a list during the transaction, and
 * publish_lock_events commits first and sends them afterwards. process_lock_tick does the same
 * upkeep for locks that nobody is asking about and clears out old rows.
 */
#include "http_shared/lock_ops.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/time.hpp"
#include "core/state.hpp"
#include "db/user.hpp"
#include "events/publish.hpp"
#include "events/scheduler_emit.hpp"

namespace http_shared::lock_ops {
namespace {

using boost::asio::awaitable;
using models::LockTicket;
using models::LockTicketStatus;
using models::NamedLock;
namespace store = models::lock;

// `auto var = *co_await expr`, turning a store failure into the operation's LockError.
#define LOCK_TRY(var, ...)                                                              \
    auto var##_result = co_await __VA_ARGS__;                                           \
    if (!var##_result) co_return std::unexpected(lock_error_from_db(var##_result.error())); \
    auto var = std::move(*var##_result)

// The same for a step that already answers LockError.
#define LOCK_STEP(var, ...)                                                  \
    auto var##_result = co_await __VA_ARGS__;                                \
    if (!var##_result) co_return std::unexpected(std::move(var##_result.error())); \
    auto var = std::move(*var##_result)

// The same two for steps without a value.
#define LOCK_TRY_DO(...)                                                              \
    do {                                                                              \
        auto step_result = co_await __VA_ARGS__;                                      \
        if (!step_result) co_return std::unexpected(lock_error_from_db(step_result.error())); \
    } while (0)
// The do/while keeps step_result in a scope of its own, so these forms can be repeated in one
// function. LOCK_TRY and LOCK_STEP declare their variables in the surrounding scope instead: each
// needs a fresh name there, and neither can be the body of an if without braces.
#define LOCK_STEP_DO(...)                                                   \
    do {                                                                    \
        auto step_result = co_await __VA_ARGS__;                            \
        if (!step_result) co_return std::unexpected(std::move(step_result.error())); \
    } while (0)

// PostgreSQL reports 55P03 when a lock could not be had, as after a lock time-out, and 57014 when
// a statement was cancelled, as by a statement time-out. Both mean contention or slowness, not a
// broken request.
bool is_busy_state(const pg::Error& e) {
    return e.is_server() && (e.sqlstate == "55P03" || e.sqlstate == "57014");
}

DateTime plus_seconds(DateTime t, std::int32_t seconds) { return DateTime{t.value + std::chrono::seconds(seconds)}; }

boost::json::value time_or_null(const std::optional<DateTime>& t) {
    if (!t) return nullptr;
    return boost::json::string(base::time::format_rfc3339(t->value));
}

// The last line relies on the scope being a user, a team or a repository: std::get throws if the
// variant holds something else.
bool lock_in_scope(const NamedLock& lock, const LockScope& scope, std::string_view name) {
    if (lock.name != name) return false;
    if (const auto* u = std::get_if<models::UserId>(&scope)) return lock.scope_user_id == *u;
    if (const auto* t = std::get_if<models::TeamId>(&scope)) return lock.team_id == *t;
    return lock.repo_id == std::get<models::RepoId>(scope);
}

// The shared start of the ticket operations: the caller's ticket, its lock brought up to date, and the ticket
// read again after that.
struct OpenTicket {
    // The open transaction travels with the ticket, so the guard stays taken until the caller
    // commits. The events belong to that same transaction and have to be published with it.
    pg::Transaction tx;
    EventList events;
    LockTicket ticket;
    NamedLock lock;
};

// None when the ticket does not exist and `missing_is_done`: the transaction is then already committed.
Task<std::optional<OpenTicket>> open_ticket(const core::state::AppState& state, const LockScope& scope,
                                            const models::User& caller, std::string_view name,
                                            const models::LockTicketUuid& ticket_uuid, DateTime now,
                                            bool missing_is_done) {
    if (auto ok = validate_lock_name(name); !ok) co_return std::unexpected(ok.error());
    // The guard is taken before the ticket row is locked, the same order as in the other
    // operations.
    LOCK_STEP(tx, lock_graph_transaction(state));
    EventList events;
    auto found = co_await store::ticket_by_uuid_for_update(tx, ticket_uuid);
    if (!found) {
        if (!found.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(lock_error_from_db(found.error()));
        if (!missing_is_done) co_return std::unexpected(LockError::ticket_not_found());
        auto committed = co_await tx.commit();
        if (!committed) co_return std::unexpected(lock_error_from_driver(committed.error()));
        co_return std::optional<OpenTicket>{};
    }
    // Somebody else's ticket gets the same answer as a missing one, so its existence is not
    // revealed.
    if (found->created_by_id != caller.id) co_return std::unexpected(LockError::ticket_not_found());
    auto lock_id = found->lock_id;
    // This can change the very ticket just read: a waiting one may expire or be granted, a held
    // one may expire. The copy in found is out of date from here on, which is why the ticket is
    // read again below.
    LOCK_STEP(lock, expire_lock(tx, events, lock_id, now));
    // The request names a lock by scope and name while the ticket is found by uuid alone; a ticket
    // of another lock counts as not found.
    if (!lock_in_scope(lock, scope, name)) co_return std::unexpected(LockError::ticket_not_found());
    LOCK_TRY(ticket, store::ticket_by_uuid_for_update(tx, ticket_uuid));
    co_return std::optional<OpenTicket>(
        OpenTicket{std::move(tx), std::move(events), std::move(ticket), std::move(lock)});
}

}  // namespace

// Absent values are written as null and not left out, so the object has the same keys whatever the
// ticket's status.
boost::json::object to_json(const LockTicketView& v) {
    boost::json::object o;
    o["uuid"] = v.uuid.to_string();
    o["request_uuid"] = v.request_uuid.to_string();
    o["lock_uuid"] = v.lock_uuid.to_string();
    o["lock_name"] = v.lock_name;
    o["status"] = models::word(v.status);
    o["lease_seconds"] = v.lease_seconds;
    o["lease_expires_at"] = time_or_null(v.lease_expires_at);
    o["wait_expires_at"] = time_or_null(v.wait_expires_at);
    o["fence_token"] = v.fence_token ? boost::json::value(*v.fence_token) : boost::json::value(nullptr);
    o["queue_position"] = v.queue_position ? boost::json::value(*v.queue_position) : boost::json::value(nullptr);
    o["held_at"] = time_or_null(v.held_at);
    o["finished_at"] = time_or_null(v.finished_at);
    o["created_at"] = base::time::format_rfc3339(v.created_at.value);
    return o;
}

std::string to_json_text(const LockTicketView& view) { return base::json::write(to_json(view)); }

// The refused ticket travels inside the error, so the caller can still show which ticket was
// turned down.
LockError LockError::deadlock(LockTicketView refused) {
    LockError e(Kind::Deadlock);
    e.view_ = std::make_shared<const LockTicketView>(std::move(refused));
    return e;
}

LockError LockError::invalid_request(std::string message) {
    LockError e(Kind::InvalidRequest);
    e.message_ = std::move(message);
    return e;
}

LockError LockError::db(models::DbError error) {
    LockError e(Kind::Db);
    e.db_ = std::move(error);
    return e;
}

std::string LockError::message() const {
    switch (kind_) {
    case Kind::ServiceBusy: return "lock service is busy";
    case Kind::Busy: return "lock is busy";
    case Kind::Deadlock: return "acquiring this lock would deadlock";
    case Kind::InvalidRequest: return "invalid lock request: " + message_;
    case Kind::TicketNotFound: return "lock ticket not found";
    case Kind::LeaseExpired: return "lock lease expired";
    // The stored error is optional, so the text falls back to an empty detail when there is none.
    case Kind::Db: return "database error: " + (db_ ? db_->message() : std::string());
    }
    return {};
}

// For errors straight from the driver, such as those of begin and commit; lock_error_from_db takes
// the ones that come through the store functions. Both sort time-outs into ServiceBusy in the same
// way.
LockError lock_error_from_driver(const pg::Error& error) {
    if (is_busy_state(error)) return LockError::service_busy();
    return LockError::db(models::db_error(error));
}

LockError lock_error_from_db(const models::DbError& error) {
    // The kind is checked first because the driver error is only asked for when the error came
    // from the driver.
    if (error.is(models::DbError::Kind::Driver) && is_busy_state(error.driver_error())) return LockError::service_busy();
    return LockError::db(error);
}

// Both ranges include their ends, and a wait of 0 means not to queue at all. The limits are also
// spelled out in the message texts, so a changed constant needs its message changed too.
std::expected<void, LockError> validate_lock_request(std::int32_t lease_seconds, std::int32_t wait_seconds) {
    if (lease_seconds < kMinLeaseSeconds || lease_seconds > kMaxLeaseSeconds)
        return std::unexpected(LockError::invalid_request("lease_seconds must be between 5 and 300"));
    if (wait_seconds < 0 || wait_seconds > kMaxWaitSeconds)
        return std::unexpected(LockError::invalid_request("wait_seconds must be between 0 and 300"));
    return {};
}

// Works byte by byte, so a letter outside ASCII fails on its first byte. "build-1.2" passes;
// "build 1" fails on the space, and an empty name fails before the loop.
std::expected<void, LockError> validate_lock_name(std::string_view name) {
    bool ok = !name.empty() && name.size() <= kMaxLockName;
    for (char c : name)
        ok = ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                    c == '.' || c == '_');
    if (!ok)
        return std::unexpected(
            LockError::invalid_request("lock name must be 1-200 ASCII letters, digits, '.', '_', or '-'"));
    return {};
}

// Returns a transaction that already holds the guard. Tickets, holders and queues change under it
// alone in these operations, so the deadlock check in acquire_lock sees a graph that no other
// operation is altering. The guard is held until the transaction ends, so the work done under it
// should stay short.
Task<pg::Transaction> lock_graph_transaction(const core::state::AppState& state) {
    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return std::unexpected(lock_error_from_driver(tx.error()));
    // Has to come before the guard is asked for, or that wait would not be bounded by the
    // time-out.
    auto timeouts = co_await store::set_lock_timeouts(*tx);
    if (!timeouts) co_return std::unexpected(lock_error_from_db(timeouts.error()));
    // Waits here for the guard, at most the 2 s lock time-out just set.
    auto guard = co_await store::graph_guard_for_update(*tx);
    if (!guard) co_return std::unexpected(lock_error_from_db(guard.error()));
    co_return std::move(*tx);
}

// Builds the view from a ticket and its lock. The lease end is taken from the lock row, so callers
// must pass the row as their last change left it; an older row would show an outdated lease. The
// place in the queue is looked up for waiting tickets alone, and the lease end is given for held
// ones alone.
Task<LockTicketView> queue_position(pg::Executor tx, LockTicket ticket, const NamedLock& lock) {
    std::optional<std::int64_t> place;
    if (ticket.status == LockTicketStatus::Waiting) {
        LOCK_TRY(n, store::waiting_place(tx, ticket.lock_id, ticket.id));
        place = n;
    }
    std::optional<DateTime> lease_end;
    if (ticket.status == LockTicketStatus::Held) lease_end = lock.lease_expires_at;
    co_return LockTicketView{
        .uuid = ticket.uuid,
        .request_uuid = ticket.request_uuid,
        .lock_uuid = lock.uuid,
        .lock_name = lock.name,
        .status = ticket.status,
        .lease_seconds = ticket.lease_seconds,
        .lease_expires_at = lease_end,
        .wait_expires_at = ticket.wait_expires_at,
        .fence_token = ticket.fence_token,
        .queue_position = place,
        .held_at = ticket.held_at,
        .finished_at = ticket.finished_at,
        .created_at = ticket.created_at,
    };
}

// Hands a free lock to the next waiter and returns the lock row as it then stands. A lock that is
// held, or has nobody waiting, comes back unchanged, so it can be called without checking first.
Task<NamedLock> grant_next_waiter(pg::Executor tx, const NamedLock& lock, DateTime now) {
    if (lock.holder_user_id) co_return lock;
    auto next = co_await store::next_waiting_ticket(tx, lock.id);
    if (!next) {
        if (next.error().is(models::DbError::Kind::NotFound)) co_return lock;
        co_return std::unexpected(lock_error_from_db(next.error()));
    }
    // The token is drawn only once somebody is there to get it.
    LOCK_TRY(token, store::next_fence_token(tx));
    // The lease runs from the moment of the grant and not from when the waiter queued: a ticket
    // that asked for 30 seconds and is granted at 12:00:10 holds until 12:00:40.
    auto lease_end = plus_seconds(now, next->lease_seconds);
    LOCK_TRY(held, store::set_holder(tx, lock.id, next->created_by_id, lease_end, token));
    // Lock and ticket receive the same token, so the holder can be matched with the lock's current
    // grant.
    LOCK_TRY(ticket, store::mark_ticket_held(tx, next->id, token));
    (void)ticket;
    co_return held;
}

// Brings one lock up to the given time and returns its row after that. Later decisions have to use
// the returned row, since the holder may have changed or gone.
Task<NamedLock> expire_lock(pg::Executor tx, EventList& events, models::NamedLockId lock_id, DateTime now) {
    LOCK_TRY(lock, store::lock_by_id_for_update(tx, lock_id));
    // Overdue waits end before the grant below, so a waiter whose time has run out is not handed
    // the lock.
    LOCK_TRY_DO(store::expire_overdue_waits(tx, lock_id, now));
    NamedLock current = lock;
    // A lease ending exactly now has already run out: with an end at 12:00:30 and now at 12:00:30
    // the holder loses the lock.
    if (lock.holder_user_id && lock.lease_expires_at && *lock.lease_expires_at <= now) {
        auto holder = *lock.holder_user_id;
        LOCK_TRY_DO(store::expire_held_tickets(tx, lock_id, holder));
        // Emitted from the row read before the holder is cleared, which still names the holder. It
        // only joins the event list here and goes out after the commit.
        co_await event_emit::emit_lock_expired(tx, lock, holder, events);
        LOCK_TRY(freed, store::clear_holder(tx, lock_id));
        current = std::move(freed);
    }
    // Runs even when nothing expired, so a free lock that still has waiters is passed on as well.
    co_return co_await grant_next_waiter(tx, current, now);
}

// Takes over both the transaction and the events, so callers must have built their view before
// this call. If the commit fails, no event is sent and the caller gets the error.
Task<void> publish_lock_events(const core::state::AppState& state, pg::Transaction tx, EventList events) {
    auto committed = co_await tx.commit();
    if (!committed) co_return std::unexpected(lock_error_from_driver(committed.error()));
    // After the commit only: the guard is free again before anything is rendered or sent.
    co_await events_server::publish(state, std::move(events));
    co_return std::expected<void, LockError>{};
}

// Ends in one of several ways: the earlier ticket for a repeated request, a further held ticket
// for the current holder, a waiting ticket, a refusal as busy or deadlocked, or a fresh hold on a
// free lock. The checks run in that order, and each relies on the ones before it having ruled
// their case out.
Task<LockTicketView> acquire_lock(const core::state::AppState& state, const LockScope& scope, std::string_view name,
                                  const models::User& caller, const pg::Uuid& request_uuid,
                                  std::int32_t lease_seconds, std::int32_t wait_seconds, DateTime now) {
    if (auto ok = validate_lock_name(name); !ok) co_return std::unexpected(ok.error());
    if (auto ok = validate_lock_request(lease_seconds, wait_seconds); !ok) co_return std::unexpected(ok.error());

    EventList events;
    LOCK_STEP(tx, lock_graph_transaction(state));
    std::optional<models::UserId> scope_user;
    std::optional<models::TeamId> scope_team;
    std::optional<models::RepoId> scope_repo;
    if (const auto* u = std::get_if<models::UserId>(&scope)) scope_user = *u;
    else if (const auto* t = std::get_if<models::TeamId>(&scope)) scope_team = *t;
    else scope_repo = std::get<models::RepoId>(scope);

    LOCK_TRY(found, store::find_or_create_lock(tx, scope_user, scope_team, scope_repo, name));
    // From here on only the lock as expiry left it counts: a free lock has no waiter left to overtake.
    LOCK_STEP(lock, expire_lock(tx, events, found.id, now));

    // Makes a repeated request harmless: the same caller and request_uuid get the ticket already
    // made, in its present status, and the new lease and wait values are ignored. It has to come
    // before the holder check, or a repeat by the holder would enter the lock a second time.
    LOCK_TRY(earlier, store::ticket_by_request(tx, caller.id, request_uuid));
    if (earlier) {
        if (earlier->lock_id != lock.id)
            co_return std::unexpected(LockError::invalid_request("request_uuid was already used for another lock"));
        // The expiry work above may have changed rows and gathered events, so this path commits
        // and publishes too.
        LOCK_STEP(view, queue_position(tx, std::move(*earlier), lock));
        LOCK_STEP_DO(publish_lock_events(state, std::move(tx), std::move(events)));
        co_return view;
    }

    // The holder asking again under a new request_uuid enters the lock once more instead of
    // waiting for itself.
    if (lock.holder_user_id == caller.id) {
        auto wanted = plus_seconds(now, lease_seconds);
        LOCK_TRY(deeper, store::reenter(tx, lock.id, caller.id, wanted));
        auto wait_end = deeper.lease_expires_at.value_or(wanted);
        // No new token is drawn on re-entry; the new ticket carries the one the lock already has.
        auto token = deeper.fence_token;
        LOCK_TRY(ticket, store::insert_ticket(tx, request_uuid, lock.id, caller.id, LockTicketStatus::Held,
                                              lease_seconds, wait_end, token));
        // Uses the row returned by reenter, so the view shows the lease end as it stands after
        // re-entry.
        LOCK_STEP(view, queue_position(tx, std::move(ticket), deeper));
        LOCK_STEP_DO(publish_lock_events(state, std::move(tx), std::move(events)));
        co_return view;
    }

    if (lock.holder_user_id) {
        // Refused before a ticket is written, so a caller who does not want to wait leaves nothing
        // in the queue.
        if (wait_seconds == 0) co_return std::unexpected(LockError::busy());
        auto wait_end = plus_seconds(now, wait_seconds);
        // A waiting ticket has no token; grant_next_waiter gives it one along with the lock.
        std::optional<std::int64_t> no_token;
        LOCK_TRY(ticket, store::insert_ticket(tx, request_uuid, lock.id, caller.id, LockTicketStatus::Waiting,
                                              lease_seconds, wait_end, no_token));
        // After the insert, so that the new edge is part of the graph.
        LOCK_TRY(cycle, store::would_deadlock(tx, caller.id));
        if (cycle) {
            // The ticket is closed and not removed, which takes it out of the waiting queue. The
            // commit below must happen before the error is returned, or the refusal would not be
            // recorded. A repeat with the same request_uuid then finds this ticket and gets its
            // view instead of the error.
            LOCK_TRY(refused, store::finish_ticket(tx, ticket.id, LockTicketStatus::Deadlocked));
            LOCK_STEP(view, queue_position(tx, std::move(refused), lock));
            LOCK_STEP_DO(publish_lock_events(state, std::move(tx), std::move(events)));
            co_return std::unexpected(LockError::deadlock(std::move(view)));
        }
        LOCK_STEP(view, queue_position(tx, std::move(ticket), lock));
        LOCK_STEP_DO(publish_lock_events(state, std::move(tx), std::move(events)));
        co_return view;
    }

    // Only a free lock reaches this point. Lock and ticket get the same token and the same lease
    // end: 60 seconds asked for at 12:00:00 gives 12:01:00 on both.
    LOCK_TRY(token, store::next_fence_token(tx));
    auto lease_end = plus_seconds(now, lease_seconds);
    LOCK_TRY(held, store::set_holder(tx, lock.id, caller.id, lease_end, token));
    std::optional<std::int64_t> ticket_token = token;
    LOCK_TRY(ticket, store::insert_ticket(tx, request_uuid, lock.id, caller.id, LockTicketStatus::Held, lease_seconds,
                                          lease_end, ticket_token));
    LOCK_STEP(view, queue_position(tx, std::move(ticket), held));
    LOCK_STEP_DO(publish_lock_events(state, std::move(tx), std::move(events)));
    co_return view;
}

// Looking at a ticket can still change it, since open_ticket applies expiry and grants first. The
// commit at the end keeps those changes, and the view shows the ticket after them.
Task<LockTicketView> get_ticket(const core::state::AppState& state, const LockScope& scope,
                                const models::User& caller, std::string_view name,
                                const models::LockTicketUuid& ticket_uuid, DateTime now) {
    // With missing_is_done false, a missing ticket comes back as an error, so the optional is
    // filled whenever this step succeeds.
    LOCK_STEP(open, open_ticket(state, scope, caller, name, ticket_uuid, now, false));
    LOCK_STEP(view, queue_position(open->tx, std::move(open->ticket), open->lock));
    LOCK_STEP_DO(publish_lock_events(state, std::move(open->tx), std::move(open->events)));
    co_return view;
}

Task<LockTicketView> heartbeat_ticket(const core::state::AppState& state, const LockScope& scope,
                                      const models::User& caller, std::string_view name,
                                      const models::LockTicketUuid& ticket_uuid, std::int32_t lease_seconds,
                                      DateTime now) {
    if (auto ok = validate_lock_name(name); !ok) co_return std::unexpected(ok.error());
    // The wait has no meaning for a heartbeat; 0 is inside its range, so only the lease is tested.
    if (auto ok = validate_lock_request(lease_seconds, 0); !ok) co_return std::unexpected(ok.error());
    LOCK_STEP(open, open_ticket(state, scope, caller, name, ticket_uuid, now, false));
    // Told apart from other states so that the client learns it has lost the lock. Both refusals
    // return before publish_lock_events, so neither the commit there nor the sending of events
    // happens in this call.
    if (open->ticket.status == LockTicketStatus::Expired) co_return std::unexpected(LockError::lease_expired());
    if (open->ticket.status != LockTicketStatus::Held)
        co_return std::unexpected(LockError::invalid_request("only a held ticket can be renewed"));
    // Set, not extended: a shorter heartbeat brings the lease end forward.
    auto lease_end = plus_seconds(now, lease_seconds);
    LOCK_TRY(lock, store::set_lease(open->tx, open->lock.id, caller.id, lease_end));
    // The ticket keeps the new length while the lock row keeps the new end; both are set so that
    // the view agrees with itself.
    LOCK_TRY(ticket, store::set_ticket_lease_seconds(open->tx, open->ticket.id, lease_seconds));
    LOCK_STEP(view, queue_position(open->tx, std::move(ticket), lock));
    LOCK_STEP_DO(publish_lock_events(state, std::move(open->tx), std::move(open->events)));
    co_return view;
}

Task<void> release_ticket(const core::state::AppState& state, const LockScope& scope, const models::User& caller,
                          std::string_view name, const models::LockTicketUuid& ticket_uuid, DateTime now) {
    LOCK_STEP(open, open_ticket(state, scope, caller, name, ticket_uuid, now, true));
    // A ticket that no longer exists counts as released, so repeating a release does not fail. The
    // transaction is already committed in that case.
    if (!open) co_return std::expected<void, LockError>{};
    auto& tx = open->tx;
    // Leaving the queue needs no grant: after open_ticket a ticket still waiting means that
    // somebody else holds the lock.
    if (open->ticket.status == LockTicketStatus::Waiting) {
        LOCK_TRY(cancelled, store::finish_ticket(tx, open->ticket.id, LockTicketStatus::Cancelled));
        (void)cancelled;
    } else if (open->ticket.status == LockTicketStatus::Held) {
        LOCK_TRY(released, store::finish_ticket(tx, open->ticket.id, LockTicketStatus::Released));
        (void)released;
        // The row may still name a holder, as when the lock was entered more than once; the next
        // waiter gets its turn only when no holder is left.
        LOCK_TRY(lock, store::release_hold(tx, open->lock.id));
        if (!lock.holder_user_id) {
            LOCK_STEP(handed, grant_next_waiter(tx, lock, now));
            (void)handed;
        }
    }
    // Tickets already finished come straight here: nothing more is done to them, and the release
    // succeeds.
    LOCK_STEP_DO(publish_lock_events(state, std::move(open->tx), std::move(open->events)));
    co_return std::expected<void, LockError>{};
}

// Does the work that time alone makes due. All of it shares one transaction, so an error in any
// step ends the tick before its commit. The limit is handed to each of the three queries
// separately: with 100, a tick may treat up to 100 due locks and also clear tickets and idle locks
// under the same bound, which keeps the time under the guard short.
Task<void> process_lock_tick(const core::state::AppState& state, DateTime now, std::int64_t limit) {
    EventList events;
    LOCK_STEP(tx, lock_graph_transaction(state));
    LOCK_TRY(due, store::due_lock_ids(tx, now, limit));
    for (auto id : due) {
        // Events of all the due locks collect in one list and are sent together after the single
        // commit.
        LOCK_STEP(lock, expire_lock(tx, events, id, now));
        (void)lock;
    }
    // Tickets finished within the retention period stay, so a client can still ask how its ticket
    // ended.
    DateTime cut_off{now.value - kTicketRetention};
    LOCK_TRY_DO(store::delete_finished_tickets(tx, cut_off, limit));
    // After the tickets, so that a lock whose last tickets just went is removed in the same tick.
    LOCK_TRY_DO(store::delete_idle_locks(tx, limit));
    co_return co_await publish_lock_events(state, std::move(tx), std::move(events));
}

}  // namespace http_shared::lock_ops
