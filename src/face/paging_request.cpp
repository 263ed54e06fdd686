/*
 * Joins the paging parsers to HTTP requests: link bases come from the application state, the query
 * from the request target, and a parse error becomes a rejection through one shared helper, so
 * both extractors refuse alike.
 */
#include "face/paging_request.hpp"

namespace core::paging {
namespace {

PublicBases bases_of(const core::state::AppState& state) { return PublicBases{state.base_url, state.api_base_url}; }

// The parser supplies only the body; the status is fixed here.
http::Rejection rejection(const QueryRejection& r) { return http::Rejection{400, r.body()}; }

}  // namespace

std::expected<Paging, http::Rejection> paging_from_request(const http::Request& req, const core::state::AppState& state) {
    auto p = Paging::from_request(bases_of(state), req.target());
    if (!p) return std::unexpected(rejection(p.error()));
    return std::move(*p);
}

std::expected<CursorPaging, http::Rejection> cursor_paging_from_request(const http::Request& req, const core::state::AppState& state) {
    auto p = CursorPaging::from_request(bases_of(state), req.target());
    if (!p) return std::unexpected(rejection(p.error()));
    return std::move(*p);
}

}  // namespace core::paging
