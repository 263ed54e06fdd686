#pragma once
// The repository tools: a repository's settings with its clone URL, and the change of its name, texts,
// visibility and default branch (staff also its slug and disk quota).
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "db/user.hpp"
#include "mcp/tools/result.hpp"
#include "ops/caller.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::repo {

boost::asio::awaitable<ToolResult> get_repo(const boost::json::value* args, const core::state::AppState& state, const models::User& user);
boost::asio::awaitable<ToolResult> update_repo(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller);

}  // namespace mcp::tools::repo
