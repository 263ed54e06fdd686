/*
 * Declares handlers of one shared shape: raw JSON arguments, application state and calling user go
 * in, and a ToolResult comes out asynchronously, carrying failures as well as answers.
 */
#pragma once
// The upload group tools: list, read, create (from files sent as base64, all or nothing) and rename.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "db/user.hpp"
#include "mcp/tools/result.hpp"

namespace core::state {
// A forward declaration is enough because the handlers take it by reference.
struct AppState;
}

namespace mcp::tools::file_upload {

// As in the handlers below, the arguments are borrowed, so they must stay alive until the
// awaitable has finished.
boost::asio::awaitable<ToolResult> list_file_upload_groups(const boost::json::value* args, const core::state::AppState& state,
                                                           const models::User& user);
boost::asio::awaitable<ToolResult> get_file_upload_group(const boost::json::value* args, const core::state::AppState& state,
                                                         const models::User& user);
boost::asio::awaitable<ToolResult> create_file_upload_group(const boost::json::value* args, const core::state::AppState& state,
                                                            const models::User& user);
boost::asio::awaitable<ToolResult> update_file_upload_group(const boost::json::value* args, const core::state::AppState& state,
                                                            const models::User& user);

}  // namespace mcp::tools::file_upload
