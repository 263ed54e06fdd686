#pragma once
// White space trimming of lines read off the wire, which need not be valid UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

namespace git::protocol {

// Cut Unicode white space (the line feed included) from the end, or from both ends.
std::string_view trim_trailing_ws(std::string_view s);
std::string_view trim_ws(std::string_view s);

}  // namespace git::protocol
