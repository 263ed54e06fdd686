#pragma once
// Who calls the MCP endpoint: the owner of the API token sent as "Bearer <token>". The failure is a finished
// answer (401 or 403, a JSON-RPC error -32000 without an id) that both entry points send unchanged; the
// store's reasons are never shown.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>

#include "db/user.hpp"
#include "http/headers.hpp"
#include "http/response.hpp"

namespace core::state {
struct AppState;
}

namespace mcp {

// Two reads (the token, then its owner) and no write. A 401 carries the Bearer challenge.
boost::asio::awaitable<std::expected<models::User, http::Response>> authenticate_bearer(const core::state::AppState& state,
                                                                                        const http::Headers& headers);

// The transport's guard against DNS rebinding, asked before anything else: a request whose `Origin` names a
// site other than this server (its base or API base URL's origin, or any loopback origin while the server
// listens on loopback only) is refused with 403 and a JSON-RPC error without an id. No `Origin` (a client
// that is not a browser page) passes.
std::optional<http::Response> refuse_foreign_origin(const core::state::AppState& state, const http::Headers& headers);

}  // namespace mcp
