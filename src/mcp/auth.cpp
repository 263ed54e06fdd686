#include "mcp/auth.hpp"

#include <string>
#include <variant>

#include "core/state.hpp"
#include "db/api_token.hpp"
#include "http/authorization.hpp"
#include "mcp/rpc.hpp"

namespace mcp {

namespace {

http::Response refusal(int status, std::string message) {
    auto res = write_rpc_response(JsonRpcResponse::failure(std::nullopt, kAuthenticationFailed, std::move(message)));
    res.status = status;
    return res;
}

// A store that failed (no pooled connection in time, the database away) says nothing of the token: a server
// error, never a refusal that would tell a valid token's holder to sign in again.
http::Response store_failure() {
    auto res = write_rpc_response(JsonRpcResponse::failure(std::nullopt, kInternalError, "Internal error."));
    res.status = 500;
    return res;
}

}  // namespace

boost::asio::awaitable<std::expected<models::User, http::Response>> authenticate_bearer(const core::state::AppState& state,
                                                                                       const http::Headers& headers) {
    auto credential = http::authorization::parse_exact_bearer(headers.get("authorization"));
    auto* bearer = std::get_if<http::authorization::Bearer>(&credential);
    if (!bearer) co_return std::unexpected(refusal(401, "Authentication required. Provide a Bearer token."));
    auto token = co_await models::api_token::find_by_token(state.db, bearer->token);
    if (!token) {
        if (token.error().is(models::DbError::Kind::Driver)) co_return std::unexpected(store_failure());
        co_return std::unexpected(refusal(401, "Invalid API token."));
    }
    // Revoked, expired, owner gone or inactive: one answer, so a client learns nothing of which.
    auto user = co_await models::api_token::resolve_user(state.db, *token);
    if (!user) {
        if (user.error().is(models::DbError::Kind::Driver)) co_return std::unexpected(store_failure());
        co_return std::unexpected(refusal(403, "API token user is invalid or inactive."));
    }
    co_return std::move(*user);
}

}  // namespace mcp
