#include "base/byte_size.hpp"

#include <cmath>
#include <limits>

namespace base::byte_size {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool multiplier(std::string_view unit, long double& m) {
    auto u = lower(unit);
    struct U {
        const char* a;
        const char* b;
        long double m;
    };
    static const U table[] = {
        {"b", "b", 1.0L},
        {"k", "kb", 1e3L},
        {"m", "mb", 1e6L},
        {"g", "gb", 1e9L},
        {"t", "tb", 1e12L},
        {"p", "pb", 1e15L},
        {"e", "eb", 1e18L},
        {"ki", "kib", 1024.0L},
        {"mi", "mib", 1048576.0L},
        {"gi", "gib", 1073741824.0L},
        {"ti", "tib", 1099511627776.0L},
        {"pi", "pib", 1125899906842624.0L},
        {"ei", "eib", 1152921504606846976.0L},
    };
    for (const auto& e : table)
        if (u == e.a || u == e.b) {
            m = e.m;
            return true;
        }
    return false;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse(std::string_view text) {
    auto fail = [&] { return std::unexpected("couldn't parse \"" + std::string(text) + "\" into a known SI unit"); };
    std::string_view s = text;
    std::string_view digits = s;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        unsigned __int128 v = 0;
        for (char c : digits) {
            v = v * 10 + (c - '0');
            if (v > std::numeric_limits<std::uint64_t>::max()) return fail();
        }
        return static_cast<std::uint64_t>(v);
    }
    std::size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    std::string_view number = s.substr(0, i);
    if (number.empty() || number.find('.') != number.rfind('.') || number == ".") return fail();
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    long double m = 0;
    if (!multiplier(s.substr(i), m)) return fail();
    // Whole and fractional parts apart, so 10 MiB stays exact.
    auto dot = number.find('.');
    std::string_view whole = number.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
    unsigned __int128 w = 0;
    for (char c : whole) {
        w = w * 10 + (c - '0');
        if (w > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
    }
    auto mul = static_cast<unsigned __int128>(m);
    unsigned __int128 result = w * mul;
    if (w != 0 && result / w != mul) return std::numeric_limits<std::uint64_t>::max();
    long double f = 0, scale = 1;
    for (char c : frac) {
        scale /= 10;
        f += (c - '0') * scale;
    }
    result += static_cast<unsigned __int128>(std::floor(f * m));
    if (result > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(result);
}

}  // namespace base::byte_size
