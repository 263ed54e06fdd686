/*
 * Fills one Sources value from three generators: the API description, written as text for the
 * given base URL and parsed back to JSON, then the timers and the tools. A failed description does
 * not stop the other two.
 */
#include "server/docs_sources.hpp"

#include <boost/json/parse.hpp>

#include "api/openapi/document.hpp"
#include "mcp/tools/catalogue.hpp"
#include "base/log.hpp"

namespace server {

web::docs::Sources docs_sources(std::string_view api_base_url) {
    web::docs::Sources out;
    if (auto text = api::openapi::document_text(api_base_url)) {
        boost::system::error_code ec;
        auto doc = boost::json::parse(*text, ec);
        // Text that fails to parse, or is not an object, leaves openapi as default-constructed.
        if (!ec && doc.is_object()) out.openapi = std::move(doc.as_object());
    } else {
        // The reference pages then list no operations; the API's own endpoint reports the same fault.
        VOSKARN_ERROR("the API description document cannot be written: {}", text.error());
    }
    out.timers = api::openapi::build_timer_description();
    for (auto& tool : mcp::tools::tool_catalogue())
        out.tools.emplace_back(boost::json::object{
            {"name", std::move(tool.name)}, {"description", std::move(tool.description)}, {"inputSchema", std::move(tool.input_schema)}});
    return out;
}

}  // namespace server
