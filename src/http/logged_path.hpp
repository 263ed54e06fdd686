#pragma once
// A request's path or target as a log line writes it.
#include <span>
#include <string>
#include <string_view>

namespace http {

// `target` as is, unless its path lies below one of `hidden` (prefixes whose rest names a credential, such as
// a sign-up invite's address): then what comes before the path (the scheme and host of an absolute target),
// the prefix and "*", nothing of the rest or of the query.
std::string logged_path(std::string_view target, std::span<const std::string> hidden);

}  // namespace http
