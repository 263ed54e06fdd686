/*
 * Serves acquiring, reading, extending and releasing lock tickets over HTTP, for locks scoped to a
 * user, a team or a repository under either. A thin handler picks the scope's form and hands over
 * to a shared route, which reads the path and, where there is one, the body. For a user or team
 * scope the route first tries a single combined call into lock_ops; when that admits nothing, or
 * the scope is a repository, a step-by-step coroutine answers instead, through functions that find
 * the scope, judge the caller's right and then run the operation. Failures travel as std::expected
 * values and become responses in the routes, and nothing is kept here between requests.
 */
#include "api/lock.hpp"

#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/repo.hpp"
#include "api/route_frame.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "face/state.hpp"
#include "db/api_token.hpp"
#include "db/team.hpp"
#include "http/extract.hpp"
#include "pg/batch.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace api::lock {

namespace lock_ops = ops::lock_ops;

namespace {

// Each operation reads the clock once and passes that value down. The combined attempt and the
// step-by-step way take separate readings, so a request that falls back is not judged by the older
// time.
models::DateTime now() { return models::DateTime{base::time::now()}; }

// What a scope path names, found by the path alone: the first read of every lock call, which needs nothing of
// the caller.
using ScopeTarget = lock_ops::ScopeOwner;

// Turns each path form into the owner it names: one lookup by username, one by team slug, and a
// shared repository lookup for the last two forms. No right is checked here; callers pass the
// result to rights_over before they act on it.
asio::awaitable<ApiResult<ScopeTarget>> find_target(pg::Executor db, const LockScopePath& path) {
    if (const auto* u = std::get_if<LockScopePath::User>(&path.value)) {
        auto owner = co_await models::user::find_by_username(db, u->username);
        if (!owner) co_return std::unexpected(api_error_from_db(owner.error()));
        co_return ScopeTarget{std::move(*owner)};
    }
    if (const auto* t = std::get_if<LockScopePath::Team>(&path.value)) {
        auto found = co_await models::team::find_by_slug(db, t->team_slug);
        if (!found) co_return std::unexpected(api_error_from_db(found.error()));
        co_return ScopeTarget{std::move(*found)};
    }
    repo::RepoPathScope where;
    if (const auto* tr = std::get_if<LockScopePath::TeamRepo>(&path.value))
        where.value = repo::RepoPathScope::Team{tr->team_slug, tr->repo_slug};
    else {
        // UserRepo is the only alternative left at this point. std::get throws
        // std::bad_variant_access on any other, so a new path form needs a branch of its own
        // above.
        const auto& ur = std::get<LockScopePath::UserRepo>(path.value);
        where.value = repo::RepoPathScope::User{ur.username, ur.repo_slug};
    }
    // In any state: what a repository scope may be in is the lock scope rule's to judge.
    auto found = co_await repo::find_repo_any_state(db, where);
    // The repository lookup already fails with an ApiError, so it is passed on as it is, while the
    // user and team lookups above fail with database errors that must be converted first.
    if (!found) co_return std::unexpected(found.error());
    co_return ScopeTarget{std::move(*found)};
}

// The caller's right over the scope found, by the one lock scope rule; a failure to judge it is the request's.
asio::awaitable<ApiResult<lock_ops::ScopeRight>> rights_over(pg::Executor db, const core::access::Viewer& caller,
                                                             const ScopeTarget& target) {
    // Every step-by-step operation in this file gets its right from this call: get through
    // reader_scope, the others through lock_scope_rights.
    auto right = co_await lock_ops::judge_scope(db, caller, target);
    if (!right) co_return std::unexpected(api_error_from_op(right.error()));
    co_return std::move(*right);
}

}  // namespace

// Finds the scope and judges the caller's right on one session, which is a local of this coroutine
// and so ends before the caller starts the lock operation. The right is returned unnarrowed:
// resolve_lock_scope asks it for the managed scope, while release_ticket hands it on whole.
asio::awaitable<ApiResult<LockScopeRights>> lock_scope_rights(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                              const LockScopePath& path) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(api_error_from_db(models::db_error(session.error())));
    pg::Executor db(*session);
    auto target = co_await find_target(db, path);
    // A scope that can't be found is answered before any right is judged, since the judgement
    // needs the target itself.
    if (!target) co_return std::unexpected(std::move(target.error()));
    const auto who = repo_access::viewer_of(auth.user);
    auto rights = co_await rights_over(db, who, *target);
    if (!rights) co_return std::unexpected(std::move(rights.error()));
    co_return LockScopeRights{auth.user, std::move(*rights)};
}

// Narrows the right to the scope the caller may manage, for acquire and heartbeat. A caller whose
// right does not reach that far is refused by managed(), and no lock operation is started.
asio::awaitable<ApiResult<ResolvedLockScope>> resolve_lock_scope(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                 const LockScopePath& path) {
    auto rights = co_await lock_scope_rights(state, auth, path);
    if (!rights) co_return std::unexpected(std::move(rights.error()));
    auto scope = rights->right.managed();
    if (!scope) co_return std::unexpected(api_error_from_op(scope.error()));
    co_return ResolvedLockScope{std::move(rights->caller), *scope};
}

namespace {

http::Response view_response(const lock_ops::LockTicketView& view, int status) {
    return http::Response::json(status, lock_ops::to_json_text(view));
}

// Maps the ticket's status to the HTTP answer: Held gives 201, Waiting gives 202, and any other
// status 200. Both ways of acquiring use it, so a client can't tell from the answer which one ran.
http::Response acquired_response(const lock_ops::LockTicketView& view) {
    switch (view.status) {
        case models::LockTicketStatus::Held: return view_response(view, 201);
        case models::LockTicketStatus::Waiting: {
            auto res = view_response(view, 202);
            // Retry-After counts in seconds, so a waiting client is asked to come back after one
            // second.
            res.header("retry-after", "1");
            return res;
        }
        default: return view_response(view, 200);
    }
}

}  // namespace

// The step-by-step acquire, called once the token has been accepted. It needs the managed scope,
// and passes the lease and wait on as the body reader filled them, defaults included.
asio::awaitable<ApiResult<http::Response>> acquire_ticket(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                          const LockScopePath& path, const std::string& lock_name,
                                                          const AcquireBody& body) {
    auto resolved = co_await resolve_lock_scope(state, auth, path);
    if (!resolved) co_return std::unexpected(resolved.error());
    // Read after the scope has been resolved, so the time spent on those lookups does not make the
    // operation's clock stale.
    auto at = now();
    pg::Uuid request_uuid = body.request_uuid;
    auto view = co_await lock_ops::acquire_lock(state, resolved->scope, lock_name, resolved->caller, request_uuid, body.lease_seconds,
                                                body.wait_seconds, at);
    if (!view) co_return std::unexpected(api_error_from_op(view.error()));
    co_return acquired_response(*view);
}

namespace {

// A reader's scope: the token judged beside the scope's lookup, in one round, then the rule, on one pooled
// connection given back on return, before the lock work takes its own.
struct ReaderScope {
    // Held by value, because the viewer and the right outlive the session and batch they were read
    // through.
    core::access::Viewer caller;
    lock_ops::ScopeRight right;
};

// Used by get_ticket alone. The other operations receive a caller already authenticated, but here
// the token is still unjudged, so that its check can share a round with the scope's lookup.
asio::awaitable<ApiResult<ReaderScope>> reader_scope(const core::state::AppState& state, auth::RouteCaller& caller,
                                                     const LockScopePath& path) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(api_error_from_db(models::db_error(session.error())));
    pg::Batch batch(*session);
    // The executor is built over the batch and not over the session, so that what find_target asks
    // joins the round of the token check. The later rights_over call goes through the same
    // executor.
    pg::Executor db(batch);
    // An asio awaitable does not start until it is awaited, so this line sends nothing yet. The
    // coroutine keeps references to db and path, which both stay alive while this frame waits
    // below.
    auto first = find_target(db, path);
    auto [viewer, target] = co_await auth::viewer_beside(batch, caller, std::move(first));
    // The token's refusal is looked at before the scope's. When both fail, the caller hears about
    // the token and learns nothing of whether the scope exists.
    if (!viewer) co_return std::unexpected(std::move(viewer.error()));
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto rights = co_await rights_over(db, *viewer, *target);
    if (!rights) co_return std::unexpected(std::move(rights.error()));
    co_return ReaderScope{*viewer, std::move(*rights)};
}

}  // namespace

// Reading a ticket asks for the managed scope just as acquiring does; being able to see the
// repository is not enough by itself. Scope, right and ticket are answered for in that order.
asio::awaitable<ApiResult<lock_ops::LockTicketView>> get_ticket(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                const LockScopePath& path, const std::string& lock_name,
                                                                const models::LockTicketUuid& ticket_uuid) {
    auto reader = co_await reader_scope(state, caller, path);
    if (!reader) co_return std::unexpected(std::move(reader.error()));
    auto scope = reader->right.managed();
    if (!scope) co_return std::unexpected(api_error_from_op(scope.error()));
    auto at = now();
    // The operation takes only the viewer's id, unlike acquire and heartbeat, which pass the whole
    // caller.
    const models::UserId id{reader->caller.id};
    auto view = co_await lock_ops::get_ticket(state, *scope, id, lock_name, ticket_uuid, at);
    if (!view) co_return std::unexpected(api_error_from_op(view.error()));
    co_return std::move(*view);
}

// Needs the managed scope, like acquire. The ticket is named by scope, lock name and UUID
// together, and the lease passed on is the body's value or its default.
asio::awaitable<ApiResult<lock_ops::LockTicketView>> heartbeat_ticket(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                      const LockScopePath& path, const std::string& lock_name,
                                                                      const models::LockTicketUuid& ticket_uuid,
                                                                      const HeartbeatBody& body) {
    auto resolved = co_await resolve_lock_scope(state, auth, path);
    if (!resolved) co_return std::unexpected(resolved.error());
    auto at = now();
    auto view =
        co_await lock_ops::heartbeat_ticket(state, resolved->scope, resolved->caller, lock_name, ticket_uuid, body.lease_seconds, at);
    if (!view) co_return std::unexpected(api_error_from_op(view.error()));
    co_return std::move(*view);
}

// Does not call managed(), unlike its siblings: the whole right goes to release_in_scope, which
// decides with the ticket at hand. Adding the narrowing here would refuse callers before that
// decision is made.
asio::awaitable<ApiResult<int>> release_ticket(const core::state::AppState& state, const auth::ApiAuth& auth, const LockScopePath& path,
                                               const std::string& lock_name, const models::LockTicketUuid& ticket_uuid) {
    auto rights = co_await lock_scope_rights(state, auth, path);
    if (!rights) co_return std::unexpected(std::move(rights.error()));
    auto at = now();
    auto released = co_await lock_ops::release_in_scope(state, rights->right, rights->caller, lock_name, ticket_uuid, at);
    if (!released) co_return std::unexpected(api_error_from_op(released.error()));
    // The value is the HTTP status, which release_step_by_step sends with an empty body.
    co_return 204;
}

namespace {

// Says which path parameters a route carries. Each handler fixes its own value, so it must agree
// with the pattern the handler is registered under in router().
enum class Form { User, Team, TeamRepo, UserRepo };

// Reads the scope's parameters from left to right and returns the first refusal. For example,
// TeamRepo on /teams/core/repos/app gives team_slug "core" and repo_slug "app".
std::expected<LockScopePath, http::Rejection> scope_path(const http::Request& req, Form form) {
    auto text = [&req](std::string_view name) { return http::path_param(req, name); };
    switch (form) {
        case Form::User: {
            auto username = text("username");
            if (!username) return std::unexpected(username.error());
            return LockScopePath{LockScopePath::User{std::move(*username)}};
        }
        case Form::Team: {
            auto team = text("team_slug");
            if (!team) return std::unexpected(team.error());
            return LockScopePath{LockScopePath::Team{std::move(*team)}};
        }
        case Form::TeamRepo: {
            auto team = text("team_slug");
            if (!team) return std::unexpected(team.error());
            auto repo = text("repo_slug");
            if (!repo) return std::unexpected(repo.error());
            return LockScopePath{LockScopePath::TeamRepo{std::move(*team), std::move(*repo)}};
        }
        // Handled below the switch, so that the function ends in a return on every path.
        case Form::UserRepo: break;
    }
    auto username = text("username");
    if (!username) return std::unexpected(username.error());
    auto repo = text("repo_slug");
    if (!repo) return std::unexpected(repo.error());
    return LockScopePath{LockScopePath::UserRepo{std::move(*username), std::move(*repo)}};
}

// The path of a route: its scope, the lock name and, on the ticket routes, the ticket.
struct TicketPath {
    LockScopePath scope;
    std::string lock_name;
    // Filled only when read_path is called with with_ticket. On the acquire route it keeps its
    // initial value, and nothing there reads it.
    models::LockTicketUuid ticket_uuid;
};

// Checks the scope, then the lock name, then the ticket, and stops at the first refusal. A ticket
// that is not a UUID is thus refused here, before any database work.
std::expected<TicketPath, http::Rejection> read_path(const http::Request& req, Form form, bool with_ticket) {
    auto scope = scope_path(req, form);
    if (!scope) return std::unexpected(scope.error());
    auto name = http::path_param(req, "lock_name");
    if (!name) return std::unexpected(name.error());
    TicketPath out{std::move(*scope), std::move(*name), {}};
    if (with_ticket) {
        auto ticket = http::path_uuid(req, "ticket_uuid");
        if (!ticket) return std::unexpected(ticket.error());
        out.ticket_uuid = models::LockTicketUuid{*ticket};
    }
    return out;
}

// Only request_uuid is required. A missing or null lease_seconds becomes 60 and a missing or null
// wait_seconds 0, while a given number is kept, so an explicit lease of 0 stays 0. A value outside
// 32 bits, such as 3000000000, is refused and does not fall back to the default.
std::expected<AcquireBody, http::Rejection> read_acquire_body(const boost::json::object& o) {
    JsonFields f(o, JsonFields::Null::absent);
    auto request_uuid = f.required_uuid("request_uuid");
    if (!request_uuid) return std::unexpected(request_uuid.error());
    auto lease = f.optional_i32("lease_seconds");
    if (!lease) return std::unexpected(lease.error());
    auto wait = f.optional_i32("wait_seconds");
    if (!wait) return std::unexpected(wait.error());
    return AcquireBody{*request_uuid, lease->value_or(60), wait->value_or(0)};
}

// The object {} is enough here and gives a lease of 60 seconds, the same default as on acquire.
std::expected<HeartbeatBody, http::Rejection> read_heartbeat_body(const boost::json::object& o) {
    JsonFields f(o, JsonFields::Null::absent);
    auto lease = f.optional_i32("lease_seconds");
    if (!lease) return std::unexpected(lease.error());
    return HeartbeatBody{lease->value_or(60)};
}

// A user or team scope with a presented token goes the one-round-trip way (lock_ops::*_as), which admits only
// a caller who may manage the scope; a repository scope, whose read and write rights take a whole access
// decision, goes step by step, and so does every caller the one round trip did not admit.
std::optional<lock_ops::NamedCaller> named_caller(const auth::RouteCaller& caller, const LockScopePath& path) {
    // The digest of the token is passed on, not the token itself, so the one round trip can look
    // the caller up without a separate authentication step.
    lock_ops::NamedCaller who{.token_digest = models::api_token::digest(caller.token()), .kind = {}, .scope_name = {}};
    if (const auto* u = std::get_if<LockScopePath::User>(&path.value)) {
        who.kind = models::lock::NamedScope::User;
        who.scope_name = u->username;
    } else if (const auto* t = std::get_if<LockScopePath::Team>(&path.value)) {
        who.kind = models::lock::NamedScope::Team;
        who.scope_name = t->team_slug;
    } else {
        // Both repository forms end here. The empty result makes the route skip the combined
        // attempt and go straight to the step-by-step way.
        return std::nullopt;
    }
    return who;
}

// The step-by-step way answers in this order: the token, then the path and the body, then the scope and the
// operation. The one-round-trip way, tried first, answers only when it was admitted and changed something
// or failed in the operation itself; everything it refused comes back here to be named. Each step-by-step way
// is a coroutine of its own, so that the common request's frame holds none of its state.
asio::awaitable<http::Response> acquire_step_by_step(http::Request& req, auth::RouteCaller& caller,
                                                     const std::expected<TicketPath, http::Rejection>& path,
                                                     const std::expected<AcquireBody, http::Rejection>& body) {
    // The path and body arrive as already read results, refusals included, because the token must
    // be answered for before either of them is reported.
    const auto& state = core::state::from(req);
    auto auth = co_await caller.auth();
    if (!auth) co_return auth.error().into_response();
    if (!path) co_return path.error().response();
    if (!body) co_return body.error().response();
    auto answer = co_await acquire_ticket(state, *auth, path->scope, path->lock_name, *body);
    if (!answer) co_return answer.error().into_response();
    co_return std::move(*answer);
}

// Reads everything first, tries the combined call, and falls back when it is not admitted. Nothing
// is refused here for a bad path or body; those refusals are carried to acquire_step_by_step,
// which puts the token's answer ahead of them.
asio::awaitable<http::Response> acquire_route(http::Request& req, auth::RouteCaller& caller, Form form) {
    const auto& state = core::state::from(req);
    auto path = read_path(req, form, false);
    // A placeholder, since std::expected must hold something. It is never sent: it survives only
    // when the path was refused, and then the path's refusal is answered before the body is looked
    // at.
    std::expected<AcquireBody, http::Rejection> body = std::unexpected(http::Rejection{});
    if (path) {
        // The request's body is read only here, and the fallback is given the parsed result
        // instead of reading it again.
        auto json = co_await json_body(req, records::kAcquireBody);
        if (json) body = read_acquire_body(*json);
        else body = std::unexpected(std::move(json.error()));
    }
    if (path && body) {
        if (auto who = named_caller(caller, path->scope)) {
            auto at = now();
            auto fast = co_await lock_ops::acquire_lock_as(state, *who, path->lock_name, body->request_uuid, body->lease_seconds,
                                                           body->wait_seconds, at);
            // The result has two layers. An error is a failure of the operation and is final; an
            // empty value means not admitted and falls through. A caller with no right over a
            // team, for instance, gets the empty value, and the step-by-step way then names the
            // refusal.
            if (!fast) co_return api_error_from_op(fast.error()).into_response();
            if (*fast) co_return acquired_response(**fast);
        }
    }
    // Path and body are passed by reference. They are locals of this frame, which stays suspended
    // until the awaited coroutine is done, so this must remain an awaited call.
    co_return co_await acquire_step_by_step(req, caller, path, body);
}

// Unlike the other three, this does not call caller.auth(): get_ticket judges the token beside the
// scope's lookup. A refused path is therefore answered before the token is judged.
asio::awaitable<http::Response> get_step_by_step(http::Request& req, auth::RouteCaller& caller,
                                                 const std::expected<TicketPath, http::Rejection>& path) {
    const auto& state = core::state::from(req);
    if (!path) co_return path.error().response();
    auto view = co_await get_ticket(state, caller, path->scope, path->lock_name, path->ticket_uuid);
    if (!view) co_return view.error().into_response();
    co_return view_response(*view, 200);
}

// There is no body to read, so a good path is all the combined attempt needs.
asio::awaitable<http::Response> get_route(http::Request& req, auth::RouteCaller& caller, Form form) {
    const auto& state = core::state::from(req);
    auto path = read_path(req, form, true);
    if (path) {
        if (auto who = named_caller(caller, path->scope)) {
            auto at = now();
            auto fast = co_await lock_ops::get_ticket_as(state, *who, path->lock_name, path->ticket_uuid, at);
            if (!fast) co_return api_error_from_op(fast.error()).into_response();
            // A ticket that is read is sent with 200 whatever its status. The 201 and 202 of
            // acquired_response belong to acquiring only, so a ticket still waiting shows it in
            // the JSON alone.
            if (*fast) co_return view_response(**fast, 200);
        }
    }
    co_return co_await get_step_by_step(req, caller, path);
}

// Same order as acquire: token, path, body, then the operation. The body is dereferenced only
// after its own check and the path's have passed.
asio::awaitable<http::Response> heartbeat_step_by_step(http::Request& req, auth::RouteCaller& caller,
                                                       const std::expected<TicketPath, http::Rejection>& path,
                                                       const std::expected<HeartbeatBody, http::Rejection>& body) {
    const auto& state = core::state::from(req);
    auto auth = co_await caller.auth();
    if (!auth) co_return auth.error().into_response();
    if (!path) co_return path.error().response();
    if (!body) co_return body.error().response();
    auto view = co_await heartbeat_ticket(state, *auth, path->scope, path->lock_name, path->ticket_uuid, *body);
    if (!view) co_return view.error().into_response();
    co_return view_response(*view, 200);
}

// Built like acquire_route, with the ticket read from the path as well and only a lease in the
// body.
asio::awaitable<http::Response> heartbeat_route(http::Request& req, auth::RouteCaller& caller, Form form) {
    const auto& state = core::state::from(req);
    auto path = read_path(req, form, true);
    // Replaced as soon as the path is good. With a refused path it stays, and the step-by-step way
    // returns before reaching it.
    std::expected<HeartbeatBody, http::Rejection> body = std::unexpected(http::Rejection{});
    if (path) {
        auto json = co_await json_body(req, records::kHeartbeatBody);
        if (json) body = read_heartbeat_body(*json);
        else body = std::unexpected(std::move(json.error()));
    }
    if (path && body) {
        if (auto who = named_caller(caller, path->scope)) {
            auto at = now();
            auto fast = co_await lock_ops::heartbeat_ticket_as(state, *who, path->lock_name, path->ticket_uuid, body->lease_seconds, at);
            if (!fast) co_return api_error_from_op(fast.error()).into_response();
            // An extended lease is answered with the updated view and 200. An empty result changes
            // nothing for the client yet: the fallback below repeats the request step by step.
            if (*fast) co_return view_response(**fast, 200);
        }
    }
    co_return co_await heartbeat_step_by_step(req, caller, path, body);
}

// Takes no body, so after the token and the path only the release itself can fail.
asio::awaitable<http::Response> release_step_by_step(http::Request& req, auth::RouteCaller& caller,
                                                     const std::expected<TicketPath, http::Rejection>& path) {
    const auto& state = core::state::from(req);
    auto auth = co_await caller.auth();
    if (!auth) co_return auth.error().into_response();
    if (!path) co_return path.error().response();
    auto status = co_await release_ticket(state, *auth, path->scope, path->lock_name, path->ticket_uuid);
    if (!status) co_return status.error().into_response();
    co_return http::Response::empty(*status);
}

// Tries the combined release first, then the step-by-step one, whose wider rule in release_ticket
// may still let through a caller the combined call did not admit.
asio::awaitable<http::Response> release_route(http::Request& req, auth::RouteCaller& caller, Form form) {
    const auto& state = core::state::from(req);
    auto path = read_path(req, form, true);
    if (path) {
        if (auto who = named_caller(caller, path->scope)) {
            auto at = now();
            auto fast = co_await lock_ops::release_ticket_as(state, *who, path->lock_name, path->ticket_uuid, at);
            if (!fast) co_return api_error_from_op(fast.error()).into_response();
            // The result is only tested, as there is no view to send. The status matches the 204
            // that release_ticket returns.
            if (*fast) co_return http::Response::empty(204);
        }
    }
    co_return co_await release_step_by_step(req, caller, path);
}

}  // namespace

// The route handlers hand their request straight to the shared route, without a coroutine of their own.
asio::awaitable<http::Response> acquire_user_lock(http::Request& req, auth::RouteCaller& caller) {
    // A plain return of the awaitable, not co_return. Form::User makes the route read "username",
    // which the pattern must supply.
    return acquire_route(req, caller, Form::User);
}
asio::awaitable<http::Response> acquire_team_lock(http::Request& req, auth::RouteCaller& caller) {
    return acquire_route(req, caller, Form::Team);
}
asio::awaitable<http::Response> acquire_team_repo_lock(http::Request& req, auth::RouteCaller& caller) {
    // TeamRepo reads both team_slug and repo_slug, so this handler fits only a pattern that has
    // the two.
    return acquire_route(req, caller, Form::TeamRepo);
}
asio::awaitable<http::Response> acquire_user_repo_lock(http::Request& req, auth::RouteCaller& caller) {
    return acquire_route(req, caller, Form::UserRepo);
}
asio::awaitable<http::Response> get_user_lock_ticket(http::Request& req, auth::RouteCaller& caller) {
    return get_route(req, caller, Form::User);
}
asio::awaitable<http::Response> get_team_lock_ticket(http::Request& req, auth::RouteCaller& caller) {
    return get_route(req, caller, Form::Team);
}
asio::awaitable<http::Response> get_team_repo_lock_ticket(http::Request& req, auth::RouteCaller& caller) {
    return get_route(req, caller, Form::TeamRepo);
}
asio::awaitable<http::Response> get_user_repo_lock_ticket(http::Request& req, auth::RouteCaller& caller) {
    return get_route(req, caller, Form::UserRepo);
}
asio::awaitable<http::Response> heartbeat_user_lock_ticket(http::Request& req, auth::RouteCaller& caller) {
    return heartbeat_route(req, caller, Form::User);
}
asio::awaitable<http::Response> heartbeat_team_lock_ticket(http::Request& req, auth::RouteCaller& caller) {
    return heartbeat_route(req, caller, Form::Team);
}
asio::awaitable<http::Response> heartbeat_team_repo_lock_ticket(http::Request& req, auth::RouteCaller& caller) {
    return heartbeat_route(req, caller, Form::TeamRepo);
}
asio::awaitable<http::Response> heartbeat_user_repo_lock_ticket(http::Request& req, auth::RouteCaller& caller) {
    return heartbeat_route(req, caller, Form::UserRepo);
}
asio::awaitable<http::Response> release_user_lock_ticket(http::Request& req, auth::RouteCaller& caller) {
    return release_route(req, caller, Form::User);
}
asio::awaitable<http::Response> release_team_lock_ticket(http::Request& req, auth::RouteCaller& caller) {
    return release_route(req, caller, Form::Team);
}
asio::awaitable<http::Response> release_team_repo_lock_ticket(http::Request& req, auth::RouteCaller& caller) {
    return release_route(req, caller, Form::TeamRepo);
}
asio::awaitable<http::Response> release_user_repo_lock_ticket(http::Request& req, auth::RouteCaller& caller) {
    return release_route(req, caller, Form::UserRepo);
}

// Registers four routes for each of the four scopes, sixteen in all. One table drives them, so a
// new scope needs a row here, four handlers and a Form value that scope_path can read.
http::Router router() {
    http::Router r;
    struct Scope {
        std::string prefix;
        // These four have the same type and the rows fill them by position. Two handlers given in
        // the wrong order would still compile, and the verbs would then run each other's
        // operations.
        auth::TokenHandler acquire, get, heartbeat, release;
    };
    // The names in braces are the ones scope_path asks for through http::path_param, so a
    // parameter renamed here must be renamed there too.
    const Scope scopes[] = {
        {"/users/{username}", acquire_user_lock, get_user_lock_ticket, heartbeat_user_lock_ticket, release_user_lock_ticket},
        {"/teams/{team_slug}", acquire_team_lock, get_team_lock_ticket, heartbeat_team_lock_ticket, release_team_lock_ticket},
        {"/teams/{team_slug}/repos/{repo_slug}", acquire_team_repo_lock, get_team_repo_lock_ticket, heartbeat_team_repo_lock_ticket,
         release_team_repo_lock_ticket},
        {"/users/{username}/repos/{repo_slug}", acquire_user_repo_lock, get_user_repo_lock_ticket, heartbeat_user_repo_lock_ticket,
         release_user_repo_lock_ticket},
    };
    for (const auto& s : scopes) {
        // Acquiring posts to the collection, where no ticket is named yet. For example, POST
        // /users/ann/locks/build/tickets reaches acquire_user_lock with username "ann" and
        // lock_name "build".
        r.post(s.prefix + "/locks/{lock_name}/tickets", auth::token_route(s.acquire));
        const std::string ticket = s.prefix + "/locks/{lock_name}/tickets/{ticket_uuid}";
        // The three operations on an existing ticket share one pattern and differ by verb: GET
        // reads, PUT extends the lease, DELETE releases.
        r.get(ticket, auth::token_route(s.get)).put(ticket, auth::token_route(s.heartbeat)).del(ticket, auth::token_route(s.release));
    }
    return r;
}

}  // namespace api::lock
