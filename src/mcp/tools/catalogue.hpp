#pragma once
// The tool catalogue that tools/list advertises: 58 records of name, description and JSON input schema, in a
// fixed order. Nothing in it depends on the configuration, the caller or the database, and nothing but
// tools/list reads it: a tool call is dispatched by name and each tool reads its own arguments.
#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace mcp::tools {

struct ToolDefinition {
    std::string name;
    std::string description;
    boost::json::value input_schema;  // always an object
};

// Built anew on every call.
std::vector<ToolDefinition> tool_catalogue();

// Shared schema pieces, each a new value on every call.
boost::json::value attachment_tool_schema();
boost::json::value lock_ticket_schema();
boost::json::value skill_scope_schema();
boost::json::value skill_slug_schema();
boost::json::value skill_ref_schema();
boost::json::value skill_content_schema(bool with_slug);

}  // namespace mcp::tools
