/*
 * Resolves an API token to a user and remembers the outcome, user or refusal, then checks that
 * caller again inside a transaction. The hold step needs the user to be known already, and
 * measures the rows it reads against the token's rules or the session stamp.
 */
#include "ops/caller.hpp"

namespace asio = boost::asio;

namespace ops {

asio::awaitable<Result<const models::User*>> Caller::judge(pg::Executor db, models::DbResult<models::ApiToken> token) {
    models::DbResult<models::User> user = std::unexpected(models::DbError(models::DbError::Kind::ApiTokenNotFound));
    if (token) user = co_await models::api_token::resolve_user(db, *token);
    else user = std::unexpected(std::move(token.error()));
    // Dropped whatever the outcome: from here judge_alone answers from user_ or refused_ without
    // another lookup.
    token_.reset();
    if (!user) {
        refused_ = user.error();
        co_return store_fail(std::move(user.error()));
    }
    token_id_ = token->id;
    judged_ = std::move(*user);
    // Points into judged_, so it is valid only while this object keeps that value in place.
    user_ = &*judged_;
    co_return user_;
}

asio::awaitable<Result<const models::User*>> Caller::judge_alone(pg::Executor db) {
    if (user_) co_return user_;
    if (refused_) co_return store_fail(*refused_);
    auto token = co_await models::api_token::find_by_token(db, *token_);
    co_return co_await judge(db, std::move(token));
}

asio::awaitable<Result<models::held_caller::HeldCaller>> Caller::hold(pg::Executor tx, std::optional<models::TeamId> team) {
    using Kind = models::DbError::Kind;
    if (!user_) co_return fail(OpError::internal(Reason::Internal, "An internal error occurred."));
    const models::held_caller::Ask ask{user_->id, token_id_, stamp_ ? stamp_->session_id : std::nullopt, team};
    auto held = co_await models::held_caller::hold(tx, ask);
    std::optional<models::DbError> refusal;
    if (!held) {
        // Only a missing row can count as a refusal of the caller; other store failures pass
        // through and are not kept in refused_.
        if (!held.error().is(Kind::NotFound)) co_return store_fail(std::move(held.error()));
        if (token_id_) refusal = models::DbError(Kind::ApiTokenNotFound);
        else if (stamp_) refusal = models::DbError(Kind::UserInactive);
        else co_return store_fail(std::move(held.error()));
    } else if (token_id_) {
        if (!held->token_status || !held->token_expires_at) {
            refusal = models::DbError(Kind::ApiTokenNotFound);
        } else {
            const models::api_token::TokenCaller standing{*held->token_status, *held->token_expires_at, held->user.id, held->user.is_staff,
                                                          held->user.is_active};
            if (auto usable = models::api_token::check_caller(standing); !usable) refusal = std::move(usable.error());
        }
    } else if (stamp_ && (!held->user.is_active.value || held->session_ended || held->session_generation != stamp_->generation)) {
        // One mismatch is enough: an active user whose stamp carries generation 3 while the held
        // row says 4 is refused as UserInactive, just like an ended session.
        refusal = models::DbError(Kind::UserInactive);
    }
    if (refusal) {
        refused_ = *refusal;
        co_return store_fail(std::move(*refusal));
    }
    co_return std::move(*held);
}

}  // namespace ops
