#pragma once
// A repository's settings over REST: the update of one repository (both owner forms), the paged lists of a
// team's and a user's repositories, and whether a repository slug is free for an owner.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "api/error.hpp"
#include "db/ids.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "pg/pool.hpp"

namespace api::repo {

boost::asio::awaitable<http::Response> update_team_repo(http::Request& req);
boost::asio::awaitable<http::Response> update_user_repo(http::Request& req);
boost::asio::awaitable<http::Response> list_team_repos(http::Request& req);
boost::asio::awaitable<http::Response> list_user_repos(http::Request& req);

// False for a reserved slug or one the owner already has (stored slugs compared lower-cased, so pass it
// lower-cased); for a user only personal repositories count.
boost::asio::awaitable<ApiResult<bool>> team_repo_slug_available(pg::Executor db, models::TeamId team, std::string_view slug);
boost::asio::awaitable<ApiResult<bool>> user_repo_slug_available(pg::Executor db, models::UserId user, std::string_view slug);

}  // namespace api::repo
