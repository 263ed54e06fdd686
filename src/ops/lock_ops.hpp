#pragma once
// Named locks: the lock-graph transaction, the lock refusals, the ticket view, hand-over, expiry, acquisition,
// the ticket read, heartbeat and release, and one lock scheduler tick.
//
// Every operation reads `now` from its caller and is one call of a database function (the lock-operations
// migrations), in a unit of work of its own that sends BEGIN, the call and COMMIT in one round trip. Each such
// call, and each lock-graph transaction, first locks the single row of lock_graph_guard and keeps it until
// its transaction ends: the lock graph changes one call at a time, across every server process on the
// database, and a call that cannot have the row within the 2 s lock time-out fails as "lock_service_busy".
// A call that finds the lock's lease ended changes nothing; the operation then runs expire_lock and the call
// again in one lock-graph transaction (a second unit of work, begun once the first gave its connection back),
// and commits through publish_lock_events, which publishes the stored lock-expired events only after the
// commit.
// Who may manage a scope's locks is one rule here (`judge_scope`), which every face asks before the ticket
// operations; the faces only find what the scope names.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/access.hpp"
#include "db/error.hpp"
#include "db/lock.hpp"
#include "db/repo.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"
#include "ops/unit_of_work.hpp"

namespace core::state {
struct AppState;
}

namespace ops::lock_ops {

using models::DateTime;

// The JSON object of one ticket that the REST API and the MCP tools answer.
struct LockTicketView {
    models::LockTicketUuid uuid;
    pg::Uuid request_uuid;
    models::NamedLockUuid lock_uuid;
    std::string lock_name;
    models::LockTicketStatus status{};
    std::int32_t lease_seconds = 0;
    std::optional<DateTime> lease_expires_at;  // the lock's lease end, for a held ticket only
    std::optional<DateTime> wait_expires_at;
    std::optional<std::int64_t> fence_token;
    std::optional<std::int64_t> queue_position;  // a waiting ticket's place, 1 is next
    std::optional<DateTime> held_at;
    std::optional<DateTime> finished_at;
    models::CreatedAt created_at;
};

// All thirteen keys in order, nulls written.
boost::json::object to_json(const LockTicketView& view);
// The same object as compact text (the MCP tool result).
std::string to_json_text(const LockTicketView& view);

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// Where a lock lives.
using LockScope = std::variant<models::UserId, models::TeamId, models::RepoId>;

// What a scope names, as a face found it by its path or its arguments.
using ScopeOwner = std::variant<models::User, models::Team, models::Repo>;

// The caller's right over a scope's locks: acquiring, reading, renewing and releasing tickets there. A user
// scope is its user's own (staff get no exception); a team scope is for staff and the team's members; a
// repository scope for whoever may write to the repository. `refusal`, when the caller may not, in the API's
// words: 403 "lock_scope" "A user may only manage locks in their own user scope.", 403 "staff_or_member"
// "Only available to team members." (Reason::TeamMembersOnly), a refused write 404 "repo_not_found" "Repo not
// found.", 403 "repo_archived" to whoever may read it, or 403 "repo_maintainer_access" "Maintainer access
// required." for everyone else without write access: one who may not read a private repository hears that
// alone, archived or not.
// A repository scope is a live repository: the faces find one in any state, and a deleted or inactive one
// fails the judgement itself, for every caller and every action, a release of one's own ticket included, as
// the access refusal NotFound 404 "repo_not_found" "repo with slug '<slug>' not found.". An archived one is
// judged as above, so its tickets may still be given back.
struct ScopeRight {
    LockScope scope;
    std::optional<OpError> refusal;
    // A repository the caller may not even read: a release there answers the refusal too, unless it gives back
    // the caller's own ticket, so the scope shows nothing of itself to whom it is hidden.
    bool hidden = false;
    // A deleted or inactive repository that is hidden from the caller, who is refused as on a live one: only a
    // release of a ticket of their own hears this (404 "repo_not_found"), and nothing is released, for the
    // holder knows the repository already and no write lands in one that is gone.
    std::optional<OpError> gone;

    // The scope for an acquire, a read or a heartbeat: the refusal for a caller who may not manage it, so one
    // who may not maintain the repository learns nothing of its tickets.
    Result<LockScope> managed() const;
};
Task<ScopeRight> judge_scope(pg::Executor db, const core::access::Viewer& caller, const ScopeOwner& owner);

inline constexpr std::int32_t kMinLeaseSeconds = 5;
inline constexpr std::int32_t kMaxLeaseSeconds = 300;
inline constexpr std::int32_t kMaxWaitSeconds = 300;
inline constexpr std::size_t kMaxLockName = 200;

// The refusals of the lock operations, with the codes and texts the REST face answers (the MCP tools word
// them by their codes):
//   Unavailable "lock_service_busy" (retry after 1 s): the guard row or a lock row was not had within the
//     lock time-out, or a statement ran past the statement time-out;
//   Conflict "lock_busy": the lock is held and the caller would not wait;
//   Conflict "deadlock", with the refused ticket's view as its record (to_json);
//   Invalid "invalid_lock_request": the message names what is wrong with the request;
//   NotFound "lock_ticket_not_found"; Gone "lock_expired": the ticket's lease ended.
// Any other failure is the store's (OpError::Store).

// A lock time-out (55P03) or statement time-out (57014) is "lock_service_busy"; anything else the store's.
OpError lock_error_from_driver(const pg::Error& error);
OpError lock_error_from_db(const models::DbError& error);

Result<void> validate_lock_request(std::int32_t lease_seconds, std::int32_t wait_seconds);
// 1-200 bytes of ASCII letters, digits, '.', '_' or '-'.
Result<void> validate_lock_name(std::string_view name);

// A unit of work holding the guard row's lock, with 2 s lock and 5 s statement time-outs: the expiry of an
// operation and the scheduler tick run in one.
Task<UnitOfWork> lock_graph_transaction(const core::state::AppState& state);

Task<LockTicketView> queue_position(pg::Executor tx, models::LockTicket ticket, const models::NamedLock& lock);

// Hands a free lock to its oldest waiting ticket with a fresh fence token and a lease counted from `now`.
// A held lock, or a free one nobody waits for, comes back unchanged; a lock passed in as free whose row has a
// holder is the Db error NotFound, and nothing is granted.
Task<models::NamedLock> grant_next_waiter(pg::Executor tx, const models::NamedLock& lock, DateTime now);

// Ends the lock's overdue waits and an ended lease (its lock-expired event queued on `uow`, stored with the
// next statement), then hands the lock on. Returns the lock as it now stands.
Task<models::NamedLock> expire_lock(UnitOfWork& uow, models::NamedLockId lock_id, DateTime now);

// Commits, then publishes the lock-expired events the unit of work stored; nothing is published when the
// commit fails.
Task<void> publish_lock_events(UnitOfWork uow);

Task<LockTicketView> acquire_lock(const core::state::AppState& state, const LockScope& scope, std::string_view name,
                                  const models::User& caller, const pg::Uuid& request_uuid, std::int32_t lease_seconds,
                                  std::int32_t wait_seconds, DateTime now);

// The caller's ticket of the named lock in `scope`; another user's ticket, or one of another lock, is
// TicketNotFound like a missing one.
Task<LockTicketView> get_ticket(const core::state::AppState& state, const LockScope& scope, models::UserId caller, std::string_view name,
                                const models::LockTicketUuid& ticket_uuid, DateTime now);
Task<LockTicketView> get_ticket(const core::state::AppState& state, const LockScope& scope, const models::User& caller,
                                std::string_view name, const models::LockTicketUuid& ticket_uuid, DateTime now);
// Sets the lock's lease to `now` + lease_seconds for a held ticket.
Task<LockTicketView> heartbeat_ticket(const core::state::AppState& state, const LockScope& scope, const models::User& caller,
                                      std::string_view name, const models::LockTicketUuid& ticket_uuid, std::int32_t lease_seconds,
                                      DateTime now);
// Releases one hold of a held ticket or cancels a waiting one. True when the caller had that ticket in this
// lock (a finished one is left as it is); false when no ticket has that uuid. Another user's ticket, or one of
// another lock or scope, is the ticket-not-found refusal.
Task<bool> release_ticket(const core::state::AppState& state, const LockScope& scope, const models::User& caller, std::string_view name,
                          const models::LockTicketUuid& ticket_uuid, DateTime now);

// release_ticket in a judged scope, whether or not the caller may manage it: a release only asks that the
// scope exists, and the ticket's owner check decides (a member who left the team may still give back their
// own ticket). In a repository hidden from the caller, anything but the release of their own ticket answers
// the scope's refusal; where that repository is gone, their own ticket answers `gone` and stays as it is.
Task<void> release_in_scope(const core::state::AppState& state, const ScopeRight& right, const models::User& caller, std::string_view name,
                            const models::LockTicketUuid& ticket_uuid, DateTime now);

// The same four for a caller known only by the digest of their API token, in a user or team scope known by its
// name: admission (what `judge_scope` admits there: the caller's own user scope, or a team the caller is a
// member of, or staff) and the call go to the database in one round trip. nullopt (false for
// release): not admitted, or a request the checks above refuse; nothing was changed, and the face takes the
// step-by-step way, which names the refusal.
struct NamedCaller {
    std::string token_digest;
    models::lock::NamedScope kind{};
    std::string scope_name;
};
Task<std::optional<LockTicketView>> acquire_lock_as(const core::state::AppState& state, const NamedCaller& who, std::string_view name,
                                                    const pg::Uuid& request_uuid, std::int32_t lease_seconds, std::int32_t wait_seconds,
                                                    DateTime now);
Task<std::optional<LockTicketView>> get_ticket_as(const core::state::AppState& state, const NamedCaller& who, std::string_view name,
                                                  const models::LockTicketUuid& ticket_uuid, DateTime now);
Task<std::optional<LockTicketView>> heartbeat_ticket_as(const core::state::AppState& state, const NamedCaller& who, std::string_view name,
                                                        const models::LockTicketUuid& ticket_uuid, std::int32_t lease_seconds,
                                                        DateTime now);
Task<bool> release_ticket_as(const core::state::AppState& state, const NamedCaller& who, std::string_view name,
                             const models::LockTicketUuid& ticket_uuid, DateTime now);

inline constexpr std::int64_t kTickBatch = 100;
// How long finished tickets are kept.
inline constexpr std::chrono::seconds kTicketRetention{604'800};

// One lock scheduler tick: expiry and hand-over of due locks, removal of old finished tickets and idle locks.
Task<void> process_lock_tick(const core::state::AppState& state, DateTime now, std::int64_t limit);

}  // namespace ops::lock_ops
