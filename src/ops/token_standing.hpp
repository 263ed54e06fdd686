#pragma once
// Which presented API tokens speak for a user: the one rule every face asks, so a token refused on one face is
// refused on all. A face words the standing in its own answers; none judges a token's failure by itself.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/api_token.hpp"
#include "db/error.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace ops::token {

enum class Standing {
    Usable,
    Unknown,      // no token has that text
    Refused,      // revoked, expired, or its user gone or inactive
    StoreFailed,  // the store could not say: nothing is known of the token
};

// The standing a failed judgement of a token says (find_by_token, find_caller, check_caller, resolve_user).
Standing standing_of(const models::DbError& failure);

// The token's user: the token read by its text, then judged by its standing and its user's.
boost::asio::awaitable<models::DbResult<models::User>> user_of(pg::Executor db, std::string_view text);

}  // namespace ops::token
