#pragma once
// Forks over REST under a repository path: the page of a repository's forks, the fork record of a fork
// repository, a repository's fork owned by a given user or team, and fork creation. Answers are the fork view
// of api/fork_lookup.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "api/repo.hpp"
#include "state/app_state.hpp"
#include "db/repo_fork.hpp"
#include "http/router.hpp"

namespace api::repo {

// The body of a fork request: every member optional, null the same as absent.
struct RepoForkCreate {
    std::optional<models::RepoVisibility> visibility;  // absent: the upstream's
    std::optional<std::string> owner_team_slug;        // absent: the caller personally
    std::optional<std::string> name;                   // absent: the upstream's
    std::optional<std::string> slug;                   // absent: the upstream's
};

// Checks the request on a pooled connection it gives back before the fork is stored (the caller is judged
// there, in its first round, ahead of every check), then creates the fork through the shared fork operation (the
// same checks and rules on every face); the fork answers pending.
boost::asio::awaitable<ApiResult<models::RepoFork>> create_repo_fork(const core::state::AppState& state, const RepoPathScope& scope,
                                                                     auth::RouteCaller& caller, const RepoForkCreate& body);

// The fork routes under one repository prefix; `fork_user` and `fork_team` name the third segment of the
// by-owner lookups in that prefix.
void add_fork_routes(http::Router& r, const std::string& prefix, PathForm form, const std::string& fork_user, const std::string& fork_team);

}  // namespace api::repo
