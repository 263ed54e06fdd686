#include "ops/lock_ops.hpp"

#include <charconv>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/time.hpp"
#include "state/app_state.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "ops/open_repo.hpp"
#include "ops/team.hpp"
#include "repo_access/decide.hpp"
#include "events/scheduler_emit.hpp"

namespace ops::lock_ops {
namespace {

using boost::asio::awaitable;
using models::LockTicket;
using models::LockTicketStatus;
using models::NamedLock;
namespace store = models::lock;

// `auto var = *co_await expr`, turning a store failure into the operation's error.
#define LOCK_TRY(var, ...)                                                                  \
    auto var##_result = co_await __VA_ARGS__;                                               \
    if (!var##_result) co_return std::unexpected(lock_error_from_db(var##_result.error())); \
    auto var = std::move(*var##_result)

// The same for a step that already answers OpError.
#define LOCK_STEP(var, ...)                                                        \
    auto var##_result = co_await __VA_ARGS__;                                      \
    if (!var##_result) co_return std::unexpected(std::move(var##_result.error())); \
    auto var = std::move(*var##_result)

// The same two for steps without a value.
#define LOCK_TRY_DO(...)                                                                      \
    do {                                                                                      \
        auto step_result = co_await __VA_ARGS__;                                              \
        if (!step_result) co_return std::unexpected(lock_error_from_db(step_result.error())); \
    } while (0)
#define LOCK_STEP_DO(...)                                                            \
    do {                                                                             \
        auto step_result = co_await __VA_ARGS__;                                     \
        if (!step_result) co_return std::unexpected(std::move(step_result.error())); \
    } while (0)

bool is_busy_state(const pg::Error& e) { return e.is_server() && (e.sqlstate == "55P03" || e.sqlstate == "57014"); }

OpError service_busy() {
    return OpError::unavailable(Reason::LockServiceBusy, "The lock graph is busy; retry shortly.", std::chrono::seconds(1));
}
OpError lock_busy() { return OpError::conflict(Reason::LockBusy, "The lock is currently held."); }
OpError invalid_request(std::string message) { return OpError::invalid(Reason::LockRequestInvalid, std::move(message)); }
OpError ticket_not_found() { return OpError::not_found(Reason::LockTicketMissing, "Lock ticket not found."); }
OpError lease_expired() { return OpError::gone(Reason::LockExpired, "The lock lease has expired."); }
OpError deadlock(const LockTicketView& refused) {
    return OpError::conflict(Reason::Deadlock, "This wait would create a deadlock, so the newest ticket was rejected.")
        .with_record(to_json(refused));
}

// A failed commit of a unit of work: a time-out that struck at the commit is the busy service too.
OpError commit_error(OpError error) {
    if (error.db() && error.db()->is(models::DbError::Kind::Driver) && is_busy_state(error.db()->driver_error())) return service_busy();
    return error;
}

boost::json::value time_or_null(const std::optional<DateTime>& t) {
    if (!t) return nullptr;
    return boost::json::string(base::time::format_rfc3339(t->value));
}

struct ScopeIds {
    std::optional<models::UserId> user;
    std::optional<models::TeamId> team;
    std::optional<models::RepoId> repo;
};

ScopeIds scope_ids(const LockScope& scope) {
    if (const auto* u = std::get_if<models::UserId>(&scope)) return {.user = *u, .team = {}, .repo = {}};
    if (const auto* t = std::get_if<models::TeamId>(&scope)) return {.user = {}, .team = *t, .repo = {}};
    return {.user = {}, .team = {}, .repo = std::get<models::RepoId>(scope)};
}

// One operation as the database functions take it: acquisition when `action` is empty, else a ticket call.
struct Call {
    std::string action;
    ScopeIds scope;
    std::string name;
    models::UserId caller;
    pg::Uuid request_uuid;
    models::LockTicketUuid ticket_uuid;
    std::int32_t lease_seconds = 0;
    std::int32_t wait_seconds = 0;
    DateTime now;
};

// The failures a call raises to roll itself back, and every other store failure as usual.
OpError call_error(const models::DbError& error) {
    if (error.is(models::DbError::Kind::Driver) && error.driver_error().is_server()) {
        const auto& code = error.driver_error().sqlstate;
        if (code == store::kCallLeaseExpired) return lease_expired();
        if (code == store::kCallNotHeld) return invalid_request("only a held ticket can be renewed");
        if (code == store::kCallRequestReused) return invalid_request("request_uuid was already used for another lock");
        if (code == store::kCallRowMissing) return OpError::store(models::DbError::not_found());
        if (code == store::kCallBusy) return lock_busy();
    }
    return lock_error_from_db(error);
}

OpError unexpected_outcome(const store::LockCall& call) {
    return OpError::store(models::DbError::driver(pg::make_error(pg::ErrorKind::Decode, "unexpected lock call outcome: " + call.outcome)));
}

// The call inside a lock-graph transaction, answered before the transaction goes on.
models::lock::Task<store::LockCall> call_once(pg::Executor tx, const Call& c) {
    if (c.action.empty())
        return store::acquire_call(tx, c.scope.user, c.scope.team, c.scope.repo, c.name, c.caller, c.request_uuid, c.lease_seconds,
                                   c.wait_seconds, c.now);
    return store::ticket_call(tx, c.action, c.scope.user, c.scope.team, c.scope.repo, c.name, c.caller, c.ticket_uuid, c.lease_seconds,
                              c.now);
}

// The call queued to go out with its unit of work's COMMIT.
models::DbResult<store::PendingCall> queue_call(pg::Executor tx, const Call& c) {
    if (c.action.empty())
        return store::acquire_call_later(tx, c.scope.user, c.scope.team, c.scope.repo, c.name, c.caller, c.request_uuid, c.lease_seconds,
                                         c.wait_seconds, c.now);
    return store::ticket_call_later(tx, c.action, c.scope.user, c.scope.team, c.scope.repo, c.name, c.caller, c.ticket_uuid,
                                    c.lease_seconds, c.now);
}

// One call in a unit of work of its own: what `queue` queues on it goes out with BEGIN and COMMIT in one
// round, and is read as that round answered it. The unit of work has given its connection back when this
// returns. A call that failed is its failure (its round's COMMIT did not run); a call answered whose commit
// failed, that failure.
template <class T, class Queue>
Task<T> one_round(const core::state::AppState& state, Queue queue) {
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto pending = queue(uow->db());
    if (!pending) co_return fail(lock_error_from_db(pending.error()));
    auto committed = co_await uow->commit();
    auto taken = pending->take();
    if (!taken) co_return fail(call_error(taken.error()));
    if (!committed) co_return fail(commit_error(std::move(committed.error())));
    co_return std::move(*taken);
}

// Outcomes whose changes stay; the others change nothing, or roll back.
bool has_view(const store::LockCall& call) { return call.ticket && call.lock_uuid; }

bool call_commits(const store::LockCall& call) { return call.outcome == "ticket" || call.outcome == "deadlock" || call.outcome == "done"; }

// Whether a first call found the lock's lease ended (and changed nothing).
bool needs_expiry(const store::LockCall& first) { return first.outcome == "expire" && first.lock_id; }

// The call again after the expiry of the lock's ended lease, both in one lock-graph transaction, which commits
// and publishes only when the call's outcome keeps its changes.
Task<store::LockCall> call_after_expiry(const core::state::AppState& state, Call c, models::NamedLockId lock_id) {
    LOCK_STEP(uow, lock_graph_transaction(state));
    LOCK_STEP(lock, expire_lock(uow, lock_id, c.now));
    (void)lock;
    auto again = co_await call_once(uow.db(), c);
    if (!again) co_return std::unexpected(call_error(again.error()));
    // Dropped, the unit of work rolls the expiry back with the call, and its event is never published.
    if (!call_commits(*again)) co_return std::move(*again);
    LOCK_STEP_DO(publish_lock_events(std::move(uow)));
    co_return std::move(*again);
}

// A repository that is gone holds no locks for anyone: the answer of a scope found gone, by its slug.
OpError repo_gone(std::string_view slug) {
    return OpError::access(core::access::Refusal::NotFound, Reason::RepoNotFound, fmt::format("repo with slug '{}' not found.", slug));
}

// A call that found its repository gone (deleted or made inactive after the caller's right was judged) has
// changed nothing; it is answered as the scope's judgement would have answered it then.
Task<store::LockCall> unless_repo_gone(const core::state::AppState& state, store::LockCall done, const Call& c) {
    if (done.outcome != "repo_gone" || !c.scope.repo) co_return std::move(done);
    auto repo = co_await models::repo::find_by_id(pg::Executor(state.db), *c.scope.repo);
    if (repo) co_return fail(repo_gone(repo->slug));
    if (!repo.error().is(models::DbError::Kind::NotFound)) co_return fail(lock_error_from_db(repo.error()));
    co_return fail(OpError::access(core::access::Refusal::NotFound, Reason::RepoNotFound, "Repo not found."));
}

// One call on its own, which is one round trip. When it finds the lock's lease ended it has changed nothing:
// then the expiry (with its event) and the call run again together (call_after_expiry), in a unit of work
// begun only once the first one gave its connection back.
Task<store::LockCall> run_call(const core::state::AppState& state, Call c) {
    LOCK_STEP(first, one_round<store::LockCall>(state, [&c](pg::Executor tx) { return queue_call(tx, c); }));
    if (!needs_expiry(first)) co_return co_await unless_repo_gone(state, std::move(first), c);
    LOCK_STEP(again, call_after_expiry(state, c, *first.lock_id));
    co_return co_await unless_repo_gone(state, std::move(again), c);
}

// Only for a call that answered a ticket (see has_view).
LockTicketView view_of(const store::LockCall& call) {
    const auto& t = *call.ticket;
    return LockTicketView{
        .uuid = t.uuid,
        .request_uuid = t.request_uuid,
        .lock_uuid = *call.lock_uuid,
        .lock_name = call.lock_name,
        .status = t.status,
        .lease_seconds = t.lease_seconds,
        .lease_expires_at = t.status == LockTicketStatus::Held ? call.lock_lease_end : std::nullopt,
        .wait_expires_at = t.wait_expires_at,
        .fence_token = t.fence_token,
        .queue_position = t.status == LockTicketStatus::Waiting ? t.queue_position : std::nullopt,
        .held_at = t.held_at,
        .finished_at = t.finished_at,
        .created_at = t.created_at,
    };
}

Result<LockTicketView> acquire_answer(const store::LockCall& done) {
    if (done.outcome == "ticket" && has_view(done)) return view_of(done);
    if (done.outcome == "deadlock" && has_view(done)) return fail(deadlock(view_of(done)));
    if (done.outcome == "busy") return fail(lock_busy());
    if (done.outcome == "reused") return fail(invalid_request("request_uuid was already used for another lock"));
    return fail(unexpected_outcome(done));
}

Result<LockTicketView> ticket_answer(const store::LockCall& done) {
    if (done.outcome == "ticket" && has_view(done)) return view_of(done);
    if (done.outcome == "missing" || done.outcome == "not_found") return fail(ticket_not_found());
    return fail(unexpected_outcome(done));
}

// Whether the caller had a ticket of this lock to let go. A release of a ticket that does not exist (any more)
// has nothing to do and succeeds; someone else's ticket, or one of the caller's in another lock, is not the
// caller's to let go here.
Result<bool> release_answer(const store::LockCall& done) {
    if (done.outcome == "done") return true;
    if (done.outcome == "missing") return false;
    if (done.outcome == "not_found") return fail(ticket_not_found());
    return fail(unexpected_outcome(done));
}

// What an admitted one-statement operation was asked, as its step-by-step call would take it once the scope
// and the caller are known (acquisition when `action` is empty). Views only: the caller's texts and values
// outlive the operation.
struct CallArgs {
    std::string_view action;
    std::string_view name;
    pg::Uuid request_uuid;
    models::LockTicketUuid ticket_uuid;
    std::int32_t lease_seconds = 0;
    std::int32_t wait_seconds = 0;
    DateTime now;
};

// The call of an admitted one-statement operation, as the step-by-step operation would have made it.
Call admitted_call(const store::AdmittedCall& a, const CallArgs& args) {
    return Call{.action = std::string(args.action),
                .scope = ScopeIds{.user = a.scope_user, .team = a.scope_team, .repo = {}},
                .name = std::string(args.name),
                .caller = a.caller,
                .request_uuid = args.request_uuid,
                .ticket_uuid = args.ticket_uuid,
                .lease_seconds = args.lease_seconds,
                .wait_seconds = args.wait_seconds,
                .now = args.now};
}

// An answer of an admitted operation: nullopt when the caller was not admitted, else what `answer` reads of
// the call's outcome.
template <class Answer>
using AnswerOf = typename std::invoke_result_t<Answer, const store::LockCall&>::value_type;

template <class Answer>
Result<std::optional<AnswerOf<Answer>>> admitted_answer(const store::LockCall& done, Answer answer) {
    auto read = answer(done);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<AnswerOf<Answer>>(std::move(*read));
}

// An admitted call that found the lock's lease ended: the expiry, and the call again.
template <class Answer>
Task<std::optional<AnswerOf<Answer>>> admitted_after_expiry(const core::state::AppState& state, const store::AdmittedCall& first,
                                                            CallArgs args, Answer answer) {
    auto call = admitted_call(first, args);
    LOCK_STEP(done, call_after_expiry(state, std::move(call), *first.call.lock_id));
    co_return admitted_answer(done, answer);
}

// The end of a one-statement operation, from its statement's answer: in the common case the call's row is read
// as it came, in the operation's own coroutine; only a call that found the lock's lease ended takes the way
// through the expiry.
#define ADMITTED_RETURN(first, args, answer)                                              \
    if (!first) co_return std::unexpected(std::move(first.error()));                      \
    if (!*first) co_return std::nullopt;                                                  \
    if (!needs_expiry((*first)->call)) co_return admitted_answer((*first)->call, answer); \
    co_return co_await admitted_after_expiry(state, **first, args, answer)

// One ticket call of an admitted caller; nullopt when not admitted, or when the request is not `admissible`.
template <class Answer>
Task<std::optional<AnswerOf<Answer>>> ticket_call_as(const core::state::AppState& state, const NamedCaller& who, bool admissible,
                                                     std::string_view action, std::string_view name,
                                                     const models::LockTicketUuid& ticket_uuid, std::int32_t lease_seconds, DateTime now,
                                                     Answer answer) {
    if (!admissible) co_return std::nullopt;
    auto first = co_await one_round<std::optional<store::AdmittedCall>>(state, [&](pg::Executor tx) {
        return store::ticket_call_as_later(tx, action, who.token_digest, who.kind, who.scope_name, name, ticket_uuid, lease_seconds, now);
    });
    const CallArgs args{.action = action,
                        .name = name,
                        .request_uuid = {},
                        .ticket_uuid = ticket_uuid,
                        .lease_seconds = lease_seconds,
                        .wait_seconds = 0,
                        .now = now};
    ADMITTED_RETURN(first, args, answer);
}

}  // namespace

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

namespace {

// The writer of to_json_text, text for text what base::json::write makes of to_json. UUIDs and times are
// written between quotes as they are: their texts hold only digits, letters, '-', ':', '.' and '+', none of
// which a JSON string escapes.
void append_uuid(std::string& out, const pg::Uuid& u) {
    out += '"';
    u.append_to(out);
    out += '"';
}

void append_time(std::string& out, const std::optional<DateTime>& t) {
    if (!t) {
        out += "null";
        return;
    }
    out += '"';
    base::time::append_rfc3339(out, t->value);
    out += '"';
}

void append_integer(std::string& out, std::optional<std::int64_t> n) {
    if (!n) {
        out += "null";
        return;
    }
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *n).ptr;
    out.append(digits, end);
}

}  // namespace

std::string to_json_text(const LockTicketView& v) {
    // Every lock answer is one of these: written straight into its text, without building the object first.
    std::string out;
    out.reserve(512);
    out += R"({"uuid":)";
    append_uuid(out, v.uuid.value);
    out += R"(,"request_uuid":)";
    append_uuid(out, v.request_uuid);
    out += R"(,"lock_uuid":)";
    append_uuid(out, v.lock_uuid.value);
    out += R"(,"lock_name":)";
    base::json::append_quoted(out, v.lock_name);
    out += R"(,"status":)";
    base::json::append_quoted(out, models::word(v.status));
    out += R"(,"lease_seconds":)";
    append_integer(out, v.lease_seconds);
    out += R"(,"lease_expires_at":)";
    append_time(out, v.lease_expires_at);
    out += R"(,"wait_expires_at":)";
    append_time(out, v.wait_expires_at);
    out += R"(,"fence_token":)";
    append_integer(out, v.fence_token);
    out += R"(,"queue_position":)";
    append_integer(out, v.queue_position);
    out += R"(,"held_at":)";
    append_time(out, v.held_at);
    out += R"(,"finished_at":)";
    append_time(out, v.finished_at);
    out += R"(,"created_at":)";
    append_time(out, DateTime{v.created_at.value});
    out += '}';
    return out;
}

OpError lock_error_from_driver(const pg::Error& error) {
    if (is_busy_state(error)) return service_busy();
    return OpError::store(models::db_error(error));
}

OpError lock_error_from_db(const models::DbError& error) {
    if (error.is(models::DbError::Kind::Driver) && is_busy_state(error.driver_error())) return service_busy();
    return OpError::store(error);
}

Result<void> validate_lock_request(std::int32_t lease_seconds, std::int32_t wait_seconds) {
    if (lease_seconds < kMinLeaseSeconds || lease_seconds > kMaxLeaseSeconds)
        return fail(invalid_request("lease_seconds must be between 5 and 300"));
    if (wait_seconds < 0 || wait_seconds > kMaxWaitSeconds) return fail(invalid_request("wait_seconds must be between 0 and 300"));
    return {};
}

Result<void> validate_lock_name(std::string_view name) {
    bool ok = !name.empty() && name.size() <= kMaxLockName;
    for (char c : name)
        ok = ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_');
    if (!ok) return fail(invalid_request("lock name must be 1-200 ASCII letters, digits, '.', '_', or '-'"));
    return {};
}

Task<UnitOfWork> lock_graph_transaction(const core::state::AppState& state) {
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto timeouts = co_await store::set_lock_timeouts(uow->db());
    if (!timeouts) co_return fail(lock_error_from_db(timeouts.error()));
    // Waits while another transaction holds the guard row, at most the 2 s lock time-out just set.
    auto guard = co_await store::graph_guard_for_update(uow->db());
    if (!guard) co_return fail(lock_error_from_db(guard.error()));
    co_return std::move(*uow);
}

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

Task<NamedLock> grant_next_waiter(pg::Executor tx, const NamedLock& lock, DateTime now) {
    if (lock.holder_user_id) co_return lock;
    LOCK_TRY(handed, store::grant_next(tx, lock.id, now));
    co_return handed;
}

Task<NamedLock> expire_lock(UnitOfWork& uow, models::NamedLockId lock_id, DateTime now) {
    auto tx = uow.db();
    LOCK_TRY(lock, store::lock_by_id_for_update(tx, lock_id));
    LOCK_TRY_DO(store::expire_overdue_waits(tx, lock_id, now));
    NamedLock current = lock;
    if (lock.holder_user_id && lock.lease_expires_at && *lock.lease_expires_at <= now) {
        auto holder = *lock.holder_user_id;
        LOCK_TRY_DO(store::expire_held_tickets(tx, lock_id, holder));
        // Stored with the next statement, behind a savepoint: losing it must not undo the expiry.
        uow.event(event_emit::lock_expired_event(lock, holder));
        LOCK_TRY(freed, store::clear_holder(tx, lock_id));
        current = std::move(freed);
    }
    co_return co_await grant_next_waiter(tx, current, now);
}

Task<void> publish_lock_events(UnitOfWork uow) {
    // The unit of work publishes after the commit only: the guard is free again before anything is rendered
    // or sent.
    auto committed = co_await uow.commit();
    if (!committed) co_return fail(commit_error(std::move(committed.error())));
    co_return Result<void>{};
}

Task<LockTicketView> acquire_lock(const core::state::AppState& state, const LockScope& scope, std::string_view name,
                                  const models::User& caller, const pg::Uuid& request_uuid, std::int32_t lease_seconds,
                                  std::int32_t wait_seconds, DateTime now) {
    if (auto ok = validate_lock_name(name); !ok) co_return std::unexpected(ok.error());
    if (auto ok = validate_lock_request(lease_seconds, wait_seconds); !ok) co_return std::unexpected(ok.error());
    Call call{.action = {},
              .scope = scope_ids(scope),
              .name = std::string(name),
              .caller = caller.id,
              .request_uuid = request_uuid,
              .ticket_uuid = {},
              .lease_seconds = lease_seconds,
              .wait_seconds = wait_seconds,
              .now = now};
    LOCK_STEP(done, run_call(state, call));
    co_return acquire_answer(done);
}

Task<LockTicketView> get_ticket(const core::state::AppState& state, const LockScope& scope, const models::User& caller,
                                std::string_view name, const models::LockTicketUuid& ticket_uuid, DateTime now) {
    co_return co_await get_ticket(state, scope, caller.id, name, ticket_uuid, now);
}

Task<LockTicketView> get_ticket(const core::state::AppState& state, const LockScope& scope, models::UserId caller, std::string_view name,
                                const models::LockTicketUuid& ticket_uuid, DateTime now) {
    if (auto ok = validate_lock_name(name); !ok) co_return std::unexpected(ok.error());
    Call call{.action = "read",
              .scope = scope_ids(scope),
              .name = std::string(name),
              .caller = caller,
              .request_uuid = {},
              .ticket_uuid = ticket_uuid,
              .lease_seconds = 0,
              .wait_seconds = 0,
              .now = now};
    LOCK_STEP(done, run_call(state, call));
    co_return ticket_answer(done);
}

Task<LockTicketView> heartbeat_ticket(const core::state::AppState& state, const LockScope& scope, const models::User& caller,
                                      std::string_view name, const models::LockTicketUuid& ticket_uuid, std::int32_t lease_seconds,
                                      DateTime now) {
    if (auto ok = validate_lock_name(name); !ok) co_return std::unexpected(ok.error());
    if (auto ok = validate_lock_request(lease_seconds, 0); !ok) co_return std::unexpected(ok.error());
    Call call{.action = "renew",
              .scope = scope_ids(scope),
              .name = std::string(name),
              .caller = caller.id,
              .request_uuid = {},
              .ticket_uuid = ticket_uuid,
              .lease_seconds = lease_seconds,
              .wait_seconds = 0,
              .now = now};
    LOCK_STEP(done, run_call(state, call));
    co_return ticket_answer(done);
}

Task<bool> release_ticket(const core::state::AppState& state, const LockScope& scope, const models::User& caller, std::string_view name,
                          const models::LockTicketUuid& ticket_uuid, DateTime now) {
    if (auto ok = validate_lock_name(name); !ok) co_return std::unexpected(ok.error());
    Call call{.action = "release",
              .scope = scope_ids(scope),
              .name = std::string(name),
              .caller = caller.id,
              .request_uuid = {},
              .ticket_uuid = ticket_uuid,
              .lease_seconds = 0,
              .wait_seconds = 0,
              .now = now};
    LOCK_STEP(done, run_call(state, call));
    co_return release_answer(done);
}

Task<std::optional<LockTicketView>> acquire_lock_as(const core::state::AppState& state, const NamedCaller& who, std::string_view name,
                                                    const pg::Uuid& request_uuid, std::int32_t lease_seconds, std::int32_t wait_seconds,
                                                    DateTime now) {
    if (!validate_lock_name(name) || !validate_lock_request(lease_seconds, wait_seconds)) co_return std::optional<LockTicketView>();
    auto first = co_await one_round<std::optional<store::AdmittedCall>>(state, [&](pg::Executor tx) {
        return store::acquire_call_as_later(tx, who.token_digest, who.kind, who.scope_name, name, request_uuid, lease_seconds, wait_seconds,
                                            now);
    });
    const CallArgs args{.action = {},
                        .name = name,
                        .request_uuid = request_uuid,
                        .ticket_uuid = {},
                        .lease_seconds = lease_seconds,
                        .wait_seconds = wait_seconds,
                        .now = now};
    ADMITTED_RETURN(first, args, acquire_answer);
}

Task<std::optional<LockTicketView>> get_ticket_as(const core::state::AppState& state, const NamedCaller& who, std::string_view name,
                                                  const models::LockTicketUuid& ticket_uuid, DateTime now) {
    return ticket_call_as(state, who, validate_lock_name(name).has_value(), "read", name, ticket_uuid, 0, now, ticket_answer);
}

Task<std::optional<LockTicketView>> heartbeat_ticket_as(const core::state::AppState& state, const NamedCaller& who, std::string_view name,
                                                        const models::LockTicketUuid& ticket_uuid, std::int32_t lease_seconds,
                                                        DateTime now) {
    const bool admissible = validate_lock_name(name) && validate_lock_request(lease_seconds, 0);
    return ticket_call_as(state, who, admissible, "renew", name, ticket_uuid, lease_seconds, now, ticket_answer);
}

Result<LockScope> ScopeRight::managed() const {
    if (refusal) return fail(*refusal);
    return scope;
}

Task<ScopeRight> judge_scope(pg::Executor db, const core::access::Viewer& caller, const ScopeOwner& owner) {
    if (const auto* user = std::get_if<models::User>(&owner)) {
        ScopeRight out{user->id, std::nullopt};
        if (user->id.value != caller.id)
            out.refusal = OpError::forbidden(Reason::LockScope, "A user may only manage locks in their own user scope.");
        co_return out;
    }
    if (const auto* team = std::get_if<models::Team>(&owner)) {
        auto member = co_await team::require_member(db, *team, caller);
        // Only a refusal is the caller's standing; a failed lookup is the call's failure.
        if (!member && member.error().is(OpError::Kind::Store)) co_return fail(std::move(member.error()));
        ScopeRight out{team->id, std::nullopt};
        if (!member) out.refusal = std::move(member.error());
        co_return out;
    }
    const auto& repo = std::get<models::Repo>(owner);
    const std::optional<core::access::Viewer> who = caller;
    auto decision = co_await repo_access::decide(db, who, repo);
    if (!decision) co_return store_fail(std::move(decision.error()));
    // A repository that is gone holds no locks for anyone, its own tickets included: not even a release
    // passes, whoever asks, so no face finds a scope there. A private repository's stranger is not told it is
    // gone: they hear what they hear of a live one (refused below, as no maintainer).
    auto gone = [&repo] { return repo_gone(repo.slug); };
    if (core::access::gone_to(*decision)) co_return fail(gone());
    using R = core::access::Refusal;
    ScopeRight out{repo.id, std::nullopt};
    out.hidden = !decision->read;
    if (!decision->live) out.gone = gone();
    // Only maintainers hold a repository's locks: a caller who may not even read a private repository hears
    // what any other non-maintainer hears, archived or not.
    const auto write = write_as_heard(*decision);
    if (!write) {
        const auto refusal = *write.refusal;
        if (refusal == R::NotFound) out.refusal = OpError::access(refusal, Reason::RepoNotFound, "Repo not found.");
        else if (refusal == R::Archived) out.refusal = OpError::archived();
        else out.refusal = OpError::access(R::NoWriteAccess, Reason::MaintainerRequired, "Maintainer access required.");
    }
    co_return out;
}

Task<void> release_in_scope(const core::state::AppState& state, const ScopeRight& right, const models::User& caller, std::string_view name,
                            const models::LockTicketUuid& ticket_uuid, DateTime now) {
    if (right.gone) {
        // Nothing is released in a repository that is gone: the caller's own ticket is told so, any other
        // uuid hears the scope's refusal, as in the live repository hidden from them.
        if (auto ok = validate_lock_name(name); !ok) co_return fail(std::move(ok.error()));
        const auto* repo = std::get_if<models::RepoId>(&right.scope);
        auto mine = co_await store::has_repo_ticket(pg::Executor(state.db), *repo, name, ticket_uuid, caller.id);
        if (!mine) co_return fail(lock_error_from_db(mine.error()));
        co_return fail(*mine || !right.refusal ? *right.gone : *right.refusal);
    }
    auto released = co_await release_ticket(state, right.scope, caller, name, ticket_uuid, now);
    // A repository gone since the scope was judged is told as gone, as to one who found it so (above).
    if (right.hidden && right.refusal && (released ? !*released : released.error().reason() == Reason::LockTicketMissing))
        co_return fail(*right.refusal);
    if (!released) co_return fail(std::move(released.error()));
    co_return Result<void>{};
}

Task<bool> release_ticket_as(const core::state::AppState& state, const NamedCaller& who, std::string_view name,
                             const models::LockTicketUuid& ticket_uuid, DateTime now) {
    const bool admissible = validate_lock_name(name).has_value();
    auto done = co_await ticket_call_as(state, who, admissible, "release", name, ticket_uuid, 0, now, release_answer);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return done->has_value();
}

#undef ADMITTED_RETURN

Task<void> process_lock_tick(const core::state::AppState& state, DateTime now, std::int64_t limit) {
    LOCK_STEP(uow, lock_graph_transaction(state));
    LOCK_TRY(due, store::due_lock_ids(uow.db(), now, limit));
    for (auto id : due) {
        LOCK_STEP(lock, expire_lock(uow, id, now));
        (void)lock;
    }
    DateTime cut_off{now.value - kTicketRetention};
    LOCK_TRY_DO(store::delete_finished_tickets(uow.db(), cut_off, limit));
    // After the tickets, so that a lock whose last tickets just went is removed in the same tick.
    LOCK_TRY_DO(store::delete_idle_locks(uow.db(), limit));
    co_return co_await publish_lock_events(std::move(uow));
}

}  // namespace ops::lock_ops
