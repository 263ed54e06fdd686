#pragma once
// Activity feeds: entries of rendered events, grouped by UTC day ("Today", "Yesterday", "Mar 5, 2026") for
// the home page and the user history page.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "db/event.hpp"
#include "web/error.hpp"

namespace core::state {
struct AppState;
}

namespace web {

struct ActivityEntry {
    std::int64_t id = 0;
    std::string kind;
    std::string template_name;  // "events/<kind>.html"
    std::optional<std::string> actor_username;
    boost::json::value summary;
    base::time::Timestamp created_at;
};

struct DayGroup {
    std::string label;
    std::vector<ActivityEntry> events;
};

// "Mar 5, 2026".
std::string day_label(std::chrono::sys_days day);

// Consecutive entries of one UTC day form a group, in input order; only the last group is compared, so a day
// that comes back later starts a new group. `now` fixes today.
std::vector<DayGroup> push_day_group(std::vector<ActivityEntry> entries, base::time::Timestamp now = base::time::now());

// One page of a feed into the template keys `feed_groups`, `has_more` and `last_id` of `c`: `rows` as the
// store gave them, asked for one more than `page_size` so that a next page shows. Internal "event_render"
// when the events do not render.
boost::asio::awaitable<std::expected<void, WebError>> put_feed_page(const core::state::AppState& state,
                                                                    std::vector<models::EventWithActor> rows, std::size_t page_size,
                                                                    boost::json::object& c);

}  // namespace web

namespace web::user {

// The groups as a template value: [{label, events: [{id, kind, template, actor_username, summary,
// created_at}]}], times as RFC 3339 UTC text.
boost::json::value activity_entries(const std::vector<DayGroup>& groups);

}  // namespace web::user
