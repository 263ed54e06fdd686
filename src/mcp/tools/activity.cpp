#include "mcp/tools/activity.hpp"

#include <boost/json/object.hpp>

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "base/time.hpp"
#include "core/state.hpp"
#include "events/publish.hpp"
#include "events/user_activity.hpp"
#include "mcp/tools/args.hpp"

namespace mcp::tools::activity {

boost::asio::awaitable<ToolResult> update_activity(const boost::json::value* args, const core::state::AppState& state,
                                                   const models::User& user) {
    if (!args) co_return error_result("Missing arguments.");
    auto text = required_str(args, "activity");
    if (!text) co_return std::move(text.error());
    const std::string activity(*text);

    pg::Executor pool(state.db);
    auto tx = co_await pool.begin();
    if (!tx) co_return error_result("Internal error.");
    pg::Executor db(*tx);
    std::vector<models::Event> events;
    auto updated = co_await events_server::user_activity::update_user_activity(db, events, user, user, activity);
    if (!updated) {
        spdlog::error("update_activity failed: {}", updated.error().message());
        co_return error_result("Failed to update activity.");
    }
    auto committed = co_await tx->commit();
    if (!committed) {
        spdlog::error("update_activity commit failed: {}", committed.error().message);
        co_return error_result("Failed to update activity.");
    }
    co_await events_server::publish(state, std::move(events));

    boost::json::object answer;
    answer["user_id"] = user.id.value;
    answer["activity"] = updated->activity;
    if (updated->activity_updated_at)
        answer["updated_at"] = base::time::format_rfc3339(updated->activity_updated_at->value);
    else
        answer["updated_at"] = nullptr;
    co_return text_result(base::json::write(answer));
}

}  // namespace mcp::tools::activity
