#pragma once
// The four faces as the assembly mounts them. A face whose owner has not built it yet answers not found
// here; each owner replaces its function's body with a call into its own directory.
#include "state/app_state.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <filesystem>
#include <string_view>

namespace server::faces {

// The six Git smart HTTP routes. They sit outside the body-limit, session, CSRF and rate-limit layers; the
// only layer around them is the one that attaches the state to every request.
http::Router git_router();
// POST and GET /api/v1/mcp.
http::Router mcp_router();
// GET /api, /api/, /api/v1, /api/v1/ -> 303 /docs/api, and the JSON 404 for unmatched paths under /api/v1.
http::Router api_router();
// The web pages and /static, with the web router's own middleware.
http::Router web_router(std::filesystem::path static_dir, core::state::AppState state);

// The JSON 404 of the API: {"error":"not_found","detail":"Not found."}.
http::Response api_not_found();

// A request head too large to read (414 or 431), answered in the words of the face its path names, as far as
// the path was read: the REST API's JSON error body ("uri_too_long", "header_fields_too_large"), plain text
// to Git and MCP clients (as every refusal of theirs before a handler), the site's error page elsewhere.
http::Response head_refusal(http::HeadTooLarge what, std::string_view path);

}  // namespace server::faces
