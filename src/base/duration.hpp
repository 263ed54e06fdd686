#pragma once
// Readable durations: "30s", "5m", "1h 30m", "1.5h", "0" (units are case-sensitive: M is months, m minutes).
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base::duration {

// Refusal texts: "value was empty", "time unit needed, for example 90sec or 90ms", "unknown time unit XB,
// supported units: ...", "invalid character at N", "expected number at N", "number is too large ...".
std::expected<std::chrono::nanoseconds, std::string> parse(std::string_view text);

// A span the reader took that may be longer than 64-bit nanoseconds hold: whole seconds and the nanoseconds
// past them. `parse_span` reads what `parse` reads, up to the largest whole-second count 64 bits hold.
struct Span {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
    auto operator<=>(const Span&) const = default;
};
std::expected<Span, std::string> parse_span(std::string_view text);

}  // namespace base::duration
