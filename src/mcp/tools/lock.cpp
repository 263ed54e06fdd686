/*
 * Serves the lock tools in a fixed order: find whose locks the call concerns, read the remaining
 * arguments, take the time once, make one lock_ops call and word its outcome. Acquiring goes
 * through resolve_lock_scope, which demands the right to manage the scope; the three ticket tools
 * share ticket_operation, which waives that right for a release. The session that judges the scope
 * ends before the lock_ops call, which is given the application state instead, so the two do not
 * share a transaction opened here.
 */
#include "mcp/tools/lock.hpp"

#include <boost/json/object.hpp>

#include <limits>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/time.hpp"
#include "state/app_state.hpp"
#include "db/team.hpp"
#include "ops/lock_ops.hpp"
#include "repo_access/decide.hpp"
#include "mcp/tools/access.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/context.hpp"

namespace asio = boost::asio;

namespace mcp::tools::lock {

namespace lock_ops = ops::lock_ops;

namespace {

// Selects the branch of ticket_operation, and with it whether the right to manage the scope is
// demanded.
enum class Operation { Get, Heartbeat, Release };

// A value that is not a string counts as not given, so {"team": 7} selects the caller's own scope.
std::optional<std::string> scope_text(const boost::json::value* args, std::string_view name) {
    const auto* v = member(args, name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// Every lock tool words a store failure alike; the lock refusals are op_error_result's, and the team rule of
// a scope is worded here.
ToolResult lock_error_result(const ::ops::OpError& error) {
    if (error.reason() == ::ops::Reason::TeamMembersOnly) return error_result("Team membership is required to manage this lock.");
    // Every store failure, a refused row as much as a lost connection, is one error line in the tools' words.
    if (error.is(::ops::OpError::Kind::Store)) {
        // The detailed cause goes to the log only, from the database error when there is one and
        // otherwise from the operation's message; the agent gets the fixed text.
        VOSKARN_ERROR("lock MCP operation failed error={}", error.db() ? error.db()->message() : error.message());
        return error_result("Lock operation failed.");
    }
    return op_error_result(error, "lock MCP operation", "Lock operation failed.", "Lock operation failed.");
}

// The scope of a call and the caller's right there, by the one lock scope rule: none given is the caller's
// own; a team by its exact slug; a repository by its path, whatever its state. Every tool judges the scope
// first, release included.
asio::awaitable<ArgResult<lock_ops::ScopeRight>> lock_scope_rights(const core::state::AppState& state, const models::User& user,
                                                                   const boost::json::value* args) {
    auto team = scope_text(args, "team");
    auto repo = scope_text(args, "repo");
    // Refused before a session is taken. Only strings count here, so {"team": "core", "repo":
    // null} is a plain team scope.
    if (team && repo) co_return std::unexpected(error_result("Provide either 'team' or 'repo', not both."));
    // One session serves both the lookup and the judgement. It is a local of this coroutine and
    // ends with it, so it is not held while the lock operation runs.
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(error_result("Failed to access the lock scope."));
    pg::Executor db(*session);
    // Starts as the caller and is replaced only when a team or repository was named and found.
    lock_ops::ScopeOwner owner{user};
    if (team) {
        auto found = co_await models::team::find_by_slug(db, *team);
        if (!found) co_return std::unexpected(error_result("Team '" + *team + "' not found."));
        owner = std::move(*found);
    } else if (repo) {
        auto found = co_await access::find_repo_by_path(db, *repo);
        if (!found) co_return std::unexpected(std::move(found.error()));
        owner = std::move(*found);
    }
    // A caller who may not manage the scope is not an error at this point: the refusal is kept
    // inside the right and comes out of managed(), so that a release can pass over it.
    auto right = co_await lock_ops::judge_scope(db, repo_access::viewer_of(user), owner);
    if (!right) co_return std::unexpected(op_error_result(right.error(), "lock scope", "Failed to access the lock scope."));
    co_return std::move(*right);
}

// The scope of a caller who may manage it; the refusal otherwise.
asio::awaitable<ArgResult<lock_ops::LockScope>> resolve_lock_scope(const core::state::AppState& state, const models::User& user,
                                                                   const boost::json::value* args) {
    auto rights = co_await lock_scope_rights(state, user, args);
    if (!rights) co_return std::unexpected(std::move(rights.error()));
    auto scope = rights->managed();
    if (!scope) co_return std::unexpected(lock_error_result(scope.error()));
    co_return *scope;
}

// A JSON integer, or the default for anything else; none when it does not fit 32 bits (the caller answers
// the out-of-range text), also above the signed 64-bit range.
std::optional<std::int32_t> seconds_argument(const boost::json::value* args, std::string_view name, std::int32_t fallback) {
    const auto* v = member(args, name);
    // Boost.JSON's parser uses the unsigned kind only for integers above the signed 64-bit
    // maximum, so such a value cannot fit and must not fall through to the default.
    if (v && v->is_uint64()) return std::nullopt;
    if (!v || !v->is_int64()) return fallback;
    auto n = v->get_int64();
    // 3000000000 gives none, while "30" and 30.5 have already taken the default. A negative such
    // as -5 fits and is passed on, so no sign check happens here.
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(n);
}

// The error names the parameter, because the tools read both ticket_uuid and request_uuid through
// this.
ArgResult<base::uuid::Uuid> uuid_argument(const boost::json::value* args, std::string_view name) {
    auto text = required_str(args, name);
    if (!text) return std::unexpected(std::move(text.error()));
    auto parsed = base::uuid::parse(*text);
    if (!parsed) return std::unexpected(error_result("'" + std::string(name) + "' must be a UUID."));
    return *parsed;
}

models::DateTime now() { return models::DateTime{base::time::now()}; }

// The scope is judged before the name and ticket are read, so a get by someone who may not manage
// the scope is refused for that even when lock_name is missing too.
asio::awaitable<ToolResult> ticket_operation(const boost::json::value* args, const core::state::AppState& state, const models::User& user,
                                             Operation op) {
    auto rights = co_await lock_scope_rights(state, user, args);
    if (!rights) co_return std::move(rights.error());
    // A release needs no right over the scope, only the scope (release_in_scope).
    auto managed = rights->managed();
    if (!managed && op != Operation::Release) co_return lock_error_result(managed.error());
    // Taken from rights and not from managed, which holds no scope when a release goes ahead
    // without the right. It refers into rights, which must stay in place until the end.
    const lock_ops::LockScope& scope = rights->scope;
    auto name = required_str(args, "lock_name");
    if (!name) co_return std::move(name.error());
    auto ticket = uuid_argument(args, "ticket_uuid");
    if (!ticket) co_return std::move(ticket.error());
    const std::string lock_name(*name);
    const models::LockTicketUuid ticket_uuid{*ticket};
    // Read after the scope has been resolved, so the time spent waiting on that lookup does not
    // make the timestamp stale.
    auto at = now();
    switch (op) {
        case Operation::Get: {
            auto view = co_await lock_ops::get_ticket(state, scope, user, lock_name, ticket_uuid, at);
            if (!view) co_return lock_error_result(view.error());
            co_return text_result(lock_ops::to_json_text(*view));
        }
        case Operation::Heartbeat: {
            // Read in this case only: a get or release that carries an oversized lease_seconds is
            // not refused for it. An absent lease means 60.
            auto lease = seconds_argument(args, "lease_seconds", 60);
            if (!lease) co_return error_result("Lease value is out of range.");
            auto view = co_await lock_ops::heartbeat_ticket(state, scope, user, lock_name, ticket_uuid, *lease, at);
            if (!view) co_return lock_error_result(view.error());
            co_return text_result(lock_ops::to_json_text(*view));
        }
        // Leaves the switch for the release below. A new Operation that also broke out here would
        // run that release, so each other case must return by itself.
        case Operation::Release: break;
    }
    // Receives the whole right, not just the scope, so the operation can still see whether the
    // caller manages the scope.
    auto released = co_await lock_ops::release_in_scope(state, *rights, user, lock_name, ticket_uuid, at);
    if (!released) co_return lock_error_result(released.error());
    // A release answers with a small confirmation, where get and heartbeat answer with the
    // ticket's view.
    boost::json::object o;
    o["released"] = true;
    o["ticket_uuid"] = ticket->to_string();
    co_return json_result(o);
}

}  // namespace

// Demands the right to manage the scope before any other argument is read. The request UUID comes
// from the caller and is required; none is made up here.
asio::awaitable<ToolResult> acquire_lock(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    auto scope = co_await resolve_lock_scope(state, user, args);
    if (!scope) co_return std::move(scope.error());
    auto name = required_str(args, "lock_name");
    if (!name) co_return std::move(name.error());
    auto request = uuid_argument(args, "request_uuid");
    if (!request) co_return std::move(request.error());
    auto lease = seconds_argument(args, "lease_seconds", 60);
    auto wait = seconds_argument(args, "wait_seconds", 0);
    // Both values are read before either is judged, so one text covers both. Without them the
    // lease is 60 and the wait 0.
    if (!lease || !wait) co_return error_result("Lease and wait values are out of range.");
    const std::string lock_name(*name);
    const pg::Uuid request_uuid = *request;
    auto at = now();
    auto view = co_await lock_ops::acquire_lock(state, *scope, lock_name, user, request_uuid, *lease, *wait, at);
    if (!view) co_return lock_error_result(view.error());
    co_return text_result(lock_ops::to_json_text(*view));
}

asio::awaitable<ToolResult> get_lock_ticket(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    co_return co_await ticket_operation(args, state, user, Operation::Get);
}

asio::awaitable<ToolResult> heartbeat_lock_ticket(const boost::json::value* args, const core::state::AppState& state,
                                                  const models::User& user) {
    co_return co_await ticket_operation(args, state, user, Operation::Heartbeat);
}

asio::awaitable<ToolResult> release_lock_ticket(const boost::json::value* args, const core::state::AppState& state,
                                                const models::User& user) {
    co_return co_await ticket_operation(args, state, user, Operation::Release);
}

}  // namespace mcp::tools::lock
