#pragma once
// The public form of a stored event: what REST answers, MCP results and stream payloads carry. Scopes are
// shown in the API's own words and the summary gains links to the event's page and API resource.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "db/event.hpp"

namespace events_server {

struct EventView {
    models::EventId id;
    std::string kind;
    std::optional<models::UserUuid> actor_user_uuid;
    std::optional<std::string> actor_user_username;
    std::vector<std::string> scopes;  // API scope texts; scopes whose record is gone are left out
    boost::json::value summary;       // with web_url and api_url where the kind has them
    models::CreatedAt created_at;
};

// Builds the view, adding the links of the event's kind to a copy of an object summary. Never fails.
EventView event_render_context(std::string_view base_url, std::string_view api_base_url, models::EventWithActor event,
                               std::vector<std::string> scopes);

// (web path, API path) of the repository a summary names through the three keys, or nothing.
std::optional<std::pair<std::string, std::string>> repo_link_paths(const boost::json::object& summary, std::string_view team_key,
                                                                   std::string_view owner_key, std::string_view repo_key);

// The absolute URL of `path` (leading "/" removed) resolved against `base_url` as a relative reference;
// nothing when it cannot be resolved.
std::optional<std::string> join_base_url(std::string_view base_url, std::string_view path);

// Event times as text: RFC 3339 in UTC, "Z", a fraction only when not zero (3, 6 or 9 digits).
std::string event_time_text(const models::CreatedAt& t);

// The compact JSON text: the seven keys in their fixed order, summary objects with sorted keys.
void event_view_json(const EventView& view, std::string& out);
std::string event_view_json(const EventView& view);

}  // namespace events_server
