#pragma once
// The MCP face: POST and GET on the one path /api/v1/mcp.
#include "http/router.hpp"

namespace mcp {

// The POST body may be as large as an upload (files travel inside tool arguments as base64).
http::Router router();

}  // namespace mcp
