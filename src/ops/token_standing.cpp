/*
 * Finds a token's user in two lookups, and sorts the failure of such a lookup into a standing.
 */
#include "ops/token_standing.hpp"

namespace ops::token {

Standing standing_of(const models::DbError& failure) {
    using K = models::DbError::Kind;
    if (failure.is(K::ApiTokenNotFound)) return Standing::Unknown;
    // NotFound: the token's user was read by its id and is gone.
    if (failure.is(K::ApiTokenInactive) || failure.is(K::ApiTokenExpired) || failure.is(K::UserInactive) || failure.is(K::NotFound))
        return Standing::Refused;
    // Any kind not named above lands here, so an unforeseen failure is not taken as a verdict on
    // the token.
    return Standing::StoreFailed;
}

boost::asio::awaitable<models::DbResult<models::User>> user_of(pg::Executor db, std::string_view text) {
    auto token = co_await models::api_token::find_by_token(db, text);
    if (!token) co_return std::unexpected(std::move(token.error()));
    co_return co_await models::api_token::resolve_user(db, *token);
}

}  // namespace ops::token
