#pragma once
// The reference pages' data, read from the served API description and the MCP tool catalogue: what a page
// documents is named in the navigation tables, everything said about it comes from the sources.
#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include "web/docs/records.hpp"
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

// What the sources say beside a compiled page, for the parts where the two agree: the document's operations
// at the record's endpoints {operations: [...]}, the catalogue's tools the record names {tools: [...]}; their
// own generated examples are left out, the record has one.
boost::json::object api_record_reference(const Sources& sources, const ApiReferencePage& record);
boost::json::object mcp_record_reference(const Sources& sources, const McpReferencePage& record);

struct Coverage {
    // "<surface>/<slug>: <name>" for every name a page gives that its source does not have, and for every
    // compiled page's endpoint, tool or argument that disagrees with the sources.
    std::vector<std::string> dangling;
    // Operations and tools that no reference page documents, in source order.
    std::vector<std::string> operations_without_page;
    std::vector<std::string> tools_without_page;
};
Coverage coverage(const Sources& sources);

}  // namespace web::docs
