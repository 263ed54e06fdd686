/*
 * Keeps a shared pointer to the application state in a request's extensions; `find` gives null
 * where none or an empty one was attached, and `from` throws instead.
 */
#include "face/state.hpp"

#include "http/request.hpp"

#include <stdexcept>

namespace core::state {

const AppState& from(const http::Request& req) {
    const AppState* state = find(req);
    if (!state) throw std::logic_error("AppState is not attached to this request");
    return *state;
}

const AppState* find(const http::Request& req) {
    auto* p = req.ext<std::shared_ptr<const AppState>>();
    return p && *p ? p->get() : nullptr;
}

void attach(http::Request& req, std::shared_ptr<const AppState> state) { req.insert_ext(std::move(state)); }

}  // namespace core::state
