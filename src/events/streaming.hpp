#pragma once
// Event-stream messages: turning a live envelope or a stored event into one message, and the exact bytes of
// every message the event streams send.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tail_event.hpp"
#include "events/render.hpp"

namespace events_server::streaming {

struct StreamMessage {
    std::string id;     // the event id in decimal
    std::string event;  // the kind
    std::string data;   // the HTML or JSON payload; may be empty
};

// Picks the payload the stream carries; never fails.
StreamMessage stream_message(const core::TailEventEnvelope& envelope, bool html);

// A stored event rendered alone, in the one form the stream needs.
EventTask<RenderedEvent> render_event(const AppState& state, models::EventWithActor event);
EventTask<StreamMessage> render_stream_event(const AppState& state, models::EventWithActor event, bool html);

struct BacklogPage {
    std::vector<models::EventWithActor> events;
    bool has_more = false;  // 100 rows came back: ask again after the last id
};
inline constexpr std::int64_t kBacklogPage = 100;
// The next stored events after `cursor` matching the stream's scopes and kinds, oldest first; with `until`,
// none above it.
EventTask<BacklogPage> next_backlog_page(const AppState& state, const std::vector<models::EventScope>& scopes,
                                         const std::vector<std::string>& kinds, models::EventId cursor,
                                         std::optional<models::EventId> until);

// Wire bytes. Lines end in LF alone; each message ends with an empty line.
std::string event_message_bytes(const StreamMessage& message);
std::string comment_message_bytes(std::string_view text);
// Whole milliseconds; anything smaller is dropped.
std::string retry_message_bytes(std::chrono::nanoseconds delay);
std::string keep_alive_message_bytes();

}  // namespace events_server::streaming
