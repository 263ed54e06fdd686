/*
 * Runs the statements behind named locks: named_lock rows say who holds a lock, how deep and until
 * when, and lock_ticket rows record the requests for one. The step functions each run one
 * statement in the caller's transaction and leave the order of steps and the locking to the
 * caller. The call functions hand a whole operation to a database function, either awaited at once
 * or queued and collected later with take. The remaining functions find locks that are due and
 * delete finished tickets and idle locks in batches.
 */
#include "db/lock.hpp"

#include <utility>

#include "db/fetch.hpp"

namespace models::lock {
namespace {

using boost::asio::awaitable;

// The columns are qualified as named_lock, so a statement that reads them from elsewhere must use
// that name as an alias, as kFindOrCreateLock does for its inserted row and kGrantNext for the
// function's result.
#define LOCK_COLUMNS                                                                                     \
    "named_lock.id, named_lock.uuid, named_lock.scope_user_id, named_lock.team_id, named_lock.repo_id, " \
    "named_lock.name, named_lock.holder_user_id, named_lock.hold_depth, named_lock.lease_expires_at, "   \
    "named_lock.fence_token, named_lock.created_at, named_lock.updated_at"

// There is no space at either end, so the literals around each use have to supply it.
#define TICKET_COLUMNS                                                                                        \
    "lock_ticket.id, lock_ticket.uuid, lock_ticket.request_uuid, lock_ticket.lock_id, "                       \
    "lock_ticket.created_by_id, lock_ticket.status, lock_ticket.lease_seconds, lock_ticket.wait_expires_at, " \
    "lock_ticket.fence_token, lock_ticket.held_at, lock_ticket.finished_at, lock_ticket.created_at, "         \
    "lock_ticket.updated_at"

// Holder, depth, lease end and fence token move together: a free lock has depth 0 and the other
// three empty, a held one has a depth of at least 1. set_holder, clear_holder and release_hold
// keep it so.
NamedLock lock_from(const pg::Row& r) {
    return NamedLock{
        .id = r.get<NamedLockId>("id"),
        .uuid = r.get<NamedLockUuid>("uuid"),
        .scope_user_id = r.get<std::optional<UserId>>("scope_user_id"),
        .team_id = r.get<std::optional<TeamId>>("team_id"),
        .repo_id = r.get<std::optional<RepoId>>("repo_id"),
        .name = r.get<std::string>("name"),
        .holder_user_id = r.get<std::optional<UserId>>("holder_user_id"),
        .hold_depth = r.get<std::int32_t>("hold_depth"),
        .lease_expires_at = r.get<std::optional<DateTime>>("lease_expires_at"),
        .fence_token = r.get<std::optional<std::int64_t>>("fence_token"),
        .created_at = r.get<CreatedAt>("created_at"),
        .updated_at = r.get<DateTime>("updated_at"),
    };
}

// The optional times follow the ticket's life: held_at is set when it becomes held, by
// insert_ticket or mark_ticket_held, and finished_at when finish_ticket or one of the expiry
// statements ends it.
LockTicket ticket_from(const pg::Row& r) {
    return LockTicket{
        .id = r.get<LockTicketId>("id"),
        .uuid = r.get<LockTicketUuid>("uuid"),
        .request_uuid = r.get<pg::Uuid>("request_uuid"),
        .lock_id = r.get<NamedLockId>("lock_id"),
        .created_by_id = r.get<UserId>("created_by_id"),
        .status = r.get<LockTicketStatus>("status"),
        .lease_seconds = r.get<std::int32_t>("lease_seconds"),
        .wait_expires_at = r.get<std::optional<DateTime>>("wait_expires_at"),
        .fence_token = r.get<std::optional<std::int64_t>>("fence_token"),
        .held_at = r.get<std::optional<DateTime>>("held_at"),
        .finished_at = r.get<std::optional<DateTime>>("finished_at"),
        .created_at = r.get<CreatedAt>("created_at"),
        .updated_at = r.get<DateTime>("updated_at"),
    };
}

// Drops the row count. For the bulk statements that end here, touching no row is as much a success
// as touching some.
DbResult<void> done(const std::expected<std::uint64_t, pg::Error>& r) {
    if (!r) return db_fail(r.error());
    return {};
}

}  // namespace

// The time-outs of every lock operation. A lock call outside a transaction sends them in its own round
// (a function cannot bound its own call: the server arms the statement time-out as the statement starts).
constexpr const char* kSetLockTimeouts = R"sql(-- no parameters
select set_config('lock_timeout', '2s', true) as lock_timeout,
       set_config('statement_timeout', '5s', true) as statement_timeout)sql";

// What a lock call's statement runs under, sent before it in the same round: the time-outs, and no sequential
// scans. Every read of a call looks rows up by a key, but over tables of a page or two (few users, tokens and
// teams; few locks) the planner prefers reading the whole table to a probe of its index, and the session's
// cached plans keep that choice: the admission then hashed and joined whole tables at every call, at nearly
// twice the cost of its lookups by key.
constexpr const char* kSetCallSettings = R"sql(-- no parameters
select set_config('lock_timeout', '2s', true) as lock_timeout,
       set_config('statement_timeout', '5s', true) as statement_timeout,
       set_config('enable_seqscan', 'off', true) as enable_seqscan)sql";

// Call this before the first statement that may wait for a row: a lock wait then gives up after 2
// seconds and a statement after 5. The "true" passed to set_config ties the values to the current
// transaction, so they are gone at its end and do not reach the connection's next user.
Task<void> set_lock_timeouts(pg::Executor tx) {
    // The values now in force are read only to make sure the statement answered what it should.
    auto read = co_await fetch::one(tx, kSetLockTimeouts, [](const pg::Row& r) {
        return r.get<std::string>("lock_timeout") + r.get<std::string>("statement_timeout");
    });
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return DbResult<void>{};
}

// One fixed row serves as a mutex over the whole wait graph: a second transaction stops here until
// the first one ends. Without it two users could each add a wait at the same moment, neither
// seeing the other's, and both miss the deadlock they form together.
constexpr const char* kGraphGuard = R"sql(-- no parameters
select id from lock_graph_guard where id = 1 for update)sql";

Task<void> graph_guard_for_update(pg::Executor tx) {
    auto read = co_await fetch::one(tx, kGraphGuard, [](const pg::Row& r) { return r.get<std::int16_t>("id"); });
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return DbResult<void>{};
}

// The row lock keeps the ticket's status as read until the transaction ends, so the caller can
// decide on it and then change it.
constexpr const char* kTicketByUuid = R"sql(-- $1 - ticket uuid
select )sql" TICKET_COLUMNS R"sql( from lock_ticket where uuid = $1 for update)sql";

Task<LockTicket> ticket_by_uuid_for_update(pg::Executor tx, const LockTicketUuid& uuid) {
    co_return co_await fetch::one(tx, kTicketByUuid, ticket_from, uuid);
}

// held_at is filled only for a ticket that is born held; for other statuses the "case" has no
// branch and gives null. The fence token is stored as passed, so the caller has to give one that
// fits the status.
constexpr const char* kInsertTicket = R"sql(-- $1 - client request uuid
-- $2 - named lock ID
-- $3 - creator user ID
-- $4 - status
-- $5 - lease seconds
-- $6 - wait expiry
-- $7 - fence token (nullable)
insert into lock_ticket (request_uuid, lock_id, created_by_id, status, lease_seconds, wait_expires_at,
                         fence_token, held_at)
values ($1::uuid, $2::bigint, $3::bigint, $4::text, $5::integer, $6::timestamptz, $7::bigint,
        case when $4::text = 'held' then now() end)
returning )sql" TICKET_COLUMNS;

Task<LockTicket> insert_ticket(pg::Executor tx, const pg::Uuid& request_uuid, NamedLockId lock_id, UserId created_by,
                               LockTicketStatus status, std::int32_t lease_seconds, DateTime wait_expires_at,
                               std::optional<std::int64_t> fence_token) {
    co_return co_await fetch::one(tx, kInsertTicket, ticket_from, request_uuid, lock_id, created_by, status, lease_seconds, wait_expires_at,
                                  fence_token);
}

// Sets the final status without testing the present one, unlike kMarkTicketHeld. The caller should
// hold the ticket's row and know that it is still open; a second call would overwrite finished_at.
constexpr const char* kFinishTicket = R"sql(-- $1 - ticket ID
-- $2 - status
update lock_ticket set status = $2::text, finished_at = now(), updated_at = now()
where id = $1::bigint
returning )sql" TICKET_COLUMNS;

Task<LockTicket> finish_ticket(pg::Executor tx, LockTicketId id, LockTicketStatus status) {
    co_return co_await fetch::one(tx, kFinishTicket, ticket_from, id, status);
}

// The request uuid is looked up together with its creator, so two users may use the same uuid
// without meeting each other's ticket. A repeated request can find its earlier ticket this way.
// Nothing is locked, and no match is an ordinary empty answer.
constexpr const char* kTicketByRequest = R"sql(-- $1 - creator user ID
-- $2 - client request uuid
select )sql" TICKET_COLUMNS R"sql( from lock_ticket where created_by_id = $1::bigint and request_uuid = $2::uuid)sql";

Task<std::optional<LockTicket>> ticket_by_request(pg::Executor tx, UserId created_by, const pg::Uuid& request_uuid) {
    co_return co_await fetch::opt(tx, kTicketByRequest, ticket_from, created_by, request_uuid);
}

// All four conditions must hold for one and the same ticket; otherwise the answer is false and not
// an error, since "exists" gives a row either way. The status is not looked at, so a finished
// ticket counts as well.
constexpr const char* kHasRepoTicket = R"sql(-- $1 - repository ID
-- $2 - lock name
-- $3 - ticket uuid
-- $4 - creator user ID
select exists (
    select 1 from lock_ticket
    join named_lock on named_lock.id = lock_ticket.lock_id
    where named_lock.repo_id = $1::bigint and named_lock.name = $2::text
      and lock_ticket.uuid = $3::uuid and lock_ticket.created_by_id = $4::bigint
) as has_ticket)sql";

Task<bool> has_repo_ticket(pg::Executor db, RepoId repo, std::string_view name, const LockTicketUuid& uuid, UserId created_by) {
    co_return co_await fetch::one(
        db, kHasRepoTicket, [](const pg::Row& r) { return r.get<bool>("has_ticket"); }, repo, std::string(name), uuid, created_by);
}

// The queue runs in order of ticket id, and the ticket itself is counted, so places start at 1:
// with tickets 4, 7 and 9 waiting, ticket 7 gets 2. Ask only for a waiting ticket: had 7 stopped
// waiting, the count would be 1, which is the place of ticket 4.
constexpr const char* kWaitingPlace = R"sql(-- $1 - named lock ID
-- $2 - ticket ID
select count(*) as queue_position from lock_ticket
where lock_id = $1::bigint and status = 'waiting' and id <= $2::bigint)sql";

Task<std::int64_t> waiting_place(pg::Executor tx, NamedLockId lock_id, LockTicketId ticket) {
    co_return co_await fetch::one(
        tx, kWaitingPlace, [](const pg::Row& r) { return r.get<std::int64_t>("queue_position"); }, lock_id, ticket);
}

// Uses the same id order as kWaitingPlace, so the ticket found is the one at place 1. It waits for
// a locked row where "skip locked" would pass over the head of the queue and let a later ticket in
// first. With nobody waiting there is no row, which fetch::one reports as an error.
constexpr const char* kNextWaitingTicket = R"sql(-- $1 - named lock ID
select )sql" TICKET_COLUMNS R"sql( from lock_ticket
where lock_id = $1::bigint and status = 'waiting'
order by id
limit 1
for update)sql";

Task<LockTicket> next_waiting_ticket(pg::Executor tx, NamedLockId lock_id) {
    co_return co_await fetch::one(tx, kNextWaitingTicket, ticket_from, lock_id);
}

// The status test lets a ticket go only from waiting to held. One that expired or was cancelled in
// the meantime matches no row and is not brought back to life.
constexpr const char* kMarkTicketHeld = R"sql(-- $1 - ticket ID
-- $2 - fence token
update lock_ticket set status = 'held', fence_token = $2::bigint, held_at = now(), updated_at = now()
where id = $1::bigint and status = 'waiting'
returning )sql" TICKET_COLUMNS;

Task<LockTicket> mark_ticket_held(pg::Executor tx, LockTicketId id, std::int64_t fence_token) {
    co_return co_await fetch::one(tx, kMarkTicketHeld, ticket_from, id, fence_token);
}

// Changes only the length noted on a held ticket. The lease end that due_lock_ids goes by stands
// on the lock's row and is moved by set_lease.
constexpr const char* kSetTicketLeaseSeconds = R"sql(-- $1 - ticket ID
-- $2 - lease seconds
update lock_ticket set lease_seconds = $2::integer, updated_at = now()
where id = $1::bigint and status = 'held'
returning )sql" TICKET_COLUMNS;

Task<LockTicket> set_ticket_lease_seconds(pg::Executor tx, LockTicketId id, std::int32_t lease_seconds) {
    co_return co_await fetch::one(tx, kSetTicketLeaseSeconds, ticket_from, id, lease_seconds);
}

// A wait that ends exactly at the given time already counts as overdue. The test uses the caller's
// time, while the stamps use now(), which in PostgreSQL is the start of the transaction.
constexpr const char* kExpireOverdueWaits = R"sql(-- $1 - named lock ID
-- $2 - current time
update lock_ticket set status = 'expired', finished_at = now(), updated_at = now()
where lock_id = $1::bigint and status = 'waiting' and wait_expires_at <= $2::timestamptz)sql";

Task<void> expire_overdue_waits(pg::Executor tx, NamedLockId lock_id, DateTime now) {
    co_return done(co_await tx.execute(kExpireOverdueWaits, lock_id, now));
}

// Ends all held tickets this user has on the lock, however many there are, and leaves the user's
// waiting ones alone. The lock's own row stays as it is; clear_holder empties that.
constexpr const char* kExpireHeldTickets = R"sql(-- $1 - named lock ID
-- $2 - holder user ID
update lock_ticket set status = 'expired', finished_at = now(), updated_at = now()
where lock_id = $1::bigint and created_by_id = $2::bigint and status = 'held')sql";

Task<void> expire_held_tickets(pg::Executor tx, NamedLockId lock_id, UserId holder) {
    co_return done(co_await tx.execute(kExpireHeldTickets, lock_id, holder));
}

// No row lock is needed: the caller holds the lock-graph guard, so nobody else can create the same lock, and
// the partial unique indexes would refuse a second row anyway.
constexpr const char* kFindOrCreateLock = R"sql(-- $1 - user scope ID (nullable)
-- $2 - team scope ID (nullable)
-- $3 - repo scope ID (nullable)
-- $4 - lock name
with inserted as (
    insert into named_lock (scope_user_id, team_id, repo_id, name)
    select $1::bigint, $2::bigint, $3::bigint, $4::text
    where not exists (
        select 1 from named_lock
        where scope_user_id is not distinct from $1::bigint and team_id is not distinct from $2::bigint
          and repo_id is not distinct from $3::bigint and name = $4::text)
    returning *
)
select )sql" LOCK_COLUMNS R"sql( from inserted as named_lock
union all
select )sql" LOCK_COLUMNS R"sql( from named_lock
where scope_user_id is not distinct from $1::bigint and team_id is not distinct from $2::bigint
  and repo_id is not distinct from $3::bigint and name = $4::text
  and not exists (select 1 from inserted)
limit 1)sql";

// Unused scopes are null, and "=" never matches null with null, hence "is not distinct from" in
// the lookup. All parts of a statement see the same snapshot, so the second select cannot see a
// row inserted just now, and the first one returns it from the insert itself. For a name asked for
// twice in one repository, the first call answers from the insert and the second from the table.
Task<NamedLock> find_or_create_lock(pg::Executor tx, std::optional<UserId> scope_user, std::optional<TeamId> team,
                                    std::optional<RepoId> repo, std::string_view name) {
    std::string n(name);
    co_return co_await fetch::one(tx, kFindOrCreateLock, lock_from, scope_user, team, repo, n);
}

// Holder, depth and lease read here stay true until the transaction ends, so later steps can build
// on them.
constexpr const char* kLockByIdForUpdate = R"sql(-- $1 - named lock ID
select )sql" LOCK_COLUMNS R"sql( from named_lock where id = $1::bigint for update)sql";

Task<NamedLock> lock_by_id_for_update(pg::Executor tx, NamedLockId id) {
    co_return co_await fetch::one(tx, kLockByIdForUpdate, lock_from, id);
}

// A re-entry never shortens the lease: if it ends at 12:10 and 12:05 is asked for, 12:10 stays.
// The depth goes from 1 to 2, and so on, and the fence token is kept. If the user is not the
// holder, no row matches and nothing changes.
constexpr const char* kReenter = R"sql(-- $1 - named lock ID
-- $2 - holder user ID
-- $3 - requested lease expiry
update named_lock set hold_depth = hold_depth + 1,
    lease_expires_at = greatest(lease_expires_at, $3::timestamptz), updated_at = now()
where id = $1::bigint and holder_user_id = $2::bigint
returning )sql" LOCK_COLUMNS;

Task<NamedLock> reenter(pg::Executor tx, NamedLockId id, UserId holder, DateTime lease_expires_at) {
    co_return co_await fetch::one(tx, kReenter, lock_from, id, holder, lease_expires_at);
}

// A rollback does not give a sequence number back, so a failed grant leaves a gap and the number
// is not drawn again. One number serves a whole grant: set_holder stores it on the lock, and
// insert_ticket or mark_ticket_held on the ticket.
constexpr const char* kNextFenceToken = R"sql(-- no parameters
select nextval('named_lock_fence_seq') as fence_token)sql";

Task<std::int64_t> next_fence_token(pg::Executor tx) {
    co_return co_await fetch::one(tx, kNextFenceToken, [](const pg::Row& r) { return r.get<std::int64_t>("fence_token"); });
}

// The lock is taken only while it has no holder. On a held lock no row matches, so the caller gets
// an error and the present holder keeps it. The depth starts at 1, the value at which a single
// release frees the lock.
constexpr const char* kSetHolder = R"sql(-- $1 - named lock ID
-- $2 - holder user ID
-- $3 - lease expiry
-- $4 - fence token
update named_lock set holder_user_id = $2::bigint, hold_depth = 1, lease_expires_at = $3::timestamptz,
    fence_token = $4::bigint, updated_at = now()
where id = $1::bigint and holder_user_id is null
returning )sql" LOCK_COLUMNS;

Task<NamedLock> set_holder(pg::Executor tx, NamedLockId id, UserId holder, DateTime lease_expires_at, std::int64_t fence_token) {
    co_return co_await fetch::one(tx, kSetHolder, lock_from, id, holder, lease_expires_at, fence_token);
}

// Frees the lock at once, whatever its depth and whoever holds it, and also succeeds on a lock
// that is already free. Tickets are not touched, so the holder's have to be ended separately, for
// example with expire_held_tickets.
constexpr const char* kClearHolder = R"sql(-- $1 - named lock ID
update named_lock set holder_user_id = null, hold_depth = 0, lease_expires_at = null, fence_token = null,
    updated_at = now()
where id = $1::bigint
returning )sql" LOCK_COLUMNS;

Task<NamedLock> clear_holder(pg::Executor tx, NamedLockId id) { co_return co_await fetch::one(tx, kClearHolder, lock_from, id); }

// Sets the lease end outright, so unlike reenter it can also bring it forward. The test on the
// holder makes a renewal by someone who has lost the lock return no row instead of prolonging
// another user's lease.
constexpr const char* kSetLease = R"sql(-- $1 - named lock ID
-- $2 - holder user ID
-- $3 - lease expiry
update named_lock set lease_expires_at = $3::timestamptz, updated_at = now()
where id = $1::bigint and holder_user_id = $2::bigint
returning )sql" LOCK_COLUMNS;

Task<NamedLock> set_lease(pg::Executor tx, NamedLockId id, UserId holder, DateTime lease_expires_at) {
    co_return co_await fetch::one(tx, kSetLease, lock_from, id, holder, lease_expires_at);
}

// Every new value is computed from the row before the update, so depth 1 frees all four holder columns at once.
constexpr const char* kReleaseHold = R"sql(-- $1 - named lock ID
update named_lock set
    holder_user_id = case when hold_depth = 1 then null else holder_user_id end,
    hold_depth = greatest(hold_depth - 1, 0),
    lease_expires_at = case when hold_depth = 1 then null else lease_expires_at end,
    fence_token = case when hold_depth = 1 then null else fence_token end,
    updated_at = now()
where id = $1::bigint and holder_user_id is not null
returning )sql" LOCK_COLUMNS;

// Undoes one level of a hold: depth 3 becomes 2 with holder, lease and token kept, depth 1 becomes
// 0 and the lock is free. The returned row shows which of the two happened, since its holder is
// then empty. On a free lock no row matches and the caller gets an error.
Task<NamedLock> release_hold(pg::Executor tx, NamedLockId id) { co_return co_await fetch::one(tx, kReleaseHold, lock_from, id); }

// "union" drops users already reached, so the recursion ends on any cycle, through $1 or not.
constexpr const char* kWouldDeadlock = R"sql(-- $1 - user whose newest wait edge is being checked
with recursive edges as (
    select lock_ticket.created_by_id as waiter_user_id, named_lock.holder_user_id
    from lock_ticket join named_lock on named_lock.id = lock_ticket.lock_id
    where lock_ticket.status = 'waiting' and named_lock.holder_user_id is not null
), reachable(user_id) as (
    select holder_user_id from edges where waiter_user_id = $1::bigint
    union
    select edges.holder_user_id from edges join reachable on edges.waiter_user_id = reachable.user_id
)
select exists (select 1 from reachable where user_id = $1::bigint) as would_deadlock)sql";

// Say user 1 waits for a lock held by 2, and 2 waits for one held by 1. From 1 the search reaches
// 2, then 1 itself, so the answer is true; were 2 not waiting, it would stop at 2 and be false.
// Only waiting tickets make edges, so the new ticket must be stored before this is asked, with the
// graph guard held so that no other wait is added meanwhile.
Task<bool> would_deadlock(pg::Executor tx, UserId user) {
    co_return co_await fetch::one(
        tx, kWouldDeadlock, [](const pg::Row& r) { return r.get<bool>("would_deadlock"); }, user);
}

// Both database functions are read through these same names, which is why one reader, call_from,
// serves them all. A column added here has to exist in the results of both.
#define CALL_COLUMNS                                                                                  \
    "outcome, answer_lock_id, lock_uuid, lock_name, lock_lease_end, ticket_id, ticket_uuid, "         \
    "ticket_request_uuid, ticket_status, ticket_lease_seconds, ticket_wait_end, ticket_fence_token, " \
    "ticket_held_at, ticket_finished_at, ticket_created_at, queue_position"

namespace {

// The outcome is handed on as the text the database gave, without a check against known values.
// The lock's columns may be null, and a null name becomes an empty string.
LockCall call_from(const pg::Row& r) {
    LockCall call{
        .outcome = r.get<std::string>("outcome"),
        .lock_id = r.get<std::optional<NamedLockId>>("answer_lock_id"),
        .lock_uuid = r.get<std::optional<NamedLockUuid>>("lock_uuid"),
        .lock_name = r.get<std::optional<std::string>>("lock_name").value_or(std::string()),
        .lock_lease_end = r.get<std::optional<DateTime>>("lock_lease_end"),
        .ticket = std::nullopt,
    };
    // The ticket id only tells whether the answer has a ticket at all; it is not kept. Without
    // this test the required fields below, such as the uuid and the status, would be read from
    // nulls.
    if (r.get<std::optional<std::int64_t>>("ticket_id")) {
        call.ticket = CallTicket{
            .uuid = r.get<LockTicketUuid>("ticket_uuid"),
            .request_uuid = r.get<pg::Uuid>("ticket_request_uuid"),
            .status = r.get<LockTicketStatus>("ticket_status"),
            .lease_seconds = r.get<std::int32_t>("ticket_lease_seconds"),
            .wait_expires_at = r.get<std::optional<DateTime>>("ticket_wait_end"),
            .fence_token = r.get<std::optional<std::int64_t>>("ticket_fence_token"),
            .held_at = r.get<std::optional<DateTime>>("ticket_held_at"),
            .finished_at = r.get<std::optional<DateTime>>("ticket_finished_at"),
            .created_at = r.get<CreatedAt>("ticket_created_at"),
            .queue_position = r.get<std::optional<std::int64_t>>("queue_position"),
        };
    }
    return call;
}

}  // namespace

// The casts settle the type of each parameter, so a null scope still leads to the right function.
// The order of the arguments has to follow the parameter numbers listed above the select.
constexpr const char* kAcquireCall = R"sql(-- $1 - user scope ID (nullable)
-- $2 - team scope ID (nullable)
-- $3 - repo scope ID (nullable)
-- $4 - lock name
-- $5 - caller user ID
-- $6 - client request uuid
-- $7 - lease seconds
-- $8 - wait seconds
-- $9 - current time
select )sql" CALL_COLUMNS R"sql( from lock_acquire($1::bigint, $2::bigint, $3::bigint, $4::text, $5::bigint,
    $6::uuid, $7::integer, $8::integer, $9::timestamptz))sql";

Task<LockCall> acquire_call(pg::Executor db, std::optional<UserId> scope_user, std::optional<TeamId> team, std::optional<RepoId> repo,
                            std::string_view name, UserId caller, const pg::Uuid& request_uuid, std::int32_t lease_seconds,
                            std::int32_t wait_seconds, DateTime now) {
    std::string n(name);
    co_return co_await fetch::one_after(db, kSetCallSettings, kAcquireCall, call_from, scope_user, team, repo, n, caller, request_uuid,
                                        lease_seconds, wait_seconds, now);
}

constexpr const char* kTicketCall = R"sql(-- $1 - action: read, renew or release
-- $2 - user scope ID (nullable)
-- $3 - team scope ID (nullable)
-- $4 - repo scope ID (nullable)
-- $5 - lock name
-- $6 - caller user ID
-- $7 - ticket uuid
-- $8 - lease seconds (renew)
-- $9 - current time
select )sql" CALL_COLUMNS R"sql( from lock_ticket_call($1::text, $2::bigint, $3::bigint, $4::bigint, $5::text,
    $6::bigint, $7::uuid, $8::integer, $9::timestamptz))sql";

// All three actions pass the same list of arguments, so lease_seconds is bound even for read and
// release, where the statement's own notes give it no use.
Task<LockCall> ticket_call(pg::Executor db, std::string_view action, std::optional<UserId> scope_user, std::optional<TeamId> team,
                           std::optional<RepoId> repo, std::string_view name, UserId caller, const LockTicketUuid& ticket_uuid,
                           std::int32_t lease_seconds, DateTime now) {
    std::string a(action);
    std::string n(name);
    co_return co_await fetch::one_after(db, kSetCallSettings, kTicketCall, call_from, a, scope_user, team, repo, n, caller, ticket_uuid,
                                        lease_seconds, now);
}

// The caller behind a token and the scope behind a name, admitted as the step-by-step checks admit them; the
// call runs laterally on the one admitted row, so it never runs for a refused one. The admitted row is
// materialized so that the access check comes before the call whatever the plan: unfenced, the planner may
// join the call in below the check and filter its answer only afterwards, when the call has already run.
// Each kind of scope has statements of its own, which look up only that kind's row: one statement for both
// kinds started the lookups of both at every call, and ran one of them. A team's slug must match as written,
// and is found through the unique index of its lowercased form. The membership test looks for the caller's
// one row: "offset 0" keeps the planner from turning it into a hashed subplan, which on a small team_member
// table it prefers and which reads and hashes the whole table at every call.
#define ADMITTED_USER_CTE(TOKEN, NAME, NOW)                                                        \
    "with admitted as materialized (\n"                                                            \
    "    select user_.id as caller_id, owner.id as scope_user_id, null::bigint as scope_team_id\n" \
    "    from api_token join user_ on user_.id = api_token.user_id, user_ owner\n"                 \
    "    where api_token.token = " TOKEN                                                           \
    "::text and api_token.status = 'active'\n"                                                     \
    "      and api_token.expires_at >= " NOW                                                       \
    "::timestamptz and user_.is_active\n"                                                          \
    "      and lower(owner.username) = lower(" NAME                                                \
    "::text)\n"                                                                                    \
    "      and owner.id = user_.id\n"                                                              \
    ")\n"
// Staff are admitted without being members; others need a membership with the role owner or
// member. For a team stored as "Core", the name "core" passes the lowercased comparison but fails
// the exact one, so no team is found. Any failed condition leaves the row set empty, with no hint
// which one it was.
#define ADMITTED_TEAM_CTE(TOKEN, NAME, NOW)                                                        \
    "with admitted as materialized (\n"                                                            \
    "    select user_.id as caller_id, null::bigint as scope_user_id, team.id as scope_team_id\n"  \
    "    from api_token join user_ on user_.id = api_token.user_id, team\n"                        \
    "    where api_token.token = " TOKEN                                                           \
    "::text and api_token.status = 'active'\n"                                                     \
    "      and api_token.expires_at >= " NOW                                                       \
    "::timestamptz and user_.is_active\n"                                                          \
    "      and lower(team.slug) = lower(" NAME "::text) and team.slug = " NAME                     \
    "::text\n"                                                                                     \
    "      and (user_.is_staff or exists (\n"                                                      \
    "          select 1 from team_member where team_member.team_id = team.id\n"                    \
    "            and team_member.user_id = user_.id and team_member.role in ('owner', 'member')\n" \
    "          offset 0))\n"                                                                       \
    ")\n"
// ADMITTED is the name of one of the two macros above, expanded here with the numbers of the
// token, scope name and time parameters. Those numbers must agree with the order in
// acquire_call_as_later. The time is used twice, for the token's expiry and for the call, so both
// are judged at the same moment. The repository scope is always null on this route.
#define ACQUIRE_AS(ADMITTED)                                                                                        \
    ADMITTED("$1", "$2", "$7")                                                                                      \
    "select admitted.caller_id, admitted.scope_user_id, admitted.scope_team_id, " CALL_COLUMNS                      \
    "\n"                                                                                                            \
    "from admitted, lateral lock_acquire(admitted.scope_user_id, admitted.scope_team_id, null::bigint, $3::text,\n" \
    "    admitted.caller_id, $4::uuid, $5::integer, $6::integer, $7::timestamptz)"
// Has the same shape as ACQUIRE_AS, but $3 is the action, so the lock's name moves to $4. The
// token, scope name and time keep their numbers $1, $2 and $7, which lets both share the admission
// macros.
#define TICKET_CALL_AS(ADMITTED)                                                                                        \
    ADMITTED("$1", "$2", "$7")                                                                                          \
    "select admitted.caller_id, admitted.scope_user_id, admitted.scope_team_id, " CALL_COLUMNS                          \
    "\n"                                                                                                                \
    "from admitted, lateral lock_ticket_call($3::text, admitted.scope_user_id, admitted.scope_team_id, null::bigint,\n" \
    "    $4::text, admitted.caller_id, $5::uuid, $6::integer, $7::timestamptz)"

// The line break before the raw literal closes is needed: the pasted text begins with "with
// admitted", and without the break it would become part of the last "--" comment.
constexpr const char* kAcquireCallAsUser = R"sql(-- $1 - API token digest
-- $2 - username of the scope (the caller's own)
-- $3 - lock name
-- $4 - client request uuid
-- $5 - lease seconds
-- $6 - wait seconds
-- $7 - current time
)sql" ACQUIRE_AS(ADMITTED_USER_CTE);

constexpr const char* kAcquireCallAsTeam = R"sql(-- $1 - API token digest
-- $2 - team slug of the scope (a team the caller is a member of)
-- $3 - lock name
-- $4 - client request uuid
-- $5 - lease seconds
-- $6 - wait seconds
-- $7 - current time
)sql" ACQUIRE_AS(ADMITTED_TEAM_CTE);

constexpr const char* kTicketCallAsUser = R"sql(-- $1 - API token digest
-- $2 - username of the scope (the caller's own)
-- $3 - action: read, renew or release
-- $4 - lock name
-- $5 - ticket uuid
-- $6 - lease seconds (renew)
-- $7 - current time
)sql" TICKET_CALL_AS(ADMITTED_USER_CTE);

constexpr const char* kTicketCallAsTeam = R"sql(-- $1 - API token digest
-- $2 - team slug of the scope (a team the caller is a member of)
-- $3 - action: read, renew or release
-- $4 - lock name
-- $5 - ticket uuid
-- $6 - lease seconds (renew)
-- $7 - current time
)sql" TICKET_CALL_AS(ADMITTED_TEAM_CTE);

#undef TICKET_CALL_AS
#undef ACQUIRE_AS
#undef ADMITTED_TEAM_CTE
#undef ADMITTED_USER_CTE

namespace {

// The two admission statements fill different scopes: the user form leaves scope_team empty, the
// team form scope_user. The rest of the row has the columns of a plain call, so call_from can read
// it from the same row.
AdmittedCall admitted_from(const pg::Row& r) {
    return AdmittedCall{
        .caller = r.get<UserId>("caller_id"),
        .scope_user = r.get<std::optional<UserId>>("scope_user_id"),
        .scope_team = r.get<std::optional<TeamId>>("scope_team_id"),
        .call = call_from(r),
    };
}

}  // namespace

namespace {

// The settings, then the call, queued on the transaction; the settings' own answer is not read: should they
// fail, the call did not run, and its answer says so.
std::expected<pg::Later, pg::Error> queue_call(pg::Executor tx, std::string sql, pg::Params params) {
    // The settings must be queued ahead of the call, since they act only on statements that start
    // after them in the transaction.
    auto settings = tx.later(kSetCallSettings);
    if (!settings) return std::unexpected(std::move(settings.error()));
    return tx.run_later(std::move(sql), std::move(params), false);
}

}  // namespace

// Nothing is awaited here: success means only that the call is queued, and its answer or database
// error comes from PendingCall::take. The name is copied into the parameters, so the caller's text
// need not live until the call is sent.
DbResult<PendingCall> acquire_call_later(pg::Executor tx, std::optional<UserId> scope_user, std::optional<TeamId> team,
                                         std::optional<RepoId> repo, std::string_view name, UserId caller, const pg::Uuid& request_uuid,
                                         std::int32_t lease_seconds, std::int32_t wait_seconds, DateTime now) {
    auto params = pg::make_params(scope_user, team, repo, std::string(name), caller, request_uuid, lease_seconds, wait_seconds, now);
    auto queued = queue_call(tx, kAcquireCall, std::move(params));
    if (!queued) return db_fail(std::move(queued.error()));
    return PendingCall(std::move(*queued));
}

DbResult<PendingCall> ticket_call_later(pg::Executor tx, std::string_view action, std::optional<UserId> scope_user,
                                        std::optional<TeamId> team, std::optional<RepoId> repo, std::string_view name, UserId caller,
                                        const LockTicketUuid& ticket_uuid, std::int32_t lease_seconds, DateTime now) {
    // Packed in the order of the parameter numbers in kTicketCall, where the action comes first.
    auto params = pg::make_params(std::string(action), scope_user, team, repo, std::string(name), caller, ticket_uuid, lease_seconds, now);
    auto queued = queue_call(tx, kTicketCall, std::move(params));
    if (!queued) return db_fail(std::move(queued.error()));
    return PendingCall(std::move(*queued));
}

// Collects the answer of a queued call. There are three ways to fail: the statement itself failed,
// it gave no row, or its row did not decode.
DbResult<LockCall> PendingCall::take() {
    auto result = later_.take();
    if (!result) return db_fail(std::move(result.error()));
    // A plain call has no admission step that could leave the result empty, so an empty result is
    // an error here. PendingAdmittedCall::take reads it differently.
    if (result->empty()) return db_fail(pg::make_error(pg::ErrorKind::NoRows, "no rows returned by a query that expected one"));
    auto call = pg::decode_row((*result)[0], call_from);
    if (!call) return db_fail(std::move(call.error()));
    return std::move(*call);
}

DbResult<PendingAdmittedCall> acquire_call_as_later(pg::Executor tx, std::string_view token_digest, NamedScope kind,
                                                    std::string_view scope_name, std::string_view name, const pg::Uuid& request_uuid,
                                                    std::int32_t lease_seconds, std::int32_t wait_seconds, DateTime now) {
    // The kind alone picks the statement, so a name is looked up either as a username or as a team
    // slug and never tried as both.
    std::string sql(kind == NamedScope::User ? kAcquireCallAsUser : kAcquireCallAsTeam);
    auto params = pg::make_params(std::string(token_digest), std::string(scope_name), std::string(name), request_uuid, lease_seconds,
                                  wait_seconds, now);
    auto queued = queue_call(tx, std::move(sql), std::move(params));
    if (!queued) return db_fail(std::move(queued.error()));
    return PendingAdmittedCall(std::move(*queued));
}

DbResult<PendingAdmittedCall> ticket_call_as_later(pg::Executor tx, std::string_view action, std::string_view token_digest, NamedScope kind,
                                                   std::string_view scope_name, std::string_view name, const LockTicketUuid& ticket_uuid,
                                                   std::int32_t lease_seconds, DateTime now) {
    std::string sql(kind == NamedScope::User ? kTicketCallAsUser : kTicketCallAsTeam);
    // The token and scope name go before the action, unlike in this function's own arguments,
    // because the statements number them $1 and $2. Two of these strings swapped would still
    // compile and bind, so check the order against TICKET_CALL_AS.
    auto params = pg::make_params(std::string(token_digest), std::string(scope_name), std::string(action), std::string(name), ticket_uuid,
                                  lease_seconds, now);
    auto queued = queue_call(tx, std::move(sql), std::move(params));
    if (!queued) return db_fail(std::move(queued.error()));
    return PendingAdmittedCall(std::move(*queued));
}

// Three answers have to be told apart: an error when the statement failed or its row did not
// decode, an empty optional when the caller was not admitted, and otherwise the call with its
// caller and scope. An admitted call may still have been turned down, which its outcome text says.
DbResult<std::optional<AdmittedCall>> PendingAdmittedCall::take() {
    auto result = later_.take();
    if (!result) return db_fail(std::move(result.error()));
    // No row means the admission found nobody, for instance because of an expired token, an
    // inactive user, an unknown scope or a missing membership. The lock function did not run in
    // that case.
    if (result->empty()) return std::optional<AdmittedCall>();
    auto rec = pg::decode_row((*result)[0], admitted_from);
    if (!rec) return db_fail(std::move(rec.error()));
    return std::optional<AdmittedCall>(std::move(*rec));
}

// Only a lock that is free as it stands is handed on: a caller that took a held lock for a free one gets
// NotFound, and nothing is granted over the holder.
constexpr const char* kGrantNext = R"sql(-- $1 - named lock ID
-- $2 - current time
select )sql" LOCK_COLUMNS R"sql( from named_lock as free, lateral lock_grant_next(free, $2::timestamptz) as named_lock
where free.id = $1::bigint and free.holder_user_id is null)sql";

// The whole row goes into lock_grant_next, and its result takes the name named_lock, so the
// columns read are those of the row the function gives back. The test for a free lock looks at the
// row as it was before.
Task<NamedLock> grant_next(pg::Executor tx, NamedLockId id, DateTime now) {
    co_return co_await fetch::one(tx, kGrantNext, lock_from, id, now);
}

// A lock is due when its lease has run out or one of its waiting tickets has passed its wait end.
// The join repeats a lock for each waiting ticket, and "distinct" folds three overdue tickets into
// one id. A free lock has a null lease end, which compares as not due. The fixed id order means
// that two callers who lock the rows in turn take them in the same order.
constexpr const char* kDueLockIds = R"sql(-- $1 - current time
-- $2 - maximum locks
select distinct named_lock.id
from named_lock
left join lock_ticket on lock_ticket.lock_id = named_lock.id and lock_ticket.status = 'waiting'
where named_lock.lease_expires_at <= $1::timestamptz or lock_ticket.wait_expires_at <= $1::timestamptz
order by named_lock.id
limit $2::bigint)sql";

// Only ids are read and nothing is locked, so a lock may have been renewed or released before the
// caller reaches it. Lock each row and judge it again before acting.
Task<std::vector<NamedLockId>> due_lock_ids(pg::Executor tx, DateTime now, std::int64_t limit) {
    co_return co_await fetch::all(
        tx, kDueLockIds, [](const pg::Row& r) { return r.get<NamedLockId>("id"); }, now, limit);
}

// Skip-locked so that a row someone else holds is left for a later tick instead of stalling this one.
constexpr const char* kDeleteFinishedTickets = R"sql(-- $1 - delete tickets finished before this time
-- $2 - maximum tickets
with candidates as (
    select id from lock_ticket
    where status in ('released', 'cancelled', 'expired', 'deadlocked') and finished_at <= $1::timestamptz
    order by id
    limit $2::bigint
    for update skip locked
)
delete from lock_ticket where id in (select id from candidates))sql";

// Waiting and held tickets are not in the status list, so they stay whatever their age, and a
// ticket finished exactly at the given time goes too. One run deletes at most the limit, and the
// count is dropped, so the caller does not learn whether more are left.
Task<void> delete_finished_tickets(pg::Executor tx, DateTime finished_before, std::int64_t limit) {
    co_return done(co_await tx.execute(kDeleteFinishedTickets, finished_before, limit));
}

// Any ticket, even a finished one, keeps its lock's row here. A lock can therefore go only once
// delete_finished_tickets has removed its last ticket; running that one first lets both go in the
// same pass.
constexpr const char* kDeleteIdleLocks = R"sql(-- $1 - maximum locks
with candidates as (
    select named_lock.id from named_lock
    where named_lock.holder_user_id is null
      and not exists (select 1 from lock_ticket where lock_ticket.lock_id = named_lock.id)
    order by named_lock.id
    limit $1::bigint
    for update skip locked
)
delete from named_lock where id in (select id from candidates))sql";

// Deleting the row does not retire the name: find_or_create_lock inserts it afresh when it is next
// asked for. An id kept from before the deletion then finds no row.
Task<void> delete_idle_locks(pg::Executor tx, std::int64_t limit) { co_return done(co_await tx.execute(kDeleteIdleLocks, limit)); }

}  // namespace models::lock
