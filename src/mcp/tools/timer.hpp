#pragma once
// The timer tools: the caller's own timers, a team's (its owners only) or a repository's (readers list and
// read, maintainers change). They keep timer rows only; the timer scheduler fires them.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "db/user.hpp"
#include "ops/caller.hpp"
#include "mcp/tools/result.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::timer {

boost::asio::awaitable<ToolResult> list_timers(const boost::json::value* args, const core::state::AppState& state,
                                               const models::User& user);
boost::asio::awaitable<ToolResult> get_timer(const boost::json::value* args, const core::state::AppState& state, const models::User& user);
boost::asio::awaitable<ToolResult> create_timer(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller);
boost::asio::awaitable<ToolResult> update_timer(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller);
boost::asio::awaitable<ToolResult> delete_timer(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller);

}  // namespace mcp::tools::timer
