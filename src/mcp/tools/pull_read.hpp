#pragma once
// The pull tools that only read: protection as the caller would face it when merging, the caller's own
// review, and a pull's whole context (attachments, reviews, what the caller may do next).
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "db/user.hpp"
#include "mcp/tools/result.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::pull {

boost::asio::awaitable<ToolResult> get_pull_protection(const boost::json::value* args, const core::state::AppState& state,
                                                       const models::User& user);
boost::asio::awaitable<ToolResult> get_my_pull_review(const boost::json::value* args, const core::state::AppState& state,
                                                      const models::User& user);

}  // namespace mcp::tools::pull

namespace mcp::tools::context {

boost::asio::awaitable<ToolResult> get_pull_context(const boost::json::value* args, const core::state::AppState& state,
                                                    const models::User& user);

}  // namespace mcp::tools::context
