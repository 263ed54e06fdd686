// Random tokens: the length asked for, only letters and digits, and two draws that differ.
#include "base/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

TEST(Random, TokensHaveTheLengthAskedForAndOnlyLettersAndDigits) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{200}}) {
        auto token = base::random::alnum(n);
        EXPECT_EQ(token.size(), n);
        EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) << token;
        EXPECT_EQ(base::random::bytes(n).size(), n);
    }
    EXPECT_NE(base::random::alnum(32), base::random::alnum(32));
    EXPECT_NE(base::random::bytes(32), base::random::bytes(32));
}

}  // namespace
