#pragma once
// Every browser route of the system. A page that is not built yet has no route: its path answers like any
// unmatched path (404, empty body). Layers, outermost first: the server-error logger (also on /static), the
// theme middleware (not on /static), the handler; start-up adds the CSRF layer around all of it.
#include <filesystem>

#include "core/state.hpp"
#include "http/router.hpp"

namespace web {

http::Router router(std::filesystem::path static_dir, core::state::AppState state);

}  // namespace web
