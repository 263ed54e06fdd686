#include "face/state.hpp"

#include "http/request.hpp"

#include <stdexcept>

namespace core::state {

const AppState& from(const http::Request& req) {
    auto* p = req.ext<std::shared_ptr<const AppState>>();
    if (!p || !*p) throw std::logic_error("AppState is not attached to this request");
    return **p;
}

void attach(http::Request& req, std::shared_ptr<const AppState> state) { req.insert_ext(std::move(state)); }

}  // namespace core::state
