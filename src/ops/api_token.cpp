/*
 * Creates, finds, revokes and deletes API tokens on behalf of an actor. A change runs in one
 * UnitOfWork: begin it, judge the actor, read or write the token, commit; a failure at any step
 * returns before the commit is reached. The create overloads meet in create_for and differ by the
 * Caller and the one-time form value they hand it. revoke and remove get their token from
 * find_for_caller, which shares its ownership rule with find through allowed_token.
 */
#include "ops/api_token.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "ops/unit_of_work.hpp"
#include "ops/user_lookup.hpp"
#include "base/log.hpp"

namespace asio = boost::asio;

namespace ops::api_token {

namespace {

// 2,592,000 seconds is 30 days of 86,400 seconds; used when the input gives no expiry.
constexpr auto kDefaultLifetime = std::chrono::seconds(2'592'000);

}  // namespace

namespace {

// The token as `actor` may see it, from its read.
Result<models::ApiToken> allowed_token(models::DbResult<models::ApiToken> token, const models::User& actor, const pg::Uuid& uuid) {
    if (!token) {
        if (token.error().is(models::DbError::Kind::NotFound))
            return fail(OpError::not_found(Reason::NotFound, fmt::format("api token with uuid '{}' not found.", uuid.to_string())));
        return store_fail(std::move(token.error()));
    }
    // With a token owned by user 7, user 7 passes, a staff user 9 passes, and a non-staff user 9
    // is refused.
    if (token->user_id != actor.id && !actor.is_staff.value)
        return fail(OpError::forbidden(Reason::TokenOwnerOnly, "Only available to the token owner."));
    return std::move(*token);
}

}  // namespace

asio::awaitable<Result<models::ApiToken>> find(pg::Executor db, const models::User& actor, const pg::Uuid& uuid) {
    auto token = co_await models::api_token::find_by_uuid(db, uuid);
    co_return allowed_token(std::move(token), actor, uuid);
}

namespace {

asio::awaitable<Result<models::NewApiToken>> create_for(const core::state::AppState& state, Caller& caller, const CreateInput& input,
                                                        const FormOnce<models::NewApiToken>& once) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    // The actor comes first, so a caller refused here gets that refusal even when the name is also
    // too long.
    auto judged = co_await uow->actor();
    if (!judged) co_return fail(std::move(judged.error()));
    const models::User& actor = **judged;
    if (auto refused = too_long({{"name", &input.name, core::validation::text_limit::kName}})) co_return fail(std::move(*refused));
    // The actor owns the token unless a username is given. Staff user 3 naming user 8 gives owner
    // 8 and sets other_user; naming themselves leaves owner 3 and other_user empty, so nothing is
    // logged below.
    models::UserId owner = actor.id;
    std::optional<pg::Uuid> other_user;
    if (input.username) {
        // Refused ahead of the lookup, so a non-staff caller gets the same answer whether or not
        // the username exists.
        if (!actor.is_staff.value) co_return fail(OpError::forbidden(Reason::StaffOnly, "Only staff can create tokens for other users."));
        auto target = co_await find_user(uow->db(), *input.username);
        if (!target) co_return fail(std::move(target.error()));
        owner = target->id;
        if (owner != actor.id) other_user = target->uuid.value;
    }
    // Cast to the timestamp's own duration so that the sum below is a Timestamp, the type value_or
    // falls back to.
    const auto lifetime = std::chrono::duration_cast<base::time::Timestamp::duration>(kDefaultLifetime);
    const std::optional<models::DateTime> expires_at = models::DateTime{input.expires_at.value_or(base::time::now() + lifetime)};
    auto created = co_await models::api_token::create(uow->db(), input.name, owner, expires_at);
    if (!created) co_return store_fail(std::move(created.error()));
    // Written in the same unit as the token, so one commit covers both the token and the form's
    // one-time value.
    auto noted = co_await note_form_once(*uow, actor, once, *created);
    if (!noted) co_return fail(std::move(noted.error()));
    // Comes before the log line, which would otherwise name a token whose commit failed.
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    // A token that acts as someone else is worth a trace of who made it; the text itself never is.
    if (other_user)
        VOSKARN_INFO("api token created for another user staff={} user={} token={}", actor.uuid.value.to_string(), other_user->to_string(),
                     created->record.uuid.to_string());
    co_return std::move(*created);
}

// The token a change names, read beside the caller's own token; the caller is judged before the read's answer.
asio::awaitable<Result<std::pair<models::ApiToken, const models::User*>>> find_for_caller(UnitOfWork& uow, const pg::Uuid& uuid) {
    auto token = co_await models::api_token::find_by_uuid(uow.db(), uuid);
    auto actor = co_await uow.actor();
    if (!actor) co_return fail(std::move(actor.error()));
    // A failed read has waited in token until here, so a caller refused above does not learn of
    // it.
    auto allowed = allowed_token(std::move(token), **actor, uuid);
    if (!allowed) co_return fail(std::move(allowed.error()));
    co_return std::pair{std::move(*allowed), *actor};
}

}  // namespace

asio::awaitable<Result<models::NewApiToken>> create(const core::state::AppState& state, Caller& caller, const CreateInput& input) {
    const FormOnce<models::NewApiToken> none;
    co_return co_await create_for(state, caller, input, none);
}

asio::awaitable<Result<models::NewApiToken>> create(const core::state::AppState& state, const models::User& actor,
                                                    const CreateInput& input) {
    Caller caller(actor);
    // none and caller live in this coroutine's frame and create_for takes both by reference;
    // awaiting it here keeps them alive until it has finished.
    const FormOnce<models::NewApiToken> none;
    co_return co_await create_for(state, caller, input, none);
}

asio::awaitable<Result<models::NewApiToken>> create(const core::state::AppState& state, const models::User& actor, const CreateInput& input,
                                                    const FormOnce<models::NewApiToken>& once) {
    Caller caller(actor);
    co_return co_await create_for(state, caller, input, once);
}

asio::awaitable<Result<models::ApiToken>> revoke(const core::state::AppState& state, Caller& caller, const pg::Uuid& uuid) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto token = co_await find_for_caller(*uow, uuid);
    if (!token) co_return fail(std::move(token.error()));
    // The row read above is not checked for its state; the store call decides whether the token is
    // still active.
    auto revoked = co_await models::api_token::revoke(uow->db(), token->first);
    if (!revoked) {
        if (revoked.error().is(models::DbError::Kind::ApiTokenInactive))
            co_return fail(OpError::conflict(Reason::TokenNotActive, "API token is not active."));
        co_return store_fail(std::move(revoked.error()));
    }
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return std::move(*revoked);
}

asio::awaitable<Result<models::ApiToken>> revoke(const core::state::AppState& state, const models::User& actor, const pg::Uuid& uuid) {
    Caller caller(actor);
    co_return co_await revoke(state, caller, uuid);
}

asio::awaitable<Result<void>> remove(const core::state::AppState& state, Caller& caller, const pg::Uuid& uuid) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto token = co_await find_for_caller(*uow, uuid);
    if (!token) co_return fail(std::move(token.error()));
    auto removed = co_await models::api_token::remove(uow->db(), token->first);
    if (!removed) {
        // The token was found and allowed above, so not found at this point is taken to mean that
        // the row is there but not yet revoked.
        if (removed.error().is(models::DbError::Kind::ApiTokenNotFound))
            co_return fail(OpError::conflict(Reason::TokenNotRevoked, "API token must be revoked before deletion."));
        co_return store_fail(std::move(removed.error()));
    }
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> remove(const core::state::AppState& state, const models::User& actor, const pg::Uuid& uuid) {
    Caller caller(actor);
    co_return co_await remove(state, caller, uuid);
}

}  // namespace ops::api_token
