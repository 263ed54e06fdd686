#pragma once
// A repository's settings over REST: the update of one repository (both owner forms) and the paged lists of
// a team's and a user's repositories.
#include <boost/asio/awaitable.hpp>

#include "api/auth.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace api::repo {

boost::asio::awaitable<http::Response> update_team_repo(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> update_user_repo(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> list_team_repos(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> list_user_repos(http::Request& req, auth::RouteCaller& caller);

}  // namespace api::repo
