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

// The caller of a token route judged in full: the token's row and the user it speaks for, as judged once in
// the request. A route acts as `user`; nothing reads the user again through the token.
struct ApiAuth {
    models::ApiToken token;
    models::User user;
};

// The caller of a route, built by the route frame (api/route_frame.hpp) alone and judged as deeply as the
// route needs. Needs::Viewer reads only the header (401 "api_token" for a missing or unusable one); the route
// judges the token with its first read, in the same round (`viewer`, `viewer_beside`, `viewer_of`, or in full
// `auth_beside`), or hands it to its operation (`operation`), whose unit of work judges it in its first round.
// Needs::Actor has it judged in full at once, before the route runs (`auth`). Every way goes through the
// caller, which so knows whether the token was judged; the frame judges it alone only for a route that refused
// without it.
class RouteCaller {
public:
    // Optional: a public read, for which a missing or unusable header is no caller at all, not a refusal; the
    // route orders a given token among its input itself. SessionOrToken: the event stream, whose caller is the
    // user of a token or of the signed-in browser session, judged in full before the route runs.
    enum class Needs { Viewer, Actor, Optional, SessionOrToken };

    RouteCaller(RouteCaller&&) noexcept = default;
    RouteCaller& operator=(RouteCaller&&) noexcept = default;
    ~RouteCaller();

    // No token: Needs::Optional with a header that yields none, or Needs::SessionOrToken.
    bool anonymous() const { return !token_; }
    // The caller of a Needs::SessionOrToken route; only there.
    const models::User& user() const { return *user_; }
    // The header's token text; only when not anonymous.
    const std::string& token() const { return *token_; }
    // The caller judged in full: the token's row and its user; the frame's judgement for Needs::Actor. Judged
    // once: a later call answers the same judgement without a round.
    boost::asio::awaitable<ApiResult<ApiAuth>> auth();
    // `auth` judged on `db` (a batch's, for `auth_beside`).
    boost::asio::awaitable<ApiResult<ApiAuth>> auth(pg::Executor db);
    // The token's user as a viewer, judged on `db`: 401 "api_token" for an unknown token, 403 for a revoked or
    // expired one or an inactive user.
    boost::asio::awaitable<ApiResult<core::access::Viewer>> viewer(pg::Executor db);
    // `viewer` for a caller the route read itself beside its own read (models::api_token::find_caller's answer).
    ApiResult<core::access::Viewer> viewer_of(const models::DbResult<models::api_token::TokenCaller>& found);
    // The caller of an operation, judged in its unit of work; one per request.
    ops::Caller& operation();
    // Whether a refusal of the route may stand as it is: the token was judged in this request, by any of the
    // ways above, or there is none the frame is to judge.
    bool settled() const;

private:
    friend class Frame;
    static boost::asio::awaitable<ApiResult<RouteCaller>> of(http::Request& req, const core::state::AppState& state, Needs needs);
    RouteCaller(const core::state::AppState& state, Needs needs, std::optional<std::string> token);

    const core::state::AppState* state_;
    Needs needs_;
    std::optional<std::string> token_;
    std::optional<ApiResult<ApiAuth>> auth_;
    std::optional<models::User> user_;
    std::unique_ptr<ops::Caller> operation_;
    bool judged_ = false;
};

// A viewer who is not staff is refused as resolve_staff_user refuses them (403 "staff_only").
ApiResult<void> require_staff(const core::access::Viewer& viewer);

// The caller judged in full and the route's first read, in one round on the batch's connection.
template <class T>
boost::asio::awaitable<std::tuple<ApiResult<ApiAuth>, T>> auth_beside(pg::Batch& batch, RouteCaller& caller,
                                                                      boost::asio::awaitable<T> first) {
    pg::Executor db(batch);
    return batch.both(caller.auth(db), std::move(first));
}

// The token's user as a viewer and the route's first read, in one round on the batch's connection.
template <class T>
boost::asio::awaitable<std::tuple<ApiResult<core::access::Viewer>, T>> viewer_beside(pg::Batch& batch, RouteCaller& caller,
                                                                                     boost::asio::awaitable<T> first) {
    pg::Executor db(batch);
    return batch.both(caller.viewer(db), std::move(first));
}

}  // namespace api::auth
