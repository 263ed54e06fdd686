#include "web/docs/renderer.hpp"

#include <utility>

#include "web/docs/frame.hpp"

namespace web::docs {

namespace {

template <class Record>
PageTask render_record(http::Request& req, std::string template_name, std::string section, std::string page_id, const Record& record,
                       boost::json::object beside) {
    boost::json::object extra{{"page", record_value(record)}};
    for (auto& [k, v] : beside) extra[k] = std::move(v);
    Frame frame{std::move(template_name), record.heading, std::move(section), std::move(page_id), std::move(extra)};
    co_return co_await render_docs(req, frame);
}

}  // namespace

PageTask render_api_reference_page(http::Request& req, std::string template_name, std::string page_id, const ApiReferencePage& record,
                                   boost::json::object beside) {
    return render_record(req, std::move(template_name), "api", std::move(page_id), record, std::move(beside));
}

PageTask render_cli_reference_page(http::Request& req, std::string template_name, std::string page_id, const CliReferencePage& record,
                                   boost::json::object beside) {
    return render_record(req, std::move(template_name), "cli", std::move(page_id), record, std::move(beside));
}

PageTask render_mcp_reference_page(http::Request& req, std::string template_name, std::string page_id, const McpReferencePage& record,
                                   boost::json::object beside) {
    return render_record(req, std::move(template_name), "mcp", std::move(page_id), record, std::move(beside));
}

}  // namespace web::docs
