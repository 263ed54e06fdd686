// Timer schedules: the next run across clock changes, request validation with its texts, schedule texts and
// the small readers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/time.hpp"
#include "ops/timers/schedule.hpp"

namespace {

using namespace ops::timer_ops;
using models::DateTime;
using namespace std::chrono_literals;

// A text that does not parse is reported as a failure of the test and replaced by a default
// timestamp, so the case tables can still be built.
DateTime t(std::string_view rfc3339) {
    auto p = base::time::parse_rfc3339(rfc3339);
    EXPECT_TRUE(p) << rfc3339;
    return DateTime{p ? p->to_timestamp() : pg::Timestamp{}};
}
// Turns a missing run into "none", so that expectations can be plain strings and a failure prints
// both instants readably.
std::string text(std::optional<DateTime> d) { return d ? base::time::format_rfc3339(d->value) : std::string("none"); }
pg::TimeOfDay tod(int h, int m, int s = 0) {
    return pg::TimeOfDay{std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s)};
}

// Without `days` the schedule runs on every day of the week, which the clock-change cases rely on.
TimerSchedule calendar(std::string_view zone, pg::TimeOfDay at, std::optional<std::vector<std::int16_t>> days = {}) {
    auto s = build_schedule(true, std::nullopt, std::nullopt, at, days, zone);
    EXPECT_TRUE(s) << zone;
    return *s;
}

// The Berlin cases follow from the offsets. After 23:00Z on 28 March it is local midnight; 02:30
// does not exist on the 29th, so the run is at 03:00 summer time, which is 01:00Z. On 25 October
// 02:30 occurs at 00:30Z and at 01:30Z; the first is the run, and asking from there leads to the
// next day.
TEST(TimerNextRun, CalendarAcrossTheClockChangesOf2026) {
    // `after` is the exclusive bound and `expected` the run, both in UTC, whereas `at` is the
    // local time of day in `zone`.
    struct Case {
        const char* what;
        const char* zone;
        pg::TimeOfDay at;
        const char* after;
        const char* expected;
    };
    // In New York 05:00Z on 8 March is local midnight, and the missing 02:30 becomes 03:00 summer
    // time, or 07:00Z. On 1 November 01:30 first occurs in summer time, UTC-4, hence 05:30Z and
    // not 06:30Z.
    const Case cases[] = {
        // Berlin jumps 02:00 -> 03:00 on 29 March and falls back 03:00 -> 02:00 on 25 October.
        {"skipped time runs at the first minute that exists", "Europe/Berlin", tod(2, 30), "2026-03-28T23:00:00Z", "2026-03-29T01:00:00Z"},
        {"the day after the gap keeps its local time", "Europe/Berlin", tod(2, 30), "2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z"},
        {"a doubled time runs at its first occurrence", "Europe/Berlin", tod(2, 30), "2026-10-24T23:00:00Z", "2026-10-25T00:30:00Z"},
        {"the second occurrence of a doubled time is never a run", "Europe/Berlin", tod(2, 30), "2026-10-25T00:30:00Z",
         "2026-10-26T01:30:00Z"},
        {"winter time after the change", "Europe/Berlin", tod(9, 0), "2026-10-25T12:00:00Z", "2026-10-26T08:00:00Z"},
        // New York jumps 02:00 -> 03:00 on 8 March and falls back 02:00 -> 01:00 on 1 November.
        {"skipped time in New York", "America/New_York", tod(2, 30), "2026-03-08T05:00:00Z", "2026-03-08T07:00:00Z"},
        {"doubled time in New York", "America/New_York", tod(1, 30), "2026-11-01T04:00:00Z", "2026-11-01T05:30:00Z"},
        {"a link name resolves like its zone", "US/Eastern", tod(1, 30), "2026-11-01T04:00:00Z", "2026-11-01T05:30:00Z"},
        {"seconds and fractions of the time of day are kept", "UTC", pg::TimeOfDay{tod(6, 0, 5).since_midnight + 250ms},
         "2026-01-01T00:00:00Z", "2026-01-01T06:00:05.250Z"},
    };
    for (const auto& c : cases) {
        auto next = next_run_after(calendar(c.zone, c.at), t(c.after));
        EXPECT_EQ(text(next), c.expected) << c.what;
    }
}

TEST(TimerNextRun, CalendarWeekdaysAndTheStrictBound) {
    // Monday, Wednesday, Friday at 09:00 New York time; 6 November 2026 is a Friday (EST, UTC-5).
    auto s = calendar("America/New_York", tod(9, 0), std::vector<std::int16_t>{5, 1, 5, 3});
    // 09:00 at UTC-5 is 14:00Z, so one second earlier the same day's run is still ahead. The day
    // list is unsorted and holds Friday twice, which must not change the result.
    EXPECT_EQ(text(next_run_after(s, t("2026-11-06T13:59:59Z"))), "2026-11-06T14:00:00Z");
    // The bound itself does not count. Were it included, a timer that fires exactly on time would
    // get the same instant as its next run. From Friday the next listed day is Monday the 9th.
    EXPECT_EQ(text(next_run_after(s, t("2026-11-06T14:00:00Z"))), "2026-11-09T14:00:00Z");
    // Midnight UTC on Saturday is still Friday evening in New York, but 09:00 there has passed, so
    // the answer is Monday again.
    EXPECT_EQ(text(next_run_after(s, t("2026-11-07T00:00:00Z"))), "2026-11-09T14:00:00Z");
    // Only Sundays, asked on a Monday: six days ahead.
    auto sundays = calendar("UTC", tod(12, 0), std::vector<std::int16_t>{0});
    EXPECT_EQ(text(next_run_after(sundays, t("2026-11-09T00:00:00Z"))), "2026-11-15T12:00:00Z");
}

TEST(TimerNextRun, OnceAndFixedPeriod) {
    OnceSchedule once{t("2026-05-01T10:00:00Z")};
    // One microsecond before the instant the run is still to come; at the instant itself it is
    // gone, since the bound is strict here too.
    EXPECT_EQ(text(next_run_after(once, t("2026-05-01T09:59:59.999999Z"))), "2026-05-01T10:00:00Z");
    EXPECT_EQ(text(next_run_after(once, t("2026-05-01T10:00:00Z"))), "none");
    // The period counts from the instant given, fractions kept.
    EXPECT_EQ(text(next_run_after(EverySchedule{60}, t("2026-05-01T10:00:20.5Z"))), "2026-05-01T10:01:20.500Z");
}

TEST(TimerSchedule, TimezoneNamesAreExactIanaNames) {
    // find_zone answers with a pointer, null for a name it does not know. Link names such as
    // US/Eastern count as known.
    for (const char* ok : {"UTC", "Etc/UTC", "Europe/Berlin", "US/Eastern", "America/New_York"}) EXPECT_NE(find_zone(ok), nullptr) << ok;
    // Several of these can exist as files in a system's zoneinfo directory without being IANA zone
    // names, so a lookup that just opened a file of that name would accept them. The others differ
    // in letter case, are empty or unknown, or are paths.
    for (const char* bad : {"europe/berlin", "localtime", "posixrules", "posix/Europe/Berlin", "right/UTC", "", "Mars/Olympus",
                            "../../etc/passwd", "/etc/localtime"})
        EXPECT_EQ(find_zone(bad), nullptr) << bad;
}

// The cases with two faults fix the order of the checks: kind, then run_in, then zone, then the
// shape of the request, then the days themselves. A time of day without days is refused even
// before the zone is looked up.
TEST(TimerSchedule, RequestsAreCheckedInOrderWithTheirTexts) {
    // A fixed instant in place of the clock makes "in the future" exact: run_in "0" gives a run
    // equal to now, which is already too late.
    const DateTime now = t("2026-06-01T12:00:00Z");
    struct Case {
        const char* what;
        ScheduleInput input;
        std::string message;
    };
    // The messages quote the input as received, which is why ' 5 parsecs ' keeps its blanks.
    // Without a kind, run_in or run_at makes the request a 'once' timer; with neither it is judged
    // as an interval, so an empty request gets the interval's message.
    std::vector<Case> cases = {
        {"zero run_in is not in the future", {.run_in = "0"}, "'run_at' must be in the future for a 'once' timer."},
        {"unknown unit", {.run_in = " 5 parsecs "}, "' 5 parsecs ' is not a valid duration; use a form like '5m', '2h', or '1d'."},
        {"malformed run_in fails an interval request too",
         {.schedule_kind = "interval", .run_in = "x", .every_seconds = 5},
         "'x' is not a valid duration; use a form like '5m', '2h', or '1d'."},
        {"kind is case-sensitive", {.schedule_kind = "Once"}, "'Once' is not a valid schedule kind; use 'once' or 'interval'."},
        {"nothing at all", {}, "An 'interval' timer requires either 'every_seconds' or 'time_of_day'."},
        {"zone names are case-sensitive",
         {.run_in = "5m", .timezone = "europe/berlin"},
         "'europe/berlin' is not a known IANA timezone name."},
        {"zero period", {.every_seconds = 0}, "'every_seconds' must be greater than zero, got 0."},
        {"time of day without days, before the shape check",
         {.every_seconds = 5, .time_of_day = tod(9, 0)},
         "'days_of_week' is required with 'time_of_day'; provide specific days or use 'all'."},
        {"both period and time of day",
         {.every_seconds = 5, .time_of_day = tod(9, 0), .days_of_week = std::vector<std::int16_t>{1}},
         "An 'interval' timer requires either 'every_seconds' or 'time_of_day'."},
        {"days with a fixed period",
         {.every_seconds = 5, .days_of_week = std::vector<std::int16_t>{2, 4}},
         "'days_of_week' only applies with 'time_of_day'; a fixed 'every_seconds' interval cannot be limited to particular days."},
        {"empty day list",
         {.every_seconds = 5, .days_of_week = std::vector<std::int16_t>{}},
         "'days_of_week' must contain at least one day; use 'all' for every day."},
        {"day out of range",
         {.every_seconds = 5, .days_of_week = std::vector<std::int16_t>{9}},
         "'9' is not a valid day of week; use Sun, Mon, Tue, Wed, Thu, Fri, or Sat."},
        {"first bad day in the order received",
         {.time_of_day = tod(9, 0), .days_of_week = std::vector<std::int16_t>{3, -1, 8}},
         "'-1' is not a valid day of week; use Sun, Mon, Tue, Wed, Thu, Fri, or Sat."},
        {"run_at in the past", {.run_at = t("2026-06-01T11:59:59Z")}, "'run_at' must be in the future for a 'once' timer."},
        {"run_in past the writable years", {.run_in = "9000y"}, "'9000y' is not a valid duration; use a form like '5m', '2h', or '1d'."},
        // Two faults at once: the earlier step decides.
        {"a bad kind before a bad run_in",
         {.schedule_kind = "weekly", .run_in = "x"},
         "'weekly' is not a valid schedule kind; use 'once' or 'interval'."},
        {"a bad run_in before an unknown zone",
         {.run_in = "x", .timezone = "Mars/Olympus"},
         "'x' is not a valid duration; use a form like '5m', '2h', or '1d'."},
        {"an unknown zone before a past run_at",
         {.run_at = t("2026-06-01T11:59:59Z"), .timezone = "Mars/Olympus"},
         "'Mars/Olympus' is not a known IANA timezone name."},
        {"an unknown zone before the shape",
         {.every_seconds = 0, .timezone = "Mars/Olympus"},
         "'Mars/Olympus' is not a known IANA timezone name."},
        {"time of day without days before an unknown zone",
         {.time_of_day = tod(9, 0), .timezone = "Mars/Olympus"},
         "'days_of_week' is required with 'time_of_day'; provide specific days or use 'all'."},
        {"both period and time of day before a bad day",
         {.every_seconds = 5, .time_of_day = tod(9, 0), .days_of_week = std::vector<std::int16_t>{9}},
         "An 'interval' timer requires either 'every_seconds' or 'time_of_day'."},
        {"a zero period before a bad day list",
         {.every_seconds = 0, .days_of_week = std::vector<std::int16_t>{9}},
         "'every_seconds' must be greater than zero, got 0."},
    };
    for (const auto& c : cases) {
        auto r = schedule_from_input(c.input, now);
        EXPECT_FALSE(r) << c.what;
        // The error may be read only when there is one. The braces keep the if/else inside the
        // EXPECT_EQ macro from pairing with this `if`.
        if (!r) { EXPECT_EQ(r.error(), c.message) << c.what; }
    }
}

TEST(TimerSchedule, AcceptedRequestsGiveTheStoredColumns) {
    const DateTime now = t("2026-06-01T12:00:00Z");
    // run_in wins over run_at; blanks around the kind, the duration and the zone are read away.
    auto once = schedule_from_input({.schedule_kind = " once ",
                                     .run_at = t("2030-01-01T00:00:00Z"),
                                     .run_in = " 5m ",
                                     .every_seconds = 7,
                                     .timezone = " Europe/Berlin "},
                                    now);
    ASSERT_TRUE(once) << once.error();
    EXPECT_EQ(once->schedule_kind, models::TimerScheduleKind::Once);
    // Five minutes after `now`, so the run_at of 2030 in the same request had no effect.
    EXPECT_EQ(text(once->run_at), "2026-06-01T12:05:00Z");
    EXPECT_EQ(text(once->next_run_at), "2026-06-01T12:05:00Z");
    // A field that does not belong to the kind is dropped and not refused: the period of 7 seconds
    // sent with a 'once' request leaves no trace.
    EXPECT_FALSE(once->every_seconds);
    EXPECT_EQ(once->timezone, "Europe/Berlin");

    // Without a kind a period alone is an interval; a run_at beside it is not stored; blank zone is UTC.
    auto every = schedule_from_input({.run_at = std::nullopt, .every_seconds = 90, .timezone = "  "}, now);
    ASSERT_TRUE(every);
    EXPECT_EQ(every->schedule_kind, models::TimerScheduleKind::Interval);
    // The first run of a fixed period lies one whole period after `now`: 12:00:00 plus 90 seconds.
    EXPECT_EQ(text(every->next_run_at), "2026-06-01T12:01:30Z");
    EXPECT_EQ(every->timezone, "UTC");
    auto every_with_run_at =
        schedule_from_input({.schedule_kind = "interval", .run_at = t("2030-01-01T00:00:00Z"), .every_seconds = 90}, now);
    ASSERT_TRUE(every_with_run_at);
    // Here the kind is given, so run_at does not turn the request into a 'once' timer, and the
    // column stays empty.
    EXPECT_FALSE(every_with_run_at->run_at);

    // The day list is stored as received, repeats and order kept.
    auto cal = schedule_from_input({.time_of_day = tod(9, 0), .days_of_week = std::vector<std::int16_t>{5, 1, 5}}, now);
    ASSERT_TRUE(cal);
    EXPECT_EQ(cal->days_of_week, (std::vector<std::int16_t>{5, 1, 5}));
    EXPECT_EQ(text(cal->next_run_at), "2026-06-05T09:00:00Z");  // 1 June 2026 is a Monday, already past 09:00

    // A span longer than 64-bit nanoseconds hold: 500 years of 365.25 days.
    auto far = schedule_from_input({.run_in = "500y"}, now);
    ASSERT_TRUE(far) << far.error();
    // 500 times 365.25 is 182625 days, while the calendar has 182621 days from 1 June 2026 to 1
    // June 2526. The difference of four days gives 5 June. Signed 64-bit nanoseconds would end
    // after about 292 years.
    EXPECT_EQ(text(far->next_run_at), "2526-06-05T12:00:00Z");
}

TEST(TimerSchedule, ScheduleTexts) {
    using K = models::TimerScheduleKind;
    using Days = std::optional<std::vector<std::int16_t>>;
    // The fields mirror a timer's columns, where each kind fills some and leaves the rest empty.
    // Incomplete rows are included as well, since describing one must still give a text.
    struct Case {
        K kind;
        std::optional<DateTime> run_at;
        std::optional<std::int32_t> every;
        std::optional<pg::TimeOfDay> at;
        Days days;
        const char* expected;
    };
    // A period is told in the largest of days, hours, minutes and seconds that divides it evenly:
    // 5400 is no whole number of hours, so it reads 90 minutes, and 90 stays in seconds. Weeks are
    // not used. Clock times drop their seconds, and a list holding all seven days, in whatever
    // order, reads "Daily".
    const Case cases[] = {
        {K::Once, t("2026-06-01T12:34:56Z"), {}, {}, {}, "Once at 2026-06-01 12:34 UTC"},
        {K::Once, {}, {}, {}, {}, "Once"},
        {K::Interval, {}, 5400, {}, {}, "Every 90 minutes"},
        {K::Interval, {}, 7200, {}, {}, "Every 2 hours"},
        {K::Interval, {}, 604800, {}, {}, "Every 7 days"},
        {K::Interval, {}, 1, {}, {}, "Every 1 second"},
        {K::Interval, {}, 60, {}, {}, "Every 1 minute"},
        {K::Interval, {}, 86400, {}, {}, "Every 1 day"},
        {K::Interval, {}, 90, {}, {}, "Every 90 seconds"},
        {K::Interval, {}, {}, tod(9, 0, 30), Days{{1, 3, 5}}, "Mon, Wed, Fri at 09:00 (Europe/Berlin)"},
        {K::Interval, {}, {}, tod(9, 0), Days{{5, 1, 5}}, "Fri, Mon, Fri at 09:00 (Europe/Berlin)"},
        {K::Interval, {}, {}, tod(7, 5), std::nullopt, "Daily at 07:05 (Europe/Berlin)"},
        {K::Interval, {}, {}, tod(7, 5), Days{{6, 5, 4, 3, 2, 1, 0}}, "Daily at 07:05 (Europe/Berlin)"},
        {K::Interval, {}, {}, tod(7, 5), Days{{1, 9}}, "Mon, ? at 07:05 (Europe/Berlin)"},
        {K::Interval, {}, {}, {}, {}, "Interval"},
    };
    // The zone goes into every call but shows only in the calendar texts; a 'once' text is in UTC.
    for (const auto& c : cases) EXPECT_EQ(describe_schedule(c.kind, c.run_at, c.every, c.at, c.days, "Europe/Berlin"), c.expected);
}

TEST(TimerSchedule, DurationReader) {
    // An empty `expected` means that the text must be refused.
    struct Case {
        const char* text;
        std::optional<base::duration::Span> expected;
    };
    // Splits a nanosecond count into the whole seconds and the rest that Span holds. 250ms becomes
    // 0 seconds and 250000000 nanoseconds.
    auto span = [](std::chrono::nanoseconds ns) {
        return base::duration::Span{static_cast<std::uint64_t>(ns.count() / 1000000000),
                                    static_cast<std::uint32_t>(ns.count() % 1000000000)};
    };
    // Letter case separates m for minutes from M for months. A month is 30.44 days, or 2630016
    // seconds, and a year 365.25 days, or 31557600 seconds. "0" passes without a unit, "5" does
    // not. The upper limit is exact: 9223372036854775.807s passes, and one nanosecond more is
    // refused.
    const Case cases[] = {
        {"90s", span(90s)},
        {"1h 30m", span(90min)},
        {"1h30m", span(90min)},
        {"1.5h", span(90min)},
        {"0", span(0s)},
        {"2d", span(48h)},
        {"1w", span(168h)},
        {"1M", span(2630016s)},
        {"1y", span(31557600s)},
        {"250ms", span(250ms)},
        {" 5m ", span(5min)},
        {"5", std::nullopt},
        {"", std::nullopt},
        {"5 parsecs", std::nullopt},
        {"-5m", std::nullopt},
        {"99999999999999999999s", std::nullopt},
        // Fractions must come to whole nanoseconds.
        {"0.5s", span(500ms)},
        {"2.0000001s", span(2s + 100ns)},
        {"1.50ns", std::nullopt},
        {"0.0000000001s", std::nullopt},
        {"1.25us", span(1250ns)},
        // Longer than 64-bit nanoseconds hold, up to 2^63-1 milliseconds.
        {"9223372036.854775808s", base::duration::Span{9223372036, 854775808}},
        {"300y", base::duration::Span{300ULL * 31557600, 0}},
        {"9223372036854775.807s", base::duration::Span{9223372036854775ULL, 807000000}},
        {"9223372036854775.807000001s", std::nullopt},
        {"9223372036854776s", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_run_in(c.text);
        if (c.expected) {
            EXPECT_TRUE(r) << c.text;
            if (r) { EXPECT_EQ(*r, *c.expected) << c.text; }
        } else {
            EXPECT_FALSE(r) << c.text;
            // The message is the same for each kind of refusal and repeats the text unchanged, the
            // empty one included.
            if (!r) { EXPECT_EQ(r.error(), fmt::format("'{}' is not a valid duration; use a form like '5m', '2h', or '1d'.", c.text)); }
        }
    }
}

TEST(TimerSchedule, SmallReaders) {
    EXPECT_EQ(parse_weekday("SUN"), 0);
    EXPECT_EQ(parse_weekday("  Saturday "), 6);
    EXPECT_EQ(parse_weekday("thu"), 4);
    // Three letters or the full name are read, in either letter case. Other abbreviations and
    // numbers give no day, though days are stored as numbers.
    for (const char* none : {"tues", "thur", "3", ""}) EXPECT_EQ(parse_weekday(none), std::nullopt) << none;
    // Numbers outside 0 to 6 get a placeholder, so the result has as many names as there were
    // days. describe_schedule writes a single question mark in the same situation.
    EXPECT_EQ(weekday_names({0, 6, 7, -1}), (std::vector<std::string>{"Sun", "Sat", "???", "???"}));

    // Characters, not bytes: 4000 two-byte letters pass.
    std::string ae;
    // The letter takes two bytes in UTF-8, so the text has 4000 characters in 8000 bytes.
    for (int i = 0; i < 4000; ++i) ae += "\xc3\xa4";
    // The blanks at both ends are cut before counting; with them the text would have 4002
    // characters.
    EXPECT_TRUE(validate_timer_message(" " + ae + " "));
    // One character more, 4001 in all, is the first length refused.
    auto too_long = validate_timer_message(ae + "x");
    EXPECT_TRUE(!too_long && too_long.error() == "A timer message must be 4000 characters or fewer.");
    auto blank = validate_timer_message(" \t\n");
    EXPECT_TRUE(!blank && blank.error() == "A timer message is required.");
    EXPECT_EQ(validate_timer_message("  hello @bob "), "hello @bob");

    EXPECT_EQ(parse_timer_status(" paused "), models::TimerStatus::Paused);
    // Blanks around a status are cut, but its letter case counts. "completed" is a status that a
    // timer can have, yet not one that a request may set.
    for (const char* bad : {"Paused", "completed", ""}) {
        auto r = parse_timer_status(bad);
        EXPECT_FALSE(r) << bad;
        if (!r) { EXPECT_EQ(r.error(), fmt::format("'{}' is not a valid timer status; use 'active', 'paused', or 'cancelled'.", bad)); }
    }
}

}  // namespace
