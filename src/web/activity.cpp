#include "web/activity.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <utility>

#include <map>
#include <set>

#include "db/repo_thread.hpp"
#include "events/render.hpp"
#include "face/state.hpp"

namespace web {

std::string day_label(std::chrono::sys_days day) {
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::chrono::year_month_day ymd(day);
    return std::string(kMonths[static_cast<unsigned>(ymd.month()) - 1]) + " " + std::to_string(static_cast<unsigned>(ymd.day())) + ", " +
           std::to_string(static_cast<int>(ymd.year()));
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

namespace {

// The thread an event is about, and the reply when its summary names one.
struct ThreadTarget {
    models::RepoThreadId thread;
    std::int32_t reply = 0;
};

std::optional<ThreadTarget> thread_target(const models::EventWithActor& e) {
    for (const auto& scope : e.scopes) {
        if (scope.kind() != models::EventScope::Kind::Thread) continue;
        ThreadTarget t{scope.thread_id()};
        if (const auto* s = e.summary.if_object()) {
            if (const auto* n = s->if_contains("reply_number"); n && n->is_int64()) t.reply = static_cast<std::int32_t>(n->as_int64());
        }
        return t;
    }
    return std::nullopt;
}

// An entry whose thread or reply has been deleted since keeps its words and loses its link, which would
// only answer not found.
boost::asio::awaitable<std::expected<void, WebError>> unlink_gone(const core::state::AppState& state,
                                                                  const std::map<std::int64_t, ThreadTarget>& targets,
                                                                  std::vector<ActivityEntry>& entries) {
    if (targets.empty()) co_return std::expected<void, WebError>{};
    std::vector<models::RepoThreadId> threads, reply_threads;
    std::vector<std::int32_t> replies;
    std::set<std::int64_t> seen;
    for (const auto& [id, t] : targets) {
        if (seen.insert(t.thread.value).second) threads.push_back(t.thread);
        if (t.reply > 0) {
            reply_threads.push_back(t.thread);
            replies.push_back(t.reply);
        }
    }
    auto gone = co_await models::repo_thread::gone_content(pg::Executor(state.db), threads, reply_threads, replies);
    if (!gone) co_return std::unexpected(error::from_db_error(std::move(gone.error())));
    std::set<std::pair<std::int64_t, std::int32_t>> missing;
    for (const auto& g : *gone) missing.emplace(g.thread_id.value, g.reply_number);
    for (auto& e : entries) {
        auto t = targets.find(e.id);
        auto* summary = e.summary.if_object();
        if (t == targets.end() || !summary) continue;
        const auto* url = summary->if_contains("web_url");
        if (!url || !url->is_string()) continue;
        const std::string_view link = url->as_string();
        if (link.find("/threads/") == std::string_view::npos) continue;
        const bool thread_gone = missing.contains({t->second.thread.value, 0});
        const bool reply_gone =
            link.find("reply_root=") != std::string_view::npos && missing.contains({t->second.thread.value, t->second.reply});
        if (thread_gone || reply_gone) summary->erase("web_url");
    }
    co_return std::expected<void, WebError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, WebError>> put_feed_page(const core::state::AppState& state,
                                                                    std::vector<models::EventWithActor> rows, std::size_t page_size,
                                                                    boost::json::object& c) {
    const bool has_more = rows.size() > page_size;
    if (has_more) rows.resize(page_size);
    std::map<std::int64_t, ThreadTarget> targets;
    for (const auto& row : rows)
        if (auto t = thread_target(row)) targets.emplace(row.id.value, *t);
    auto rendered = co_await events_server::render_events(state, std::move(rows));
    if (!rendered) co_return std::unexpected(WebError(WebError::Kind::Internal, "event_render"));

    std::vector<ActivityEntry> entries;
    entries.reserve(rendered->size());
    for (auto& r : *rendered) {
        entries.push_back(ActivityEntry{r.input.id, std::move(r.input.kind), std::move(r.input.template_name),
                                        std::move(r.input.actor_username), std::move(r.view.summary), r.input.created_at.value});
    }
    if (auto unlinked = co_await unlink_gone(state, targets, entries); !unlinked) co_return std::unexpected(std::move(unlinked.error()));
    boost::json::value last_id = nullptr;
    if (!entries.empty()) last_id = entries.back().id;
    auto groups = push_day_group(std::move(entries));
    c["feed_groups"] = user::activity_entries(groups);
    c["has_more"] = has_more;
    c["last_id"] = std::move(last_id);
    co_return std::expected<void, WebError>{};
}

}  // namespace web
