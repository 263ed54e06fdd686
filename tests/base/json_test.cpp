/*
 * Pins the exact text the JSON writer produces, byte for byte. Values are built with boost::json
 * and written whole, in insertion order or with sorted keys, while strings and doubles are also
 * tested on their own through quoted and append_double. The cases centre on the points where
 * writers differ: which characters are escaped, integers at the ends of their range, and how a
 * double is spelled.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <limits>

#include "base/json.hpp"

namespace {

TEST(Json, KeepsInsertionOrderOrSortsOnRequest) {
    boost::json::object inner;
    // Keys go in out of alphabetical order at both levels, so the sorted form shows that sorting
    // reaches objects nested in arrays. The array's own elements keep their places.
    inner["b"] = 1;
    inner["a"] = nullptr;
    boost::json::object o;
    o["z"] = true;
    o["m"] = boost::json::array{3, "x", inner};
    o["a"] = "t";
    EXPECT_EQ(base::json::write(o), R"({"z":true,"m":[3,"x",{"b":1,"a":null}],"a":"t"})");
    EXPECT_EQ(base::json::write_sorted(o), R"({"a":"t","m":[3,"x",{"a":null,"b":1}],"z":true})");
}

TEST(Json, EscapesOnlyWhatJsonNeeds) {
    EXPECT_EQ(base::json::quoted("a\"b\\c/d"), R"("a\"b\\c/d")");
    EXPECT_EQ(base::json::quoted("\b\t\n\f\r"), R"("\b\t\n\f\r")");
    EXPECT_EQ(base::json::quoted(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\"");
    EXPECT_EQ(base::json::quoted("é—✓"), "\"é—✓\"");
    // The byte FF cannot occur in UTF-8 and is written as U+FFFD, the bytes EF BF BD, so the
    // output stays valid. The literals are split because "\xffb" would read as one escape.
    EXPECT_EQ(base::json::quoted("a\xff"
                                 "b"),
              "\"a\xEF\xBF\xBD"
              "b\"");
    // Every ASCII byte once: only the control characters, the quote and the backslash are escaped.
    std::string every, want = "\"";
    for (int c = 1; c < 128; ++c) {
        every += static_cast<char>(c);
        if (c == '"') want += "\\\"";
        else if (c == '\\') want += "\\\\";
        else if (c == '\b') want += "\\b";
        else if (c == '\t') want += "\\t";
        else if (c == '\n') want += "\\n";
        else if (c == '\f') want += "\\f";
        else if (c == '\r') want += "\\r";
        else if (c < 0x20) want += fmt::format("\\u{:04x}", c);
        else want += static_cast<char>(c);
    }
    EXPECT_EQ(base::json::quoted(every), want + "\"");
}

TEST(Json, WritesIntegersAndStringsWhole) {
    struct Case {
        boost::json::value v;
        const char* text;
    };
    // The largest unsigned value does not fit in a signed 64-bit integer, and a double could not
    // hold it exactly, so each integer must be written from its own type.
    const Case cases[] = {
        {std::int64_t{0}, "0"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {"", R"("")"},
        {"\n", R"("\n")"},  // nothing but an escape
        {"plain text with no escape at all", R"("plain text with no escape at all")"},
        {"é\"ü\t", R"("é\"ü\t")"},  // escapes between multi-byte runs
        {boost::json::array{-1, 2, boost::json::object{{"k", boost::json::string_view("a\0b", 3)}}}, R"([-1,2,{"k":"a\u0000b"}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::json::write(c.v), c.text);
}

TEST(Json, WritesShortestRoundTripDoubles) {
    struct Case {
        double d;
        const char* text;
    };
    // A whole number keeps ".0", so it still reads as a double and not as an integer. 1e15 is
    // written out in digits while 1e20 takes an exponent. JSON has no NaN, so null takes its
    // place.
    const Case cases[] = {{1.0, "1.0"},
                          {0.1, "0.1"},
                          {-2.5, "-2.5"},
                          {1e20, "1e20"},
                          {1.5e-7, "1.5e-7"},
                          {0.001, "0.001"},
                          {123456.789, "123456.789"},
                          {0.0, "0.0"},
                          {1e15, "1000000000000000.0"},
                          {std::nan(""), "null"}};
    for (const auto& c : cases) {
        std::string out;
        base::json::append_double(out, c.d);
        EXPECT_EQ(out, c.text);
    }
}

}  // namespace
