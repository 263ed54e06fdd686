#pragma once
// The reference pages whose words are written here rather than in a template of their own: the single-upload
// operations of each surface. Each record is drawn by its surface's shared template; the served API
// description and the tool catalogue stand beside it, and `coverage` (docs/reference.hpp) holds the records
// to them.
#include <boost/json/object.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace web::docs {

// One REST operation. The fields reach the template as `page`, in this order.
struct ApiReferencePage {
    std::string heading;  // also the page title
    std::string summary;
    std::vector<std::string> endpoints;  // "GET /api/v1/...", the team-owned form first
    std::vector<std::string> badges;
    std::string request_heading;  // "" when the page has no request section
    std::vector<std::string> request_items;
    std::string example;
    std::string response_heading;
    std::string response_text;
    std::vector<std::string> errors;  // each beginning with its status and reason phrase
};

// One command, as a client of the REST API would offer it.
struct CliReferencePage {
    std::string heading;  // the command name, also the page title
    std::string summary;
    std::vector<std::string> commands;  // usage lines
    std::string example;
    std::string help_output;
    std::vector<std::string> notes;
};

// One MCP tool.
struct McpReferencePage {
    std::string heading;  // the tool name, also the page title
    std::string summary;
    std::vector<std::string> tools;
    std::vector<std::string> parameters;  // "name: what it is"
    std::string example;
    std::vector<std::string> notes;
};

template <class Record>
struct RecordPage {
    std::string_view slug;
    std::string_view page_id;  // the page's `active` in the navigation
    Record record;
};

// The compiled pages of each surface, in navigation order.
const std::vector<RecordPage<ApiReferencePage>>& api_record_pages();
const std::vector<RecordPage<CliReferencePage>>& cli_record_pages();
const std::vector<RecordPage<McpReferencePage>>& mcp_record_pages();

// Exact, case-sensitive slug match.
const RecordPage<ApiReferencePage>* find_api_record(std::string_view slug);
const RecordPage<CliReferencePage>* find_cli_record(std::string_view slug);
const RecordPage<McpReferencePage>* find_mcp_record(std::string_view slug);

// The record as the template's `page`: every field, in declared order.
boost::json::object record_value(const ApiReferencePage& page);
boost::json::object record_value(const CliReferencePage& page);
boost::json::object record_value(const McpReferencePage& page);

// "name" of a parameter line "name: what it is".
std::string_view parameter_name(std::string_view line);
// The method and path of an endpoint line "GET /api/v1/...".
struct Endpoint {
    std::string_view method, path;
};
Endpoint split_endpoint(std::string_view line);

// Lines joined by single line feeds, none after the last: how the records write their examples.
std::string join_lines(std::initializer_list<std::string_view> lines);

}  // namespace web::docs
