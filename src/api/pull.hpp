#pragma once
// The pull routes of the REST API, in the team and the personal form: list, create, read one with its current
// source commit, update, status change, merge and the protection status. Reviews have their own file.
#include <string>

#include "api/error.hpp"
#include "api/repo.hpp"
#include "http/router.hpp"

namespace api::pull {

// The `source_repo` text of a create: "<username>/<repo_slug>" or "teams/<team_slug>/<repo_slug>"; anything
// else is 400 "source_repo".
ApiResult<repo::RepoPathScope> parse_source_repo(const std::string& text);

// Every pull route, the review routes included.
http::Router router();

}  // namespace api::pull
