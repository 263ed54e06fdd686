#include "mcp/tools/result.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json.hpp"

namespace mcp::tools {

boost::json::value ToolResult::to_json() const {
    boost::json::array items;
    for (const auto& c : content) items.push_back(boost::json::object{{"text", c.text}, {"type", c.type}});
    boost::json::object o;
    o["content"] = std::move(items);
    if (is_error) o["isError"] = *is_error;
    return o;
}

ToolResult error_result(std::string message) { return ToolResult{{ToolContent{"text", std::move(message)}}, true}; }

ToolResult db_error_result(const models::DbError& error) {
    switch (error.kind()) {
        case models::DbError::Kind::NotFound: return error_result("Not found.");
        case models::DbError::Kind::Constraint: return error_result("Constraint violation: " + error.constraint_name());
        case models::DbError::Kind::UserInactive: return error_result("User is inactive.");
        default: return error_result("An internal error occurred.");
    }
}

ToolResult json_result(const boost::json::value& value) { return text_result(base::json::write_sorted(value)); }

ToolResult text_result(std::string text) { return ToolResult{{ToolContent{"text", std::move(text)}}, std::nullopt}; }

}  // namespace mcp::tools
