#pragma once
// The one per-request log of the web face: every answer with a 5xx status, with the method and URI asked.
#include <string>

#include "http/router.hpp"

namespace web {

// "500 Internal Server Error"; "<unknown status code>" stands in for a phrase the code has none of.
std::string status_line(int status);

http::Layer log_server_errors();

}  // namespace web
