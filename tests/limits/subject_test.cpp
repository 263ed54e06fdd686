// Rate-limit subjects without a database: key bytes, the API-token cache, authorization values and the
// client address behind trusted proxies.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vtest/co_test.hpp"

#include "base/base64.hpp"
#include "state/app_state.hpp"
#include "http/session.hpp"
#include "limits/extract.hpp"
#include "limits/rate_limiter.hpp"

namespace {

using limits::subject::ApiTokenCache;
using limits::subject::IpAddress;
using limits::subject::RateLimitSubject;
using namespace std::string_literals;

models::UserUuid user_uuid(const char* text) { return models::UserUuid{*base::uuid::parse(text)}; }

IpAddress ip(const char* text) {
    auto a = IpAddress::parse(text);
    if (!a) throw std::runtime_error(std::string("not an address: ") + text);
    return *a;
}

TEST(RateLimitSubject, KeyBytesAndDebugText) {
    auto uuid = user_uuid("0102a3b4-c5d6-e7f8-0910-111213141516");
    auto user = RateLimitSubject::user(uuid);
    EXPECT_EQ(user.key_bytes(), "\x01\x02\xa3\xb4\xc5\xd6\xe7\xf8\x09\x10\x11\x12\x13\x14\x15\x16"s);
    EXPECT_EQ(user.kind_debug(), "User(UserUuid(0102a3b4-c5d6-e7f8-0910-111213141516))");
    EXPECT_TRUE(user.is_user());

    auto v4 = RateLimitSubject::anonymous(ip("203.0.113.7"));
    EXPECT_EQ(v4.key_bytes(), "\xcb\x00\x71\x07"s);
    EXPECT_EQ(v4.kind_debug(), "Anonymous(203.0.113.7)");

    auto mapped = RateLimitSubject::anonymous(ip("::ffff:192.0.2.1"));
    EXPECT_EQ(mapped.key_bytes().size(), 16u);
    EXPECT_NE(mapped.key_bytes(), RateLimitSubject::anonymous(ip("192.0.2.1")).key_bytes());
    EXPECT_EQ(RateLimitSubject::anonymous(ip("2001:db8::1")).key_bytes().size(), 16u);
}

TEST(RateLimitSubject, AddressTexts) {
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
    for (int i = 0; i < 10000; ++i) cache.store("t" + std::to_string(i), u, t0 + std::chrono::microseconds(i));
    EXPECT_EQ(cache.size(), 10000u);
    cache.store("new", u, t0 + std::chrono::seconds(1));
    EXPECT_EQ(cache.size(), 10000u);
    EXPECT_FALSE(cache.lookup("t0", t0));
    EXPECT_TRUE(cache.lookup("t1", t0));
    // Storing a token already present into a full cache evicts the earliest entry too.
    cache.store("t5", u, t0 + std::chrono::seconds(2));
    EXPECT_EQ(cache.size(), 9999u);
    EXPECT_FALSE(cache.lookup("t1", t0));
    EXPECT_TRUE(cache.lookup("t5", t0 + std::chrono::seconds(2)));
}

TEST(Authorization, TokenFromTheValue) {
    struct Case {
        std::string value;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"Bearer abc", "abc"},
        {"bearer abc", "abc"},
        {"BEARER \t abc \t", "abc"},
        {"Bearer    ", ""},  // an empty token still counts
        {"Bearer", std::nullopt},
        {"Bearerabc", std::nullopt},
        {"Token abc", std::nullopt},
        {"Bearer ab\x01"
         "c",
         std::nullopt},
        {"Bearer caf\xc3\xa9", std::nullopt},
        {"Basic " + base::base64::encode("alice:tok:en"), "tok:en"},
        {"basic " + base::base64::encode("alice:tok"), "tok"},
        {"Basic " + base::base64::encode("alice:"), std::nullopt},
        {"Basic " + base::base64::encode("alice"), std::nullopt},
        {"Basic " + base::base64::encode("a:\xff"), std::nullopt},
        {"Basic !!!", std::nullopt},
    };
    for (const auto& c : cases) { EXPECT_EQ(limits::subject::token_from_authorization(c.value), c.token) << c.value; }
}

struct Extraction {
    std::string peer;
    std::vector<std::string> forwarded;  // header lines
    std::vector<const char*> trusted;
    std::string subject;  // the debug text, or "500"
};

TEST(SubjectExtraction, ClientAddressBehindTrustedProxies) {
    const Extraction cases[] = {
        {"192.0.2.10", {}, {}, "Anonymous(192.0.2.10)"},
        {"10.0.0.2", {"203.0.113.7, 10.0.0.1"}, {"10.0.0.2", "10.0.0.1"}, "Anonymous(203.0.113.7)"},
        // Walking from the right: the nearest hop that is no trusted proxy is the client; what it claims
        // to its left is not believed.
        {"10.0.0.2", {"198.51.100.9, 203.0.113.7"}, {"10.0.0.2"}, "Anonymous(203.0.113.7)"},
        {"10.0.0.2", {"198.51.100.9", "203.0.113.7"}, {"10.0.0.2"}, "Anonymous(203.0.113.7)"},
        {"10.0.0.2", {"203.0.113.7, 10.0.0.1"}, {}, "Anonymous(10.0.0.2)"},
        {"192.0.2.10", {"203.0.113.7"}, {"10.0.0.2"}, "Anonymous(192.0.2.10)"},
        {"10.0.0.2", {"  2001:db8::1  "}, {"10.0.0.2"}, "Anonymous(2001:db8::1)"},
        {"10.0.0.2", {"::ffff:192.0.2.1"}, {"10.0.0.2"}, "Anonymous(::ffff:192.0.2.1)"},
        {"10.0.0.2", {"203.0.113.7:8080"}, {"10.0.0.2"}, "Anonymous(10.0.0.2)"},
        {"10.0.0.2", {"[2001:db8::1]"}, {"10.0.0.2"}, "Anonymous(10.0.0.2)"},
        {"10.0.0.2", {"010.0.0.1"}, {"10.0.0.2"}, "Anonymous(10.0.0.2)"},
        {"10.0.0.2", {"unknown, 203.0.113.7"}, {"10.0.0.2"}, "Anonymous(203.0.113.7)"},
        {"10.0.0.2", {"203.0.113.7, unknown"}, {"10.0.0.2"}, "Anonymous(10.0.0.2)"},
        {"10.0.0.2", {"10.0.0.3, 10.0.0.4"}, {"10.0.0.2", "10.0.0.3", "10.0.0.4"}, "Anonymous(10.0.0.3)"},
        {"::1", {"203.0.113.7"}, {"::1"}, "Anonymous(203.0.113.7)"},
        {"", {"203.0.113.7"}, {"10.0.0.2"}, "500"},
    };
    auto state = core::state::AppState::create(nullptr);
    for (const auto& c : cases) {
        http::Headers headers;
        for (const auto& line : c.forwarded) headers.add("x-forwarded-for", line);
        http::Request req(http::Method::Get, "GET", "/api/v1/users/x/ping", headers);
        if (!c.peer.empty()) req.set_peer(c.peer, 51000);
        std::vector<IpAddress> trusted;
        for (const char* t : c.trusted) trusted.push_back(ip(t));
        req.insert_ext(limits::RateLimiter::create(nullptr, std::chrono::seconds(0), trusted));
        auto subject = vtest::block_on(limits::subject::extract_subject(req, state));
        std::string got = subject ? subject->kind_debug() : std::to_string(subject.error().status);
        EXPECT_EQ(got, c.subject) << c.peer << " / " << (c.forwarded.empty() ? "" : c.forwarded.front());
    }
}

TEST(SubjectExtraction, SessionUserComesFirst) {
    auto state = core::state::AppState::create(nullptr);
    auto uuid = user_uuid("0102a3b4-c5d6-e7f8-0910-111213141516");
    http::Headers headers;
    headers.set("authorization", "Bearer some-token-of-another-user");
    http::Request req(http::Method::Get, "GET", "/x", headers);
    req.set_peer("192.0.2.10", 51000);
    auto session = std::make_shared<http::Session>();
    session->insert("user_uuid", uuid.to_string());
    req.insert_ext(session);
    auto subject = vtest::block_on(limits::subject::extract_subject(req, state));
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->key_bytes(), RateLimitSubject::user(uuid).key_bytes());

    // A session value that is no UUID is passed over; a token without a limiter in the request is a 500
    // before any store read (the state has no pool to read with).
    session->insert("user_uuid", "not-a-uuid");
    auto refused = vtest::block_on(limits::subject::extract_subject(req, state));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 500);

    http::Request plain(http::Method::Get, "GET", "/x", http::Headers{});
    EXPECT_FALSE(limits::rate_limiter_from_extensions(plain));
    plain.insert_ext(limits::RateLimiter::create(nullptr, std::chrono::seconds(0)));
    EXPECT_TRUE(limits::rate_limiter_from_extensions(plain));
}

}  // namespace
