/*
 * Finds compiled reference pages by slug, turns their records into JSON for the templates and
 * supplies the text helpers that go with them. The three finders share one scan over their
 * surface's page list. parameter_name and split_endpoint take apart lines that the records store
 * as plain text, so that the parts can be checked against the API description and the tool
 * catalogue.
 */
#include "web/docs/records.hpp"

#include <boost/json/array.hpp>

namespace web::docs {

namespace json = boost::json;

namespace {

json::array texts(const std::vector<std::string>& items) {
    json::array out;
    for (const auto& i : items) out.emplace_back(i);
    return out;
}

// Returns the first match, or null for an unknown slug. The pointer leads into the vector passed
// in and lasts only as long as that does.
template <class Record>
const RecordPage<Record>* find_in(const std::vector<RecordPage<Record>>& pages, std::string_view slug) {
    for (const auto& p : pages)
        if (p.slug == slug) return &p;
    return nullptr;
}

}  // namespace

const RecordPage<ApiReferencePage>* find_api_record(std::string_view slug) { return find_in(api_record_pages(), slug); }
const RecordPage<CliReferencePage>* find_cli_record(std::string_view slug) { return find_in(cli_record_pages(), slug); }
const RecordPage<McpReferencePage>* find_mcp_record(std::string_view slug) { return find_in(mcp_record_pages(), slug); }

// The keys are written out by hand in all three overloads: a field added to a record reaches its
// template only once it is added here too.
json::object record_value(const ApiReferencePage& p) {
    return json::object{{"heading", p.heading},
                        {"summary", p.summary},
                        {"endpoints", texts(p.endpoints)},
                        {"badges", texts(p.badges)},
                        {"request_heading", p.request_heading},
                        {"request_items", texts(p.request_items)},
                        {"example", p.example},
                        {"response_heading", p.response_heading},
                        {"response_text", p.response_text},
                        {"errors", texts(p.errors)}};
}

json::object record_value(const CliReferencePage& p) {
    return json::object{{"heading", p.heading}, {"summary", p.summary},         {"commands", texts(p.commands)},
                        {"example", p.example}, {"help_output", p.help_output}, {"notes", texts(p.notes)}};
}

json::object record_value(const McpReferencePage& p) {
    return json::object{{"heading", p.heading}, {"summary", p.summary},   {"tools", texts(p.tools)}, {"parameters", texts(p.parameters)},
                        {"example", p.example}, {"notes", texts(p.notes)}};
}

// Without a colon, find gives npos and the whole line is returned.
std::string_view parameter_name(std::string_view line) { return line.substr(0, line.find(':')); }

Endpoint split_endpoint(std::string_view line) {
    auto space = line.find(' ');
    // A line without a space becomes all method with an empty path. Both parts are views into
    // line, which must outlive them.
    if (space == std::string_view::npos) return {line, {}};
    return {line.substr(0, space), line.substr(space + 1)};
}

std::string join_lines(std::initializer_list<std::string_view> lines) {
    std::string out;
    // A flag rather than a test of out.empty(), so that an empty first line still gets its feed.
    bool first = true;
    for (auto line : lines) {
        if (!first) out += '\n';
        first = false;
        out += line;
    }
    return out;
}

}  // namespace web::docs
