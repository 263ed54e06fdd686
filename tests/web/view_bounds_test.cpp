// The bounds of what a file view shows as lines: at most 1 MiB and at most 20,000 lines, a line being a piece
// of a split at every line feed (a final line feed makes a last, empty line). Exactly at either bound is
// shown; one past it is too large.
#include <gtest/gtest.h>

#include <string>

#include "web/repo/diff_view.hpp"

namespace {

using web::repo::kFileBytesLimit;
using web::repo::kFileLinesLimit;
using web::repo::too_large_to_show;

// `n` lines of one character each, no final line feed.
std::string lines(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? "\nx" : "x";
    return out;
}

TEST(FileViewBounds, ExactlyAtEachBoundIsShownAndOnePastIsTooLarge) {
    ASSERT_EQ(kFileBytesLimit, 1048576u);
    ASSERT_EQ(kFileLinesLimit, 20000u);
    struct Case {
        const char* what;
        std::string text;
        bool too_large;
    };
    const std::string four_byte = "\xF0\x9F\x98\x80";
    std::string wide;  // bytes, not characters, are counted
    while (wide.size() < kFileBytesLimit) wide += four_byte;
    const Case cases[] = {
        {"1 MiB on one line", std::string(kFileBytesLimit, 'a'), false},
        {"one byte past 1 MiB", std::string(kFileBytesLimit + 1, 'a'), true},
        {"1 MiB of four-byte characters", wide, false},
        {"a four-byte character past 1 MiB", wide + four_byte, true},
        {"20,000 lines", lines(kFileLinesLimit), false},
        {"20,001 lines", lines(kFileLinesLimit + 1), true},
        {"19,999 lines and a final line feed", lines(kFileLinesLimit - 1) + "\n", false},
        {"20,000 lines and a final line feed", lines(kFileLinesLimit) + "\n", true},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(too_large_to_show(c.text), c.too_large) << c.what;
}

}  // namespace
