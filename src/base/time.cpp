/*
 * Converts between seconds plus nanoseconds since the epoch and RFC 3339 text. Writing splits the
 * seconds into a day and a time of day, then fills a stack buffer by hand or falls back to fmt for
 * unusual values. Parsing walks the text once with a shared position, checks the syntax before the
 * ranges of date and clock, and brings the result to UTC. In both directions the nanoseconds count
 * forward from the whole second, also before 1970.
 */
#include "base/time.hpp"

#include <fmt/format.h>

namespace base::time {
namespace {

using namespace std::chrono;

// Takes exactly `count` digits, no sign or space; `pos` and `out` change only on success.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
    if (pos + count > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += count;
    out = v;
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

Timestamp now() { return floor<microseconds>(system_clock::now()); }

// Fills from the right and writes no terminator: 7 at width 3 gives "007", while 12345 at width 4
// loses its first digit and gives "2345". The caller provides the room.
char* write_digits(char* at, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
    return at + width;
}

char* write_date_clock(char* at, unsigned year, unsigned month, unsigned day, char separator, unsigned hours, unsigned minutes,
                       unsigned seconds) {
    at = write_digits(at, year, 4);
    *at++ = '-';
    at = write_digits(at, month, 2);
    *at++ = '-';
    at = write_digits(at, day, 2);
    *at++ = separator;
    at = write_digits(at, hours, 2);
    *at++ = ':';
    at = write_digits(at, minutes, 2);
    *at++ = ':';
    return write_digits(at, seconds, 2);
}

void append_parts(std::string& out, std::int64_t seconds, std::uint32_t nanos, Fraction fraction, Zone zone) {
    // Rounding down, not toward zero, keeps the time of day from going negative: -1 second falls
    // on 1969-12-31 with 86399 seconds left, which is 23:59:59.
    auto days_since = floor<days>(sys_seconds{std::chrono::seconds{seconds}});
    year_month_day ymd{days_since};
    hh_mm_ss<std::chrono::seconds> hms{sys_seconds{std::chrono::seconds{seconds}} - days_since};
    // Tries the coarsest unit first: 500'000'000 becomes ".500", and 1'500'000 is no whole number
    // of milliseconds, so it becomes ".001500".
    if (fraction == Fraction::Fewest) {
        if (nanos == 0) fraction = Fraction::None;
        else if (nanos % 1'000'000 == 0) fraction = Fraction::Millis;
        else if (nanos % 1'000 == 0) fraction = Fraction::Micros;
        else fraction = Fraction::Nanos;
    }
    const int year = static_cast<int>(ymd.year());
    // Outside these ranges the fixed widths would cut digits off, so such values take the fmt path
    // below.
    if (year >= 0 && year <= 9999 && nanos < 1'000'000'000) {
        // Every answer carrying a time writes it here: the fixed-width fields go in by hand.
        char text[40];
        // Date, clock, point and nine digits come to 29 characters, within the 40 of the buffer;
        // the zone is appended separately.
        char* end = write_date_clock(text, static_cast<unsigned>(year), static_cast<unsigned>(ymd.month()),
                                     static_cast<unsigned>(ymd.day()), 'T', static_cast<unsigned>(hms.hours().count()),
                                     static_cast<unsigned>(hms.minutes().count()), static_cast<unsigned>(hms.seconds().count()));
        switch (fraction) {
            case Fraction::Millis:
                *end++ = '.';
                // A fraction asked for by name is cut, not rounded: 999'999'999 nanoseconds give
                // ".999", so the seconds never need a carry.
                end = write_digits(end, nanos / 1'000'000, 3);
                break;
            case Fraction::Micros:
                *end++ = '.';
                end = write_digits(end, nanos / 1'000, 6);
                break;
            case Fraction::Nanos:
                *end++ = '.';
                end = write_digits(end, nanos, 9);
                break;
            default: break;
        }
        const std::string_view suffix = zone == Zone::Z ? "Z" : "+00:00";
        out.append(text, end).append(suffix);
        return;
    }
    // Here the widths are minimums: the year 12345 keeps all five digits.
    out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    switch (fraction) {
        case Fraction::Millis: out += fmt::format(".{:03}", nanos / 1'000'000); break;
        case Fraction::Micros: out += fmt::format(".{:06}", nanos / 1'000); break;
        case Fraction::Nanos: out += fmt::format(".{:09}", nanos); break;
        default: break;
    }
    out += zone == Zone::Z ? "Z" : "+00:00";
}

std::string format_parts(std::int64_t seconds, std::uint32_t nanos, Fraction fraction, Zone zone) {
    std::string out;
    out.reserve(32);
    append_parts(out, seconds, nanos, fraction, zone);
    return out;
}

// Dividing drops the rest below a microsecond: 1'999 nanoseconds become 1 microsecond.
Timestamp Parsed::to_timestamp() const { return Timestamp{std::chrono::seconds{seconds} + microseconds{nanos / 1000}}; }

// Every failure returns at once, so the message names the first problem met; an impossible date
// such as February 30 is reported only after the whole text has been read.
std::expected<Parsed, std::string> parse_rfc3339(std::string_view s) {
    std::size_t pos = 0;
    int y, mo, d, h, mi, se;
    if (!read_digits(s, pos, 4, y) || !expect(s, pos, '-') || !read_digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
        !read_digits(s, pos, 2, d))
        return std::unexpected(std::string("invalid date"));
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::unexpected(std::string("missing time"));
    ++pos;
    if (!read_digits(s, pos, 2, h) || !expect(s, pos, ':') || !read_digits(s, pos, 2, mi) || !expect(s, pos, ':') ||
        !read_digits(s, pos, 2, se))
        return std::unexpected(std::string("invalid time"));
    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // The first digit is worth 100'000'000 nanoseconds, so ".25" adds 200'000'000 and
        // 50'000'000. After nine digits the scale has reached 0, so any number of further digits
        // adds nothing and cannot overflow.
        std::uint32_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;  // digits past the ninth are dropped
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::unexpected(std::string("invalid fraction"));
    }
    int offset_minutes = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        // The sign is kept apart from the hours, because in "-00:30" the hours are 0 and could not
        // carry it.
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om;
        if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om) || oh > 23 || om > 59)
            return std::unexpected(std::string("invalid offset"));
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return std::unexpected(std::string("missing offset"));
    }
    if (pos != s.size()) return std::unexpected(std::string("trailing input"));

    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::unexpected(std::string("invalid date"));
    // A leap second written as 60 is refused, as is the hour 24.
    if (h > 23 || mi > 59 || se > 59) return std::unexpected(std::string("invalid time"));
    // Local time is ahead of UTC by the offset, so the offset is subtracted: 01:00:00+02:00
    // becomes 23:00:00 of the day before. Offsets are whole minutes and leave the nanoseconds
    // untouched.
    auto secs = sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + std::chrono::seconds{se} - minutes{offset_minutes};
    return Parsed{duration_cast<std::chrono::seconds>(secs).count(), nanos};
}

}  // namespace base::time
