#pragma once
// A user named by a face (a path segment, an argument, a form field), looked up ignoring letter case, with
// the refusal every operation answers for a name that names nobody.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/user.hpp"
#include "ops/error.hpp"
#include "pg/pool.hpp"

namespace ops {

// Active or not; NotFound "not_found" "user with username '<as written>' not found.".
boost::asio::awaitable<Result<models::User>> find_user(pg::Executor db, std::string_view username);

}  // namespace ops
