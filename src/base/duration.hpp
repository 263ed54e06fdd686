#pragma once
// Readable durations: "30s", "5m", "1h 30m", "1.5h", "0" (units are case-sensitive: M is months, m minutes).
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace base::duration {

// Refusal texts: "value was empty", "time unit needed, for example 90sec or 90ms", "unknown time unit XB,
// supported units: ...", "invalid character at N", "expected number at N", "number is too large ...".
std::expected<std::chrono::nanoseconds, std::string> parse(std::string_view text);

}  // namespace base::duration
