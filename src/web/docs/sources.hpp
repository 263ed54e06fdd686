#pragma once
// What the REST and MCP faces say of themselves, as data: the server assembly hands both to the web face,
// which includes neither face. The reference pages read every operation, parameter, body, answer, tool
// description and argument from here.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace web::docs {

struct Sources {
    boost::json::object openapi;  // the API description document as GET /api/v1/openapi.json serves it
    boost::json::array tools;     // the MCP tool catalogue in order: {name, description, inputSchema}
};

}  // namespace web::docs
