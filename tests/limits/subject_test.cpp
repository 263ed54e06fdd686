// Rate-limit subjects without a database: key bytes and the API-token cache.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vtest/co_test.hpp"
#include "vtest/rate_limit_values.hpp"

#include "base/base64.hpp"
#include "state/app_state.hpp"
#include "http/session.hpp"
#include "face/rate_limit_request.hpp"
#include "limits/rate_limiter.hpp"

namespace {

using limits::subject::ApiTokenCache;
using limits::subject::IpAddress;
using limits::subject::RateLimitSubject;
using namespace std::string_literals;

using vtest::ip;
using vtest::user_uuid;

// These tests pin down how a subject becomes the bytes that identify its counter, which address
// texts are accepted, and how long a token's user is remembered. Users and addresses are keyed by
// their raw binary form, so the length of the key follows the kind of address. The cache tests
// pass the time into store and lookup themselves, which lets them cross expiry limits without
// waiting.
TEST(RateLimitSubject, KeyBytesAndDebugText) {
    auto uuid = user_uuid("0102a3b4-c5d6-e7f8-0910-111213141516");
    auto user = RateLimitSubject::user(uuid);
    EXPECT_EQ(user.key_bytes(), "\x01\x02\xa3\xb4\xc5\xd6\xe7\xf8\x09\x10\x11\x12\x13\x14\x15\x16"s);
    EXPECT_EQ(user.kind_debug(), "User(UserUuid(0102a3b4-c5d6-e7f8-0910-111213141516))");
    EXPECT_TRUE(user.is_user());

    auto v4 = RateLimitSubject::anonymous(ip("203.0.113.7"));
    // The s suffix keeps the zero byte inside the literal; as a plain C string it would end after
    // the first byte.
    EXPECT_EQ(v4.key_bytes(), "\xcb\x00\x71\x07"s);
    EXPECT_EQ(v4.kind_debug(), "Anonymous(203.0.113.7)");

    auto mapped = RateLimitSubject::anonymous(ip("::ffff:192.0.2.1"));
    EXPECT_EQ(mapped.key_bytes().size(), 16u);
    // The mapped form is not reduced to its four IPv4 bytes, so the two spellings of one address
    // are counted apart.
    EXPECT_NE(mapped.key_bytes(), RateLimitSubject::anonymous(ip("192.0.2.1")).key_bytes());
    EXPECT_EQ(RateLimitSubject::anonymous(ip("2001:db8::1")).key_bytes().size(), 16u);
}

TEST(RateLimitSubject, AddressTexts) {
    // Only a bare address passes: ports, brackets, zone names, prefix lengths, surrounding spaces
    // and octets with leading zeros are refused.
    for (const char* bad : {"203.0.113.7:8080", "[2001:db8::1]", "010.0.0.1", "host", "1.2.3", "256.1.1.1", "fe80::1%eth0", "2001:db8::/32",
                            " 1.2.3.4", ""}) {
        EXPECT_FALSE(IpAddress::parse(bad)) << bad;
    }
    for (const char* good : {"0.0.0.0", "10.0.0.1", "::1", "2001:db8::1", "::ffff:1.2.3.4"}) {
        EXPECT_TRUE(IpAddress::parse(good)) << good;
    }
}

TEST(ApiTokenCache, FreshForThreeHundredWholeSeconds) {
    ApiTokenCache cache;
    auto t0 = ApiTokenCache::Clock::now();
    auto u = user_uuid("11111111-1111-1111-1111-111111111111");
    cache.store("tok", u, t0);
    // Age is compared in whole seconds: 300.999 s counts as 300 and is still fresh, while 301 is
    // stale.
    EXPECT_EQ(cache.lookup("tok", t0 + std::chrono::milliseconds(300999)), u);
    EXPECT_FALSE(cache.lookup("tok", t0 + std::chrono::seconds(301)));
    EXPECT_EQ(cache.lookup("tok", t0 - std::chrono::seconds(5)), u) << "a clock reading before the store";
    EXPECT_FALSE(cache.lookup("TOK", t0)) << "exact token text";
    // The stale entry stays until it is stored again.
    cache.store("tok", u, t0 + std::chrono::seconds(400));
    EXPECT_EQ(cache.lookup("tok", t0 + std::chrono::seconds(500)), u);
}

TEST(ApiTokenCache, FullCacheEvictsTheEarliestStoredEntryFirst) {
    ApiTokenCache cache;
    auto t0 = ApiTokenCache::Clock::now();
    auto u = user_uuid("11111111-1111-1111-1111-111111111111");
    // Each entry is stored one microsecond after the one before, so t0 is the earliest and the
    // order of eviction is certain.
    for (int i = 0; i < 10000; ++i) cache.store("t" + std::to_string(i), u, t0 + std::chrono::microseconds(i));
    EXPECT_EQ(cache.size(), 10000u);
    cache.store("new", u, t0 + std::chrono::seconds(1));
    EXPECT_EQ(cache.size(), 10000u);
    EXPECT_FALSE(cache.lookup("t0", t0));
    EXPECT_TRUE(cache.lookup("t1", t0));
    // Storing a token already present into a full cache evicts the earliest entry too.
    cache.store("t5", u, t0 + std::chrono::seconds(2));
    // Eviction comes before the replacement: t1 is removed, which leaves 9999, and t5 then
    // overwrites its own entry without adding one.
    EXPECT_EQ(cache.size(), 9999u);
    EXPECT_FALSE(cache.lookup("t1", t0));
    EXPECT_TRUE(cache.lookup("t5", t0 + std::chrono::seconds(2)));
}

}  // namespace
