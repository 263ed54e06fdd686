/*
 * Opens the caller's own event stream. The query is decoded first, then the origin is checked,
 * then the bearer token, and the first of these to fail answers at once. What is left becomes
 * StreamOptions, whose scopes hold nothing but the caller's user scope, and the shared stream code
 * opens the stream from them.
 */
#include "mcp/sse.hpp"

#include <algorithm>

#include "face/event_stream.hpp"
#include "base/unicode.hpp"
#include "state/app_state.hpp"
#include "db/event_scope.hpp"
#include "face/state.hpp"
#include "mcp/auth.hpp"

namespace mcp::sse {

namespace {

// "user:<the caller's username>" and nothing else: no other user, no team, repository, pull or thread.
bool is_own_scope(std::string_view text, std::string_view username) {
    // For the username ana, "user:ana" passes, "ana" has no colon, and "user:ana:1" is refused for
    // its second colon before any part is compared.
    auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
    return text.substr(0, colon) == "user" && text.substr(colon + 1) == username;
}

}  // namespace

std::expected<EventStreamQuery, http::Rejection> read_query(std::string_view raw) { return face::event_stream::read_query(raw, false); }

std::optional<std::int64_t> header_cursor(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    // A byte above 0x7e fails here whether char is signed or not: as a signed char it is negative
    // and so below 0x20.
    if (!std::all_of(value->begin(), value->end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); })) return std::nullopt;
    auto n = http::Params::parse_int<std::int64_t>(*value);
    if (!n) return std::nullopt;
    return *n;
}

boost::asio::awaitable<http::Response> event_stream_handler(http::Request& req) {
    auto query = read_query(req.query());
    if (!query) co_return query.error().response();
    const core::state::AppState state = core::state::from(req);
    if (auto refused = refuse_foreign_origin(state, req.headers())) co_return std::move(*refused);
    auto user = co_await authenticate_bearer(state, req.headers());
    if (!user) co_return std::move(user.error());

    face::event_stream::StreamOptions options;
    const auto own = models::EventScope::user(user->id);
    for (const auto& text : query->scope) {
        if (!is_own_scope(text, user->username.value)) co_return http::Response::text(400, "Invalid scope '" + text + "'.");
        options.scopes.push_back(own);
    }
    // A query that names no scope still follows the caller's own, so the scopes handed on are
    // never empty.
    if (options.scopes.empty()) options.scopes.push_back(own);
    for (const auto& k : query->kind) {
        auto trimmed = base::unicode::trim(k);
        if (!trimmed.empty()) options.kinds.emplace_back(trimmed);
    }
    // The query key wins over the header; the header is read just when the query gave no cursor.
    options.cursor = query->last_event_id ? query->last_event_id : header_cursor(req.headers().get("last-event-id"));
    options.client_gone = req.client_gone();
    auto res = co_await face::event_stream::open(state, *user, options);
    co_return res;
}

}  // namespace mcp::sse
