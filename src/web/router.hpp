#pragma once
// Every browser route of the system. A page that is not built yet has no route: its path answers like any
// unmatched path (404, empty body). Layers, outermost first: the server-error logger (also on /static), the
// theme middleware (not on /static), the handler; start-up adds the CSRF layer around all of it.
#include <filesystem>
#include <memory>

#include "core/state.hpp"
#include "http/router.hpp"
#include "web/docs/sources.hpp"

namespace web {

// `reference` is what the REST and MCP faces describe of themselves, for the reference pages.
http::Router router(std::filesystem::path static_dir, core::state::AppState state, std::shared_ptr<const docs::Sources> reference);

}  // namespace web
