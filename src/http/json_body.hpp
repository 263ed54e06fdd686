#pragma once
// JSON request bodies. Parsing refuses an object that names one key twice (a plain parse would silently
// keep the last value, so two clients could read one body differently).
//
//   auto v = co_await http::json_body(req);   // 415 / 413 / 400 / 422 as plain text
//   if (!v) co_return v.error().response();
#include "http/extract.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace http {

// Where a key given twice is refused: in every object; or nowhere, the later value replacing the earlier (a
// protocol whose peers expect a generic JSON reader).
enum class DuplicateKeys { anywhere, last_wins };

// Why a text is not an acceptable JSON document.
struct JsonFault {
    enum class Kind { syntax, duplicate_key };
    Kind kind;
    // "<reader's description> at line L column C", or "duplicate field `key` at line L column C".
    std::string message;
};

// One JSON value and nothing after it but white space, nested at most 127 levels. A syntax fault wins over
// a repeated key.
std::expected<boost::json::value, JsonFault> parse_json_strict(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::anywhere);

// The rejection of a parse fault: 400 "Failed to parse the request body as JSON: ..." for a syntax fault,
// 422 "Failed to deserialize the JSON body into the target type: duplicate field ..." for a repeated key.
Rejection json_fault_rejection(const JsonFault& fault);

// 422 "Failed to deserialize the JSON body into the target type: <message>".
Rejection json_data_rejection(std::string message);

// The syntax fault of a top-level array holding more elements than its reader takes: "trailing characters"
// at the first element past `taken`. `text` is a well-formed JSON array of more than `taken` elements.
JsonFault trailing_elements(std::string_view text, std::size_t taken);

// The body's text once its content type says JSON: 415 "Expected request with `Content-Type:
// application/json`" otherwise, 413/400 when the body cannot be read.
asio::awaitable<std::expected<std::string, Rejection>> json_text(Request& req);

// The body as JSON: 415 "Expected request with `Content-Type: application/json`" without a JSON content
// type, 413/400 when the body cannot be read, then the parse faults above.
asio::awaitable<std::expected<boost::json::value, Rejection>> json_body(Request& req, DuplicateKeys duplicates = DuplicateKeys::anywhere);

// True for application/json and application/<anything>+json, in any letter case (parameters ignored).
bool is_json_content_type(std::string_view content_type);
// The 415 refusal of a request whose content type is not JSON; nothing when it is.
std::optional<Rejection> json_content_type_refusal(const Request& req);

}  // namespace http
