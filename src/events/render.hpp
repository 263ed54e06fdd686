#pragma once
// Turning stored events into what clients receive: views with API scope texts, the template input of the
// HTML fragment, and the two payloads of a broadcast envelope. A batch loads the records behind all its
// scopes at once.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/tail_event.hpp"
#include "db/event.hpp"
#include "db/event_scope.hpp"
#include "events/error.hpp"
#include "events/event_view.hpp"

namespace pg {
class Pool;
}
namespace tmpl {
class Environment;
}
namespace core::state {
struct AppState;
}

namespace events_server {

using core::state::AppState;

template <class T>
using EventTask = boost::asio::awaitable<std::expected<T, EventError>>;

// What an event template is rendered from, beside the summary of the event's view (see RenderedEvent).
struct EventTemplateInput {
    std::string kind;
    std::optional<std::string> actor_username;
    std::string template_name;  // "events/<kind>.html" or "events/_unknown.html"
    std::int64_t id = 0;
    models::CreatedAt created_at;
};

// The template reads the view's summary, links included: an event's summary is held once.
struct RenderedEvent {
    EventView view;
    EventTemplateInput input;
    std::vector<models::EventScope> scopes;  // as stored, for stream matching
};

// The template of a kind: its own for the catalogue's kinds that have one, "events/_unknown.html" for every
// other text (compared byte for byte).
std::string template_name_for(std::string_view kind);
EventTemplateInput event_template_name(const EventView& view);

// The fragment, or "failed to load event template" (the environment's error as cause), or the render error.
std::expected<std::string, EventError> render_event_html(const tmpl::Environment& env, const RenderedEvent& event);

// One list of API scope texts per event, in event order; scopes whose record is gone are left out.
EventTask<std::vector<std::vector<std::string>>> load_render_entities(pg::Pool& pool, const std::vector<models::EventWithActor>& events);

// Views and template inputs of a batch, in input order. Empty in, empty out, no database work.
EventTask<std::vector<RenderedEvent>> render_events(const AppState& state, std::vector<models::EventWithActor> events);
// render_events from records at hand (those behind the events' scopes): no database work.
std::vector<RenderedEvent> render_read(const AppState& state, std::vector<models::EventWithActor> events,
                                       const models::event_scope::ScopeRecords& records);
// The same with the state's two bases as given.
std::vector<RenderedEvent> render_read(std::string_view base_url, std::string_view api_base_url, std::vector<models::EventWithActor> events,
                                       const models::event_scope::ScopeRecords& records);

// The envelope of one published event. Nothing (with a warning) when the JSON cannot be written; an empty
// HTML payload (with a warning) when the template fails.
std::optional<core::TailEventEnvelope> event_json_payload(const tmpl::Environment* env, RenderedEvent event);

// Views for API answers.
EventTask<std::vector<EventView>> render_event_responses(const AppState& state, std::vector<models::EventWithActor> events);
EventTask<EventView> render_event_response(const AppState& state, models::EventWithActor event);

}  // namespace events_server
