#pragma once
// The attachment tools: link one upload, or every active member of an upload group, to a thread, reply, pull
// or pull review of the same repository, and remove one link. The attaching and detaching are the shared
// attachment operations every face uses.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "db/user.hpp"
#include "mcp/tools/result.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::attachment {

boost::asio::awaitable<ToolResult> attach_file_upload(const boost::json::value* args, const core::state::AppState& state,
                                                      const models::User& user);
boost::asio::awaitable<ToolResult> attach_file_upload_group(const boost::json::value* args, const core::state::AppState& state,
                                                            const models::User& user);
boost::asio::awaitable<ToolResult> detach_file_upload(const boost::json::value* args, const core::state::AppState& state,
                                                      const models::User& user);

}  // namespace mcp::tools::attachment
