#pragma once
// The one answer form of every MCP tool: one "text" item, flagged `isError` only by the error builders. A
// tool's failure travels inside an ordinary JSON-RPC result, never as a JSON-RPC error.
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

#include <string_view>

#include "db/error.hpp"
#include "ops/error.hpp"

namespace mcp::tools {

struct ToolContent {
    std::string type = "text";
    std::string text;
};

struct ToolResult {
    std::vector<ToolContent> content;
    std::optional<bool> is_error;  // true for errors, unset for successes

    // {"content":[{"text":..,"type":"text"}],"isError":true}, isError only when set.
    boost::json::value to_json() const;
};

ToolResult error_result(std::string message);
// "Not found.", "Constraint violation: <the constraint's name>", "User is inactive.", else "An internal error
// occurred.".
ToolResult db_error_result(const models::DbError& error);
// Whether an operation's store failure is the server's own (the database unreachable, a statement or a
// commit that failed) rather than the store refusing the caller (a token it does not admit, a missing row, a
// taken name). Only the server's faults are logged as errors.
bool is_server_fault(const ::ops::OpError& error);

// An operation's error as the tools answer it, in one place: a refusal of the repository decision on reading
// or opening it is "Repo not found." (a repository the caller may not read is not told apart from a gone
// one), a path naming no repository "Not found.", every other refusal its message. A connection that could
// not be had answers "Internal error." and is not logged. Any other store failure is logged once with
// `action` (at info when the store refused the caller) and never shown: a failed commit answers
// `commit_failure`, a statement as db_error_result words it; a tool that words every store failure alike
// gives that text as `store_failure`. The lock refusals are worded as the lock tools answer them, and a
// refused wait is a result, not an error: the agent learns which ticket was turned away.
ToolResult op_error_result(const ::ops::OpError& error, std::string_view action, std::string_view commit_failure,
                           std::string_view store_failure = {});

// The value as compact JSON, object members in byte order of their keys.
ToolResult json_result(const boost::json::value& value);
// A success carrying text the tool wrote itself.
ToolResult text_result(std::string text);

}  // namespace mcp::tools
