#pragma once
// Who calls the MCP endpoint: the owner of the API token sent as "Bearer <token>". The failure is a finished
// answer (401 or 403, a JSON-RPC error -32000 without an id) that both entry points send unchanged; the
// store's reasons are never shown.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "db/error.hpp"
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
// authenticate_bearer in two steps, for a tool whose unit of work judges the token (ops/caller.hpp): the
// header's token (or the 401 of a missing one, before any database work), then the answer for the
// judgement's failure: 401 for an unknown token, 500 for a store that failed, else 403.
std::expected<std::string, http::Response> presented_bearer(const http::Headers& headers);
http::Response caller_refusal(const models::DbError& refused);

// The transport's guard against DNS rebinding, asked before anything else: a request whose `Origin` names a
// site other than this server (its base or API base URL's origin, or any loopback origin while the server
// listens on loopback only) is refused with 403 and a JSON-RPC error without an id. No `Origin` (a client
// that is not a browser page) passes.
std::optional<http::Response> refuse_foreign_origin(const core::state::AppState& state, const http::Headers& headers);

}  // namespace mcp
