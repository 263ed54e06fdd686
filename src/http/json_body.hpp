#pragma once
// JSON request bodies. Parsing refuses an object that names one key twice (a plain parse would silently
// keep the last value, so two clients could read one body differently).
#include "http/extract.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace http {

// The parse error text; duplicate keys read "duplicate field `key` at line L column C".
std::expected<boost::json::value, std::string> parse_json_strict(std::string_view text);

// The body as JSON: 415 "Expected request with `Content-Type: application/json`" without a JSON content
// type, 413/400 when the body cannot be read, 400 "Failed to parse the request body as JSON: ..." for broken
// syntax, 422 "Failed to deserialize the JSON body into the target type: duplicate field ..." for a key
// given twice.
asio::awaitable<std::expected<boost::json::value, Rejection>> json_body(Request& req);

// True for application/json and application/<anything>+json (parameters ignored).
bool is_json_content_type(std::string_view content_type);

}  // namespace http
