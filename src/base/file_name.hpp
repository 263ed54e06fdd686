#pragma once
// The name of a file as people read it: what an upload keeps and a download is offered under.
#include <string>
#include <string_view>

namespace base::file_name {

// The name a file gets when nothing readable is left of the one it came with.
inline constexpr std::string_view kFallback = "file";

// The readable part of `name`: control characters (U+0000-U+001F, U+007F-U+009F), which no line on screen
// and no header can carry, are dropped, bytes that are not UTF-8 become U+FFFD, and white space at either end
// is trimmed. Everything else stays as it was, quotes and angle brackets included: pages escape what they
// show. Never empty: kFallback when nothing is left.
std::string readable(std::string_view name);

}  // namespace base::file_name
