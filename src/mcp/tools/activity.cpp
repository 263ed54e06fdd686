/*
 * Sets the caller's activity text and answers with what the operation gives back, not with the
 * argument. Arguments are checked first, so a call without the text reaches no store.
 */
#include "mcp/tools/activity.hpp"

#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "base/time.hpp"
#include "state/app_state.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/result.hpp"
#include "ops/ping.hpp"

namespace mcp::tools::activity {

boost::asio::awaitable<ToolResult> update_activity(const boost::json::value* args, const core::state::AppState& state,
                                                   ::ops::Caller& caller) {
    if (!args) co_return error_result("Missing arguments.");
    auto text = required_str(args, "activity");
    if (!text) co_return std::move(text.error());
    // The view points into the arguments; the copy gives the operation a string of its own across
    // the co_await.
    const std::string activity(*text);

    auto updated = co_await ::ops::activity::update_own(state, caller, activity);
    // A failed statement reads as a failed commit does: one text, and the store's error in the log.
    if (!updated) co_return op_error_result(updated.error(), "update_activity", "Failed to update activity.", "Failed to update activity.");

    boost::json::object answer;
    answer["user_id"] = updated->id.value;
    answer["activity"] = updated->activity;
    // The key is written in both cases, as null without a time, so clients can count on its
    // presence.
    if (updated->activity_updated_at) answer["updated_at"] = base::time::format_rfc3339(updated->activity_updated_at->value);
    else answer["updated_at"] = nullptr;
    co_return text_result(base::json::write(answer));
}

}  // namespace mcp::tools::activity
