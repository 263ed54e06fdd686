#include "web/activity.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <utility>

#include "events/render.hpp"
#include "face/state.hpp"

namespace web {

std::string day_label(std::chrono::sys_days day) {
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::chrono::year_month_day ymd(day);
    return std::string(kMonths[static_cast<unsigned>(ymd.month()) - 1]) + " " +
           std::to_string(static_cast<unsigned>(ymd.day())) + ", " + std::to_string(static_cast<int>(ymd.year()));
}

std::vector<DayGroup> push_day_group(std::vector<ActivityEntry> entries, base::time::Timestamp now) {
    const auto today = std::chrono::floor<std::chrono::days>(now);
    const auto yesterday = today - std::chrono::days(1);
    std::vector<DayGroup> groups;
    for (auto& entry : entries) {
        const auto day = std::chrono::floor<std::chrono::days>(entry.created_at);
        std::string label = day == today ? "Today" : day == yesterday ? "Yesterday" : day_label(day);
        if (!groups.empty() && groups.back().label == label) {
            groups.back().events.push_back(std::move(entry));
        } else {
            groups.push_back(DayGroup{std::move(label), {}});
            groups.back().events.push_back(std::move(entry));
        }
    }
    return groups;
}

}  // namespace web

namespace web::user {

boost::json::value activity_entries(const std::vector<DayGroup>& groups) {
    boost::json::array out;
    for (const auto& g : groups) {
        boost::json::array events;
        for (const auto& e : g.events) {
            boost::json::object o;
            o["id"] = e.id;
            o["kind"] = e.kind;
            o["template"] = e.template_name;
            if (e.actor_username) o["actor_username"] = *e.actor_username;
            else o["actor_username"] = nullptr;
            o["summary"] = e.summary;
            o["created_at"] = base::time::format_rfc3339(e.created_at);
            events.push_back(std::move(o));
        }
        boost::json::object group;
        group["label"] = g.label;
        group["events"] = std::move(events);
        out.push_back(std::move(group));
    }
    return out;
}

}  // namespace web::user

namespace web {

boost::asio::awaitable<std::expected<void, WebError>> put_feed_page(const core::state::AppState& state, std::vector<models::EventWithActor> rows,
                                                                    std::size_t page_size, boost::json::object& c) {
    const bool has_more = rows.size() > page_size;
    if (has_more) rows.resize(page_size);
    auto rendered = co_await events_server::render_events(state, std::move(rows));
    if (!rendered) co_return std::unexpected(WebError(WebError::Kind::Internal, "event_render"));

    std::vector<ActivityEntry> entries;
    entries.reserve(rendered->size());
    for (auto& r : *rendered) {
        entries.push_back(ActivityEntry{r.input.id, std::move(r.input.kind), std::move(r.input.template_name),
                                        std::move(r.input.actor_username), std::move(r.input.summary),
                                        r.input.created_at.value});
    }
    boost::json::value last_id = nullptr;
    if (!entries.empty()) last_id = entries.back().id;
    auto groups = push_day_group(std::move(entries));
    c["feed_groups"] = user::activity_entries(groups);
    c["has_more"] = has_more;
    c["last_id"] = std::move(last_id);
    co_return std::expected<void, WebError>{};
}

}  // namespace web
