#pragma once
// Named locks and their tickets. Every statement here but the plain read `has_repo_ticket` runs in a
// transaction that the caller opened (ops/lock_ops: a lock-graph transaction, or the unit of work of one call,
// whose database function takes the guard row itself): none begins, commits or rolls back, and none checks who
// may do what. The rules of
// acquisition, hand-over and expiry live in lock_ops; these are their single statements.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models {

struct NamedLock {
    NamedLockId id;
    NamedLockUuid uuid;
    std::optional<UserId> scope_user_id;
    std::optional<TeamId> team_id;
    std::optional<RepoId> repo_id;
    std::string name;
    std::optional<UserId> holder_user_id;
    std::int32_t hold_depth = 0;  // one per held ticket of the holder; 0 while free
    std::optional<DateTime> lease_expires_at;
    std::optional<std::int64_t> fence_token;
    CreatedAt created_at;
    DateTime updated_at;
};

struct LockTicket {
    LockTicketId id;  // grows with every insert, so it orders the queue of a lock
    LockTicketUuid uuid;
    pg::Uuid request_uuid;
    NamedLockId lock_id;
    UserId created_by_id;
    LockTicketStatus status{};
    std::int32_t lease_seconds = 0;
    std::optional<DateTime> wait_expires_at;
    std::optional<std::int64_t> fence_token;
    std::optional<DateTime> held_at;
    std::optional<DateTime> finished_at;
    CreatedAt created_at;
    DateTime updated_at;
};

namespace lock {

template <class T>
using Task = boost::asio::awaitable<DbResult<T>>;

// Transaction-local lock and statement time-outs (2 s and 5 s); they end with the transaction.
Task<void> set_lock_timeouts(pg::Executor tx);
// Locks the guard row until the transaction ends, so that nothing else changes the lock graph meanwhile;
// NotFound when the guard row is missing.
Task<void> graph_guard_for_update(pg::Executor tx);

// Tickets.
Task<LockTicket> ticket_by_uuid_for_update(pg::Executor tx, const LockTicketUuid& uuid);
// A held ticket gets the transaction's time as held_at; the wait expiry is required for both statuses.
Task<LockTicket> insert_ticket(pg::Executor tx, const pg::Uuid& request_uuid, NamedLockId lock_id, UserId created_by,
                               LockTicketStatus status, std::int32_t lease_seconds, DateTime wait_expires_at,
                               std::optional<std::int64_t> fence_token);
// Any status is written; a status that is not final breaks lock_ticket_state_valid.
Task<LockTicket> finish_ticket(pg::Executor tx, LockTicketId id, LockTicketStatus status);
Task<std::optional<LockTicket>> ticket_by_request(pg::Executor tx, UserId created_by, const pg::Uuid& request_uuid);
// Whether `created_by` has the ticket `uuid`, in any status, under the lock `name` of the repository: a read
// alone, which takes no lock and expires nothing (a gone repository's holder is told so and nothing changes).
Task<bool> has_repo_ticket(pg::Executor db, RepoId repo, std::string_view name, const LockTicketUuid& uuid, UserId created_by);
// Waiting tickets of the lock up to and including `ticket`: 1 is next in line.
Task<std::int64_t> waiting_place(pg::Executor tx, NamedLockId lock_id, LockTicketId ticket);
// The oldest waiting ticket, row-locked; NotFound when nobody waits. Wait ends are not looked at.
Task<LockTicket> next_waiting_ticket(pg::Executor tx, NamedLockId lock_id);
// NotFound when the ticket is not waiting.
Task<LockTicket> mark_ticket_held(pg::Executor tx, LockTicketId id, std::int64_t fence_token);
// NotFound when the ticket is not held.
Task<LockTicket> set_ticket_lease_seconds(pg::Executor tx, LockTicketId id, std::int32_t lease_seconds);
// Waiting tickets of the lock whose wait ended at or before `now` become expired.
Task<void> expire_overdue_waits(pg::Executor tx, NamedLockId lock_id, DateTime now);
// Every held ticket of `holder` on the lock becomes expired.
Task<void> expire_held_tickets(pg::Executor tx, NamedLockId lock_id, UserId holder);

// Locks. Exactly one of the three scope ids is given.
Task<NamedLock> find_or_create_lock(pg::Executor tx, std::optional<UserId> scope_user, std::optional<TeamId> team,
                                    std::optional<RepoId> repo, std::string_view name);
Task<NamedLock> lock_by_id_for_update(pg::Executor tx, NamedLockId id);
// One more hold for the current holder; the lease only grows. NotFound when `holder` does not hold it.
Task<NamedLock> reenter(pg::Executor tx, NamedLockId id, UserId holder, DateTime lease_expires_at);
Task<std::int64_t> next_fence_token(pg::Executor tx);
// Depth 1 with the given lease and token; NotFound when the lock has a holder.
Task<NamedLock> set_holder(pg::Executor tx, NamedLockId id, UserId holder, DateTime lease_expires_at, std::int64_t fence_token);
// Frees the lock whoever holds it.
Task<NamedLock> clear_holder(pg::Executor tx, NamedLockId id);
// Sets (not extends) the lease; NotFound when `holder` does not hold the lock.
Task<NamedLock> set_lease(pg::Executor tx, NamedLockId id, UserId holder, DateTime lease_expires_at);
// Gives back one hold; the last one frees the lock. NotFound when the lock has no holder.
Task<NamedLock> release_hold(pg::Executor tx, NamedLockId id);

// Whether a chain of waits leads from `user` back to `user`: users are nodes, each waiting ticket of a held
// lock an edge from its creator to the lock's holder.
Task<bool> would_deadlock(pg::Executor tx, UserId user);

// One whole lock operation in one database call (the functions of the lock-operations migration). Run on the
// pool it is a transaction of its own; run inside a lock-graph transaction it is part of that one.
struct CallTicket {
    LockTicketUuid uuid;
    pg::Uuid request_uuid;
    LockTicketStatus status{};
    std::int32_t lease_seconds = 0;
    std::optional<DateTime> wait_expires_at;
    std::optional<std::int64_t> fence_token;
    std::optional<DateTime> held_at;
    std::optional<DateTime> finished_at;
    CreatedAt created_at;
    std::optional<std::int64_t> queue_position;  // a waiting ticket's place, 1 is next
};

struct LockCall {
    // acquire: "ticket", "deadlock", "busy", "reused", "expire";
    // the ticket calls: "ticket", "done", "missing", "not_found", "expire".
    // "expire": the lock's lease has ended and nothing was changed; the lock id says which lock.
    std::string outcome;
    std::optional<NamedLockId> lock_id;
    std::optional<NamedLockUuid> lock_uuid;
    std::string lock_name;
    std::optional<DateTime> lock_lease_end;
    std::optional<CallTicket> ticket;
};

// Failures that the calls raise and roll back with (pg::Error::sqlstate of the Driver error).
inline constexpr std::string_view kCallLeaseExpired = "VL001";
inline constexpr std::string_view kCallNotHeld = "VL002";
inline constexpr std::string_view kCallRequestReused = "VL003";
inline constexpr std::string_view kCallRowMissing = "VL004";
inline constexpr std::string_view kCallBusy = "VL005";

// Exactly one of the three scope ids is given.
Task<LockCall> acquire_call(pg::Executor db, std::optional<UserId> scope_user, std::optional<TeamId> team, std::optional<RepoId> repo,
                            std::string_view name, UserId caller, const pg::Uuid& request_uuid, std::int32_t lease_seconds,
                            std::int32_t wait_seconds, DateTime now);
// The same calls for a caller known only by the digest of their API token and a user or team scope known by
// its name, admitted and run in one statement: the token must be active and unexpired at `now` and its user
// active, a user scope must be the caller's own and a team scope one the caller is a member of (or the
// caller staff). No row when anything of that fails (nothing was called): the caller then
// takes the step-by-step way, which names the failure.
enum class NamedScope { User, Team };
struct AdmittedCall {
    UserId caller;
    std::optional<UserId> scope_user;
    std::optional<TeamId> scope_team;
    LockCall call;
};
// `action` is "read", "renew" (lease_seconds from now) or "release".
Task<LockCall> ticket_call(pg::Executor db, std::string_view action, std::optional<UserId> scope_user, std::optional<TeamId> team,
                           std::optional<RepoId> repo, std::string_view name, UserId caller, const LockTicketUuid& ticket_uuid,
                           std::int32_t lease_seconds, DateTime now);

// The calls sent with the next round of a transaction or with its COMMIT (pg::Executor::later), their settings
// ahead of them: BEGIN, the settings, the call and COMMIT go out in one round trip. A call's row is read once
// that round was answered; a call that failed is that failure, and the round's COMMIT did not run.
class PendingCall {
public:
    explicit PendingCall(pg::Later later) : later_(std::move(later)) {}
    DbResult<LockCall> take();

private:
    pg::Later later_;
};
// A call of an admitted caller: no row (nullopt) when the caller was not admitted.
class PendingAdmittedCall {
public:
    explicit PendingAdmittedCall(pg::Later later) : later_(std::move(later)) {}
    DbResult<std::optional<AdmittedCall>> take();

private:
    pg::Later later_;
};
// On a transaction only.
DbResult<PendingCall> acquire_call_later(pg::Executor tx, std::optional<UserId> scope_user, std::optional<TeamId> team,
                                         std::optional<RepoId> repo, std::string_view name, UserId caller, const pg::Uuid& request_uuid,
                                         std::int32_t lease_seconds, std::int32_t wait_seconds, DateTime now);
DbResult<PendingCall> ticket_call_later(pg::Executor tx, std::string_view action, std::optional<UserId> scope_user,
                                        std::optional<TeamId> team, std::optional<RepoId> repo, std::string_view name, UserId caller,
                                        const LockTicketUuid& ticket_uuid, std::int32_t lease_seconds, DateTime now);
DbResult<PendingAdmittedCall> acquire_call_as_later(pg::Executor tx, std::string_view token_digest, NamedScope kind,
                                                    std::string_view scope_name, std::string_view name, const pg::Uuid& request_uuid,
                                                    std::int32_t lease_seconds, std::int32_t wait_seconds, DateTime now);
DbResult<PendingAdmittedCall> ticket_call_as_later(pg::Executor tx, std::string_view action, std::string_view token_digest, NamedScope kind,
                                                   std::string_view scope_name, std::string_view name, const LockTicketUuid& ticket_uuid,
                                                   std::int32_t lease_seconds, DateTime now);
// Hands a free lock to its oldest waiting ticket (fresh fence token, lease from `now`), in one statement; a
// free one nobody waits for comes back unchanged, and NotFound when the lock has a holder or is gone. The
// caller holds the lock's row lock.
Task<NamedLock> grant_next(pg::Executor tx, NamedLockId id, DateTime now);

// Scheduler work.
// Locks whose lease ended or that have a wait that ended, at or before `now`; ascending ids.
Task<std::vector<NamedLockId>> due_lock_ids(pg::Executor tx, DateTime now, std::int64_t limit);
Task<void> delete_finished_tickets(pg::Executor tx, DateTime finished_before, std::int64_t limit);
// Locks with no holder and no ticket of any status.
Task<void> delete_idle_locks(pg::Executor tx, std::int64_t limit);

}  // namespace lock
}  // namespace models
