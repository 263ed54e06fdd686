#pragma once
// The lock tools: acquire a named lock of the caller's own, a team's or a repository's scope, then read,
// renew and release the ticket. The lock service (ops/lock_ops) does the work in its lock-graph
// transaction; these tools read arguments, resolve and check the scope, and word the outcome.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "db/user.hpp"
#include "mcp/tools/result.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::lock {

boost::asio::awaitable<ToolResult> acquire_lock(const boost::json::value* args, const core::state::AppState& state,
                                                const models::User& user);
boost::asio::awaitable<ToolResult> get_lock_ticket(const boost::json::value* args, const core::state::AppState& state,
                                                   const models::User& user);
boost::asio::awaitable<ToolResult> heartbeat_lock_ticket(const boost::json::value* args, const core::state::AppState& state,
                                                         const models::User& user);
boost::asio::awaitable<ToolResult> release_lock_ticket(const boost::json::value* args, const core::state::AppState& state,
                                                       const models::User& user);

}  // namespace mcp::tools::lock
