#pragma once
// Instants and their RFC 3339 texts. Stored times have microsecond precision (PostgreSQL's), so the stores
// use `Timestamp`; the writers also take nanosecond instants.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base::time {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
using NanoTimestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The system clock in UTC, truncated to microseconds.
Timestamp now();

enum class Zone { Z, PlusZero };  // "Z" or "+00:00"
enum class Fraction { Fewest, None, Millis, Micros, Nanos };

// `value`'s last `width` decimal digits, leading zeros kept, written at `at`; returns their end.
char* write_digits(char* at, std::uint64_t value, int width);
// "YYYY-MM-DD", `separator`, "hh:mm:ss" of a year 0 to 9999 written at `at` (19 characters); returns their end.
// The fixed-width part of every time text the system writes, in its own and in the database's form.
char* write_date_clock(char* at, unsigned year, unsigned month, unsigned day, char separator, unsigned hours, unsigned minutes,
                       unsigned seconds);

// Fewest: no fraction when the sub-second part is zero, else 3, 6 or 9 digits, the fewest that hold it exactly.
std::string format_parts(std::int64_t seconds, std::uint32_t nanos, Fraction fraction = Fraction::Fewest, Zone zone = Zone::Z);
// The same text appended to `out`.
void append_parts(std::string& out, std::int64_t seconds, std::uint32_t nanos, Fraction fraction = Fraction::Fewest, Zone zone = Zone::Z);

template <class Duration>
void append_rfc3339(std::string& out, std::chrono::sys_time<Duration> t, Fraction fraction = Fraction::Fewest, Zone zone = Zone::Z) {
    // Whole seconds first: nanoseconds since the epoch overflow 64 bits after the year 2262, and microsecond
    // instants reach far beyond it.
    auto since = t.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    append_parts(out, secs.count(), static_cast<std::uint32_t>(nanos.count()), fraction, zone);
}

template <class Duration>
std::string format_rfc3339(std::chrono::sys_time<Duration> t, Fraction fraction = Fraction::Fewest, Zone zone = Zone::Z) {
    std::string out;
    append_rfc3339(out, t, fraction, zone);
    return out;
}

struct Parsed {
    std::int64_t seconds = 0;  // since the epoch, UTC
    std::uint32_t nanos = 0;
    Timestamp to_timestamp() const;  // sub-microsecond digits are dropped
};

// Full date, "T", "t" or " ", time with optional fraction, then "Z", "z" or a numeric offset "+hh:mm".
// The error says what did not read.
std::expected<Parsed, std::string> parse_rfc3339(std::string_view text);

}  // namespace base::time
