// What the faces read of a request for the rate limiter: the token of an authorization value, the client
// address behind trusted proxies, and the subject a request counts as (session, token, address).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vtest/captured_log.hpp"
#include "vtest/co_test.hpp"
#include "vtest/rate_limit_values.hpp"
#include "vtest/world.hpp"

#include "base/base64.hpp"
#include "db/api_token.hpp"
#include "face/rate_limit_request.hpp"
#include "http/session.hpp"
#include "state/app_state.hpp"

namespace {

using limits::RateLimiter;
using limits::subject::IpAddress;
using limits::subject::RateLimitSubject;
using namespace std::string_literals;

using vtest::ip;
using vtest::user_uuid;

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
    for (const auto& c : cases) { EXPECT_EQ(face::rate_limit::token_from_authorization(c.value), c.token) << c.value; }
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
        auto subject = vtest::block_on(face::rate_limit::extract_subject(req, state));
        std::string got = subject ? subject->kind_debug() : std::to_string(subject.error().failure().status);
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
    auto subject = vtest::block_on(face::rate_limit::extract_subject(req, state));
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->key_bytes(), RateLimitSubject::user(uuid).key_bytes());

    // A session value that is no UUID is passed over; a token without a limiter in the request is a 500
    // before any store read (the state has no pool to read with).
    session->insert("user_uuid", "not-a-uuid");
    auto refused = vtest::block_on(face::rate_limit::extract_subject(req, state));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().token_refused);
    EXPECT_EQ(refused.error().failure().status, 500);

    http::Request plain(http::Method::Get, "GET", "/x", http::Headers{});
    EXPECT_FALSE(face::rate_limit::rate_limiter_from_extensions(plain));
    plain.insert_ext(limits::RateLimiter::create(nullptr, std::chrono::seconds(0)));
    EXPECT_TRUE(face::rate_limit::rate_limiter_from_extensions(plain));
}

class TokenSubjectTest : public vtest::WorldTest {
protected:
    std::expected<RateLimitSubject, face::rate_limit::NoSubject> extract(const RateLimiter& l, const std::string& auth) {
        http::Headers headers;
        headers.set("authorization", auth);
        http::Request req(http::Method::Post, "POST", "/api/v1/users/x/ping", headers);
        req.set_peer("192.0.2.10", 51000);
        req.insert_ext(l);
        return wait(face::rate_limit::extract_subject(req, state()));
    }
};

TEST_F(TokenSubjectTest, TokensResolveThroughTheCache) {
    auto alice = user("alice");
    auto token = must(wait(models::api_token::create(db(), "t", alice.id, std::nullopt)));
    auto l = RateLimiter::create(world().pool(), std::chrono::seconds(0));

    auto subject = extract(l, "Bearer " + token.text);
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->key_bytes(), RateLimitSubject::user(alice.uuid).key_bytes());
    EXPECT_EQ(extract(l, "bearer " + token.text)->key_bytes(), subject->key_bytes());

    // Revoked after it was cached: the entry still answers within its freshness window.
    exec("update api_token set status = 'revoked'");
    EXPECT_TRUE(extract(l, "Bearer " + token.text));
    // Another process (a fresh limiter, so an empty cache) reads the store and refuses.
    auto other = RateLimiter::create(world().pool(), std::chrono::seconds(0));
    auto refused = extract(other, "Bearer " + token.text);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().token_refused);
    EXPECT_TRUE(refused.error().token_refused->is(models::DbError::Kind::ApiTokenInactive));
    EXPECT_FALSE(extract(other, "Bearer    ")) << "an empty token is looked up and fails";
}

// A token its request authenticated and that was then revoked, expired, deleted or lost its user before the
// subject was read: the request is refused as the token's refusal, never as a failure of the server's, and
// that is the caller's matter, logged below WARN.
TEST_F(TokenSubjectTest, ATokenRefusedSinceItsRequestWasAuthenticatedIsNoFaultOfTheServers) {
    auto alice = user("alice");
    auto bob = user("bob");
    struct Case {
        std::string label, sql;
        const models::User* owner;
    };
    const std::vector<Case> cases = {
        {"revoked", "update api_token set status = 'revoked' where name = 'revoked'", &alice},
        {"expired", "update api_token set expires_at = now() - interval '1 microsecond' where name = 'expired'", &alice},
        {"deleted", "update api_token set status = 'deleted' where name = 'deleted'", &alice},
        {"inactive", "update user_ set is_active = false where username = 'bob'", &bob},
    };
    for (const auto& c : cases) {
        auto token = must(wait(models::api_token::create(db(), c.label, c.owner->id, std::nullopt)));
        exec(c.sql);
        // A fresh limiter: nothing cached from the authentication.
        auto l = RateLimiter::create(world().pool(), std::chrono::seconds(0));
        vtest::CapturedLog log;
        auto refused = extract(l, "Bearer " + token.text);
        ASSERT_FALSE(refused) << c.label;
        EXPECT_TRUE(refused.error().token_refused) << c.label << ": answered as the server's failure";
        for (const auto& line : log.lines())
            EXPECT_FALSE(line.starts_with("warning") || line.starts_with("error") || line.starts_with("critical"))
                << c.label << ": " << line;
    }
}

// A store that cannot be read for a token is the server's failure: a warning where the token is resolved,
// then the extraction's error line, each a fixed text that leaves the store's error out, and a 500.
TEST_F(TokenSubjectTest, AStoreFailureWhileResolvingATokenIsLoggedAndFails) {
    auto alice = user("alice");
    auto token = must(wait(models::api_token::create(db(), "t", alice.id, std::nullopt)));
    exec("alter table api_token rename to api_token_away");
    auto l = RateLimiter::create(world().pool(), std::chrono::seconds(0));
    std::vector<std::string> lines;
    std::expected<RateLimitSubject, face::rate_limit::NoSubject> failed;
    {
        vtest::CapturedLog log;
        failed = extract(l, "Bearer " + token.text);
        lines = log.lines();
    }
    exec("alter table api_token_away rename to api_token");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().token_refused);
    EXPECT_EQ(failed.error().failure().status, 500);
    std::vector<std::string> logged;
    for (const auto& line : lines)
        if (line.find("rate limit") != std::string::npos) logged.push_back(line);
    const std::vector<std::string> expected = {"warning rate limit: could not resolve API token to user",
                                               "error rate limit subject extraction: token could not be resolved to user"};
    EXPECT_EQ(logged, expected);
    for (const auto& line : lines) EXPECT_EQ(line.find("api_token_away"), std::string::npos) << line;
}

TEST_F(TokenSubjectTest, StoreResolutionRules) {
    auto alice = user("alice");
    auto bob = user("bob");
    auto expired = must(wait(models::api_token::create(db(), "old", alice.id, std::nullopt)));
    exec("update api_token set expires_at = now() - interval '1 microsecond' where name = 'old'");
    auto inactive = must(wait(models::api_token::create(db(), "inactive", bob.id, std::nullopt)));
    exec("update user_ set is_active = false where username = 'bob'");
    auto deleted = must(wait(models::api_token::create(db(), "deleted", alice.id, std::nullopt)));
    exec("update api_token set status = 'deleted' where name = 'deleted'");
    for (const auto* t : {&expired, &inactive, &deleted}) {
        EXPECT_FALSE(wait(face::rate_limit::lookup_token_user(db(), t->text))) << t->record.name;
    }
    EXPECT_FALSE(wait(face::rate_limit::lookup_token_user(db(), "no-such-token")));
    auto good = must(wait(models::api_token::create(db(), "good", alice.id, std::nullopt)));
    EXPECT_EQ(wait(face::rate_limit::lookup_token_user(db(), good.text)), alice.uuid);
}

}  // namespace
