#pragma once
// Who calls the REST API. One reader of the `authorization` header serves every face that takes an API
// token: "Bearer <token>", or the token as the password of a Basic credential (the user part is ignored).
#include <boost/asio/awaitable.hpp>

#include <memory>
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
#include "ops/caller.hpp"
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

// A caller judged in two steps: the header's token text (401 "api_token" for a missing or unusable header,
// before any database work), then the token's row on `db` (401 "api_token" for an unknown token; 403 for a
// revoked or expired token or an inactive user).
ApiResult<std::string> presented_token(const http::Request& req);
boost::asio::awaitable<ApiResult<ApiAuth>> authenticate_token(pg::Executor db, std::string token_text);
// authenticate_token with its refusals, for a handler that needs of its caller no more than an access decision
// does: the token's user as a viewer.
boost::asio::awaitable<ApiResult<core::access::Viewer>> authenticate_viewer(pg::Executor db, std::string token_text);
// authenticate_viewer's judgement of a caller read already (models::api_token::find_caller's answer).
ApiResult<core::access::Viewer> viewer_of(const models::DbResult<models::api_token::TokenCaller>& caller);
OptionalApiToken optional_token(const http::Request& req);

class RouteCaller;

// The token's user as a viewer, judged on `db` for the caller of a route, which keeps the judgement (see
// RouteCaller::judged).
boost::asio::awaitable<ApiResult<core::access::Viewer>> authenticate_viewer(pg::Executor db, RouteCaller& caller);
// viewer_of for the caller of a route: the caller read beside a route's own read is its judgement.
ApiResult<core::access::Viewer> viewer_of(RouteCaller& caller, const models::DbResult<models::api_token::TokenCaller>& found);

// The caller of a route, built by the route frame (api/route_frame.hpp) alone and judged as deeply as the
// route needs. Needs::Viewer reads only the header (presented_token's 401); the route judges the token with its
// first read, in the same round (`viewer_beside`, `repo::gated_for_viewer`), or hands it to its operation
// (`operation`), whose unit of work judges it in its first round. Needs::Actor has it judged in full at once,
// before the route runs (`auth`). Each of these ways keeps that the token was judged, so the frame judges it
// alone only for a route that refused without judging it (never for Needs::Optional, whose route orders the
// token among its input itself).
class RouteCaller {
public:
    // Optional: a public read, for which a missing or unusable header is no caller at all, not a refusal.
    enum class Needs { Viewer, Actor, Optional };

    RouteCaller(RouteCaller&&) noexcept = default;
    RouteCaller& operator=(RouteCaller&&) noexcept = default;
    ~RouteCaller();

    // No token with Needs::Optional and a header that yields none.
    bool anonymous() const { return !token_; }
    // The header's token text; only when not anonymous.
    const std::string& token() const { return *token_; }
    // The caller judged in full (authenticate_token): the frame's judgement for Needs::Actor, else made now.
    boost::asio::awaitable<ApiResult<ApiAuth>> auth();
    // The caller of an operation, judged in its unit of work; one per request.
    ops::Caller& operation();
    // Whether the token was judged in this request, by any of the ways above.
    bool judged() const;

private:
    friend class Frame;
    friend boost::asio::awaitable<ApiResult<core::access::Viewer>> authenticate_viewer(pg::Executor db, RouteCaller& caller);
    friend ApiResult<core::access::Viewer> viewer_of(RouteCaller& caller, const models::DbResult<models::api_token::TokenCaller>& found);
    static boost::asio::awaitable<ApiResult<RouteCaller>> of(const http::Request& req, const core::state::AppState& state, Needs needs);
    RouteCaller(const core::state::AppState& state, std::optional<std::string> token);

    const core::state::AppState* state_;
    std::optional<std::string> token_;
    std::optional<ApiAuth> auth_;
    std::unique_ptr<ops::Caller> operation_;
    bool judged_ = false;
};

// A viewer who is not staff is refused as resolve_staff_user refuses them (403 "staff_only").
ApiResult<void> require_staff(const core::access::Viewer& viewer);

// The token's user as a viewer and the route's first read, in one round on the batch's connection.
template <class T>
boost::asio::awaitable<std::tuple<ApiResult<core::access::Viewer>, T>> viewer_beside(pg::Batch& batch, RouteCaller& caller,
                                                                                     boost::asio::awaitable<T> first) {
    pg::Executor db(batch);
    return batch.both(authenticate_viewer(db, caller), std::move(first));
}

// The caller of the event stream: the user of an API token or of the signed-in browser session.
struct SessionOrTokenUser {
    models::User user;
};
boost::asio::awaitable<ApiResult<SessionOrTokenUser>> authenticate_session_or_token(http::Request& req, const core::state::AppState& state);
boost::asio::awaitable<ApiResult<models::User>> token_user(const core::state::AppState& state, const std::string& credential);
boost::asio::awaitable<ApiResult<std::optional<models::User>>> session_user(http::Request& req, const core::state::AppState& state);

}  // namespace api::auth
