#pragma once
// The reference pages' data, read from the served API description and the MCP tool catalogue: what a page
// documents is named in the navigation tables, everything said about it comes from the sources.
#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include "web/docs/sources.hpp"
#include "web/docs/tables.hpp"

namespace web::docs {

// {operations: [{id, method, path, summary, tag, secured, parameters, body, responses, example}]}
boost::json::object api_page_value(const Sources& sources, const DocsPage& page);
// {tools: [{name, description, parameters, example}]}
boost::json::object mcp_page_value(const Sources& sources, const DocsPage& page);
// {command, api: {title, path, operations: [{method, path, summary}]} or null, tools: [{name, description, path}],
//  example}
boost::json::object cli_page_value(const Sources& sources, const DocsPage& page);

struct Coverage {
    // "<surface>/<slug>: <name>" for every name a page gives that its source does not have.
    std::vector<std::string> dangling;
    // Operations and tools that no reference page documents, in source order.
    std::vector<std::string> operations_without_page;
    std::vector<std::string> tools_without_page;
};
Coverage coverage(const Sources& sources);

}  // namespace web::docs
