/*
 * Declares the invite tools as coroutines that answer with a ToolResult. The reads take the user,
 * whose staff standing they check themselves; the writes take the Caller by mutable reference and
 * pass it on to the operation.
 */
#pragma once
// The sign-up invite tools, for staff only: list, read, create, change the e-mail or expiry, and delete.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "db/user.hpp"
#include "mcp/tools/result.hpp"
#include "ops/caller.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::signup_invite {

// The arguments, state and user are taken by pointer or reference and used after suspension, so
// they must outlive the awaited call. The same holds for the other tools here.
boost::asio::awaitable<ToolResult> list_signup_invites(const boost::json::value* args, const core::state::AppState& state,
                                                       const models::User& user);
boost::asio::awaitable<ToolResult> get_signup_invite(const boost::json::value* args, const core::state::AppState& state,
                                                     const models::User& user);
boost::asio::awaitable<ToolResult> create_signup_invite(const boost::json::value* args, const core::state::AppState& state,
                                                        ::ops::Caller& caller);
// An omitted e-mail or expiry is not marked for change.
boost::asio::awaitable<ToolResult> update_signup_invite(const boost::json::value* args, const core::state::AppState& state,
                                                        ::ops::Caller& caller);
boost::asio::awaitable<ToolResult> delete_signup_invite(const boost::json::value* args, const core::state::AppState& state,
                                                        ::ops::Caller& caller);

}  // namespace mcp::tools::signup_invite
