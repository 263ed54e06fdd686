#pragma once
// Who calls the REST API. One reader of the `authorization` header serves every face that takes an API
// token: "Bearer <token>", or the token as the password of a Basic credential (the user part is ignored).
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "api/error.hpp"
#include "core/access.hpp"
#include "db/api_token.hpp"
#include "db/user.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "pg/batch.hpp"

namespace core::state {
struct AppState;
}

namespace api::auth {

struct Token {
    std::string text;  // may be empty
};
struct Missing {};
struct Unusable {};
using BearerCredential = std::variant<Token, Missing, Unusable>;

// Reads only the first `authorization` header; never fails.
BearerCredential bearer_token(const http::Headers& headers);

// The authenticated caller of a token route: the token row only. Handlers load the user again from it.
struct ApiAuth {
    models::ApiToken token;
};

// The acting user of an operation: the caller read again through the token (403 when the token was revoked
// or expired or its user made inactive since authentication), on a pooled connection given back at once.
boost::asio::awaitable<ApiResult<models::User>> actor(const core::state::AppState& state, const ApiAuth& auth);

// The token text when the header yields one; never refuses.
struct OptionalApiToken {
    std::optional<std::string> token;
};

// 401 "api_token" for a missing, unusable or unknown token; 403 for a revoked or expired token or an
// inactive user.
boost::asio::awaitable<ApiResult<ApiAuth>> authenticate(const http::Request& req, const core::state::AppState& state);
// authenticate in two steps, for a handler that reads the token beside its own reads on one connection: the
// header's token text (or authenticate's 401, before any database work), then the token's row on `db`.
ApiResult<std::string> presented_token(const http::Request& req);
boost::asio::awaitable<ApiResult<ApiAuth>> authenticate_token(pg::Executor db, std::string token_text);
// authenticate_token with its refusals, for a handler that needs of its caller no more than an access decision
// does: the token's user as a viewer.
boost::asio::awaitable<ApiResult<core::access::Viewer>> authenticate_viewer(pg::Executor db, std::string token_text);
// authenticate_viewer's judgement of a caller read already (models::api_token::find_caller's answer).
ApiResult<core::access::Viewer> viewer_of(const models::DbResult<models::api_token::TokenCaller>& caller);
OptionalApiToken optional_token(const http::Request& req);

// The caller of a route, judged as deeply as the route needs. A route that needs of its caller no more than an
// access decision does (every read) reads only the header here (authenticate's 401 for a missing or unusable
// token) and judges the token with its first read, in the same round (`viewer_beside`); any other route has
// it judged in full at once, as authenticate does.
class RouteCaller {
public:
    enum class Needs { Viewer, Actor };
    static boost::asio::awaitable<ApiResult<RouteCaller>> of(const http::Request& req, const core::state::AppState& state, Needs needs);

    const std::string& token() const { return token_; }
    // The caller judged in full, as authenticate does: the judgement of `of` for Needs::Actor, else made now.
    boost::asio::awaitable<ApiResult<ApiAuth>> auth() const;
    // A refusal of the route's input before its first read: a token not judged yet is judged alone first, so a
    // bad token is refused ahead of the input, in authenticate's order.
    boost::asio::awaitable<http::Response> refuse(http::Response input_refusal) const;

private:
    RouteCaller(const core::state::AppState& state, std::string token) : state_(&state), token_(std::move(token)) {}
    const core::state::AppState* state_;
    std::string token_;
    std::optional<ApiAuth> judged_;
};

// A viewer who is not staff is refused as resolve_staff_user refuses them (403 "staff_only").
ApiResult<void> require_staff(const core::access::Viewer& viewer);

// The token's user as a viewer and the route's first read, in one round on the batch's connection.
template <class T>
boost::asio::awaitable<std::tuple<ApiResult<core::access::Viewer>, T>> viewer_beside(pg::Batch& batch, std::string token,
                                                                                     boost::asio::awaitable<T> first) {
    pg::Executor db(batch);
    return batch.both(authenticate_viewer(db, std::move(token)), std::move(first));
}

// The caller of the event stream: the user of an API token or of the signed-in browser session.
struct SessionOrTokenUser {
    models::User user;
};
boost::asio::awaitable<ApiResult<SessionOrTokenUser>> authenticate_session_or_token(http::Request& req, const core::state::AppState& state);
boost::asio::awaitable<ApiResult<models::User>> token_user(const core::state::AppState& state, const std::string& credential);
boost::asio::awaitable<ApiResult<std::optional<models::User>>> session_user(http::Request& req, const core::state::AppState& state);

}  // namespace api::auth
