/*
 * Turns a username query's missing row into a not-found refusal quoting the name; other database
 * errors go through store_fail.
 */
#include "ops/user_lookup.hpp"

#include <fmt/format.h>

namespace ops {

// The view is read again after the co_await, so the caller's text must outlive this task.
boost::asio::awaitable<Result<models::User>> find_user(pg::Executor db, std::string_view username) {
    auto user = co_await models::user::find_by_username(db, username);
    if (!user) {
        if (user.error().is(models::DbError::Kind::NotFound))
            co_return fail(OpError::not_found(Reason::NotFound, fmt::format("user with username '{}' not found.", username)));
        co_return store_fail(std::move(user.error()));
    }
    co_return std::move(*user);
}

}  // namespace ops
