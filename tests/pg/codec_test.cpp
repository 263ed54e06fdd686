// Text forms the server may send that the round-trip tests do not produce.
#include <gtest/gtest.h>

#include "pg/value.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// Each text is decoded alone, then time points are encoded and compared with the exact text, and
// two of them go the whole way round.
TEST(Codec, TimestampTexts) {
    const sys_days d2024{year{2024} / 3 / 5};
    // An empty optional means the text must be refused. A zone offset is subtracted to reach UTC,
    // so 10:20:30+05:30 is 04:50:30 and 10:20:30-03 is 13:20:30. The calendar type has a year 0,
    // which is 1 BC, so 44 BC is year -43.
    const std::pair<const char*, std::optional<pg::Timestamp>> cases[] = {
        {"2024-03-05 10:20:30+00", d2024 + 10h + 20min + 30s},
        {"2024-03-05 10:20:30.5+00", d2024 + 10h + 20min + 30s + 500ms},
        {"2024-03-05 10:20:30.000001+00", d2024 + 10h + 20min + 30s + 1us},
        {"2024-03-05 10:20:30+05:30", d2024 + 4h + 50min + 30s},
        {"2024-03-05 10:20:30-03", d2024 + 13h + 20min + 30s},
        {"2024-03-05 10:20:30+00:00:10", d2024 + 10h + 20min + 20s},
        {"2024-03-05T10:20:30Z", d2024 + 10h + 20min + 30s},
        {"12024-03-05 00:00:00+00", sys_days{year{12024} / 3 / 5}},
        {"0044-03-15 00:00:00+00 BC", sys_days{year{-43} / 3 / 15}},
        {"infinity", std::nullopt},
        {"-infinity", std::nullopt},
        {"2024-02-30 00:00:00+00", std::nullopt},
        {"2024-03-05 10:20:30", std::nullopt},  // no zone: not timestamptz output
        {"2024-03-05 10:20+00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        auto got = pg::Codec<pg::Timestamp>::decode(text);
        // Whether a value came back is checked first and the values only when both exist, so a
        // refused text is never dereferenced.
        EXPECT_EQ(got.has_value(), want.has_value()) << text;
        if (got && want) { EXPECT_EQ(*got, *want) << text; }
    }
    // What we write: the server's own form, the fraction only when there is one; years past 9999 in full.
    const std::pair<pg::Timestamp, const char*> written[] = {
        {d2024 + 10h + 20min + 30s, "2024-03-05 10:20:30+00"},
        {d2024 + 23h + 59min + 59s + 999999us, "2024-03-05 23:59:59.999999+00"},
        {d2024 + 1us, "2024-03-05 00:00:00.000001+00"},
        {d2024 + 500ms, "2024-03-05 00:00:00.500000+00"},
        {pg::Timestamp{sys_days{year{1} / 1 / 1}}, "0001-01-01 00:00:00+00"},
        {pg::Timestamp{sys_days{year{999} / 12 / 31} + 1h + 2min + 3s}, "0999-12-31 01:02:03+00"},
        {pg::Timestamp{sys_days{year{1969} / 12 / 31} + 23h + 59min + 59s + 1us}, "1969-12-31 23:59:59.000001+00"},
        {pg::Timestamp{sys_days{year{9999} / 12 / 31} + 12h}, "9999-12-31 12:00:00+00"},
        {pg::Timestamp{sys_days{year{12024} / 3 / 5} + 7s}, "12024-03-05 00:00:07+00"},
        {pg::Timestamp{sys_days{year{0} / 3 / 15} + 1us}, "0001-03-15 00:00:00.000001+00 BC"},
        {pg::Timestamp{sys_days{year{-43} / 3 / 15} + 1h}, "0044-03-15 01:00:00+00 BC"},
    };
    for (const auto& [t, text] : written) {
        // The buffer starts with a character of its own: encode must append to what is there, not
        // replace it.
        std::string out = "x";
        pg::Codec<pg::Timestamp>::encode(t, out);
        EXPECT_EQ(out, std::string("x") + text);
    }
    // What we write reads back, BC years included.
    for (pg::Timestamp t : {pg::Timestamp{d2024 + 1us}, pg::Timestamp{sys_days{year{-43} / 3 / 15} + 1h}}) {
        std::string out;
        pg::Codec<pg::Timestamp>::encode(t, out);
        // value() throws when the text is refused, so a failed decode fails the test as a wrong
        // time does.
        EXPECT_EQ(pg::Codec<pg::Timestamp>::decode(out).value(), t) << out;
    }
}

TEST(Codec, IntegersRefuseWhatDoesNotFit) {
    // One past the largest 32-bit value, 2147483647; the next line does the same for 16 bits,
    // whose largest is 32767. A trailing space or an empty text is refused too, not read as 12 or
    // 0.
    EXPECT_FALSE(pg::Codec<std::int32_t>::decode("2147483648"));
    EXPECT_FALSE(pg::Codec<std::int16_t>::decode("40000"));
    EXPECT_FALSE(pg::Codec<std::int64_t>::decode("12 "));
    EXPECT_FALSE(pg::Codec<std::int64_t>::decode(""));
    EXPECT_EQ(pg::Codec<std::int64_t>::decode("-42").value(), -42);
}

TEST(Codec, ArrayTexts) {
    using V = std::vector<std::optional<std::string>>;
    // The outer optional is empty when the whole text is refused, an inner one when that element
    // is NULL. Unquoted NULL counts in either case, while a quoted one is the four-letter string.
    // Explicit bounds such as [0:1]= are dropped, and nested arrays are refused. In the raw
    // literal the backslashes reach the parser as written, so g\\h there comes out with a single
    // backslash.
    const std::pair<const char*, std::optional<V>> cases[] = {
        {"{}", V{}},
        {"{a,b}", V{"a", "b"}},
        {R"({"a b","c,d","e\"f","g\\h",""})", V{"a b", "c,d", "e\"f", "g\\h", ""}},
        {"{NULL,null,\"NULL\"}", V{std::nullopt, std::nullopt, "NULL"}},
        {"[0:1]={x,y}", V{"x", "y"}},
        {"{{1,2},{3,4}}", std::nullopt},
        {"{\"open", std::nullopt},
        {"a,b", std::nullopt},
        {"{a,}", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        auto got = pg::detail::split_array(text);
        EXPECT_EQ(got.has_value(), want.has_value()) << text;
        if (got && want) { EXPECT_EQ(*got, *want) << text; }
    }
}

}  // namespace
