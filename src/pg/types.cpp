/*
 * Turns column text from the server into C++ values and C++ values into parameter text, for the
 * Codec specialisations and the array helpers used by Value. Decoders check the text as they go,
 * reject leftover characters and report a failure as a Decode error that quotes the text. The date
 * and time codecs share small scanners that advance a common position through the text, so each
 * step relies on the one before having stopped exactly after its own field. Encoders append to the
 * caller's string and leave what it already holds alone.
 */
#include "pg/types.hpp"

#include "base/hex.hpp"
#include "base/time.hpp"

#include <array>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "pg/value.hpp"

namespace pg {

Error decode_error(std::string message) { return make_error(ErrorKind::Decode, std::move(message)); }

namespace {

// The whole text must be one number that fits I: from_chars takes no leading space or plus sign,
// and the end check refuses a tail such as "12x". For a smallint, "40000" sets ec to out of range
// and gives the same error as malformed text.
template <class I>
std::expected<I, Error> parse_int(std::string_view t, const char* type) {
    I v{};
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size() || t.empty())
        return std::unexpected(decode_error(fmt::format("invalid {} text \"{}\"", type, t)));
    return v;
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view t, std::size_t& pos, std::size_t n, int& out) {
    // The length is checked before any character is read, and pos and out change only on success,
    // so a caller's position is still valid after a failure.
    if (pos + n > t.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = t[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

bool expect(std::string_view t, std::size_t& pos, char c) {
    if (pos >= t.size() || t[pos] != c) return false;
    ++pos;
    return true;
}

// "HH:MM:SS[.f{1,6}]" at pos, into microseconds.
bool clock_time(std::string_view t, std::size_t& pos, std::chrono::microseconds& out) {
    int h, m, s;
    if (!digits(t, pos, 2, h) || !expect(t, pos, ':') || !digits(t, pos, 2, m) || !expect(t, pos, ':') || !digits(t, pos, 2, s))
        return false;
    // Hour 24 passes because "24:00:00" is a legal end of day, and second 60 passes too. The sum
    // below simply carries over, so "23:59:60" becomes 24 hours. A caller that needs a tighter
    // limit applies it itself.
    if (h > 24 || m > 59 || s > 60) return false;
    std::int64_t frac = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        int n = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            // Digits after the sixth are consumed but dropped, not rounded: ".1234567" gives
            // 123456.
            if (n < 6) frac = frac * 10 + (t[pos] - '0');
            ++n;
            ++pos;
        }
        if (n == 0) return false;
        // Scales a short fraction up to microseconds: ".5" has n = 1 and frac = 5, and five
        // multiplications make it 500000.
        for (; n < 6; ++n) frac *= 10;
    }
    out = std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s) + std::chrono::microseconds(frac);
    return true;
}

// Expects a count that is not negative. Hours are not wrapped at 24, so a full day prints as
// "24:00:00". For example, 3723000450 gives "01:02:03.000450"; the fraction is padded to six
// digits, because without the zeros 450 would read back as 450000.
void append_clock(std::int64_t us_of_day, std::string& out) {
    auto s = us_of_day / 1000000;
    auto us = us_of_day % 1000000;
    out += fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    if (us) out += fmt::format(".{:06}", us);
}

}  // namespace

std::expected<bool, Error> Codec<bool>::decode(std::string_view t) {
    if (t == "t" || t == "true") return true;
    if (t == "f" || t == "false") return false;
    return std::unexpected(decode_error(fmt::format("invalid boolean text \"{}\"", t)));
}

void Codec<std::int16_t>::encode(std::int16_t v, std::string& out) { out += std::to_string(v); }
std::expected<std::int16_t, Error> Codec<std::int16_t>::decode(std::string_view t) { return parse_int<std::int16_t>(t, "smallint"); }
void Codec<std::int32_t>::encode(std::int32_t v, std::string& out) { out += std::to_string(v); }
std::expected<std::int32_t, Error> Codec<std::int32_t>::decode(std::string_view t) { return parse_int<std::int32_t>(t, "integer"); }
void Codec<std::int64_t>::encode(std::int64_t v, std::string& out) { out += std::to_string(v); }
std::expected<std::int64_t, Error> Codec<std::int64_t>::decode(std::string_view t) { return parse_int<std::int64_t>(t, "bigint"); }

void Codec<double>::encode(double v, std::string& out) {
    // Shortest text that reads back to the same double.
    char buf[64];
    // The shortest form of a double is far below 64 characters, so the conversion cannot run out
    // of room and ec needs no test.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, p);
}
std::expected<double, Error> Codec<double>::decode(std::string_view t) {
    double v{};
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars also matches "NaN" and "Infinity" whatever their case, so the server's spellings
    // of these values decode.
    if (ec != std::errc() || p != t.data() + t.size() || t.empty())
        return std::unexpected(decode_error(fmt::format("invalid double precision text \"{}\"", t)));
    return v;
}

namespace {

// Each byte's value as a hexadecimal digit, or -1.
constexpr auto kHexValue = [] {
    std::array<std::int8_t, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(base::hex::digit_value(static_cast<char>(c)));
    return table;
}();
// Where the two digits of each of a UUID's 16 bytes start in its 8-4-4-4-12 text.
constexpr std::uint8_t kUuidDigitsAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

std::expected<Uuid, Error> Codec<Uuid>::decode(std::string_view t) {
    // The server writes the canonical form, lowercase 8-4-4-4-12; anything else goes through the full reader.
    if (t.size() == 36 && t[8] == '-' && t[13] == '-' && t[18] == '-' && t[23] == '-') {
        Uuid fast;
        int any_bad = 0;  // negative once a digit was none
        for (std::size_t b = 0; b < 16; ++b) {
            const int hi = kHexValue[static_cast<unsigned char>(t[kUuidDigitsAt[b]])];
            const int lo = kHexValue[static_cast<unsigned char>(t[kUuidDigitsAt[b] + 1])];
            // A bad digit is -1, which has all bits set, so OR-ing it in makes any_bad negative
            // for good, while values 0 to 15 never can. One test after the loop thus covers all 32
            // digits.
            any_bad |= hi | lo;
            // "af" gives 10 << 4 | 15 = 175. With a bad digit the byte is meaningless, but then
            // fast is never returned.
            fast.bytes[b] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
        if (any_bad >= 0) return fast;
    }
    // Reached for another shape or a bad digit, so that the error carries this parser's own
    // reason.
    auto u = base::uuid::parse(t);
    if (!u) return std::unexpected(decode_error(fmt::format("invalid uuid text \"{}\": {}", t, u.error())));
    return *u;
}

void Codec<Timestamp>::encode(const Timestamp& v, std::string& out) {
    using namespace std::chrono;
    // floor, not a cast that rounds toward zero, keeps the time of day non-negative before 1970:
    // one microsecond before the epoch is 1969-12-31 plus 86399999999.
    auto day = floor<days>(v);
    year_month_day ymd{day};
    auto us_of_day = (v - day).count();
    int y = static_cast<int>(ymd.year());
    if (y >= 1 && y <= 9999) {
        // Nearly every statement binds a time of this era: its fixed-width fields go in by hand, as the
        // general form below writes them.
        const auto secs = us_of_day / 1000000, us = us_of_day % 1000000;
        // The longest text written here is 29 characters: 19 for date and clock, 7 for the
        // fraction, 3 for the offset.
        char text[40];
        char* end = base::time::write_date_clock(text, static_cast<unsigned>(y), static_cast<unsigned>(ymd.month()),
                                                 static_cast<unsigned>(ymd.day()), ' ', static_cast<unsigned>(secs / 3600),
                                                 static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60));
        if (us) {
            *end++ = '.';
            end = base::time::write_digits(end, static_cast<std::uint64_t>(us), 6);
        }
        *end++ = '+';
        *end++ = '0';
        *end++ = '0';
        out.append(text, end);
        return;
    }
    if (y < 1) {
        // The server spells years before 1 with a BC suffix; year 0 is 1 BC.
        out += fmt::format("{:04}-{:02}-{:02} ", 1 - y, unsigned(ymd.month()), unsigned(ymd.day()));
        append_clock(us_of_day, out);
        out += "+00 BC";
        return;
    }
    // Only years above 9999 get here. The width of 4 is a minimum, so 12345 is written in full.
    out += fmt::format("{:04}-{:02}-{:02} ", y, unsigned(ymd.month()), unsigned(ymd.day()));
    append_clock(us_of_day, out);
    out += "+00";
}

std::expected<Timestamp, Error> Codec<Timestamp>::decode(std::string_view t) {
    using namespace std::chrono;
    auto bad = [&] { return std::unexpected(decode_error(fmt::format("invalid timestamptz text \"{}\"", t))); };
    std::size_t pos = 0;
    // Years may have more than four digits.
    int y = 0, n = 0;
    // Stopping at seven digits keeps y from overflowing; an eighth digit then fails the test for
    // '-'. "infinity" has no leading digit and is refused by the n < 4 test.
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9' && n < 7) {
        y = y * 10 + (t[pos++] - '0');
        ++n;
    }
    int mo, d;
    if (n < 4 || !expect(t, pos, '-') || !digits(t, pos, 2, mo) || !expect(t, pos, '-') || !digits(t, pos, 2, d)) return bad();
    if (pos >= t.size() || (t[pos] != ' ' && t[pos] != 'T')) return bad();
    ++pos;
    microseconds tod;
    if (!clock_time(t, pos, tod)) return bad();
    seconds offset{0};
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
        int sign = t[pos++] == '-' ? -1 : 1;
        int oh, om = 0, os = 0;
        if (!digits(t, pos, 2, oh)) return bad();
        if (pos < t.size() && t[pos] == ':') {
            ++pos;
            if (!digits(t, pos, 2, om)) return bad();
            if (pos < t.size() && t[pos] == ':') {
                ++pos;
                if (!digits(t, pos, 2, os)) return bad();
            }
        }
        // The sign covers every part: "-03:30" is minus 12600 seconds, not minus three hours plus
        // thirty minutes.
        offset = sign * (hours(oh) + minutes(om) + seconds(os));
    } else if (pos < t.size() && t[pos] == 'Z') {
        ++pos;
    } else {
        // Text without an offset does not name an instant, so it is refused and no zone is
        // assumed.
        return bad();
    }
    if (t.substr(pos) == " BC") {
        // Reverses the encoder's mapping: 44 BC becomes year -43, and 1 BC becomes year 0.
        y = 1 - y;
        pos = t.size();
    }
    if (pos != t.size()) return bad();
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Month and day are range-checked only here, and this must follow the BC step because leap
    // years depend on the final year: "0001-02-29 ... BC" is valid as year 0, though year 1 has no
    // such day.
    if (!ymd.ok()) return bad();
    // The text holds local time, so the offset is subtracted: 12:00:00+02 is 10:00 UTC.
    return Timestamp{sys_days{ymd}} + tod - offset;
}

void Codec<TimeOfDay>::encode(const TimeOfDay& v, std::string& out) { append_clock(v.since_midnight.count(), out); }

std::expected<TimeOfDay, Error> Codec<TimeOfDay>::decode(std::string_view t) {
    std::size_t pos = 0;
    std::chrono::microseconds tod;
    // clock_time lets "24:00:01" through; the last test refuses it and keeps "24:00:00".
    if (!clock_time(t, pos, tod) || pos != t.size() || tod > std::chrono::hours(24))
        return std::unexpected(decode_error(fmt::format("invalid time text \"{}\"", t)));
    return TimeOfDay{tod};
}

namespace detail {

void quote_array_element(std::string_view text, std::string& out) {
    // Always quoted: then NULL, empty text, braces, commas and spaces need no special cases.
    out += '"';
    for (char c : text) {
        // Both characters need a backslash inside quotes: a"b becomes "a\"b". split_array undoes
        // this.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

std::expected<std::vector<std::optional<std::string>>, Error> split_array(std::string_view t) {
    auto bad = [&](const char* why) { return std::unexpected(decode_error(fmt::format("invalid array text \"{}\": {}", t, why))); };
    std::size_t pos = 0;
    // Arrays whose lower bound is not 1 carry a dimension decoration: "[0:2]={...}".
    if (!t.empty() && t[0] == '[') {
        auto eq = t.find('=');
        if (eq == std::string_view::npos) return bad("bad dimensions");
        // The bounds are skipped and not kept, so the first element lands at index 0 whatever its
        // index on the server.
        pos = eq + 1;
    }
    // A lone "{" fails on its last character, so past this line the closing brace lies at or after
    // pos.
    if (pos >= t.size() || t[pos] != '{' || t.back() != '}') return bad("missing braces");
    ++pos;
    std::vector<std::optional<std::string>> out;
    std::size_t end = t.size() - 1;
    // "{}" is an empty array; in the loop it would fail as a missing element.
    if (pos == end) return out;
    while (true) {
        while (pos < end && t[pos] == ' ') ++pos;
        // Catches a trailing comma, as in "{1,}".
        if (pos >= end) return bad("missing element");
        if (t[pos] == '{') return bad("only one-dimensional arrays are read");
        if (t[pos] == '"') {
            ++pos;
            std::string e;
            while (true) {
                if (pos >= end) return bad("unterminated quote");
                char c = t[pos++];
                if (c == '"') break;
                if (c == '\\') {
                    if (pos >= end) return bad("dangling escape");
                    // The character after a backslash is taken as it is, so an escaped quote does
                    // not end the element.
                    c = t[pos++];
                }
                e += c;
            }
            // Quoted text skips the NULL test below, so "NULL" in quotes stays a four-letter
            // string.
            out.emplace_back(std::move(e));
            while (pos < end && t[pos] == ' ') ++pos;
        } else {
            std::size_t start = pos;
            while (pos < end && t[pos] != ',') ++pos;
            std::string_view raw = t.substr(start, pos - start);
            while (!raw.empty() && raw.back() == ' ') raw.remove_suffix(1);
            // Setting bit 0x20 folds ASCII capitals to lowercase, so NULL matches in any case.
            if (raw.size() == 4 && (raw[0] | 0x20) == 'n' && (raw[1] | 0x20) == 'u' && (raw[2] | 0x20) == 'l' && (raw[3] | 0x20) == 'l')
                out.emplace_back(std::nullopt);
            else out.emplace_back(std::string(raw));
        }
        if (pos == end) break;
        // Fails when something follows a closing quote, as in {"a"b}; an unquoted element has
        // already run up to a comma or the end.
        if (t[pos] != ',') return bad("expected a comma");
        ++pos;
    }
    return out;
}

}  // namespace detail
}  // namespace pg
