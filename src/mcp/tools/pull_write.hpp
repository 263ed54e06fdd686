#pragma once
// The pull tools that change pulls: open one, change its texts, refs and visibility, close and reopen it,
// and merge it through the shared in-product merge. Each stores its change with its events in one
// transaction and publishes them after the commit.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string_view>

#include "db/enums.hpp"
#include "db/ids.hpp"
#include "db/user.hpp"
#include "mcp/tools/args.hpp"
#include "ops/caller.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::pull {

// "open", "draft", "closed", "merged" exactly, else "Invalid pull status '<text>'.".
ArgResult<models::RepoPullStatus> parse_pull_status(std::string_view text);
// "public", "private" exactly, else "Invalid pull visibility '<text>'.".
ArgResult<models::RepoPullVisibility> parse_pull_visibility(std::string_view text);

// The unit of work of each judges the caller's token (ops/caller.hpp).
boost::asio::awaitable<ToolResult> create_pull(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller);
boost::asio::awaitable<ToolResult> update_pull(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller);
boost::asio::awaitable<ToolResult> update_pull_status(const boost::json::value* args, const core::state::AppState& state,
                                                      ::ops::Caller& caller, models::RepoPullStatus requested);
boost::asio::awaitable<ToolResult> close_pull(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller);
boost::asio::awaitable<ToolResult> reopen_pull(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller);
boost::asio::awaitable<ToolResult> merge_pull(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller);

}  // namespace mcp::tools::pull
