#pragma once
// The one per-request log of the web face: every answer with a 5xx status, with the method and URI asked.
#include <string>
#include <vector>

#include "http/router.hpp"

namespace web {

// "500 Internal Server Error"; "<unknown status code>" stands in for a phrase the code has none of.
std::string status_line(int status);

// Paths whose rest is a credential (whoever holds a sign-up invite's address may sign up with it): every log
// line that names a request writes such a path as the prefix and "*".
const std::vector<std::string>& credential_paths();

http::Layer log_server_errors();

}  // namespace web
