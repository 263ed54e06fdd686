#pragma once
// update_thread: a thread's title, body, kind, status, priority or size, with its thread-updated event and the
// mentions that became news, in one transaction.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "db/user.hpp"
#include "mcp/tools/result.hpp"
#include "ops/caller.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::thread {

// Its unit of work judges the caller's token (ops/caller.hpp).
boost::asio::awaitable<ToolResult> update_thread(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller);

}  // namespace mcp::tools::thread
