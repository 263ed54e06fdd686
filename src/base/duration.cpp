#include "base/duration.hpp"

#include <cstdint>
#include <limits>

namespace base::duration {

namespace {

constexpr std::uint64_t kNs = 1, kUs = 1000, kMs = 1000000, kS = 1000000000ULL;

bool unit_ns(std::string_view u, std::uint64_t& per) {
    struct U {
        std::string_view name;
        std::uint64_t ns;
    };
    static constexpr U table[] = {
        {"ns", kNs},
        {"nsec", kNs},
        {"nanos", kNs},
        {"us", kUs},
        {"\xc2\xb5s", kUs},
        {"usec", kUs},
        {"ms", kMs},
        {"msec", kMs},
        {"millis", kMs},
        {"s", kS},
        {"sec", kS},
        {"secs", kS},
        {"second", kS},
        {"seconds", kS},
        {"m", 60 * kS},
        {"min", 60 * kS},
        {"mins", 60 * kS},
        {"minute", 60 * kS},
        {"minutes", 60 * kS},
        {"h", 3600 * kS},
        {"hr", 3600 * kS},
        {"hrs", 3600 * kS},
        {"hour", 3600 * kS},
        {"hours", 3600 * kS},
        {"d", 86400 * kS},
        {"day", 86400 * kS},
        {"days", 86400 * kS},
        {"w", 604800 * kS},
        {"wk", 604800 * kS},
        {"wks", 604800 * kS},
        {"week", 604800 * kS},
        {"weeks", 604800 * kS},
        {"M", 2630016 * kS},
        {"month", 2630016 * kS},
        {"months", 2630016 * kS},
        {"y", 31557600 * kS},
        {"yr", 31557600 * kS},
        {"yrs", 31557600 * kS},
        {"year", 31557600 * kS},
        {"years", 31557600 * kS},
    };
    for (const auto& e : table)
        if (e.name == u) {
            per = e.ns;
            return true;
        }
    return false;
}

unsigned __int128 gcd(unsigned __int128 a, unsigned __int128 b) {
    while (b != 0) {
        auto r = a % b;
        a = b;
        b = r;
    }
    return a;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_unit_char(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }

const char* kTooLarge = "number is too large or cannot be represented without a lack of precision (values below 1ns are not supported)";

}  // namespace

std::expected<Span, std::string> parse_span(std::string_view s) {
    constexpr unsigned __int128 kNanosPerSecond = 1000000000;
    // Leading and trailing white space is not part of any term.
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    if (b == e) return std::unexpected(std::string("value was empty"));
    if (s.substr(b, e - b) == "0") return Span{};
    const unsigned __int128 most = ((unsigned __int128)std::numeric_limits<std::uint64_t>::max() + 1) * kNanosPerSecond - 1;

    // Sum kept as 128-bit nanoseconds so that overflow is caught, not wrapped.
    unsigned __int128 total = 0;
    std::size_t i = b;
    while (i < e) {
        if (!is_digit(s[i])) {
            if (is_unit_char(static_cast<unsigned char>(s[i])) || s[i] == '.')
                return std::unexpected("expected number at " + std::to_string(i));
            return std::unexpected("invalid character at " + std::to_string(i));
        }
        std::size_t num_start = i;
        unsigned __int128 whole = 0;
        bool overflow = false;
        while (i < e && is_digit(s[i])) {
            whole = whole * 10 + (s[i] - '0');
            if (whole > (unsigned __int128)std::numeric_limits<std::uint64_t>::max()) overflow = true;
            ++i;
        }
        // Fraction digits: kept to nanosecond precision below.
        std::string frac;
        if (i < e && s[i] == '.') {
            ++i;
            while (i < e && is_digit(s[i])) frac += s[i++];
        }
        std::string_view number = s.substr(num_start, i - num_start);
        while (i < e && is_space(s[i])) ++i;
        std::size_t unit_start = i;
        while (i < e && is_unit_char(static_cast<unsigned char>(s[i]))) ++i;
        std::string_view unit = s.substr(unit_start, i - unit_start);
        if (unit.empty()) {
            if (i < e) return std::unexpected("invalid character at " + std::to_string(i));
            return std::unexpected("time unit needed, for example " + std::string(number) + "sec or " + std::string(number) + "ms");
        }
        std::uint64_t per = 0;
        if (!unit_ns(unit, per))
            return std::unexpected(
                "unknown time unit " + std::string(unit) +
                ", supported units: ns, us/\xc2\xb5s, ms, sec, min, hours, days, weeks, months, years (and few variations)");
        if (overflow) return std::unexpected(std::string(kTooLarge));
        unsigned __int128 term = whole * per;
        // The fraction must come to whole nanoseconds: frac_num / scale * per, computed exactly.
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        if (!frac.empty()) {
            // No unit has enough factors of 2 or 5 to turn more digits than this into whole nanoseconds.
            if (frac.size() > 30) return std::unexpected(std::string(kTooLarge));
            unsigned __int128 scale = 1;
            unsigned __int128 frac_num = 0;
            for (char c : frac) {
                frac_num = frac_num * 10 + (c - '0');
                scale *= 10;
            }
            unsigned __int128 g = gcd(scale, per);
            if (frac_num % (scale / g) != 0) return std::unexpected(std::string(kTooLarge));
            term += frac_num / (scale / g) * (per / g);
        }
        total += term;
        if (total > most) return std::unexpected(std::string(kTooLarge));
        while (i < e && is_space(s[i])) ++i;
    }
    return Span{static_cast<std::uint64_t>(total / kNanosPerSecond), static_cast<std::uint32_t>(total % kNanosPerSecond)};
}

std::expected<std::chrono::nanoseconds, std::string> parse(std::string_view s) {
    auto span = parse_span(s);
    if (!span) return std::unexpected(std::move(span.error()));
    const unsigned __int128 total = (unsigned __int128)span->seconds * 1000000000 + span->nanos;
    if (total > (unsigned __int128)std::numeric_limits<std::int64_t>::max()) return std::unexpected(std::string(kTooLarge));
    return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace base::duration
