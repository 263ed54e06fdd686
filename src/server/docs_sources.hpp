#pragma once
// What the documentation pages read of the REST and MCP faces: the API description document as it is served
// and the MCP tool catalogue.
#include <string_view>

#include "web/docs/sources.hpp"

namespace server {

web::docs::Sources docs_sources(std::string_view api_base_url);

}  // namespace server
