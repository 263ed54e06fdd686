#pragma once
// The timer form of every timer page (a team's, a repository's, a person's own): a timer in local, human terms
// (after a duration or at a local date and time; every duration or at a time of day on chosen weekdays, in a
// named zone), read from a posted form, filled for a new timer or from a stored one, turned into the schedule
// fields the timer operations judge, and the list row of a timer. Pure functions of their arguments and the
// zone database: nothing here touches the store, the session or the request.
#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/timer.hpp"
#include "http/extract.hpp"
#include "ops/timers/schedule.hpp"

namespace web::timers {

struct TimerForm {
    std::string message;
    std::string schedule_kind;  // "once" or "interval"
    std::string once_kind;      // "after" (run_in) or "at" (run_at)
    std::string run_in;
    std::string run_at;       // local "%Y-%m-%dT%H:%M[:%S]" in `timezone`
    std::string repeat_kind;  // "every" or "calendar"
    std::string every;
    std::string time_of_day;  // local "%H:%M[:%S]" in `timezone`
    std::string timezone;
    std::vector<std::string> days_of_week;
    std::string status;
    std::string csrf_token;
    std::string form_once;  // a new form's one-time value (web/form_once.hpp)
    // A refusal said beside the field it is about: the field's form name ("run_in", "days_of_week", ...) and
    // the text (`refuse_message`, `mark_refused_field`).
    std::string error_field;
    std::string field_error;
    // Only in a new form: the zone shown is the default, and the page may put the browser's own in its place.
    bool browser_timezone_default = false;
};

struct TimerFormError {
    enum class Kind {
        Validation,    // the timer operations' own refusal
        InvalidEvery,  // the repeating duration is no duration (the operations' words)
        UnknownZone,   // the zone of a date and time is no IANA name (the operations' words)
        InvalidOnceKind,
        InvalidRepeatKind,
        InvalidRunAt,
        InvalidTimeOfDay,
        EveryTooShort,
        EveryTooLong,
        TooManyDays,
        AmbiguousLocalTime,
        NonexistentLocalTime,
    };
    Kind kind{};
    ops::timer_ops::Refusal validation;  // Validation, InvalidEvery, UnknownZone: the rules' text
    std::string value;                   // the two local-time kinds: run_at as typed, trimmed
    std::string timezone;                // and the zone, trimmed
};
std::string local_time_error_message(const TimerFormError& error);

// Whether the timer rules refuse the form's message as too long; their text is set beside the field, what was
// typed kept.
bool refuse_message(TimerForm& form);

// Marks a refusal of the form (the form's reading's or the timer operations') beside the field it is about:
// the first of the form's checks that fails, in the order the operations judge them (the message, the status,
// the form's reading of the chosen schedule, then the schedule's rules). A refusal of the schedule's rules is
// the field the chosen schedule reads ("run_in" for a timer after a duration, "days_of_week" or "timezone"
// for a time of day when they fail, ...), or the choice of the schedule's shape when that is missing.
void mark_refused_field(TimerForm& form, std::string refusal);

// Every field once at most (a repeated key is the reader's 422), `days_of_week` as often as ticked; a
// missing field is empty. Nothing is trimmed here.
std::expected<TimerForm, http::Rejection> timer_form(const http::Params& params);

TimerForm default_timer_form(std::string csrf_token);
TimerForm timer_form_from_timer(const models::Timer& timer, std::string csrf_token);

// The form's schedule as the timer operations take it; the local date and time already an instant.
std::expected<ops::timer_ops::ScheduleInput, TimerFormError> form_to_input(const TimerForm& form);
// `form_to_input`, then the operations' schedule rules at `now`.
std::expected<ops::timer_ops::ScheduleFields, TimerFormError> form_to_schedule(const TimerForm& form, models::DateTime now);

// A local date and time of `zone`, as the form takes it, to its one instant.
std::expected<models::DateTime, TimerFormError> local_run_at_to_utc(const std::string& run_at, const std::string& zone);

// Whether a submitted edit form changes the schedule of the stored timer `current` was filled from. A blank
// field never changes anything; the form shows times without seconds, so an untouched form keeps them.
bool schedule_changed(const TimerForm& submitted, const TimerForm& current);

// A period as the form writes it: "1m 30s", "1h", "2days", "0s".
std::string duration_text(std::int64_t seconds);

struct TimerRow {
    std::string uuid;
    std::string message;
    std::string schedule;
    std::string status;
    std::optional<std::string> next_run_at;  // "%Y-%m-%d %H:%M UTC"
    std::optional<std::string> last_run_at;
    std::int32_t run_count = 0;
    // The exact instants for the pages' <time datetime>.
    std::optional<std::string> next_run_iso;
    std::optional<std::string> last_run_iso;
};
TimerRow timer_row(const models::Timer& timer);

boost::json::object timer_form_value(const TimerForm& form);
boost::json::object timer_row_value(const TimerRow& row);
// The weekday choices of the form, "Sun" to "Sat".
boost::json::array weekday_options();

}  // namespace web::timers
