#pragma once
// UTF-8 checks for names and lines read off the wire.
#include <cstdint>
#include <string>
#include <string_view>

namespace git::protocol {

bool valid_utf8(std::string_view s);
std::string replace_invalid_utf8(std::string_view s);  // invalid sequences become U+FFFD

// Cut Unicode white space (the line feed included) from the end, or from both ends.
std::string_view trim_trailing_ws(std::string_view s);
std::string_view trim_ws(std::string_view s);

}  // namespace git::protocol
