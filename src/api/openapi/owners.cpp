/*
 * Gives the team and user forms of a repository path, whose `param` must match the placeholder in
 * `prefix`, and builds the path parameters from them, owner first.
 */
#include "api/openapi/families.hpp"

namespace api::openapi {

RepoOwner team_repo_owner() { return {"/teams/{team_slug}/repos/{repo_slug}", "team_slug", "Team slug.", "Team", "team"}; }
RepoOwner user_repo_owner() { return {"/users/{username}/repos/{repo_slug}", "username", "User username.", "User", "user"}; }

json::object owner_param(const RepoOwner& owner) { return path_param(owner.param, owner.description); }
json::array repo_params(const RepoOwner& owner) { return params({owner_param(owner), path_param("repo_slug", "Repo slug.")}); }

}  // namespace api::openapi
