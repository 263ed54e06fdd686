#pragma once
// The application state as the faces reach it: attached to every request at start-up, read by handlers.
#include "state/app_state.hpp"

#include <memory>

namespace http {
class Request;
}

namespace core::state {

// The state attached to every route; handlers read it from the request.
const AppState& from(const http::Request& req);
// The same, or null where nothing attached it (a router assembled without the start-up's outer layer).
const AppState* find(const http::Request& req);
// The layer that attaches `state` to every request passing it.
void attach(http::Request& req, std::shared_ptr<const AppState> state);

}  // namespace core::state
