#pragma once
// The skill tools: skill documents of a user, a team or a repository, named by one `scope` text and resolved
// and authorised by the skill operations every face shares.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "db/user.hpp"
#include "ops/caller.hpp"
#include "mcp/tools/result.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::skill {

boost::asio::awaitable<ToolResult> list_skills(const boost::json::value* args, const core::state::AppState& state,
                                               const models::User& user);
boost::asio::awaitable<ToolResult> get_skill(const boost::json::value* args, const core::state::AppState& state, const models::User& user);
boost::asio::awaitable<ToolResult> create_skill(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller);
boost::asio::awaitable<ToolResult> update_skill(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller);
boost::asio::awaitable<ToolResult> delete_skill(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller);

}  // namespace mcp::tools::skill
