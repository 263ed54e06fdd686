#pragma once
// The head of an answer whose body is held whole, written straight to text for the answers most requests get.
#include <optional>
#include <string>

#include "http/response.hpp"

namespace http {

// The status line, the answer's fields in their order, then the connection and length fields, byte for byte
// as the library's serializer writes them for `version` (10 or 11) and `keep_alive`. Nullopt for an answer it
// writes otherwise: a status without a body or outside 200-599, or a connection, length or transfer-coding
// field of the answer's own, which the library merges; such an answer goes through the library.
std::optional<std::string> whole_answer_head(const Response& res, unsigned version, bool keep_alive);

}  // namespace http
