#pragma once
// Timer schedules: from request fields to stored columns, the shape check of stored columns, the next run
// after an instant (one-off, fixed period, or a local time of day on chosen weekdays in an IANA zone), the
// one-line schedule text, and the small readers of timer requests. Pure functions: no database, no clock.
// These functions are part of `timer_ops` with those of steps.hpp: one namespace for the timer steps,
// two files because the schedule rules need no database.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.hpp"
#include "db/enums.hpp"
#include "db/ids.hpp"
#include "pg/types.hpp"

namespace date {
class time_zone;
}

namespace ops::timer_ops {

// A refusal here is the text every face shows for it, as it is: the schedule rules are parsers, not
// operations; the operations carry the text on in their own error.
using Refusal = std::string;

inline constexpr std::size_t kMaxMessageChars = 4000;

struct OnceSchedule {
    models::DateTime run_at;
};
struct EverySchedule {
    std::int32_t every_seconds = 0;  // above 0
};
struct CalendarSchedule {
    std::vector<std::int16_t> days;  // ascending, unique; empty means every day
    pg::TimeOfDay time_of_day;
    const date::time_zone* zone = nullptr;  // an entry of the process-wide zone database
};
using TimerSchedule = std::variant<OnceSchedule, EverySchedule, CalendarSchedule>;

// The schedule fields of a timer request; absent and present are told apart.
struct ScheduleInput {
    std::optional<std::string> schedule_kind;
    std::optional<models::DateTime> run_at;
    std::optional<std::string> run_in;
    std::optional<std::int32_t> every_seconds;
    std::optional<pg::TimeOfDay> time_of_day;
    std::optional<std::vector<std::int16_t>> days_of_week;
    std::optional<std::string> timezone;
};

// Ready to be stored as a timer's schedule columns.
struct ScheduleFields {
    models::TimerScheduleKind schedule_kind{};
    std::optional<models::DateTime> run_at;
    std::optional<std::int32_t> every_seconds;
    std::optional<pg::TimeOfDay> time_of_day;
    std::optional<std::vector<std::int16_t>> days_of_week;  // exactly as received
    std::string timezone;
    models::DateTime next_run_at;
    friend bool operator==(const ScheduleFields&, const ScheduleFields&) = default;
};

std::expected<ScheduleFields, Refusal> schedule_from_input(const ScheduleInput& input, models::DateTime now);

std::expected<TimerSchedule, Refusal> build_schedule(bool is_interval, std::optional<models::DateTime> run_at,
                                                     std::optional<std::int32_t> every_seconds, std::optional<pg::TimeOfDay> time_of_day,
                                                     const std::optional<std::vector<std::int16_t>>& days_of_week,
                                                     std::string_view timezone);

// The next run strictly later than `after`, or none.
std::optional<models::DateTime> next_run_after(const TimerSchedule& schedule, models::DateTime after);

// The one-line schedule text of stored schedule columns.
std::string describe_schedule(models::TimerScheduleKind kind, std::optional<models::DateTime> run_at,
                              std::optional<std::int32_t> every_seconds, std::optional<pg::TimeOfDay> time_of_day,
                              const std::optional<std::vector<std::int16_t>>& days_of_week, std::string_view timezone);

// Non-negative spans up to 2^63-1 milliseconds, longer than 64-bit nanoseconds hold.
std::expected<base::duration::Span, Refusal> parse_run_in(std::string_view text);
std::optional<std::int16_t> parse_weekday(std::string_view text);
// "HH:MM" or "HH:MM:SS" on a 24-hour clock, nothing around it.
std::optional<pg::TimeOfDay> parse_clock_time(std::string_view text);
// Days given as one text: "all" (trimmed, any letter case) is every day; anything else is refused with the
// message every face shows.
std::expected<std::vector<std::int16_t>, std::string> days_from_shorthand(std::string_view text);
// Days given as names, in the order given: a lone "all" is every day; "all" beside other names, or a name
// that is no day, is refused with the message every face shows.
std::expected<std::vector<std::int16_t>, std::string> days_from_names(const std::vector<std::string>& names);
std::vector<std::string> weekday_names(const std::vector<std::int16_t>& days);
std::expected<std::string, Refusal> validate_timer_message(std::string_view text);
std::expected<models::TimerStatus, Refusal> parse_timer_status(std::string_view text);
std::expected<std::vector<std::int16_t>, Refusal> normalize_days(const std::optional<std::vector<std::int16_t>>& days);

// The zone entry for an exact IANA zone or link name; none for anything else (including "localtime" and the
// posix/ and right/ copies that share the zone directory).
const date::time_zone* find_zone(std::string_view name);
// The refusal of a zone `find_zone` does not know, for a reader that looks zones up before the rules do.
Refusal unknown_timezone(std::string_view name);

}  // namespace ops::timer_ops
