#pragma once
// The site settings tools, for staff only: read the one row of site-wide settings and change some of it
// (never the rate-limit switch).
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "db/user.hpp"
#include "mcp/tools/result.hpp"
#include "ops/caller.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::site_settings {

boost::asio::awaitable<ToolResult> get_site_settings(const boost::json::value* args, const core::state::AppState& state,
                                                     const models::User& user);
// Judges the caller's token in its unit of work.
boost::asio::awaitable<ToolResult> update_site_settings(const boost::json::value* args, const core::state::AppState& state,
                                                        ::ops::Caller& caller);

}  // namespace mcp::tools::site_settings
