#pragma once
// The compiled reference pages drawn into their surface's shared template: the frame's context for the
// record's heading, the surface's section key and the caller's page id, then the record as `page`.
#include <string>

#include "http/request.hpp"
#include "web/docs/records.hpp"
#include "web/page.hpp"

namespace web::docs {

PageTask render_api_reference_page(http::Request& req, std::string template_name, std::string page_id, const ApiReferencePage& record);
PageTask render_cli_reference_page(http::Request& req, std::string template_name, std::string page_id, const CliReferencePage& record);
PageTask render_mcp_reference_page(http::Request& req, std::string template_name, std::string page_id, const McpReferencePage& record);

}  // namespace web::docs
