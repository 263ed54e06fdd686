#pragma once
// Repository routes of the REST API: the route table under both owner forms, the resolution of a path to
// its repository, the access gates every repository-scoped endpoint applies, and the repository view, get
// and create endpoints.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <variant>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "core/access.hpp"
#include "db/event.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "face/repo_with_clone_url.hpp"
#include "http/router.hpp"
#include "ops/open_repo.hpp"
#include "pg/pool.hpp"

namespace api::repo {

// How a REST path names a repository: the operations' locator, texts exactly as the path spells them.
using RepoPathScope = ops::RepoLocator;

// Which of the two prefixes a route was registered under: /teams/{team_slug}/repos/{repo_slug} or
// /users/{username}/repos/{repo_slug}.
enum class PathForm { Team, User };
RepoPathScope path_scope(const http::Request& req, PathForm form);
// The owner part of a clone URL for the path's owner: "/teams/<slug>" or "/<username>".
std::string clone_owner_path(const RepoPathScope& scope);

// The gates a REST handler passes a repository through; each words a refusal its own way.
enum class Gate {
    Read,
    ReadOrUpstream,  // every refusal is the one 403 "repo_access"
    Maintainer,
    Scope,   // an event scope: every refusal reads as absence
    Hidden,  // uploads: a repository the caller may not read is indistinguishable from a missing one
};

// The one place where the access decision's refusal becomes the REST answer.
ApiError api_error_from_access_error(Gate gate, core::access::Refusal refusal, const models::Repo& repo);
// The decision's right for the gate, as the REST answer (a store failure is a 500, never a refusal).
boost::asio::awaitable<ApiResult<void>> ensure_access(pg::Executor db, Gate gate, const models::Repo& repo,
                                                      const std::optional<models::User>& user);
boost::asio::awaitable<ApiResult<void>> ensure_access(pg::Executor db, Gate gate, const models::Repo& repo,
                                                      const std::optional<core::access::Viewer>& viewer);

// The repository of the path (as find_repo lets the caller have it) once the token's user, judged in the repository's lookup itself (one
// statement, ops::locate_repo_for_token), passes the gate; on the batch's connection. The viewer comes with it for a read that
// judges more of its caller than the gate does.
struct ViewerGated {
    core::access::Viewer viewer;
    models::Repo repo;
};
boost::asio::awaitable<ApiResult<ViewerGated>> gated_for_viewer(pg::Batch& batch, auth::RouteCaller& caller, const RepoPathScope& scope,
                                                                Gate gate);

// The repository a path names as `viewer` may hear of it (ops::as_heard): deleted or inactive ones answer 404
// "repo_not_found" to whoever could read them were they live, and reach a private repository's stranger as a
// live one does, for the gates to refuse.
boost::asio::awaitable<ApiResult<models::Repo>> find_repo(pg::Executor db, const std::optional<core::access::Viewer>& viewer,
                                                          const RepoPathScope& scope);
// find_repo's refusal of a repository found in any state, once its viewer is known.
boost::asio::awaitable<ApiResult<void>> require_not_gone(pg::Executor db, const std::optional<core::access::Viewer>& viewer,
                                                         const models::Repo& repo, const RepoPathScope& scope);
// The repository a path names whatever its state, for routes that leave its state to the access decision.
boost::asio::awaitable<ApiResult<models::Repo>> find_repo_any_state(pg::Executor db, const RepoPathScope& scope);
// A deleted or inactive repository is read only by those who may manage it (and staff); the others get 404.
boost::asio::awaitable<ApiResult<void>> ensure_read_access(pg::Executor db, const models::Repo& repo, const models::User& user);
// Reading a fork through its upstream is not allowed: a private repository is read only with access to it
// itself. Every refusal is the one 403 "repo_access".
boost::asio::awaitable<ApiResult<void>> ensure_read_access_or_upstream(pg::Executor db, const models::Repo& repo, const models::User& user);
boost::asio::awaitable<ApiResult<void>> ensure_maintainer_access(pg::Executor db, const models::Repo& repo, const models::User& user);

// The repository view: the list form plus `clone_url`.
http::Response write_repo_view(const core::clone_url::RepoWithCloneUrl& repo, int status = 200);

// A caller with the live repository the path names, after the gate: a reading body holds a pooled
// connection, a writing body its transaction.
struct GatedRepo {
    models::User caller;
    models::Repo repo;
};
// The caller again from the token, then the repository of the path, then the gate; on the executor given.
boost::asio::awaitable<ApiResult<GatedRepo>> resolve_gated(pg::Executor db, const auth::ApiAuth& auth, const RepoPathScope& scope,
                                                           Gate gate);

http::Router router();

}  // namespace api::repo
