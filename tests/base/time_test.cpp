#include <gtest/gtest.h>

#include "base/time.hpp"

namespace {

using namespace std::chrono;
using base::time::format_rfc3339;
using base::time::parse_rfc3339;

TEST(Time, WritesTheFewestFractionDigits) {
    sys_seconds base = sys_days{2024y / March / 5} + 7h + 8min + 9s;
    EXPECT_EQ(format_rfc3339(base), "2024-03-05T07:08:09Z");
    EXPECT_EQ(format_rfc3339(base + 120000us), "2024-03-05T07:08:09.120Z");
    EXPECT_EQ(format_rfc3339(base + 123456us), "2024-03-05T07:08:09.123456Z");
    EXPECT_EQ(format_rfc3339(base + 100ns), "2024-03-05T07:08:09.000000100Z");
    EXPECT_EQ(format_rfc3339(sys_seconds{} - 1s), "1969-12-31T23:59:59Z");
    EXPECT_EQ(format_rfc3339(base + 5ms, base::time::Fraction::Micros, base::time::Zone::PlusZero), "2024-03-05T07:08:09.005000+00:00");
    // The appending writer adds the same text behind what is there.
    std::string out = "at ";
    base::time::append_rfc3339(out, base + 120000us);
    base::time::append_rfc3339(out, sys_time<microseconds>{sys_days{12024y / March / 5}});
    EXPECT_EQ(out, "at 2024-03-05T07:08:09.120Z" + format_rfc3339(sys_time<microseconds>{sys_days{12024y / March / 5}}));
}

TEST(Time, WritesMicrosecondInstantsBeyondTheNanosecondRange) {
    // Nanoseconds since the epoch end in 2262; a stored expiry may lie later.
    const sys_time<microseconds> far = sys_days{2998y / December / 31} + 22h + 123456us;
    EXPECT_EQ(format_rfc3339(far), "2998-12-31T22:00:00.123456Z");
    EXPECT_EQ(format_rfc3339(sys_time<microseconds>{sys_days{1500y / January / 1}} - 1us), "1499-12-31T23:59:59.999999Z");
}

// Every field at both ends of its range, each fraction and zone, and the years written with other than four
// digits (before year 0 and after 9999), as the parts' writer gives them.
TEST(Time, WritesEveryFieldAtTheEndsOfItsRange) {
    using base::time::format_parts;
    using F = base::time::Fraction;
    using Z = base::time::Zone;
    const auto at = [](sys_days day, seconds s) { return (day + s).time_since_epoch().count(); };
    struct Case {
        std::int64_t seconds;
        std::uint32_t nanos;
        F fraction;
        Z zone;
        std::string_view want;
    };
    const Case cases[] = {
        {at(sys_days{0y / January / 1}, 0s), 0, F::Fewest, Z::Z, "0000-01-01T00:00:00Z"},
        {at(sys_days{9999y / December / 31}, 23h + 59min + 59s), 999'999'999, F::Fewest, Z::Z, "9999-12-31T23:59:59.999999999Z"},
        {at(sys_days{10000y / January / 1}, 0s), 0, F::Fewest, Z::Z, "10000-01-01T00:00:00Z"},
        {at(sys_days{-1y / December / 31}, 23h), 0, F::Fewest, Z::Z, "-001-12-31T23:00:00Z"},
        {at(sys_days{-10000y / March / 4}, 1s), 0, F::None, Z::PlusZero, "-10000-03-04T00:00:01+00:00"},
        {at(sys_days{2024y / February / 29}, 10h + 1min), 7'000'000, F::Fewest, Z::PlusZero, "2024-02-29T10:01:00.007+00:00"},
        {at(sys_days{2024y / February / 29}, 10h + 1min), 7'000, F::Fewest, Z::Z, "2024-02-29T10:01:00.000007Z"},
        {at(sys_days{2024y / February / 29}, 10h + 1min), 7, F::Fewest, Z::Z, "2024-02-29T10:01:00.000000007Z"},
        {at(sys_days{2024y / February / 29}, 10h + 1min), 7, F::None, Z::Z, "2024-02-29T10:01:00Z"},
        {at(sys_days{2024y / February / 29}, 10h + 1min), 0, F::Millis, Z::Z, "2024-02-29T10:01:00.000Z"},
        {at(sys_days{2024y / February / 29}, 10h + 1min), 123'456'789, F::Millis, Z::Z, "2024-02-29T10:01:00.123Z"},
        {at(sys_days{2024y / February / 29}, 10h + 1min), 123'456'789, F::Micros, Z::Z, "2024-02-29T10:01:00.123456Z"},
        {at(sys_days{2024y / February / 29}, 10h + 1min), 123'456'789, F::Nanos, Z::PlusZero, "2024-02-29T10:01:00.123456789+00:00"},
        {at(sys_days{1970y / January / 1}, 0s), 0, F::Nanos, Z::Z, "1970-01-01T00:00:00.000000000Z"},
        {at(sys_days{2024y / February / 29}, 10h + 1min), 1'500'000'000, F::Fewest, Z::Z, "2024-02-29T10:01:00.1500Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_parts(c.seconds, c.nanos, c.fraction, c.zone), c.want) << c.want;
}

TEST(Time, ReadsSeparatorsFractionsAndOffsets) {
    const sys_seconds want = sys_days{2024y / March / 5} + 7h + 8min + 9s;
    for (std::string_view text : {"2024-03-05T07:08:09Z", "2024-03-05t07:08:09z", "2024-03-05 07:08:09+00:00", "2024-03-05T09:38:09+02:30",
                                  "2024-03-04T23:08:09-08:00"}) {
        auto p = parse_rfc3339(text);
        ASSERT_TRUE(p) << text;
        EXPECT_EQ(p->seconds, want.time_since_epoch().count()) << text;
        EXPECT_EQ(p->nanos, 0u);
    }
    auto f = parse_rfc3339("2024-03-05T07:08:09.1234567891Z");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->nanos, 123456789u);
    EXPECT_EQ(f->to_timestamp(), want + 123456us);
}

TEST(Time, RefusesWhatIsNotATimestamp) {
    for (std::string_view text : {"2024-03-05", "2024-03-05T07:08Z", "2024-03-05T07:08:09", "2024-02-30T00:00:00Z", "2024-03-05T24:00:00Z",
                                  "2024-03-05T07:08:09.Z", "2024-03-05T07:08:09Zx", "2024-03-05T07:08:09+0200", "tomorrow", ""})
        EXPECT_FALSE(parse_rfc3339(text)) << text;
}

}  // namespace
