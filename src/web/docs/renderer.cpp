/*
 * Wraps a compiled record as the `page` value of a docs template and awaits the frame's renderer
 * with it. The three public functions differ only in the record type and the section key they pass
 * on.
 */
#include "web/docs/renderer.hpp"

#include <utility>

#include "web/docs/frame.hpp"

namespace web::docs {

namespace {

// The coroutine keeps only references to `req` and `record`, so both must outlive the awaited
// render; the strings taken by value live in its own frame.
template <class Record>
PageTask render_record(http::Request& req, std::string template_name, std::string_view section, std::string page_id, const Record& record) {
    boost::json::object page;
    page["page"] = record_value(record);
    co_return co_await render_docs_context(req, template_name, record.heading, section, page_id, std::move(page));
}

}  // namespace

PageTask render_api_reference_page(http::Request& req, std::string template_name, std::string page_id, const ApiReferencePage& record) {
    return render_record(req, std::move(template_name), "api", std::move(page_id), record);
}

PageTask render_cli_reference_page(http::Request& req, std::string template_name, std::string page_id, const CliReferencePage& record) {
    return render_record(req, std::move(template_name), "cli", std::move(page_id), record);
}

PageTask render_mcp_reference_page(http::Request& req, std::string template_name, std::string page_id, const McpReferencePage& record) {
    return render_record(req, std::move(template_name), "mcp", std::move(page_id), record);
}

}  // namespace web::docs
