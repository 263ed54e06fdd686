#pragma once
// The one answer form of every MCP tool: one "text" item, flagged `isError` only by the error builders. A
// tool's failure travels inside an ordinary JSON-RPC result, never as a JSON-RPC error.
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

#include "db/error.hpp"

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
// The text depends on the error's case only: "Not found.", "Constraint violation: <name>", "User is
// inactive.", else "An internal error occurred.".
ToolResult db_error_result(const models::DbError& error);
// The value as compact JSON, object members in byte order of their keys.
ToolResult json_result(const boost::json::value& value);
// A success carrying text the tool wrote itself.
ToolResult text_result(std::string text);

}  // namespace mcp::tools
