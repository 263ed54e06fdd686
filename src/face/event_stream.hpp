#pragma once
// The body of every event stream a reader follows (the REST tail and the MCP feed): after the opening comment
// and the reconnect hint, the stored events after an explicit cursor are replayed, then live events follow
// until the stream's lifetime ends. Every event is judged by the one visibility rule, whose judgements are kept
// until a change of access; a change that takes a followed scope from the viewer ends the stream.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/event_scope.hpp"
#include "db/user.hpp"
#include "http/extract.hpp"
#include "http/response.hpp"

namespace core::state {
struct AppState;
}

namespace face::event_stream {

// The query of a stream route: `scope` and `kind`, each as often as given, one `last_event_id` (an empty
// value counts as absent) and, where the route takes it, one `html` ("true" or "false").
struct StreamQuery {
    std::vector<std::string> scope;
    std::vector<std::string> kind;
    std::optional<std::int64_t> last_event_id;
    bool html = false;
};
// 400 "Failed to deserialize query string: <reason>" for a query that does not fit.
std::expected<StreamQuery, http::Rejection> read_query(std::string_view raw, bool with_html);

struct StreamOptions {
    std::vector<models::EventScope> scopes;  // an event is followed when it carries one of them
    std::vector<std::string> kinds;          // empty: every kind
    // The client's resume position: replay the stored events after it. Without one the stream starts after
    // the newest stored event that matches.
    std::optional<std::int64_t> cursor;
    bool html = false;  // the rendered HTML as data rather than the event's JSON view
    // Stops when the client leaves (the request's `client_gone`): the stream ends then, even while it waits
    // for events, and gives back its connection, inbox and slot at once.
    std::stop_token client_gone;
};

// Joins the process's live feed and takes its settled position as the start, so nothing published after the
// answer begins can be missed and every event arrives in ascending id order; answers 200 text/event-stream with cache-control "no-cache" and x-accel-buffering
// "no". The stream's timing comes from the state (lifetime, keep-alive interval, retry hint).
boost::asio::awaitable<http::Response> open(const core::state::AppState& state, const models::User& viewer, const StreamOptions& options);

}  // namespace face::event_stream
