// The size text of the code pages: the unit is picked from the exact count, then the count is divided in
// double precision and printed with one decimal, a tie going to the even digit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "web/repo/values.hpp"

namespace {

TEST(ByteSizeText, UnitsBoundariesAndRounding) {
    struct Case {
        std::uint64_t bytes;
        std::string text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1126, "1.1 KB"},
        {1280, "1.2 KB"},  // 1.25: a tie, to even
        {1536, "1.5 KB"},
        {1792, "1.8 KB"},  // 1.75: a tie, to even
        {10188, "9.9 KB"},
        {10189, "10.0 KB"},
        {1048575, "1024.0 KB"},  // the unit is chosen before rounding
        {1048576, "1.0 MB"},
        {123456789, "117.7 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {1610612736, "1.5 GB"},
        {std::uint64_t{1} << 40, "1024.0 GB"},  // no larger unit
        {UINT64_MAX, "17179869184.0 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(web::repo::format_byte_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
