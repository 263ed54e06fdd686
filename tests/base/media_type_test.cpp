/*
 * Checks which texts count as a media type fit to be sent in a header. A table pairs texts with
 * the expected verdict from valid, and a second test probes the length limit from both sides. The
 * grammar is type, slash and subtype, then optional parameters whose values are tokens or quoted
 * strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/media_type.hpp"

namespace {

TEST(MediaType, TakesWhatClientsSendAndRefusesWhatNoHeaderCanCarry) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Spaces are allowed around a semicolon but not around the slash or before the type, and a
    // trailing semicolon with no parameter is accepted. The zero byte needs an explicit length of
    // 10, or the string would end at "text/pl" and be valid.
    const Case cases[] = {
        {"text/plain", true},
        {"image/svg+xml", true},
        {"application/vnd.ms-excel", true},
        {"TEXT/Plain", true},
        {"text/plain; charset=utf-8", true},
        {"text/plain;charset=\"utf-8\"", true},
        {"multipart/mixed; boundary=\"a b\\\"c\"", true},
        {"text/plain;", true},
        {"text/plain \t; a=b ;c=d", true},
        {"", false},
        {"text", false},
        {"text/", false},
        {"/plain", false},
        {"text /plain", false},
        {"text/plain/x", false},
        {" text/plain", false},
        {"text/pla in", false},
        {std::string("text/pl\0in", 10), false},
        {"text/plain\x01", false},
        {"text/plain\x7f", false},
        {"text/plain\r\nx-injected: 1", false},
        {"text/pl\xC3\xA4in", false},  // valid UTF-8, but no token character
        {"text/pl\xEF\xBF\xBDin", false},
        {"text/\xFF", false},
        {"text/plain; charset", false},
        {"text/plain; =utf-8", false},
        {"text/plain; charset=", false},
        {"text/plain; charset=\"open", false},
        {"text/plain; charset=\"a\x01\"", false},
        {"text/plain; charset=\"\xC3\xA9\"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(base::media_type::valid(c.text), c.valid) << '"' << c.text << '"';
}

TEST(MediaType, HoldsAtMostItsLimit) {
    const std::string head = "application/";
    // The filler brings the text to exactly kMaxBytes, so one more byte must be refused. The last
    // check shows that parameters count towards the limit too.
    const std::string fits = head + std::string(base::media_type::kMaxBytes - head.size(), 'x');
    EXPECT_TRUE(base::media_type::valid(fits));
    EXPECT_FALSE(base::media_type::valid(fits + "x"));
    EXPECT_FALSE(base::media_type::valid("text/plain; a=" + std::string(base::media_type::kMaxBytes, 'b')));
}

}  // namespace
