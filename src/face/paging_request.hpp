#pragma once
// The paging extractors: read the paging query of a request and its link base from the application state.
#include <expected>

#include "core/paging.hpp"
#include "state/app_state.hpp"
#include "http/extract.hpp"
#include "http/request.hpp"

namespace core::paging {

// A query that does not decode is refused before the handler runs: 400, plain text,
// "Failed to deserialize query string: ..." on every face.
std::expected<Paging, http::Rejection> paging_from_request(const http::Request& req, const core::state::AppState& state);
std::expected<CursorPaging, http::Rejection> cursor_paging_from_request(const http::Request& req, const core::state::AppState& state);

}  // namespace core::paging
