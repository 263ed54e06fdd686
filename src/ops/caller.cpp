#include "ops/caller.hpp"

namespace asio = boost::asio;

namespace ops {

asio::awaitable<Result<const models::User*>> Caller::judge(pg::Executor db, models::DbResult<models::ApiToken> token) {
    models::DbResult<models::User> user = std::unexpected(models::DbError(models::DbError::Kind::ApiTokenNotFound));
    if (token) user = co_await models::api_token::resolve_user(db, *token);
    else user = std::unexpected(std::move(token.error()));
    token_.reset();
    if (!user) {
        refused_ = user.error();
        co_return store_fail(std::move(user.error()));
    }
    judged_ = std::move(*user);
    user_ = &*judged_;
    co_return user_;
}

asio::awaitable<Result<const models::User*>> Caller::judge_alone(pg::Executor db) {
    if (user_) co_return user_;
    if (refused_) co_return store_fail(*refused_);
    auto token = co_await models::api_token::find_by_token(db, *token_);
    co_return co_await judge(db, std::move(token));
}

}  // namespace ops
