#pragma once
// Every browser route of the system. A path no route matches (a page not built yet among them) answers the
// 404 error page; paths of the API, MCP and Git keep an empty 404. Layers, outermost first: the server-error logger (also on /static), the
// security headers, the theme middleware (not on /static), the refusal pages (bare-text refusals as error pages), the handler; start-up
// adds the CSRF layer around all of it.
#include <filesystem>
#include <memory>

#include "state/app_state.hpp"
#include "http/router.hpp"
#include "web/docs/sources.hpp"

namespace web {

// `reference` is what the REST and MCP faces describe of themselves, for the reference pages.
http::Router router(std::filesystem::path static_dir, core::state::AppState state, std::shared_ptr<const docs::LazySources> reference);

// The headers every answer of the web face carries (its content policy on HTML, no framing, no sniffing),
// where the answer did not set its own; also for a page answered before any route.
void add_security_headers(http::Response& res);

}  // namespace web
