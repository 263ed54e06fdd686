/*
 * Converts between byte counts and the sizes staff type and see. parse_byte_size takes unitless
 * integers through exact integer arithmetic and sizes with a unit through a double, and both paths
 * end in the same signed 64-bit limit. format_disk_size rounds to two decimals, so its text may
 * not give the same count back; byte_size_field checks this by running one through the other.
 */
#include "web/staff/byte_size.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "web/forms.hpp"

namespace web::staff {

namespace {

constexpr std::string_view kInvalid = "Size must be a valid byte size such as '1 GB'.";
constexpr std::string_view kTooLarge = "Size is too large.";

// Both names must be lower case, because unit_factor folds only the typed text before comparing.
struct Unit {
    std::string_view short_name, long_name;
    double factor;
};

constexpr std::array<Unit, 13> kUnits = {{
    {"b", "b", 1.0},
    {"k", "kb", 1e3},
    {"m", "mb", 1e6},
    {"g", "gb", 1e9},
    {"t", "tb", 1e12},
    {"p", "pb", 1e15},
    {"e", "eb", 1e18},
    {"ki", "kib", 1024.0},
    {"mi", "mib", 1048576.0},
    {"gi", "gib", 1073741824.0},
    {"ti", "tib", 1099511627776.0},
    {"pi", "pib", 1125899906842624.0},
    {"ei", "eib", 1152921504606846976.0},
}};

// "KiB" becomes "kib" and gives 1024, while "KB" gives 1000. An empty unit matches nothing, so
// "1.5" without a unit is refused.
std::optional<double> unit_factor(std::string_view unit) {
    std::string lower(unit);
    for (auto& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    for (const auto& u : kUnits)
        if (lower == u.short_name || lower == u.long_name) return u.factor;
    return std::nullopt;
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Catches counts that fit 64 unsigned bits but not the signed result: "10 EB" is 10^19, below 2^64
// but above the signed maximum of about 9.22 * 10^18.
std::expected<std::int64_t, std::string> within_limit(std::uint64_t count) {
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::unexpected(std::string(kTooLarge));
    return static_cast<std::int64_t>(count);
}

}  // namespace

std::expected<std::int64_t, std::string> parse_byte_size(std::string_view typed) {
    const std::string text = forms::trimmed(typed);
    std::string_view rest = text;
    // A plain integer, read exactly (a double would lose the last digits of a large count).
    std::string_view digits = rest;
    // Only the digits view loses the sign. "+5" is accepted, but "+1 GB" falls through with its
    // "+" still in rest, finds no leading number and is invalid, as is "-5".
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit)) {
        std::uint64_t count = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
        if (ec == std::errc() && end == digits.data() + digits.size()) return within_limit(count);
        // More than 64 bits of digits with no unit: not a size at all.
        return std::unexpected(std::string(kInvalid));
    }
    std::size_t n = 0;
    while (n < rest.size() && (is_digit(rest[n]) || rest[n] == '.')) ++n;
    const std::string_view number = rest.substr(0, n);
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) return std::unexpected(std::string(kInvalid));
    std::size_t u = n;
    while (u < rest.size() && (rest[u] == ' ' || rest[u] == '\t')) ++u;
    // The whole remainder must be a unit, so "1 GB x" fails, and "1e3" fails too, as number "1"
    // with unit "e3".
    const auto factor = unit_factor(rest.substr(u));
    if (!factor) return std::unexpected(std::string(kInvalid));
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != number.data() + number.size()) return std::unexpected(std::string(kInvalid));
    // Truncates toward zero: "1.5 MiB" is 1572864 and "1.5 b" is 1.
    const double bytes = std::trunc(value * *factor);
    // 2^64 as a double: anything at or above it saturates to the largest unsigned count.
    constexpr double kTwoTo64 = 18446744073709551616.0;
    // Must come before the cast, since converting a double outside the range of the unsigned type
    // is undefined.
    if (bytes >= kTwoTo64) return std::unexpected(std::string(kTooLarge));
    return within_limit(static_cast<std::uint64_t>(bytes));
}

std::string format_disk_size(std::int64_t bytes) {
    if (bytes < 0) return std::to_string(bytes);
    if (bytes < 1000) return fmt::format("{} B", bytes);
    static constexpr std::array<std::string_view, 6> kLetters = {"k", "M", "G", "T", "P", "E"};
    const auto n = static_cast<double>(bytes);
    // The number of whole thousands in the magnitude: 1073741824 gives 3, shown as "1.07 GB". The
    // lower clamp keeps the letter index from going negative should the quotient of logarithms
    // round to just under 1.
    auto i = static_cast<int>(std::log(n) / std::log(1000.0));
    if (i < 1) i = 1;
    if (i > 6) i = 6;
    return fmt::format("{:.2f} {}B", n / std::pow(1000.0, i), kLetters[static_cast<std::size_t>(i - 1)]);
}

// 1500000000 shows as "1.50 GB", which reads back exactly. 1073741824 would show as "1.07 GB",
// which reads back near 1070000000, so the plain digits are used. A negative count does not parse
// and is also shown as digits.
std::string byte_size_field(std::int64_t bytes) {
    std::string shown = format_disk_size(bytes);
    auto back = parse_byte_size(shown);
    if (back && *back == bytes) return shown;
    return std::to_string(bytes);
}

}  // namespace web::staff
