/*
 * Turns loosely given schedule input into stored schedule fields with a first run, computes later
 * runs, and words schedules for display. schedule_from_input picks the kind, drops what does not
 * belong to it, has build_schedule check the shape, and asks next_run_after for the first run of
 * an interval. Small parsers for durations, clock times, weekdays, messages and statuses serve the
 * callers that read text. Failures come back as refusal texts or empty optionals. The one piece of
 * shared state is the list of zone names, read from the system once and kept.
 */
#include "ops/timers/schedule.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/duration.hpp"
#include "base/unicode.hpp"

namespace ops::timer_ops {
namespace {

using models::DateTime;
using Micros = std::chrono::microseconds;
using LocalMicros = date::local_time<Micros>;

// Indexed by day number with Sunday as 0, the numbering that `date::weekday::c_encoding` and
// parse_weekday use too; the order must not change.
constexpr std::string_view kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The texts of the refusals that carry a value; the others are written where they are refused.
Refusal invalid_duration(std::string_view text) {
    return fmt::format("'{}' is not a valid duration; use a form like '5m', '2h', or '1d'.", text);
}

// The zone and link names of the IANA data the system carries. The zone directory also holds "localtime",
// "posixrules" and the posix/ and right/ trees, which are files there but no IANA names.
using NameSet = std::set<std::string, std::less<>>;

// The list is built on the first call and kept for the life of the process; a static's
// initialisation is thread-safe, so concurrent first calls are fine. Zones added to the system
// later are not seen until a restart. Null means that no names could be read, and find_zone then
// falls back to plausible_without_list.
const NameSet* iana_names() {
    static const NameSet* names = []() -> const NameSet* {
        auto* out = new NameSet();
        std::ifstream in("/usr/share/zoneinfo/tzdata.zi");
        std::string line;
        while (std::getline(in, line)) {
            // "Z name ..." declares a zone, "L target name" a link.
            if (line.size() > 2 && line[1] == ' ' && (line[0] == 'Z' || line[0] == 'L')) {
                auto rest = std::string_view(line).substr(2);
                if (line[0] == 'L') {
                    // On a link line the first word is the target, so it is skipped: "L Etc/UTC
                    // UTC" adds "UTC". A link without a second word is passed over.
                    auto sp = rest.find(' ');
                    if (sp == std::string_view::npos) continue;
                    rest = rest.substr(sp + 1);
                }
                // A link's name ends its line, so `find` gives npos and `substr` takes all that is
                // left; a zone's name stops at the blank before its rules.
                auto end = rest.find(' ');
                out->emplace(rest.substr(0, end));
            }
        }
        // An empty set would make find_zone refuse every name, so it is turned into null and the
        // fallback takes over.
        if (out->empty()) {
            delete out;
            return nullptr;
        }
        return out;
    }();
    return names;
}

// Used when the system has no name list. It keeps out the entries that are files but no zone
// names, and absolute or ".." names that would point outside the zone directory; whether the rest
// exist is left to locate_zone.
bool plausible_without_list(std::string_view name) {
    return name != "localtime" && name != "posixrules" && !name.starts_with("posix/") && !name.starts_with("right/") &&
           !name.starts_with("/") && name.find("..") == std::string_view::npos;
}

// The instant of a local time in `zone`: the earlier one when clocks were set back, none when the time was
// skipped.
std::optional<DateTime> resolve_local(const date::time_zone* zone, LocalMicros local) {
    // The zone is asked in whole seconds, while the result below is made from `local` itself, so
    // fractions of a second survive.
    auto info = zone->get_info(date::floor<std::chrono::seconds>(local));
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    // `first` holds the single offset of a normal time and the earlier one of a repeated time. If
    // clocks go back from UTC+2 to UTC+1 at 03:00, 02:30 happens twice; the offset of two hours
    // gives 00:30 UTC, the first of them.
    auto sys = std::chrono::sys_time<Micros>(local.time_since_epoch() - info.first.offset);
    return DateTime{sys};
}

// Walks local days from the one `after` falls on and returns the first run later than `after`.
// With days {1, 3} at 09:00 and `after` on a Wednesday at 10:00, Wednesday's run is already past,
// Thursday to Sunday are not in the list, and Monday at i = 5 is the answer.
std::optional<DateTime> next_calendar_run(const CalendarSchedule& c, DateTime after) {
    // Any date lib failure (an instant beyond its tables) means there is no run to give.
    try {
        auto local_after = c.zone->to_local(after.value);
        auto first = date::floor<date::days>(local_after);
        // Bounds the search to the starting day and the 366 after it, so the loop ends even if no
        // day yields a run.
        for (int i = 0; i < 367; ++i) {
            date::local_days day = first + date::days(i);
            if (date::year_month_day(day).year() > date::year(9999)) return std::nullopt;
            auto wd = static_cast<std::int16_t>(date::weekday(day).c_encoding());
            // An empty list means every day. The binary search needs the list sorted, which
            // normalize_days sees to; a CalendarSchedule built by hand has to keep that order.
            if (!c.days.empty() && !std::binary_search(c.days.begin(), c.days.end(), wd)) continue;
            LocalMicros local = LocalMicros(day.time_since_epoch()) + c.time_of_day.since_midnight;
            auto instant = resolve_local(c.zone, local);
            // A time skipped when clocks go forward moves to the first minute step that exists:
            // with 02:00 to 03:00 skipped, 02:30 is tried up to m = 30 and runs at 03:00. If
            // nothing exists within 360 minutes, the day is passed over.
            for (int m = 1; !instant && m <= 360; ++m) instant = resolve_local(c.zone, local + std::chrono::minutes(m));
            // Strictly later, so a run computed from its own instant moves to the next matching
            // day instead of repeating.
            if (instant && *instant > after) return instant;
        }
    } catch (const std::exception&) {}
    return std::nullopt;
}

// RFC 3339 texts carry four-digit years; a run instant past them could be stored but never shown.
const auto kLastInstant =
    std::chrono::sys_time<Micros>(date::sys_days(date::year(9999) / 12 / 31).time_since_epoch()) + std::chrono::hours(24) - Micros(1);

}  // namespace

// Null is the answer for every failure, as locate_zone throws on a name it does not have. Names
// are compared exactly, letter case included. The zone belongs to the date library's database;
// callers keep the pointer and must not free it.
const date::time_zone* find_zone(std::string_view name) {
    if (const auto* names = iana_names()) {
        if (!names->contains(name)) return nullptr;
    } else if (!plausible_without_list(name)) {
        return nullptr;
    }
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) { return nullptr; }
}

Refusal unknown_timezone(std::string_view name) { return fmt::format("'{}' is not a known IANA timezone name.", name); }

// Absent and empty differ: an absent list becomes the empty list that means every day, while a
// list given empty is refused. Otherwise the days come back sorted and without repeats, so {3, 1,
// 3} becomes {1, 3}.
std::expected<std::vector<std::int16_t>, Refusal> normalize_days(const std::optional<std::vector<std::int16_t>>& days) {
    if (!days) return std::vector<std::int16_t>{};
    if (days->empty()) return std::unexpected(Refusal("'days_of_week' must contain at least one day; use 'all' for every day."));
    for (auto d : *days)
        if (d < 0 || d > 6)
            return std::unexpected(fmt::format("'{}' is not a valid day of week; use Sun, Mon, Tue, Wed, Thu, Fri, or Sat.", d));
    std::vector<std::int16_t> out = *days;
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::expected<TimerSchedule, Refusal> build_schedule(bool is_interval, std::optional<DateTime> run_at,
                                                     std::optional<std::int32_t> every_seconds, std::optional<pg::TimeOfDay> time_of_day,
                                                     const std::optional<std::vector<std::int16_t>>& days_of_week,
                                                     std::string_view timezone) {
    const Refusal shape = "An 'interval' timer requires either 'every_seconds' or 'time_of_day'.";
    // The zone is checked for all kinds, even those whose schedule does not hold it, so an unknown
    // name is refused for a 'once' timer as well.
    const auto* zone = find_zone(timezone);
    if (!zone) return std::unexpected(unknown_timezone(timezone));
    if (!is_interval) {
        if (!run_at) return std::unexpected(Refusal("A 'once' timer requires 'run_at'."));
        return OnceSchedule{*run_at};
    }
    if (every_seconds) {
        // A fixed interval and a time of day exclude each other, and the shape refusal covers both
        // given as well as neither.
        if (time_of_day) return std::unexpected(shape);
        if (*every_seconds <= 0) return std::unexpected(fmt::format("'every_seconds' must be greater than zero, got {}.", *every_seconds));
        if (!days_of_week) return EverySchedule{*every_seconds};
        // Days are refused with a fixed interval whatever they are; normalising them first lets a
        // bad day number, or an empty list, be reported ahead of the misplaced member.
        auto days = normalize_days(days_of_week);
        if (!days) return std::unexpected(days.error());
        return std::unexpected(
            Refusal("'days_of_week' only applies with 'time_of_day'; a fixed 'every_seconds' interval cannot be limited to "
                    "particular days."));
    }
    if (!time_of_day) return std::unexpected(shape);
    auto days = normalize_days(days_of_week);
    if (!days) return std::unexpected(days.error());
    return CalendarSchedule{.days = std::move(*days), .time_of_day = *time_of_day, .zone = zone};
}

// The result lies strictly after `after`, and empty means that the schedule has ended. A fixed
// interval counts from `after` and not from a grid: with 3600 seconds, 10:07 gives 11:07, so a
// caller that passes a late time shifts all later runs.
std::optional<DateTime> next_run_after(const TimerSchedule& schedule, DateTime after) {
    if (const auto* once = std::get_if<OnceSchedule>(&schedule)) {
        if (once->run_at > after) return once->run_at;
        return std::nullopt;
    }
    if (const auto* every = std::get_if<EverySchedule>(&schedule)) {
        auto next = after.value + std::chrono::seconds(every->every_seconds);
        if (next > kLastInstant) return std::nullopt;
        return DateTime{next};
    }
    return next_calendar_run(std::get<CalendarSchedule>(schedule), after);
}

std::expected<ScheduleFields, Refusal> schedule_from_input(const ScheduleInput& input, DateTime now) {
    bool interval = false;
    if (input.schedule_kind) {
        auto kind = base::unicode::trim(*input.schedule_kind);
        if (kind == "interval") interval = true;
        else if (kind != "once")
            return std::unexpected(fmt::format("'{}' is not a valid schedule kind; use 'once' or 'interval'.", *input.schedule_kind));
    } else {
        // Without a kind, a run instant or a span makes it 'once' and anything else an interval.
        // Input with both `run_at` and `every_seconds` is therefore 'once', and the interval is
        // dropped below.
        interval = !input.run_at && !input.run_in;
    }

    std::string zone = "UTC";
    if (input.timezone) {
        auto z = base::unicode::trim(*input.timezone);
        // A blank time zone counts as absent and stays UTC.
        if (!z.empty()) zone = std::string(z);
    }

    std::optional<DateTime> run_at = input.run_at;
    // A span takes precedence over a given `run_at`. It is parsed before the kind is applied, so a
    // malformed one is refused even for an interval, which does not use it.
    if (input.run_in) {
        auto span = parse_run_in(*input.run_in);
        if (!span) return std::unexpected(span.error());
        // Whole seconds first, so that a span of millions of years never reaches the microsecond sum.
        const auto room = kLastInstant - now.value;
        // A coarse test in whole seconds; the added one leaves borderline spans to the exact test
        // below. With 10.4 seconds of room, a span of 12 stops here, while one of 11 passes and is
        // refused by the microsecond comparison.
        if (span->seconds > static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(room).count()) + 1)
            return std::unexpected(invalid_duration(*input.run_in));
        // Nanoseconds are cut to whole microseconds, so 1500 ns counts as 1.
        const auto span_us = std::chrono::seconds(static_cast<std::int64_t>(span->seconds)) + Micros(span->nanos / 1000);
        if (span_us > room) return std::unexpected(invalid_duration(*input.run_in));
        run_at = DateTime{now.value + span_us};
    }

    std::optional<std::int32_t> every = input.every_seconds;
    std::optional<pg::TimeOfDay> tod = input.time_of_day;
    std::optional<std::vector<std::int16_t>> days = input.days_of_week;
    // Members of the other kind are dropped silently, not refused, so a caller may send leftovers
    // along with an explicit kind.
    if (!interval) {
        every.reset();
        tod.reset();
        days.reset();
    } else {
        run_at.reset();
        // build_schedule on its own would take missing days as every day; input from a caller has
        // to say so, with 'all' or a list.
        if (tod && !days)
            return std::unexpected(Refusal("'days_of_week' is required with 'time_of_day'; provide specific days or use 'all'."));
    }

    auto schedule = build_schedule(interval, run_at, every, tod, days, zone);
    if (!schedule) return std::unexpected(std::move(schedule.error()));

    ScheduleFields out;
    out.schedule_kind = interval ? models::TimerScheduleKind::Interval : models::TimerScheduleKind::Once;
    out.timezone = zone;
    if (!interval) {
        // `run_at` holds a value here, since build_schedule refuses a 'once' schedule without one.
        // A span of zero lands exactly on `now` and is refused as not in the future.
        if (!(*run_at > now)) return std::unexpected(Refusal("'run_at' must be in the future for a 'once' timer."));
        out.run_at = run_at;
        out.next_run_at = *run_at;
    } else {
        auto first = next_run_after(*schedule, now);
        if (!first) return std::unexpected(Refusal("This schedule has no upcoming occurrence."));
        out.every_seconds = every;
        out.time_of_day = tod;
        // The days go out as they were given; the sorted list without repeats lives in `schedule`,
        // which is used for the first run and then dropped.
        out.days_of_week = days;
        out.next_run_at = *first;
    }
    return out;
}

std::string describe_schedule(models::TimerScheduleKind kind, std::optional<DateTime> run_at, std::optional<std::int32_t> every_seconds,
                              std::optional<pg::TimeOfDay> time_of_day, const std::optional<std::vector<std::int16_t>>& days_of_week,
                              std::string_view timezone) {
    if (kind == models::TimerScheduleKind::Once) {
        if (!run_at) return "Once";
        // Cut to the minute and shown in UTC, whatever time zone the timer names.
        auto minutes = date::floor<std::chrono::minutes>(run_at->value);
        return "Once at " + date::format("%Y-%m-%d %H:%M UTC", minutes);
    }
    if (every_seconds) {
        std::int64_t n = *every_seconds;
        std::int64_t count = n;
        std::string_view unit = "second";
        // Takes the largest unit that divides the interval evenly: 7200 reads "Every 2 hours",
        // 5400 "Every 90 minutes" and 90 "Every 90 seconds".
        if (n % 86400 == 0) count = n / 86400, unit = "day";
        else if (n % 3600 == 0) count = n / 3600, unit = "hour";
        else if (n % 60 == 0) count = n / 60, unit = "minute";
        return fmt::format("Every {} {}{}", count, unit, count == 1 ? "" : "s");
    }
    if (time_of_day) {
        // Seconds are cut off, so 09:30:45 shows as 09:30.
        auto mins = std::chrono::duration_cast<std::chrono::minutes>(time_of_day->since_midnight).count();
        auto time = fmt::format("{:02}:{:02}", mins / 60, mins % 60);
        bool every_day = !days_of_week || days_of_week->empty();
        // A list that holds all seven days, in any order and with repeats, reads "Daily" just like
        // an absent or empty one.
        if (!every_day) {
            every_day = true;
            for (std::int16_t d = 0; d < 7; ++d)
                if (std::find(days_of_week->begin(), days_of_week->end(), d) == days_of_week->end()) every_day = false;
        }
        if (every_day) return fmt::format("Daily at {} ({})", time, timezone);
        std::string days;
        for (auto d : *days_of_week) {
            if (!days.empty()) days += ", ";
            // A day number outside 0 to 6 shows as "?" instead of reading past the name table.
            days += (d >= 0 && d <= 6) ? kDayNames[d] : std::string_view("?");
        }
        return fmt::format("{} at {} ({})", days, time, timezone);
    }
    return "Interval";
}

std::expected<base::duration::Span, Refusal> parse_run_in(std::string_view text) {
    // The largest span the date arithmetic takes: 2^63-1 milliseconds.
    constexpr base::duration::Span kLongest{9223372036854775ULL, 807000000U};
    auto span = base::duration::parse_span(base::unicode::trim(text));
    // The bound also keeps the seconds small enough for the signed conversion in
    // schedule_from_input. The refusal quotes the text untrimmed.
    if (!span || *span > kLongest) return std::unexpected(invalid_duration(text));
    return *span;
}

// Takes the three-letter or the full English name in any letter case, so "Tue" and "TUESDAY" both
// give 2 and "tues" gives nothing.
std::optional<std::int16_t> parse_weekday(std::string_view text) {
    static constexpr std::string_view kNames[7][2] = {{"sun", "sunday"},   {"mon", "monday"}, {"tue", "tuesday"}, {"wed", "wednesday"},
                                                      {"thu", "thursday"}, {"fri", "friday"}, {"sat", "saturday"}};
    auto lower = base::unicode::to_lower(base::unicode::trim(text));
    for (std::int16_t d = 0; d < 7; ++d)
        if (lower == kNames[d][0] || lower == kNames[d][1]) return d;
    return std::nullopt;
}

namespace {

// One or two decimal digits at `text[i]`, up to `max`; moves `i` past them.
std::optional<int> clock_field(std::string_view text, std::size_t& i, int max) {
    int value = 0;
    std::size_t start = i;
    while (i < text.size() && i - start < 2 && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    // Fails when there was no digit or the value is too large. A third digit is left unread for
    // the caller to trip over: "123" reads as 12, and parse_clock_time then misses its colon.
    if (i == start || value > max) return std::nullopt;
    return value;
}

bool is_all(std::string_view text) { return base::unicode::to_lower(base::unicode::trim(text)) == "all"; }

const std::vector<std::int16_t> kEveryDay{0, 1, 2, 3, 4, 5, 6};

}  // namespace

// Reads hours and minutes with optional seconds, one or two digits each: "9:5" is 09:05:00. The
// whole text must be used up and blanks are not trimmed, so "24:00", "09:30:" and " 9:00" all give
// nothing.
std::optional<pg::TimeOfDay> parse_clock_time(std::string_view text) {
    std::size_t i = 0;
    auto hour = clock_field(text, i, 23);
    if (!hour || i >= text.size() || text[i++] != ':') return std::nullopt;
    auto minute = clock_field(text, i, 59);
    if (!minute) return std::nullopt;
    int second = 0;
    if (i < text.size()) {
        if (text[i++] != ':') return std::nullopt;
        auto s = clock_field(text, i, 59);
        if (!s || i != text.size()) return std::nullopt;
        second = *s;
    }
    return pg::TimeOfDay{std::chrono::hours(*hour) + std::chrono::minutes(*minute) + std::chrono::seconds(second)};
}

std::expected<std::vector<std::int16_t>, std::string> days_from_shorthand(std::string_view text) {
    if (is_all(text)) return kEveryDay;
    return std::unexpected(std::string("The 'days_of_week' string shorthand must be 'all'; provide specific days as an array."));
}

// An empty list comes back empty and is left for normalize_days to refuse; repeats are kept as
// well.
std::expected<std::vector<std::int16_t>, std::string> days_from_names(const std::vector<std::string>& names) {
    if (names.size() == 1 && is_all(names[0])) return kEveryDay;
    // A pass of its own ahead of the parsing, so that 'all' mixed with other entries gets this
    // refusal even when an unknown name stands before it.
    for (const auto& n : names)
        if (is_all(n)) return std::unexpected(std::string("'all' must be used by itself for 'days_of_week'."));
    std::vector<std::int16_t> days;
    for (const auto& n : names) {
        auto day = parse_weekday(n);
        if (!day) return std::unexpected(fmt::format("'{}' is not a valid day of week; use Sun, Mon, Tue, Wed, Thu, Fri, Sat, or all.", n));
        days.push_back(*day);
    }
    return days;
}

std::vector<std::string> weekday_names(const std::vector<std::int16_t>& days) {
    std::vector<std::string> out;
    out.reserve(days.size());
    for (auto d : days) out.emplace_back(d >= 0 && d <= 6 ? kDayNames[d] : std::string_view("???"));
    return out;
}

std::expected<std::string, Refusal> validate_timer_message(std::string_view text) {
    auto trimmed = base::unicode::trim(text);
    if (trimmed.empty()) return std::unexpected(Refusal("A timer message is required."));
    // The limit counts Unicode characters, not bytes, after trimming: "é" counts once though it
    // takes two bytes in UTF-8. A message of exactly the limit passes.
    if (base::unicode::scalar_count(trimmed) > kMaxMessageChars)
        return std::unexpected(fmt::format("A timer message must be {} characters or fewer.", kMaxMessageChars));
    return std::string(trimmed);
}

std::expected<models::TimerStatus, Refusal> parse_timer_status(std::string_view text) {
    auto t = base::unicode::trim(text);
    if (t == "active") return models::TimerStatus::Active;
    if (t == "paused") return models::TimerStatus::Paused;
    if (t == "cancelled") return models::TimerStatus::Cancelled;
    return std::unexpected(fmt::format("'{}' is not a valid timer status; use 'active', 'paused', or 'cancelled'.", t));
}

}  // namespace ops::timer_ops
