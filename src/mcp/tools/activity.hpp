#pragma once
// The caller's activity text, which teammates see in their pending work.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "ops/caller.hpp"
#include "mcp/tools/result.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::activity {

boost::asio::awaitable<ToolResult> update_activity(const boost::json::value* args, const core::state::AppState& state,
                                                   ::ops::Caller& caller);

}  // namespace mcp::tools::activity
