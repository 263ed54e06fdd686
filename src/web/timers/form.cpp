/*
 * Moves a timer between posted text, the schedule input the operations judge, and the stored
 * timer. A post is read by timer_form and converted by form_to_input; when it is refused,
 * mark_refused_field runs the same parsers again to find the field to blame. In the other
 * direction timer_form_from_timer fills the form from a stored timer, and schedule_changed
 * compares a post with that filling as text, so a change in how times or durations are written
 * also changes what counts as an edit. Local times become instants through the zone database.
 */
#include "web/timers/form.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/time.hpp"
#include "base/unicode.hpp"
#include "ops/timers/steps.hpp"
#include "web/form_once.hpp"

namespace web::timers {

namespace timer_ops = ops::timer_ops;

namespace {

// These names are what the day choices post back, and schedule_changed compares them as text with
// what weekday_names writes. If spelling or order differed between the two, an untouched edit form
// would count as changed. The array's size is also the limit on posted days.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::string trim(std::string_view text) { return std::string(base::unicode::trim(text)); }

TimerFormError form_error(TimerFormError::Kind kind) { return TimerFormError{.kind = kind}; }
TimerFormError validation(timer_ops::Refusal e) {
    return TimerFormError{.kind = TimerFormError::Kind::Validation, .validation = std::move(e)};
}

std::vector<std::string> every_day() { return {kDays.begin(), kDays.end()}; }

// Digits of text[at, at + n) as a number; none when any is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t n) {
    // The caller has to make sure that at + n lies within the text, as nothing is checked here. At
    // most four digits are asked for, so the int cannot overflow.
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

// "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS", the whole text, a real calendar day and clock time.
std::optional<date::local_seconds> read_local_date_time(std::string_view text) {
    // The length is checked first because the lines below index fixed positions without a bounds
    // check.
    if (text.size() != 16 && text.size() != 19) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':') return std::nullopt;
    auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2), h = digits(text, 11, 2), mi = digits(text, 14, 2);
    // Starts at zero so that a text without seconds passes the test below, while unreadable
    // seconds empty it and fail there.
    std::optional<int> s = 0;
    if (text.size() == 19) {
        if (text[16] != ':') return std::nullopt;
        s = digits(text, 17, 2);
    }
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    const date::year_month_day day{date::year(*y), date::month(static_cast<unsigned>(*mo)), date::day(static_cast<unsigned>(*d))};
    // The ranges of month and day are left to ok(), which also refuses 29 February in a year that
    // is not a leap year, so only real dates are turned into a day count.
    if (!day.ok()) return std::nullopt;
    return date::local_days(day) + std::chrono::hours(*h) + std::chrono::minutes(*mi) + std::chrono::seconds(*s);
}

std::expected<std::int32_t, TimerFormError> parse_every(const std::string& text) {
    auto span = timer_ops::parse_run_in(text);
    // The text of parse_run_in's refusal is kept, since local_time_error_message shows it as it
    // stands for this kind.
    if (!span) return std::unexpected(TimerFormError{.kind = TimerFormError::Kind::InvalidEvery, .validation = std::move(span.error())});
    const std::uint64_t seconds = span->seconds;
    if (seconds == 0) return std::unexpected(form_error(TimerFormError::Kind::EveryTooShort));
    // Compared while still unsigned and 64 bits wide. 2147483647 seconds pass and one more is
    // refused; casting first would turn that one into a negative period.
    if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(form_error(TimerFormError::Kind::EveryTooLong));
    return static_cast<std::int32_t>(seconds);
}

std::expected<pg::TimeOfDay, TimerFormError> parse_time_of_day(const std::string& text) {
    auto clock = timer_ops::parse_clock_time(base::unicode::trim(text));
    if (!clock) return std::unexpected(form_error(TimerFormError::Kind::InvalidTimeOfDay));
    return *clock;
}

// Unreadable entries are dropped; the rest keep their order and repeats. The store takes at most seven, so more
// is refused here, in the form's words, rather than by the store's check.
std::expected<std::vector<std::int16_t>, TimerFormError> parse_form_weekdays(const std::vector<std::string>& entries) {
    std::vector<std::int16_t> days;
    for (const auto& e : entries)
        if (auto d = timer_ops::parse_weekday(e)) days.push_back(*d);
    // Counted after unreadable entries are dropped but with repeats kept, so "Mon" posted eight
    // times is refused. An empty selection passes here and is left to the schedule's rules.
    if (days.size() > kDays.size()) return std::unexpected(form_error(TimerFormError::Kind::TooManyDays));
    return days;
}

// A blank submitted text never differs.
bool differs(const std::string& submitted, const std::string& current) {
    auto s = base::unicode::trim(submitted);
    return !s.empty() && s != base::unicode::trim(current);
}

// Rounds down, so 10:59:59 shows as 10:59. The exact instant goes to the page separately, in the
// row's ISO fields.
std::string utc_minutes(const models::DateTime& t) {
    return date::format("%Y-%m-%d %H:%M UTC", std::chrono::floor<std::chrono::minutes>(t.value));
}

// The field a refusal of the form's reading is about.
std::string_view error_field(const TimerFormError& error) {
    using K = TimerFormError::Kind;
    switch (error.kind) {
        case K::InvalidOnceKind: return "once_kind";
        case K::InvalidRepeatKind: return "repeat_kind";
        case K::InvalidRunAt:
        case K::AmbiguousLocalTime:
        case K::NonexistentLocalTime: return "run_at";
        case K::InvalidTimeOfDay: return "time_of_day";
        case K::InvalidEvery:
        case K::EveryTooShort:
        case K::EveryTooLong: return "every";
        case K::TooManyDays: return "days_of_week";
        // Only a one-off date and time raises this. The zone of a time of day is not looked up by
        // form_to_input, so mark_refused_field checks that one itself.
        case K::UnknownZone: return "timezone";
        // form_to_input never returns Validation, the only kind here that points at no field.
        case K::Validation: break;
    }
    return "";
}

boost::json::value text_or_null(const std::optional<std::string>& t) {
    if (t) return boost::json::value(*t);
    return nullptr;
}

}  // namespace

std::string local_time_error_message(const TimerFormError& error) {
    using K = TimerFormError::Kind;
    switch (error.kind) {
        case K::Validation:
        case K::InvalidEvery:
        case K::UnknownZone: return error.validation;
        case K::InvalidOnceKind: return "Choose whether the timer should fire after a duration or at a specific time.";
        case K::InvalidRepeatKind: return "Choose whether the timer should repeat every duration or at a time of day.";
        case K::InvalidRunAt: return "Enter a valid date and time for the timer to fire.";
        case K::InvalidTimeOfDay: return "Enter a valid time of day for the timer to repeat.";
        case K::EveryTooShort: return "The repeating duration must be at least one second.";
        case K::EveryTooLong: return "The repeating duration is too long.";
        case K::TooManyDays: return "Choose at most seven days of the week.";
        case K::AmbiguousLocalTime:
            return fmt::format("'{}' occurs twice in {} because the clocks change; choose another time.", error.value, error.timezone);
        case K::NonexistentLocalTime:
            return fmt::format("'{}' does not exist in {} because the clocks change; choose another time.", error.value, error.timezone);
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return {};
}

std::expected<TimerForm, http::Rejection> timer_form(const http::Params& params) {
    TimerForm form;
    // A new single-valued field needs a row here and a key in timer_form_value; without both, what
    // was typed is lost when a refused form is shown again.
    const std::pair<std::string_view, std::string*> fields[] = {
        {"message", &form.message},       {"schedule_kind", &form.schedule_kind},
        {"once_kind", &form.once_kind},   {"run_in", &form.run_in},
        {"run_at", &form.run_at},         {"repeat_kind", &form.repeat_kind},
        {"every", &form.every},           {"time_of_day", &form.time_of_day},
        {"timezone", &form.timezone},     {"status", &form.status},
        {"csrf_token", &form.csrf_token},
    };
    for (const auto& [key, out] : fields) {
        auto v = params.one(key);
        if (!v) return std::unexpected(v.error());
        if (*v) *out = std::move(**v);
    }
    form.days_of_week = params.all("days_of_week");
    form.form_once = form_once::posted(params);
    return form;
}

bool refuse_message(TimerForm& form) {
    auto message = ops::timer_ops::validate_timer_message(form.message);
    // A missing message is said over the form with the schedule's refusals.
    if (message || base::unicode::trim(form.message).empty()) return false;
    form.error_field = "message";
    form.field_error = std::move(message.error());
    return true;
}

// The refusal arrives as bare text without a field, so the field is found by repeating the checks.
// Their order has to follow the operations' order: with both a bad status and a bad date, the text
// is about the status and must not land beside the date.
void mark_refused_field(TimerForm& form, std::string refusal) {
    auto field = [&]() -> std::string_view {
        if (!timer_ops::validate_timer_message(form.message)) return "message";
        if (!timer_ops::parse_timer_status(form.status)) return "status";
        auto input = form_to_input(form);
        if (!input) return error_field(input.error());
        const std::string kind = trim(form.schedule_kind);
        // form_to_input has passed by now, so once_kind is either "at" or "after". A blank run_in
        // ends here as well, because the form's reading lets it through.
        if (kind == "once") return trim(form.once_kind) == "at" ? "run_at" : "run_in";
        // form_to_input does not judge an unknown or blank schedule_kind, so it is caught here.
        if (kind != "interval") return "schedule_kind";
        if (trim(form.repeat_kind) == "every") return "every";
        // A time of day: its days are judged first, then its zone, then whether the time ever comes.
        if (!input->days_of_week || input->days_of_week->empty()) return "days_of_week";
        // A blank zone is judged as UTC, so leaving it empty is not blamed on the timezone field.
        if (!timer_ops::find_zone(input->timezone.value_or("UTC"))) return "timezone";
        return "time_of_day";
    };
    // Both are set together: timer_form_value puts the text only beside the field named in
    // error_field.
    form.error_field = std::string(field());
    form.field_error = std::move(refusal);
}

// The repeating choices are filled although the form starts on "once", so switching to a time of
// day begins with all seven days and a zone. The durations and times stay empty.
TimerForm default_timer_form(std::string csrf_token) {
    TimerForm f;
    f.schedule_kind = "once";
    f.once_kind = "after";
    f.repeat_kind = "every";
    f.timezone = "UTC";
    f.days_of_week = every_day();
    f.status = "active";
    f.csrf_token = std::move(csrf_token);
    f.browser_timezone_default = true;
    return f;
}

std::string duration_text(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    // The loop below skips units that count zero and would leave an empty text.
    if (seconds == 0) return "0s";
    struct Unit {
        std::int64_t length;
        std::string_view name;
        bool word;
    };
    // Ordered from largest to smallest, as each unit leaves only its remainder to the next. A year
    // is 365.25 days and a month 30.44 days, so 31536000 seconds, which is 365 days, comes out as
    // "11months 30days 3h 50m 24s". A person may edit part of such a text and post it, so these
    // lengths have to agree with those of parse_run_in.
    static constexpr Unit kUnits[] = {{31557600, "year", true}, {2630016, "month", true}, {86400, "day", true},
                                      {3600, "h", false},       {60, "m", false},         {1, "s", false}};
    std::string out;
    for (const auto& u : kUnits) {
        const auto n = seconds / u.length;
        seconds %= u.length;
        if (n == 0) continue;
        if (!out.empty()) out += ' ';
        // Only the word units take a plural: 172800 gives "2days" while 7200 gives "2h".
        out += fmt::format("{}{}{}", n, u.name, u.word && n > 1 ? "s" : "");
    }
    return out;
}

TimerForm timer_form_from_timer(const models::Timer& t, std::string csrf_token) {
    TimerForm f;
    f.message = t.message;
    f.schedule_kind = t.schedule_kind == models::TimerScheduleKind::Once ? "once" : "interval";
    // A one-off timer is filled from its stored instant, so one entered as a duration comes back
    // as a date and time.
    f.once_kind = "at";
    if (t.run_at) {
        const auto instant = std::chrono::floor<std::chrono::seconds>(t.run_at->value);
        // With a zone four hours behind UTC, 16:30 UTC is shown as 12:30. When the stored zone is
        // not found, the UTC clock time is shown.
        if (const auto* zone = timer_ops::find_zone(t.timezone)) f.run_at = date::format("%Y-%m-%dT%H:%M", zone->to_local(instant));
        else f.run_at = date::format("%Y-%m-%dT%H:%M", instant);
    }
    f.repeat_kind = t.time_of_day ? "calendar" : "every";
    if (t.every_seconds) f.every = duration_text(*t.every_seconds);
    if (t.time_of_day) {
        // Seconds are dropped: 09:05:30 is 545 whole minutes and is written as "09:05".
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(t.time_of_day->since_midnight).count();
        f.time_of_day = fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
    }
    f.timezone = t.timezone;
    // A timer without stored days shows them all ticked, so changing it to a time of day starts
    // from every day.
    f.days_of_week = t.days_of_week ? timer_ops::weekday_names(*t.days_of_week) : every_day();
    f.status = std::string(models::word(t.status));
    f.csrf_token = std::move(csrf_token);
    return f;
}

std::expected<models::DateTime, TimerFormError> local_run_at_to_utc(const std::string& run_at, const std::string& zone_text) {
    const std::string value = trim(run_at);
    auto local = read_local_date_time(value);
    // The date is judged before the zone, so a form with both wrong is refused for the date.
    if (!local) return std::unexpected(form_error(TimerFormError::Kind::InvalidRunAt));
    const std::string zone_name = trim(zone_text);
    const auto* zone = timer_ops::find_zone(zone_name);
    if (!zone)
        return std::unexpected(
            TimerFormError{.kind = TimerFormError::Kind::UnknownZone, .validation = timer_ops::unknown_timezone(zone_name)});
    // Where clocks go from 02:00 to 03:00, 02:30 is nonexistent; where they go back from 02:00 to
    // 01:00, 01:30 is ambiguous. Both are refused, because picking an instant for the person could
    // fire the timer an hour off.
    const auto info = zone->get_info(*local);
    if (info.result == date::local_info::ambiguous)
        return std::unexpected(TimerFormError{.kind = TimerFormError::Kind::AmbiguousLocalTime, .value = value, .timezone = zone_name});
    if (info.result == date::local_info::nonexistent)
        return std::unexpected(TimerFormError{.kind = TimerFormError::Kind::NonexistentLocalTime, .value = value, .timezone = zone_name});
    // An offset is local time minus UTC, so it is subtracted: 12:30 at an offset of -4h gives
    // 16:30 UTC. A unique local time has its one offset in info.first.
    const date::sys_seconds instant{local->time_since_epoch() - info.first.offset};
    return models::DateTime{std::chrono::time_point_cast<base::time::Timestamp::duration>(instant)};
}

std::expected<timer_ops::ScheduleInput, TimerFormError> form_to_input(const TimerForm& form) {
    timer_ops::ScheduleInput in;
    const std::string kind = trim(form.schedule_kind);
    // A blank kind is left unset and an unknown one is passed on; neither is refused here, so
    // judging them falls to the operations.
    if (!kind.empty()) in.schedule_kind = kind;
    auto zone_or_none = [&]() -> std::optional<std::string> {
        std::string z = trim(form.timezone);
        if (z.empty()) return std::nullopt;
        return z;
    };
    // Only the fields of the chosen branch are read, so text left behind in the others, such as a
    // bad duration under "once", cannot refuse the form.
    if (kind == "interval") {
        const std::string repeat = trim(form.repeat_kind);
        if (repeat == "calendar") {
            auto tod = parse_time_of_day(form.time_of_day);
            if (!tod) return std::unexpected(std::move(tod.error()));
            auto days = parse_form_weekdays(form.days_of_week);
            if (!days) return std::unexpected(std::move(days.error()));
            in.time_of_day = *tod;
            in.days_of_week = std::move(*days);
            // Passed on without a lookup, unlike the zone of a one-off date, which is needed at
            // once to work out the instant.
            in.timezone = zone_or_none();
        } else if (repeat == "every") {
            auto every = parse_every(form.every);
            if (!every) return std::unexpected(std::move(every.error()));
            in.every_seconds = *every;
        } else {
            return std::unexpected(form_error(TimerFormError::Kind::InvalidRepeatKind));
        }
    } else if (kind == "once") {
        const std::string once = trim(form.once_kind);
        if (once == "at") {
            auto at = local_run_at_to_utc(form.run_at, form.timezone);
            if (!at) return std::unexpected(std::move(at.error()));
            // The instant no longer needs the zone, but the edit form shows a stored run_at in the
            // timer's own zone.
            in.timezone = zone_or_none();
            in.run_at = *at;
        } else if (once == "after") {
            // The duration stays text because there is no current time here to add it to. A blank
            // one is left unset for the rules to judge.
            std::string run_in = trim(form.run_in);
            if (!run_in.empty()) in.run_in = std::move(run_in);
        } else {
            return std::unexpected(form_error(TimerFormError::Kind::InvalidOnceKind));
        }
    }
    return in;
}

std::expected<timer_ops::ScheduleFields, TimerFormError> form_to_schedule(const TimerForm& form, models::DateTime now) {
    auto input = form_to_input(form);
    if (!input) return std::unexpected(std::move(input.error()));
    auto fields = timer_ops::schedule_from_input(*input, now);
    if (!fields) return std::unexpected(validation(std::move(fields.error())));
    return std::move(*fields);
}

bool schedule_changed(const TimerForm& submitted, const TimerForm& current) {
    const auto kind = base::unicode::trim(submitted.schedule_kind);
    if (kind.empty()) return false;
    if (kind != base::unicode::trim(current.schedule_kind)) return true;
    if (kind == "once") {
        const auto once = base::unicode::trim(submitted.once_kind);
        // A different choice counts as a change even when its text is blank. A stored one-off
        // timer is filled as "at", so choosing "after" with an empty run_in goes on to the rules
        // instead of being ignored.
        if (once != base::unicode::trim(current.once_kind)) return true;
        // An unchanged date must not be read again: a stored instant within an hour that the
        // clocks repeat is shown as a local time that local_run_at_to_utc refuses.
        if (once == "at") return differs(submitted.run_at, current.run_at) || differs(submitted.timezone, current.timezone);
        if (once == "after") return !base::unicode::trim(submitted.run_in).empty();
        return true;
    }
    if (kind == "interval") {
        const auto repeat = base::unicode::trim(submitted.repeat_kind);
        if (repeat != base::unicode::trim(current.repeat_kind)) return true;
        // The texts are compared, not the lengths, so "90s" against a stored "1m 30s" counts as a
        // change.
        if (repeat == "every") return differs(submitted.every, current.every);
        // The days are compared as a whole list, order and repeats included. Unlike a blank text,
        // an empty selection is a change and reaches the rules.
        if (repeat == "calendar")
            return differs(submitted.time_of_day, current.time_of_day) || differs(submitted.timezone, current.timezone) ||
                   submitted.days_of_week != current.days_of_week;
        return true;
    }
    // An unknown kind counts as a change, so that it is read and judged rather than silently
    // dropped.
    return true;
}

TimerRow timer_row(const models::Timer& t) {
    TimerRow row;
    row.uuid = t.uuid.value.to_string();
    row.message = t.message;
    row.schedule = timer_ops::describe_schedule(t);
    row.status = std::string(models::word(t.status));
    // The shown text and the ISO instant are set together, so either both are present or neither
    // is.
    if (t.next_run_at) {
        row.next_run_at = utc_minutes(*t.next_run_at);
        row.next_run_iso = base::time::format_rfc3339(t.next_run_at->value);
    }
    if (t.last_run_at) {
        row.last_run_at = utc_minutes(*t.last_run_at);
        row.last_run_iso = base::time::format_rfc3339(t.last_run_at->value);
    }
    row.run_count = t.run_count;
    return row;
}

boost::json::object timer_form_value(const TimerForm& f) {
    boost::json::object o;
    o["message"] = f.message;
    o["schedule_kind"] = f.schedule_kind;
    o["once_kind"] = f.once_kind;
    o["run_in"] = f.run_in;
    o["run_at"] = f.run_at;
    o["repeat_kind"] = f.repeat_kind;
    o["every"] = f.every;
    o["time_of_day"] = f.time_of_day;
    o["timezone"] = f.timezone;
    boost::json::array days;
    for (const auto& d : f.days_of_week) days.emplace_back(d);
    o["days_of_week"] = std::move(days);
    o["status"] = f.status;
    o["csrf_token"] = f.csrf_token;
    o["form_once"] = f.form_once;
    // Every field's refusal, "" for the fields without one.
    boost::json::object errors;
    // These names have to match the ones put into error_field; the refusal of a field missing from
    // this list would not reach the page.
    for (std::string_view name : {"message", "schedule_kind", "once_kind", "run_in", "run_at", "repeat_kind", "every", "time_of_day",
                                  "days_of_week", "timezone", "status"})
        errors[name] = name == f.error_field ? f.field_error : std::string();
    o["errors"] = std::move(errors);
    o["browser_timezone_default"] = f.browser_timezone_default;
    return o;
}

boost::json::object timer_row_value(const TimerRow& r) {
    boost::json::object o;
    o["uuid"] = r.uuid;
    o["message"] = r.message;
    o["schedule"] = r.schedule;
    o["status"] = r.status;
    o["next_run_at"] = text_or_null(r.next_run_at);
    o["last_run_at"] = text_or_null(r.last_run_at);
    o["run_count"] = r.run_count;
    o["next_run_iso"] = text_or_null(r.next_run_iso);
    o["last_run_iso"] = text_or_null(r.last_run_iso);
    return o;
}

boost::json::array weekday_options() {
    boost::json::array days;
    for (auto d : kDays) days.push_back(boost::json::object{{"value", d}, {"label", d}});
    return days;
}

}  // namespace web::timers
