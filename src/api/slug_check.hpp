#pragma once
// The three slug checks a client asks before it creates a repository or a team: whether the slug is free in
// that owner's namespace, and a free variant when it is not. None of them authenticates.
#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace api::repo {
// GET /users/{username}/check-repo-slug
boost::asio::awaitable<http::Response> check_user_repo_slug(http::Request& req);
// GET /teams/{team_slug}/check-repo-slug
boost::asio::awaitable<http::Response> check_team_repo_slug(http::Request& req);
}  // namespace api::repo

namespace api::team {
// GET /check-team-slug
boost::asio::awaitable<http::Response> check_team_slug(http::Request& req);
}  // namespace api::team
