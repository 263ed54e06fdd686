#pragma once
// Lock tickets of the REST API: acquire, status, heartbeat and release of a named lock in a user, team,
// team-repository or personal-repository scope. The routes find the scope its path names, ask the lock scope
// rule and answer its refusals and the lock operations' errors through api_error_from_op; the rule and the
// lock graph are ops::lock_ops.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "db/user.hpp"
#include "http/router.hpp"
#include "ops/lock_ops.hpp"

namespace core::state {
struct AppState;
}

namespace api::lock {

// The scope as the request path names it, texts percent-decoded.
struct LockScopePath {
    struct User {
        std::string username;
    };
    struct Team {
        std::string team_slug;
    };
    struct TeamRepo {
        std::string team_slug;
        std::string repo_slug;
    };
    struct UserRepo {
        std::string username;
        std::string repo_slug;
    };
    std::variant<User, Team, TeamRepo, UserRepo> value;
};

struct ResolvedLockScope {
    models::User caller;
    ops::lock_ops::LockScope scope;
};

// The named scope, looked up on one pooled connection given back before the caller's lock work starts, and
// the caller's right there, judged by the one lock scope rule (ops::lock_ops::judge_scope).
struct LockScopeRights {
    models::User caller;
    ops::lock_ops::ScopeRight right;
};
boost::asio::awaitable<ApiResult<LockScopeRights>> lock_scope_rights(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                     const LockScopePath& path);
// The scope of a caller who may manage it; the refusal otherwise.
boost::asio::awaitable<ApiResult<ResolvedLockScope>> resolve_lock_scope(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                        const LockScopePath& path);

struct AcquireBody {
    base::uuid::Uuid request_uuid;
    std::int32_t lease_seconds = 60;
    std::int32_t wait_seconds = 0;
};
struct HeartbeatBody {
    std::int32_t lease_seconds = 60;
};

// 201 for a held ticket, 202 with `retry-after` 1 for a waiting one, 200 for a finished one.
boost::asio::awaitable<ApiResult<http::Response>> acquire_ticket(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                 const LockScopePath& path, const std::string& lock_name,
                                                                 const AcquireBody& body);
// A read: the token is judged beside the scope's lookup.
boost::asio::awaitable<ApiResult<ops::lock_ops::LockTicketView>> get_ticket(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                            const LockScopePath& path, const std::string& lock_name,
                                                                            const models::LockTicketUuid& ticket_uuid);
boost::asio::awaitable<ApiResult<ops::lock_ops::LockTicketView>> heartbeat_ticket(const core::state::AppState& state,
                                                                                  const auth::ApiAuth& auth, const LockScopePath& path,
                                                                                  const std::string& lock_name,
                                                                                  const models::LockTicketUuid& ticket_uuid,
                                                                                  const HeartbeatBody& body);
// 204 also for a ticket that does not exist (any more); the scope is only looked up, as
// ops::lock_ops::release_in_scope says.
boost::asio::awaitable<ApiResult<int>> release_ticket(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                      const LockScopePath& path, const std::string& lock_name,
                                                      const models::LockTicketUuid& ticket_uuid);

boost::asio::awaitable<http::Response> acquire_user_lock(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> acquire_team_lock(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> acquire_team_repo_lock(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> acquire_user_repo_lock(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> get_user_lock_ticket(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> get_team_lock_ticket(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> get_team_repo_lock_ticket(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> get_user_repo_lock_ticket(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> heartbeat_user_lock_ticket(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> heartbeat_team_lock_ticket(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> heartbeat_team_repo_lock_ticket(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> heartbeat_user_repo_lock_ticket(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> release_user_lock_ticket(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> release_team_lock_ticket(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> release_team_repo_lock_ticket(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> release_user_repo_lock_ticket(http::Request& req, auth::RouteCaller& caller);

http::Router router();

}  // namespace api::lock
