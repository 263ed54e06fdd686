#pragma once
// A user named in a REST path, looked up ignoring letter case, with the API's answers for a name that names
// nobody and for an account that is no longer active.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/error.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace api::user_lookup {

// Active or not; 404 "not_found" "user with username '<as written>' not found.".
boost::asio::awaitable<ApiResult<models::User>> find_user(pg::Executor db, std::string_view username);
// As find_user; an inactive user is 404 "user" with the same detail.
boost::asio::awaitable<ApiResult<models::User>> find_active_user(pg::Executor db, std::string_view username);

}  // namespace api::user_lookup
