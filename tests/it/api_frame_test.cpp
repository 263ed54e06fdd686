// The REST frame over HTTP: redirects, the JSON 404, framework refusals, token authentication and the
// refusals of JSON bodies.
#include <gtest/gtest.h>

#include "api_support.hpp"
#include "base/base64.hpp"

namespace {

using apitest::call;
using apitest::error_of;

// All tests share one server and one database state, set up once before the first test. They stay
// independent because none of them creates anything: their requests are reads, refusals or a
// DELETE that no route serves. A test that created a repository `none` for ann would break the
// cases that rely on its absence.
class ApiFrame : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "apiframe"});
        // The returned string is what the tests hand to `call` as ann's credential. The header
        // tests spell the same user's token out as `tok-ann`.
        ann = apitest::make_user(*srv, "ann");
        apitest::make_user(*srv, "rev");
        // The token column holds the hex SHA-256 of the token, so the row is found by hashing the
        // plain text in the query. If the update matched no row, the token would stay active and
        // `TokenRefusals` would see a 404 instead of a 403.
        apitest::sql(*srv, "update api_token set status = 'revoked' where token = encode(sha256('tok-rev'::bytea), 'hex')");
        apitest::make_user(*srv, "old");
        // Moving the expiry one minute into the past gives an expired token without any waiting.
        apitest::sql(*srv, "update api_token set expires_at = now() - interval '1 minute' where token = encode(sha256('tok-old'::bytea), 'hex')");
        apitest::make_user(*srv, "gone");
        // Only the account is switched off here and its token is left alone, so the refusal
        // expected later must come from the user check.
        apitest::sql(*srv, "update user_ set is_active = false where username = 'gone'");
        apitest::make_user(*srv, "del");
        // The row stays in the table with a deleted status, yet the expected answer is the 401 of
        // an unknown token, not the 403 of a revoked one.
        apitest::sql(*srv, "update api_token set status = 'deleted' where token = encode(sha256('tok-del'::bytea), 'hex')");
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    static vtest::ServerProcess* srv;
    static std::string ann;
};
vtest::ServerProcess* ApiFrame::srv = nullptr;
std::string ApiFrame::ann;

TEST_F(ApiFrame, BarePrefixesRedirectToTheDocs) {
    for (const char* p : {"/api", "/api/", "/api/v1", "/api/v1/"}) {
        auto r = srv->get(p);
        EXPECT_EQ(r.status, 303) << p;
        EXPECT_EQ(r.header("location").value_or(""), "/docs/api") << p;
        EXPECT_EQ(r.body, "") << p;
    }
    // Another method on a redirect path is the framework's 405, not the JSON fallback.
    EXPECT_EQ(call(*srv, "POST", "/api/v1", "", "{}").status, 405);
}

TEST_F(ApiFrame, UnmatchedPathsAnswerTheJsonNotFound) {
    // A valid token goes with each request, so the 404 cannot be mistaken for an authentication
    // refusal. Two of the paths end in a slash, which pins that a trailing slash is not ignored.
    for (const char* p : {"/api/v1/nothing-here", "/api/v1/teams/core/repos/web/", "/api/v1/tail-events/"}) {
        for (const char* m : {"GET", "DELETE"}) {
            auto r = call(*srv, m, p, ann);
            EXPECT_EQ(r.status, 404) << m << " " << p;
            EXPECT_EQ(r.body, R"({"error":"not_found","detail":"Not found."})") << m << " " << p;
        }
    }
}

TEST_F(ApiFrame, UnservedMethodIs405WithAllow) {
    auto r = call(*srv, "DELETE", "/api/v1/users/ann/repos", ann);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "");
    auto allow = r.header("allow").value_or("");
    // Searching for each name leaves the order and separators of the header free, and additional
    // methods would pass too.
    for (const char* m : {"GET", "HEAD", "POST"}) EXPECT_NE(allow.find(m), std::string::npos) << allow;
}

TEST_F(ApiFrame, TokenRefusals) {
    // The repository does not exist, so a token accepted by mistake would show up as a 404 rather
    // than as the expected refusal.
    const std::string target = "/api/v1/users/ann/repos/none";
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;
    };
    const std::string invalid = "401 api_token: Invalid API token.";
    // The Basic rows cover an empty password (`ann:`), a decoded value with no colon (`tok-ann`)
    // and text that is not base64. Malformed, unknown and deleted credentials share one answer,
    // while a recognised but unusable token gets its own 403.
    const Case cases[] = {
        {{}, invalid},
        {{{"authorization", "Bearer"}}, invalid},
        {{{"authorization", "Bearer "}}, invalid},
        {{{"authorization", "Token tok-ann"}}, invalid},
        {{{"authorization", "Bearer tok-nobody"}}, invalid},
        {{{"authorization", "Bearer tok-del"}}, invalid},
        {{{"authorization", "Basic " + base::base64::encode("ann:")}}, invalid},
        {{{"authorization", "Basic " + base::base64::encode("tok-ann")}}, invalid},
        {{{"authorization", "Basic !!!"}}, invalid},
        {{{"authorization", "Bearer tok-rev"}}, "403 api_token_inactive: API token is inactive."},
        {{{"authorization", "Bearer tok-old"}}, "403 api_token_expired: API token has expired."},
        {{{"authorization", "Bearer tok-gone"}}, "403 user_inactive: User account is inactive."},
    };
    for (const auto& c : cases) {
        auto r = srv->get(target, c.headers);
        EXPECT_EQ(error_of(r), c.expected) << (c.headers.empty() ? "(none)" : c.headers[0].second);
        EXPECT_FALSE(r.header("www-authenticate")) << "no challenge on the API";
    }
}

TEST_F(ApiFrame, TokenFormsThatAuthenticate) {
    // Past authentication the missing repository answers, which shows the caller was accepted.
    const std::string past_auth = "404 not_found: personal repo with username 'ann' and slug 'none' not found.";
    // The scheme matches in any letter case and may be followed by several spaces. For Basic, the
    // token is the password and the user name is ignored, even when empty.
    for (const std::string& h : {std::string("Bearer tok-ann"), std::string("bEaReR    tok-ann"),
                                 "Basic " + base::base64::encode("anyone:tok-ann"), "basic   " + base::base64::encode(":tok-ann")}) {
        auto r = srv->get("/api/v1/users/ann/repos/none", {{"authorization", h}});
        EXPECT_EQ(error_of(r), past_auth) << h;
    }
    // Only the first of two headers is read.
    auto two = srv->get("/api/v1/users/ann/repos/none", {{"authorization", "Bearer tok-ann"}, {"authorization", "Bearer nope"}});
    // Had the second header been read instead, `nope` would have produced the 401 for an invalid
    // token.
    EXPECT_EQ(error_of(two), past_auth);
}

TEST_F(ApiFrame, AuthenticationComesBeforeTheBody) {
    // The body is wrong in both type and syntax, so checking it first would give a 415 or 400
    // instead of the 401.
    auto r = call(*srv, "POST", "/api/v1/users/ann/repos", "", "not json", "text/plain");
    EXPECT_EQ(error_of(r), "401 api_token: Invalid API token.");
}

TEST_F(ApiFrame, JsonBodyRefusalsArePlainText) {
    const std::string target = "/api/v1/users/ann/repos";
    struct Case {
        std::string body, content_type;
        int status;
        std::string prefix;
    };
    // The rows follow the stages of the check: content type (415), then JSON syntax (400), then
    // the shape of the value (422). An empty body counts as a syntax error. The last two rows show
    // that a charset parameter and a `+json` type both pass the first stage, since they fail only
    // at the third.
    const Case cases[] = {
        {R"({"name":"a"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {R"({"name":"a"})", "", 415, "Expected request with `Content-Type: application/json`"},
        {R"({"name":)", "application/json", 400, "Failed to parse the request body as JSON: "},
        {"", "application/json", 400, "Failed to parse the request body as JSON: "},
        {R"({"name":"a","slug":"a1","slug":"a2","visibility":"public","default_branch":"main"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `slug`"},
        {R"({"name":"a","visibility":"public","default_branch":"main"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `slug`"},
        {R"({"name":"a","slug":"ab","visibility":"secret","default_branch":"main"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: visibility: unknown variant `secret`"},
        {R"({"name":"a","slug":"ab","visibility":"public","default_branch":"main","about":null})", "application/json; charset=utf-8", 422,
         "Failed to deserialize the JSON body into the target type: about: invalid type: null"},
        {R"([1,2])", "application/vnd.x+json", 422, "Failed to deserialize the JSON body into the target type: invalid type: sequence"},
    };
    for (const auto& c : cases) {
        auto r = call(*srv, "POST", target, ann, c.body, c.content_type);
        EXPECT_EQ(r.status, c.status) << c.body;
        // Only the start is compared, which leaves the parser's own wording after it free.
        // `substr` from 0 accepts a body shorter than the prefix, so that case fails the
        // comparison without throwing.
        EXPECT_EQ(r.body.substr(0, c.prefix.size()), c.prefix) << c.body << " -> " << r.body;
        EXPECT_NE(r.header("content-type").value_or("").find("text/plain"), std::string::npos) << c.body;
    }
}

}  // namespace
