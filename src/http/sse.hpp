#pragma once
// Server-sent events. The body polls a generator for the next event and writes a keep-alive comment
// whenever the generator stays quiet for one interval; a pending event is never lost to a keep-alive.
//
//   auto next = [st]() -> asio::awaitable<std::optional<http::SseEvent>> { ... nullopt ends the stream };
//   co_return http::sse_response(next, {.keepalive = 60s, .lifetime = 300s});
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace http {

struct SseEvent {
    std::optional<std::string> id;
    std::optional<std::string> event;
    std::optional<std::string> data;  // split into one "data:" line per line
    std::optional<std::chrono::milliseconds> retry;
    std::optional<std::string> comment;  // ": text"
};

// The wire form of one event, ending with the blank line.
std::string format_sse(const SseEvent& e);

using SseNext = std::function<asio::awaitable<std::optional<SseEvent>>()>;

struct SseOptions {
    std::chrono::nanoseconds keepalive = std::chrono::seconds(15);
    std::string keepalive_text;  // the comment text of a keep-alive (":" alone when empty)
    // The stream ends after this long (zero: no limit); the client reconnects with Last-Event-ID.
    std::chrono::nanoseconds lifetime = std::chrono::nanoseconds::zero();
};

// A 200 text/event-stream answer with cache-control "no-cache" and x-accel-buffering "no".
Response sse_response(SseNext next, SseOptions opts = {});

}  // namespace http
