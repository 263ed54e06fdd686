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
    EXPECT_EQ(format_rfc3339(base + 5ms, base::time::Fraction::Micros, base::time::Zone::PlusZero),
              "2024-03-05T07:08:09.005000+00:00");
}

TEST(Time, WritesMicrosecondInstantsBeyondTheNanosecondRange) {
    // Nanoseconds since the epoch end in 2262; a stored expiry may lie later.
    const sys_time<microseconds> far = sys_days{2998y / December / 31} + 22h + 123456us;
    EXPECT_EQ(format_rfc3339(far), "2998-12-31T22:00:00.123456Z");
    EXPECT_EQ(format_rfc3339(sys_time<microseconds>{sys_days{1500y / January / 1}} - 1us), "1499-12-31T23:59:59.999999Z");
}

TEST(Time, ReadsSeparatorsFractionsAndOffsets) {
    const sys_seconds want = sys_days{2024y / March / 5} + 7h + 8min + 9s;
    for (std::string_view text : {"2024-03-05T07:08:09Z", "2024-03-05t07:08:09z", "2024-03-05 07:08:09+00:00",
                                  "2024-03-05T09:38:09+02:30", "2024-03-04T23:08:09-08:00"}) {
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
    for (std::string_view text : {"2024-03-05", "2024-03-05T07:08Z", "2024-03-05T07:08:09", "2024-02-30T00:00:00Z",
                                  "2024-03-05T24:00:00Z", "2024-03-05T07:08:09.Z", "2024-03-05T07:08:09Zx",
                                  "2024-03-05T07:08:09+0200", "tomorrow", ""})
        EXPECT_FALSE(parse_rfc3339(text)) << text;
}

}  // namespace
