#include "web/activity.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>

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
