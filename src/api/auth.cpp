/*
 * Turns the `authorization` header, and for the event stream the browser session as well, into a
 * RouteCaller or a refusal. RouteCaller::of branches on Needs: an optional caller keeps whatever
 * token the header yields, a stream caller is resolved to a user at once, and the other two need a
 * token, which Actor also has judged before the route runs. Later judgements go through the same
 * RouteCaller and leave their mark in `judged_`, `auth_` or `operation_`. `settled` reads those
 * marks to tell whether a refusal by the route may stand.
 */
#include "api/auth.hpp"

#include "face/session_age.hpp"

#include "base/uuid.hpp"
#include "state/app_state.hpp"
#include "http/authorization.hpp"
#include "http/session.hpp"
#include "ops/token_standing.hpp"

namespace api::auth {

// Sorts the header into three outcomes that callers treat differently. Missing and Unusable are
// both 401 on a token route and both no caller on an optional one, but the event stream lets
// Missing fall back to the session and refuses Unusable.
BearerCredential bearer_token(const http::Headers& headers) {
    auto cred = http::authorization::parse(headers.get("authorization"));
    if (std::holds_alternative<http::authorization::None>(cred)) return Missing{};
    if (auto* b = std::get_if<http::authorization::Bearer>(&cred)) return Token{std::move(b->token)};
    // The user part of a Basic credential is ignored; an empty password carries no token.
    if (auto* b = std::get_if<http::authorization::Basic>(&cred); b && !b->password.empty()) return Token{std::move(b->password)};
    // Reached by whatever the parser yields besides the cases above, and by a Basic credential
    // with an empty password.
    return Unusable{};
}

namespace {

// The header's token text: 401 "api_token" for a missing or unusable header, before any database work.
ApiResult<std::string> presented_token(const http::Request& req) {
    auto cred = bearer_token(req.headers());
    auto* token = std::get_if<Token>(&cred);
    if (!token) return std::unexpected(ApiError::unauthorized("api_token", "Invalid API token."));
    return std::move(token->text);
}

// The token's row, judged with its user.
boost::asio::awaitable<ApiResult<ApiAuth>> authenticate_token(pg::Executor db, std::string token_text) {
    auto row = co_await models::api_token::find_by_token(db, token_text);
    if (!row) co_return std::unexpected(api_error_from_db(row.error()));
    auto user = co_await models::api_token::resolve_user(db, *row);
    if (!user) co_return std::unexpected(api_error_from_db(user.error()));
    co_return ApiAuth{std::move(*row), std::move(*user)};
}

// Folds Missing and Unusable into nullopt, so a public read never fails on a bad header.
std::optional<std::string> optional_token(const http::Request& req) {
    auto cred = bearer_token(req.headers());
    if (auto* t = std::get_if<Token>(&cred)) return std::move(t->text);
    return std::nullopt;
}

}  // namespace

ApiResult<void> require_staff(const core::access::Viewer& viewer) {
    // Built as a store error so that the refusal takes the same path, code and wording as
    // UserNotStaff does in api_error_from_db.
    if (!viewer.staff) return std::unexpected(api_error_from_db(models::DbError(models::DbError::Kind::UserNotStaff)));
    return {};
}

namespace {

// Resolves a token for the stream alone. Only the unknown token gets its own answer here; other
// failures keep the usual mapping, which would have made the unknown one a 401.
boost::asio::awaitable<ApiResult<models::User>> token_user(const core::state::AppState& state, const std::string& credential) {
    auto user = co_await ops::token::user_of(state.db, credential);
    if (user) co_return std::move(*user);
    // The stream answers an unknown token like a malformed header: forbidden, not "log in first".
    if (ops::token::standing_of(user.error()) == ops::token::Standing::Unknown)
        co_return std::unexpected(ApiError::forbidden("api_token", "Invalid API token."));
    co_return std::unexpected(api_error_from_db(user.error()));
}

// Has three outcomes: an error refuses the request, an empty optional means nobody is signed in,
// and a value is the signed-in user. Callers must check both layers.
boost::asio::awaitable<ApiResult<std::optional<models::User>>> session_user(http::Request& req, const core::state::AppState& state) {
    auto* s = http::session(req);
    if (!s) co_return std::unexpected(ApiError::internal("session", "An internal error occurred."));
    auto text = s->get("user_uuid");
    if (!text) co_return std::optional<models::User>();
    auto uuid = base::uuid::parse(*text);
    if (!uuid) co_return std::unexpected(ApiError::forbidden("session", "Invalid session."));
    const models::UserUuid user_uuid{*uuid};
    auto found = co_await models::user::find_for_session(state.db, user_uuid, face::session_age::session_id(*s));
    if (!found) {
        // The general mapping would answer 404 here, as if the requested resource were absent; a
        // session naming no user is a 403 instead.
        if (found.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(ApiError::forbidden("session", "Session user is invalid."));
        co_return std::unexpected(api_error_from_db(found.error()));
    }
    // Tested before the age of the sign-in, so an inactive user gets 403 even when the session has
    // also expired.
    if (!found->user.is_active.value) co_return std::unexpected(ApiError::forbidden("session", "Session user is inactive."));
    // An expired sign-in, one from before a password change or one ended by a sign-out is no sign-in at all.
    if (!face::session_age::is_current(*s, *found, state.session_lifetime)) co_return std::optional<models::User>();
    co_return std::optional<models::User>(std::move(found->user));
}

// The caller of the event stream: the user of an API token or of the signed-in browser session.
boost::asio::awaitable<ApiResult<models::User>> session_or_token_user(http::Request& req, const core::state::AppState& state) {
    std::optional<models::User> from_token;
    auto cred = bearer_token(req.headers());
    // Refused before the session is looked at, so a valid cookie does not rescue a malformed
    // header.
    if (std::holds_alternative<Unusable>(cred)) co_return std::unexpected(ApiError::forbidden("api_token", "Invalid API token."));
    if (auto* t = std::get_if<Token>(&cred)) {
        auto u = co_await token_user(state, t->text);
        if (!u) co_return std::unexpected(u.error());
        from_token = std::move(*u);
    }
    // Read even when the token already gave a user, because a disagreement between the two must be
    // noticed. An invalid session therefore also refuses a request whose token is good.
    auto from_session = co_await session_user(req, state);
    if (!from_session) co_return std::unexpected(from_session.error());
    if (from_token && *from_session) {
        // With token user 7 and session user 9 the request is a 403; with 7 on both sides it goes
        // on as 7.
        if (from_token->id != (*from_session)->id)
            co_return std::unexpected(ApiError::forbidden("auth_conflict", "API token and session cookie resolve to different users."));
        co_return std::move(*from_token);
    }
    if (from_token) co_return std::move(*from_token);
    if (*from_session) co_return std::move(**from_session);
    co_return std::unexpected(ApiError::unauthorized("auth", "Authentication required."));
}

}  // namespace

// Keeps only a pointer to the state, so the state must outlive the caller.
RouteCaller::RouteCaller(const core::state::AppState& state, Needs needs, std::optional<std::string> token)
    : state_(&state), needs_(needs), token_(std::move(token)) {}
RouteCaller::~RouteCaller() = default;

boost::asio::awaitable<ApiResult<RouteCaller>> RouteCaller::of(http::Request& req, const core::state::AppState& state, Needs needs) {
    if (needs == Needs::Optional) co_return RouteCaller(state, needs, optional_token(req));
    if (needs == Needs::SessionOrToken) {
        auto user = co_await session_or_token_user(req, state);
        if (!user) co_return std::unexpected(std::move(user.error()));
        // No token is kept, so `anonymous` is true and `settled` answers true without a further
        // judgement; `auth`, `viewer` and `operation` dereference the token and must not be used
        // on this caller.
        RouteCaller caller(state, needs, std::nullopt);
        caller.user_ = std::move(*user);
        co_return caller;
    }
    auto token = presented_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    RouteCaller caller(state, needs, std::move(*token));
    if (needs == Needs::Actor) {
        // The answer stays in `auth_` and moves along with the caller, so the route's own `auth`
        // call costs no query.
        auto judged = co_await caller.auth();
        if (!judged) co_return std::unexpected(std::move(judged.error()));
    }
    co_return caller;
}

boost::asio::awaitable<ApiResult<ApiAuth>> RouteCaller::auth() { return auth(pg::Executor(state_->db)); }

boost::asio::awaitable<ApiResult<ApiAuth>> RouteCaller::auth(pg::Executor db) {
    // Tests whether a judgement exists, not whether it succeeded: a refusal is kept and repeated
    // too. If the query throws, nothing is stored and a later call asks again.
    if (!auth_) {
        auth_ = co_await authenticate_token(db, *token_);
        judged_ = true;
    }
    co_return *auth_;
}

// Unlike `auth`, the answer is not kept, so a second call queries again.
boost::asio::awaitable<ApiResult<core::access::Viewer>> RouteCaller::viewer(pg::Executor db) {
    auto found = co_await models::api_token::find_caller(db, *token_);
    co_return viewer_of(found);
}

ApiResult<core::access::Viewer> RouteCaller::viewer_of(const models::DbResult<models::api_token::TokenCaller>& found) {
    // Set before the checks, because a refused token has been judged just as much as an accepted
    // one.
    judged_ = true;
    if (!found) return std::unexpected(api_error_from_db(found.error()));
    if (auto usable = models::api_token::check_caller(*found); !usable) return std::unexpected(api_error_from_db(usable.error()));
    return core::access::Viewer{found->user_id.value, found->is_staff.value, found->is_active.value};
}

ops::Caller& RouteCaller::operation() {
    // The operations' caller is neither copied nor moved: it is made where it stays.
    if (!operation_) operation_.reset(new ops::Caller(ops::Caller::token(*token_)));
    return *operation_;
}

// An operation counts only once it holds a user or a refusal; one merely created by `operation`
// leaves this false, and the token still has to be judged.
bool RouteCaller::settled() const {
    if (needs_ == Needs::Optional || anonymous() || judged_) return true;
    return operation_ && (operation_->user() || operation_->refused());
}

}  // namespace api::auth
