// The timer form on its own: local dates and times turned into instants at real clock changes (a skipped
// hour, a repeated hour, Lord Howe's half-hour shift), the form's refusals in their order, the form filled from
// a stored timer, and the test that decides whether an edit replaces the stored schedule.
#include <gtest/gtest.h>

#include <date/date.h>

#include <string>
#include <vector>

#include "web/timers/form.hpp"

namespace {

using web::timers::TimerForm;
using web::timers::TimerFormError;
using K = TimerFormError::Kind;

// Builds the expected instants from UTC calendar fields, so an expectation never passes through
// the zone conversion under test. The date must be a real one, since nothing here checks it.
models::DateTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    const auto day = date::sys_days(date::year(y) / date::month(mo) / date::day(d));
    // The sum has whole-second precision; the cast widens it to the microseconds that DateTime is
    // built from here, so nothing is rounded.
    return models::DateTime{std::chrono::time_point_cast<std::chrono::microseconds>(day + std::chrono::hours(h) + std::chrono::minutes(mi) +
                                                                                    std::chrono::seconds(s))};
}

// Folds both outcomes into one string. An accepted time gives "ok", which no expected refusal
// equals, so a row that should be refused but is accepted fails with a readable difference and
// r.error() is never called on a success.
std::string message_of(const std::string& run_at, const std::string& zone) {
    auto r = web::timers::local_run_at_to_utc(run_at, zone);
    if (r) return "ok";
    return web::timers::local_time_error_message(r.error());
}

// Each row holds either an instant and an empty message, or no instant and the exact refusal. Rows
// beside a clock change pin the offset on each side of it.
TEST(TimerFormLocalTime, ClockChangesOfThreeZones) {
    struct Case {
        std::string run_at, zone;
        std::optional<models::DateTime> instant;
        std::string message;  // when refused
    };
    // Worked offsets: Berlin 01:59 is still UTC+1, giving 00:59 UTC, while 03:00 is already UTC+2,
    // giving 01:00 UTC, one minute later. New York 00:59 on 2025-11-02 is UTC-4 (04:59 UTC) and
    // 02:00 is UTC-5 (07:00 UTC). The padded Berlin row expects both texts trimmed inside the
    // message. The Nowhere/Else row has a bad date text and an unknown zone, and the date refusal
    // wins.
    const std::vector<Case> cases = {
        // Berlin springs forward at 02:00 on 2025-03-30 (to 03:00) and falls back at 03:00 on 2025-10-26.
        {"2025-03-30T01:59", "Europe/Berlin", utc(2025, 3, 30, 0, 59), ""},
        {"2025-03-30T02:30", "Europe/Berlin", std::nullopt,
         "'2025-03-30T02:30' does not exist in Europe/Berlin because the clocks change; choose another time."},
        {"2025-03-30T03:00", "Europe/Berlin", utc(2025, 3, 30, 1, 0), ""},
        {"2025-10-26T02:30", "Europe/Berlin", std::nullopt,
         "'2025-10-26T02:30' occurs twice in Europe/Berlin because the clocks change; choose another time."},
        {"2025-10-26T03:00", "Europe/Berlin", utc(2025, 10, 26, 2, 0), ""},
        {"  2025-03-30T02:30  ", "  Europe/Berlin ", std::nullopt,
         "'2025-03-30T02:30' does not exist in Europe/Berlin because the clocks change; choose another time."},
        // New York: 02:00 on 2025-03-09 jumps to 03:00; 01:00-02:00 repeats on 2025-11-02.
        {"2025-03-09T02:15:30", "America/New_York", std::nullopt,
         "'2025-03-09T02:15:30' does not exist in America/New_York because the clocks change; choose another time."},
        {"2025-11-02T01:30", "America/New_York", std::nullopt,
         "'2025-11-02T01:30' occurs twice in America/New_York because the clocks change; choose another time."},
        {"2025-11-02T00:59", "America/New_York", utc(2025, 11, 2, 4, 59), ""},
        {"2025-11-02T02:00", "America/New_York", utc(2025, 11, 2, 7, 0), ""},
        // Lord Howe moves by half an hour: 02:00 becomes 02:30 on 2025-10-05, 02:00 goes back to 01:30 on
        // 2025-04-06 (UTC+11 in summer, UTC+10:30 in winter).
        {"2025-10-05T02:15", "Australia/Lord_Howe", std::nullopt,
         "'2025-10-05T02:15' does not exist in Australia/Lord_Howe because the clocks change; choose another time."},
        {"2025-10-05T02:30", "Australia/Lord_Howe", utc(2025, 10, 4, 15, 30), ""},
        {"2025-04-06T01:45", "Australia/Lord_Howe", std::nullopt,
         "'2025-04-06T01:45' occurs twice in Australia/Lord_Howe because the clocks change; choose another time."},
        {"2025-04-06T02:00", "Australia/Lord_Howe", utc(2025, 4, 5, 15, 30), ""},
        // Seconds are kept; the form's other refusals come before the zone is looked at.
        {"2025-01-01T10:00:15", "UTC", utc(2025, 1, 1, 10, 0, 15), ""},
        {"2025-01-01 10:00", "Nowhere/Else", std::nullopt, "Enter a valid date and time for the timer to fire."},
        {"2025-02-30T10:00", "UTC", std::nullopt, "Enter a valid date and time for the timer to fire."},
        {"2025-01-01T24:00", "UTC", std::nullopt, "Enter a valid date and time for the timer to fire."},
        {"2025-01-01T10:00", "", std::nullopt, "'' is not a known IANA timezone name."},
        {"2025-01-01T10:00", "Mars/Olympus", std::nullopt, "'Mars/Olympus' is not a known IANA timezone name."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run_at + " in " + c.zone);
        auto r = web::timers::local_run_at_to_utc(c.run_at, c.zone);
        // The presence of an instant, not the message text, decides which outcome the row expects.
        if (c.instant) {
            // A fatal check, because the next line dereferences r. It leaves the whole test, so
            // rows after a failing one do not run.
            ASSERT_TRUE(r.has_value()) << web::timers::local_time_error_message(r.error());
            // Compared as formatted text so that a mismatch prints two readable dates.
            EXPECT_EQ(date::format("%F %T", r->value), date::format("%F %T", c.instant->value));
        } else {
            EXPECT_EQ(message_of(c.run_at, c.zone), c.message);
        }
    }
}

// Builds a submission from field names and values. Fields left out keep the defaults of TimerForm,
// and a name outside the chain below is ignored without failing, so a misspelled one leaves its
// default in place. If a name is given twice, the last value wins.
TimerForm form(std::vector<std::pair<std::string, std::string>> fields, std::vector<std::string> days = {}) {
    TimerForm f;
    for (const auto& [k, v] : fields) {
        if (k == "schedule_kind") f.schedule_kind = v;
        else if (k == "once_kind") f.once_kind = v;
        else if (k == "run_in") f.run_in = v;
        else if (k == "run_at") f.run_at = v;
        else if (k == "repeat_kind") f.repeat_kind = v;
        else if (k == "every") f.every = v;
        else if (k == "time_of_day") f.time_of_day = v;
        else if (k == "timezone") f.timezone = v;
    }
    // Assigned even when the caller passes no days, so such a form has an empty day list whatever
    // TimerForm starts with.
    f.days_of_week = std::move(days);
    return f;
}

TEST(TimerFormSchedule, RefusalsAndWhatIsStored) {
    // The current time is passed in, which keeps the results independent of the day the test runs.
    // Noon UTC on this Sunday is 14:00 in Berlin, so 13:59 there is refused as past and 15:00 is
    // accepted as 13:00 UTC.
    const auto now = utc(2025, 6, 1, 12, 0);
    struct Case {
        TimerForm f;
        std::string expect;  // the message, or "" for a schedule
    };
    // Several rows sit right at a limit. 2147483648s is one more than the longest period accepted
    // further down, and "0s" lands exactly on now, which does not count as the future. The
    // eight-day row repeats Monday and is still refused, so days are counted before any duplicate
    // could be merged. "Funday" is dropped, which leaves no day at all. Unlike a local date and
    // time, a bad duration is quoted with its spaces.
    const std::vector<Case> refused = {
        {form({{"schedule_kind", "once"}, {"once_kind", "later"}}),
         "Choose whether the timer should fire after a duration or at a specific time."},
        {form({{"schedule_kind", "interval"}, {"repeat_kind", "sometimes"}}),
         "Choose whether the timer should repeat every duration or at a time of day."},
        {form({{"schedule_kind", "interval"}, {"repeat_kind", "calendar"}, {"time_of_day", "07.30"}}, {"Mon"}),
         "Enter a valid time of day for the timer to repeat."},
        {form({{"schedule_kind", "interval"}, {"repeat_kind", "every"}, {"every", "500ms"}}),
         "The repeating duration must be at least one second."},
        {form({{"schedule_kind", "interval"}, {"repeat_kind", "every"}, {"every", "70years"}}), "The repeating duration is too long."},
        {form({{"schedule_kind", "interval"}, {"repeat_kind", "every"}, {"every", "2147483648s"}}), "The repeating duration is too long."},
        {form({{"schedule_kind", "interval"}, {"repeat_kind", "every"}, {"every", " soon "}}),
         "' soon ' is not a valid duration; use a form like '5m', '2h', or '1d'."},
        {form({{"schedule_kind", "interval"}, {"repeat_kind", "calendar"}, {"time_of_day", "07:30"}}, {"Funday"}),
         "'days_of_week' must contain at least one day; use 'all' for every day."},
        {form({{"schedule_kind", "interval"}, {"repeat_kind", "calendar"}, {"time_of_day", "07:30"}},
              {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "mon"}),
         "Choose at most seven days of the week."},
        {form({{"schedule_kind", "interval"}, {"repeat_kind", "calendar"}, {"time_of_day", "07:30"}, {"timezone", "Atlantis"}}, {"Mon"}),
         "'Atlantis' is not a known IANA timezone name."},
        {form({{"schedule_kind", "once"}, {"once_kind", "after"}}), "A 'once' timer requires 'run_at'."},
        {form({{"schedule_kind", "once"}, {"once_kind", "after"}, {"run_in", "0s"}}), "'run_at' must be in the future for a 'once' timer."},
        {form({{"schedule_kind", "once"}, {"once_kind", "at"}, {"run_at", "2025-06-01T13:59"}, {"timezone", "Europe/Berlin"}}),
         "'run_at' must be in the future for a 'once' timer."},
        {form({{"schedule_kind", "Once"}}), "'Once' is not a valid schedule kind; use 'once' or 'interval'."},
        {form({}), "An 'interval' timer requires either 'every_seconds' or 'time_of_day'."},
    };
    for (const auto& c : refused) {
        auto r = web::timers::form_to_schedule(c.f, now);
        // There is no trace per row here, so the expected message is printed to tell which row was
        // accepted.
        ASSERT_FALSE(r.has_value()) << c.expect;
        EXPECT_EQ(web::timers::local_time_error_message(r.error()), c.expect);
    }

    // After a duration: UTC, whatever zone the form shows.
    auto after = web::timers::form_to_schedule(
        form({{"schedule_kind", "once"}, {"once_kind", "after"}, {"run_in", " 5m "}, {"timezone", "Asia/Tokyo"}}), now);
    // Fatal, as are the similar checks below, because the lines after it dereference the result.
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->timezone, "UTC");
    EXPECT_EQ(after->next_run_at, utc(2025, 6, 1, 12, 5));
    // At a local time of the zone.
    auto at = web::timers::form_to_schedule(
        form({{"schedule_kind", "once"}, {"once_kind", "at"}, {"run_at", "2025-06-01T15:00"}, {"timezone", "Europe/Berlin"}}), now);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->timezone, "Europe/Berlin");
    EXPECT_EQ(at->next_run_at, utc(2025, 6, 1, 13, 0));
    // 1.5 seconds store one whole second; weekday names in any case, unreadable ones dropped, order kept.
    auto every = web::timers::form_to_schedule(form({{"schedule_kind", "interval"}, {"repeat_kind", "every"}, {"every", "1s 500ms"}}), now);
    ASSERT_TRUE(every.has_value());
    EXPECT_EQ(every->every_seconds, 1);
    // The longest period a timer stores is taken.
    auto longest =
        web::timers::form_to_schedule(form({{"schedule_kind", "interval"}, {"repeat_kind", "every"}, {"every", "2147483647s"}}), now);
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest->every_seconds, 2147483647);
    auto calendar = web::timers::form_to_schedule(
        form({{"schedule_kind", "interval"}, {"repeat_kind", "calendar"}, {"time_of_day", "07:30:00"}}, {"wednesday", "nope", "MON"}), now);
    ASSERT_TRUE(calendar.has_value());
    EXPECT_EQ(calendar->timezone, "UTC");
    // Monday is 1 and Wednesday is 3. The list follows the submission and is not sorted.
    EXPECT_EQ(calendar->days_of_week, (std::vector<std::int16_t>{3, 1}));
    // The nearest matching day counts, not the first one listed: from Sunday noon, Monday 07:30
    // comes before Wednesday.
    EXPECT_EQ(calendar->next_run_at, utc(2025, 6, 2, 7, 30));  // Monday
}

// An active one-time timer whose run_at and next_run_at agree. Its time has 30 seconds, which the
// form's minute-precise text cannot show.
models::Timer stored_once() {
    models::Timer t;
    t.uuid = models::TimerUuid{base::uuid::Uuid{}};
    t.message = "ship it";
    t.schedule_kind = models::TimerScheduleKind::Once;
    t.run_at = utc(2025, 6, 1, 8, 0, 30);
    t.timezone = "Europe/Berlin";
    t.status = models::TimerStatus::Active;
    t.next_run_at = t.run_at;
    return t;
}

TEST(TimerFormEdit, FilledFromAStoredTimerAndComparedWithASubmission) {
    auto once = web::timers::timer_form_from_timer(stored_once(), "tok");
    // 08:00:30 UTC is 10:00:30 in Berlin summer time, and the form drops the seconds.
    EXPECT_EQ(once.run_at, "2025-06-01T10:00");
    EXPECT_EQ(once.once_kind, "at");
    // The fields of the repeating kind are filled too, though this timer does not use them: a
    // fixed period with no text, and all seven days.
    EXPECT_EQ(once.repeat_kind, "every");
    EXPECT_EQ(once.every, "");
    EXPECT_EQ(once.days_of_week.size(), 7u);
    EXPECT_FALSE(once.browser_timezone_default);
    // The comparison is between two forms, not between a form and the timer, so the dropped 30
    // seconds do not make an untouched submission look like an edit.
    EXPECT_FALSE(web::timers::schedule_changed(once, once));

    auto unknown_zone = stored_once();
    unknown_zone.timezone = "Gone/Away";
    // With a zone that cannot be found, the time is shown in UTC instead of failing.
    EXPECT_EQ(web::timers::timer_form_from_timer(unknown_zone, "").run_at, "2025-06-01T08:00");

    // The submission comes first and the form of the stored timer second.
    auto changed = [&](TimerForm f) { return web::timers::schedule_changed(f, once); };
    auto edit = once;
    // The blank kind outweighs the different run_at set on the next line.
    edit.schedule_kind = "";
    edit.run_at = "2030-01-01T00:00";
    EXPECT_FALSE(changed(edit)) << "a blank kind keeps the schedule";
    // Starting again from the unedited form leaves one field different in each check.
    edit = once;
    edit.timezone = "Asia/Tokyo";
    EXPECT_TRUE(changed(edit));
    edit = once;
    edit.run_at = " ";
    EXPECT_FALSE(changed(edit)) << "a blank field is no change";
    edit = once;
    // Switching to a duration counts as a change even with run_in untouched.
    edit.once_kind = "after";
    EXPECT_TRUE(changed(edit));

    models::Timer cal;
    cal.schedule_kind = models::TimerScheduleKind::Interval;
    cal.time_of_day = pg::TimeOfDay{std::chrono::hours(9) + std::chrono::seconds(5)};
    cal.days_of_week = std::vector<std::int16_t>{1, 3};
    cal.timezone = "America/New_York";
    auto current = web::timers::timer_form_from_timer(cal, "");
    // The stored 09:00:05 is cut to the minute, as run_at is above.
    EXPECT_EQ(current.time_of_day, "09:00");
    EXPECT_EQ(current.repeat_kind, "calendar");
    EXPECT_EQ(current.days_of_week, (std::vector<std::string>{"Mon", "Wed"}));
    auto c2 = current;
    // The same days in another order count as a change, since the order of the list is compared.
    c2.days_of_week = {"Wed", "Mon"};
    EXPECT_TRUE(web::timers::schedule_changed(c2, current)) << "reordered days";
    c2 = current;
    c2.time_of_day = "";
    EXPECT_FALSE(web::timers::schedule_changed(c2, current)) << "a cleared time of day";
    c2 = current;
    c2.repeat_kind = "every";
    EXPECT_TRUE(web::timers::schedule_changed(c2, current));

    models::Timer every;
    every.schedule_kind = models::TimerScheduleKind::Interval;
    // 93784 is 86400 + 7200 + 180 + 4, one day, two hours, three minutes and four seconds.
    every.every_seconds = 93784;
    every.timezone = "UTC";
    auto e = web::timers::timer_form_from_timer(every, "");
    EXPECT_EQ(e.every, "1day 2h 3m 4s");
    auto e2 = e;
    e2.timezone = "Europe/Berlin";
    EXPECT_FALSE(web::timers::schedule_changed(e2, e)) << "the zone of a fixed period is not part of it";
}

// The text takes the largest units first and leaves out those that are zero, so 3600 is "1h" with
// no minutes. Days and months take a plural "s" while h, m and s stay as they are. A negative
// count reads as "0s". The last row adds one year of 31557600 seconds (365.25 days) and two months
// of 2630016 seconds (30.44 days).
TEST(TimerFormEdit, DurationTexts) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0s"},       {-5, "0s"},        {90, "1m 30s"},           {3600, "1h"},
        {86400, "1day"}, {172800, "2days"}, {93784, "1day 2h 3m 4s"}, {31557600 + 2 * 2630016, "1year 2months"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(web::timers::duration_text(seconds), text) << seconds;
}

}  // namespace
