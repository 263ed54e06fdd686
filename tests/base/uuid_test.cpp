#include <gtest/gtest.h>

#include "base/uuid.hpp"

namespace {

using base::uuid::parse;

TEST(Uuid, AcceptsEveryTextForm) {
    const std::string want = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (std::string_view text :
         {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
          "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto u = parse(text);
        ASSERT_TRUE(u) << text << ": " << u.error();
        EXPECT_EQ(u->to_string(), want);
        EXPECT_EQ(u->to_simple(), "67e5504410b1426f9247bb680e5fe0c8");
    }
}

TEST(Uuid, WritesEveryByteInItsPlace) {
    for (std::string_view text :
         {"00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff", "0123abcd-4567-89ef-fedc-ba9876543210"}) {
        auto u = parse(text);
        ASSERT_TRUE(u) << text;
        EXPECT_EQ(u->to_string(), text);
        std::string behind = "id=";
        u->append_to(behind);
        EXPECT_EQ(behind, "id=" + std::string(text));
    }
}

TEST(Uuid, DescribesTheFirstFault) {
    struct Case {
        std::string_view text, message;
    };
    const Case cases[] = {
        {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {" 67e55044-10b1-426f-9247-bb680e5fe0c8",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ` ` at 1"},
        {"urn:uuid:67e5504g-10b1-426f-9247-bb680e5fe0c8",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 17"},
        {"67e55044-10b1-426f-9247é",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `é` at 24"},
        {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
        {"67e55044-10b-426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 4, found 3"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
    };
    for (const auto& c : cases) {
        auto u = parse(c.text);
        ASSERT_FALSE(u) << c.text;
        EXPECT_EQ(u.error(), c.message) << c.text;
    }
}

TEST(Uuid, NewV4CarriesVersionAndVariant) {
    auto a = base::uuid::new_v4();
    auto b = base::uuid::new_v4();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    std::string s = a->to_simple();
    EXPECT_EQ(s[12], '4');
    EXPECT_NE(std::string("89ab").find(s[16]), std::string::npos);
}

}  // namespace
