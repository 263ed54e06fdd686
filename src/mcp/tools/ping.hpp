#pragma once
// ping_user: a one-off ping from the caller to a user (or to itself), within the target's ping settings and
// the caller's allowance of "api:ping-user", shared with the REST ping.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "db/user.hpp"
#include "limits/rate_limiter.hpp"
#include "mcp/tools/result.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::ping {

boost::asio::awaitable<ToolResult> ping_user(const boost::json::value* args, const core::state::AppState& state, const models::User& user,
                                             const limits::RateLimiter& limiter);

}  // namespace mcp::tools::ping
