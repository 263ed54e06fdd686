#pragma once
// The caller's work queue: the stored events that concern them, newest first, paged backwards by event id.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "db/user.hpp"
#include "mcp/tools/result.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::work {

boost::asio::awaitable<ToolResult> list_pending_work(const boost::json::value* args, const core::state::AppState& state,
                                                     const models::User& user);

}  // namespace mcp::tools::work
