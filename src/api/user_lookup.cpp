/*
 * Resolves a username to a user record through the ops layer and turns its failures into API
 * errors. The active-only lookup runs the plain one first and adds a check on its result.
 */
#include "api/user_lookup.hpp"

#include <fmt/format.h>

#include "ops/user_lookup.hpp"

namespace api::user_lookup {
namespace {

std::string missing(std::string_view username) { return fmt::format("user with username '{}' not found.", username); }

}  // namespace

boost::asio::awaitable<ApiResult<models::User>> find_user(pg::Executor db, std::string_view username) {
    auto user = co_await ops::find_user(db, username);
    if (!user) co_return std::unexpected(api_error_from_op(user.error()));
    co_return std::move(*user);
}

boost::asio::awaitable<ApiResult<models::User>> find_active_user(pg::Executor db, std::string_view username) {
    auto user = co_await find_user(db, username);
    // A failed lookup skips this test, so its own error is returned unchanged.
    if (user && !user->is_active)
        co_return std::unexpected(api_error_from_op(ops::OpError::not_found(ops::Reason::UserMissing, missing(username))));
    co_return user;
}

}  // namespace api::user_lookup
