#pragma once
// tools/call: reads {name, arguments}, runs the tool of exactly that name for the authenticated caller in the
// request's own task, and answers its ToolResult as the JSON-RPC result. The table of names is fixed here and
// holds the same names, in the same order, as the catalogue.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/user.hpp"
#include "http/request.hpp"
#include "limits/rate_limiter.hpp"
#include "mcp/rpc.hpp"
#include "ops/caller.hpp"
#include "pg/pool.hpp"
#include "mcp/tools/result.hpp"

namespace core::state {
struct AppState;
}

namespace mcp {

// Arguments are null when the call had none (absent or JSON null).
using Tool = boost::asio::awaitable<tools::ToolResult> (*)(const boost::json::value* args, const core::state::AppState& state,
                                                           const models::User& user);
// The one tool that counts against a rate limit also gets the limiter.
using RateLimitedTool = boost::asio::awaitable<tools::ToolResult> (*)(const boost::json::value* args, const core::state::AppState& state,
                                                                      const models::User& user, const limits::RateLimiter& limiter);

// A tool whose unit of work judges the caller's token (ops/caller.hpp), so the endpoint leaves it unjudged.
using CallerTool = boost::asio::awaitable<tools::ToolResult> (*)(const boost::json::value* args, const core::state::AppState& state,
                                                                 ops::Caller& caller);

// A tool of the table: its name and the one of the three ways it runs; the other two stay null.
struct ToolEntry {
    std::string_view name;
    Tool run = nullptr;
    RateLimitedTool run_limited = nullptr;
    CallerTool run_caller = nullptr;
};

// Every tool the endpoint answers to, in catalogue order.
std::span<const ToolEntry> tool_table();

// tools/call params read once: the tool they name and its arguments, pointing into the request's params, which
// outlive the call (a file's content among the arguments is never copied).
struct ToolCall {
    bool read = false;  // false when the params do not read
    std::string_view name;
    const boost::json::value* arguments = nullptr;  // absent or null: none
    const ToolEntry* entry = nullptr;               // null for a name the table does not hold
    // A member of the arguments, at any depth, that the body gave twice: its name.
    std::optional<std::string> repeated_argument;
    // Whether the tool judges its caller's token in its own unit of work.
    bool judges_its_caller() const { return entry && entry->run_caller; }
};
// `repeated`: the members of the params that the body gave twice; any of them outside the arguments (`name`,
// `arguments` itself, or one nothing reads such as `_meta`'s) makes the params unreadable, whichever value
// came last (so does the empty path, a repeat the reader could not place).
// One inside the arguments is the tool's argument error "Invalid arguments: duplicate field `<name>`.", as
// two values of one argument are two readings of the call.
ToolCall read_tools_call(const std::optional<boost::json::value>& params, const MemberPaths& repeated = {});

// -32602 "Invalid tools/call params." when the params did not read; every other outcome is a result. `req` is
// the call's request, whose client address keys the turn of a tool that does Git work.
boost::asio::awaitable<JsonRpcResponse> tools_call(const std::optional<boost::json::value>& id, const ToolCall& call,
                                                   const core::state::AppState& state, const models::User& user,
                                                   const limits::RateLimiter& limiter, const http::Request& req);
// tools_call for a caller whose token is not judged yet, which the endpoint passes only for a call whose tool
// judges its caller (ToolCall::judges_its_caller; every other call's caller is judged before it is read): the
// tool's unit of work judges it, and when the answer came before that unit did, it is judged alone after. Once
// `caller.refused()` is set the endpoint answers that, whatever the result says.
boost::asio::awaitable<JsonRpcResponse> tools_call(const std::optional<boost::json::value>& id, const ToolCall& call,
                                                   const core::state::AppState& state, ops::Caller& caller,
                                                   const limits::RateLimiter& limiter, const http::Request& req);

}  // namespace mcp
