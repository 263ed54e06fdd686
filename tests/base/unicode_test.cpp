#include <gtest/gtest.h>

#include "base/siphash.hpp"
#include "base/unicode.hpp"

namespace {

using namespace base::unicode;

TEST(Unicode, ReplacesIllFormedSequences) {
    struct Case {
        std::string in, out;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xC3", "a" + r},  // truncated at the end
        {"\xE2\x82"
         "x",
         r + "x"},                            // one maximal subpart, one replacement
        {"\xED\xA0\x80", r + r + r},          // surrogate: each byte on its own
        {"\xC0\xAF", r + r},                  // overlong
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        // Long plain runs, with the sequence before, across and after a boundary of eight bytes.
        {"abcdefg\xE2\x82\xAC"
         "hijklmnopq",
         "abcdefg\xE2\x82\xAC"
         "hijklmnopq"},
        {"abcdefghijklmno\xC3", "abcdefghijklmno" + r},
        {"abcdefgh\xC3\xA9", "abcdefgh\xC3\xA9"},
        {std::string(64, 'a') +
             "\xFF"
             "b" +
             std::string(9, 'c'),
         std::string(64, 'a') + r + "b" + std::string(9, 'c')},
        {std::string(16, 'a') + "\xED\xA0\x80", std::string(16, 'a') + r + r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Unicode, TrimsWhiteSpaceAndCounts) {
    EXPECT_EQ(trim(" \t\u00a0\u3000 x y \u2029\n"), "x y");
    EXPECT_EQ(trim("\u200bx"), "\u200bx");  // zero-width space is not White_Space
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(scalar_count("a\u00e9\u2014\U0001F600"), 4u);
    EXPECT_EQ(to_lower("ÀBÇ İ"), "àbç i̇");
    EXPECT_EQ(ascii_lower("ÀBC-x"), "Àbc-x");
}

TEST(SipHash, MatchesKnownValues) {
    // Reference values of SipHash-1-3 under the all-zero key.
    EXPECT_EQ(base::siphash::hash13(0, 0, "a"), 4644417185603328019ULL);
    EXPECT_EQ(base::siphash::hash13(0, 0, "hello world"), 12804282289674824842ULL);
    EXPECT_EQ(base::siphash::hash13(0, 0, "0123456789abcdef"), 2108444454683020324ULL);
    EXPECT_NE(base::siphash::hash13(1, 0, "a"), base::siphash::hash13(0, 0, "a"));
}

}  // namespace
