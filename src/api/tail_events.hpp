#pragma once
// GET /api/v1/tail-events: a server-sent event stream of the stored and live events in the scopes the
// caller names. Stored events after the client's cursor are replayed first, then live events follow until
// the stream's lifetime ends and the client reconnects with the last id it received.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.hpp"
#include "face/event_stream.hpp"
#include "http/extract.hpp"
#include "http/router.hpp"

namespace api::tail_events {

using TailEventsQuery = face::event_stream::StreamQuery;

// 400 "Failed to deserialize query string: ..." for a query that does not fit.
std::expected<TailEventsQuery, http::Rejection> read_query(std::string_view raw);

// The kinds a stream may filter on.
std::span<const std::string_view> stream_event_kinds();
bool is_stream_event_kind(std::string_view kind);

// A resume cursor from the header or the query: 0 or more, else 400 "last_event_id".
ApiResult<std::int64_t> validate_last_event_id(std::int64_t id);

http::Router router();

}  // namespace api::tail_events
