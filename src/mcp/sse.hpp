#pragma once
// GET /api/v1/mcp: the caller's own events as a server-sent event stream. Only the caller's user scope can be
// followed; kinds narrow it; a cursor (the last_event_id query key, else a readable Last-Event-ID header)
// replays what was stored after it before the stream goes live.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "face/event_stream.hpp"
#include "http/extract.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace mcp::sse {

// `html` is not read here.
using EventStreamQuery = face::event_stream::StreamQuery;

// 400 "Failed to deserialize query string: <reason>" for a query that does not decode.
std::expected<EventStreamQuery, http::Rejection> read_query(std::string_view raw);

// The cursor a Last-Event-ID value names: tabs and visible ASCII only, a signed decimal that fits 64 bits.
// Anything else names none.
std::optional<std::int64_t> header_cursor(std::optional<std::string_view> value);

boost::asio::awaitable<http::Response> event_stream_handler(http::Request& req);

}  // namespace mcp::sse
