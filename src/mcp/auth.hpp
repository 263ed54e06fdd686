#pragma once
// Who calls the MCP endpoint: the owner of the API token sent as "Bearer <token>". The failure is a finished
// answer (401 or 403, a JSON-RPC error -32000 without an id) that both entry points send unchanged; the
// store's reasons are never shown.
#include <boost/asio/awaitable.hpp>

#include <expected>

#include "db/user.hpp"
#include "http/headers.hpp"
#include "http/response.hpp"

namespace core::state {
struct AppState;
}

namespace mcp {

// Two reads (the token, then its owner) and no write.
boost::asio::awaitable<std::expected<models::User, http::Response>> authenticate_bearer(const core::state::AppState& state,
                                                                                       const http::Headers& headers);

}  // namespace mcp
