// The REST frame over HTTP: redirects, the JSON 404, framework refusals, token authentication and the
// refusals of JSON bodies.
#include <gtest/gtest.h>

#include "../shared/api_fixture.hpp"
#include "base/base64.hpp"

namespace {

using apitest::call;
using apitest::error_of;

// Runs all frame tests against one server with one working account and four broken ones. Each
// broken account has a single flaw, so that a refusal can be traced to it. ann's token serves
// wherever a test needs to get past authentication.
class ApiFrame : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "apiframe"});
        ann = apitest::make_user(*srv, "ann");
        apitest::make_user(*srv, "rev");
        // The table holds the hex SHA-256 of a token, not its text, so the row is found by hashing
        // the known text. Tokens made here read "tok-" followed by the user name.
        apitest::sql(*srv, "update api_token set status = 'revoked' where token = encode(sha256('tok-rev'::bytea), 'hex')");
        apitest::make_user(*srv, "old");
        apitest::sql(*srv,
                     "update api_token set expires_at = now() - interval '1 minute' where token = encode(sha256('tok-old'::bytea), 'hex')");
        apitest::make_user(*srv, "gone");
        // The flaw sits on the user this time; the token itself is left as it was made.
        apitest::sql(*srv, "update user_ set is_active = false where username = 'gone'");
        apitest::make_user(*srv, "del");
        // A deleted token is refused like an unknown one, with 401, whereas a revoked one gets a
        // 403 that names its state.
        apitest::sql(*srv, "update api_token set status = 'deleted' where token = encode(sha256('tok-del'::bytea), 'hex')");
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    static vtest::ServerProcess* srv;
    // Holds ann's API token, not her user name; it is passed where `call` takes the token.
    static std::string ann;
};
vtest::ServerProcess* ApiFrame::srv = nullptr;
std::string ApiFrame::ann;

TEST_F(ApiFrame, BarePrefixesRedirectToTheDocs) {
    for (const char* p : {"/api", "/api/", "/api/v1", "/api/v1/"}) {
        // Sent without a token, and the redirect itself is examined, not the page it leads to.
        auto r = srv->get(p);
        EXPECT_EQ(r.status, 303) << p;
        EXPECT_EQ(r.header("location").value_or(""), "/docs/api") << p;
        EXPECT_EQ(r.body, "") << p;
    }
    // Another method on a redirect path is the framework's 405, not the JSON fallback.
    EXPECT_EQ(call(*srv, "POST", "/api/v1", "", "{}").status, 405);
}

TEST_F(ApiFrame, UnmatchedPathsAnswerTheJsonNotFound) {
    // Two of these paths are served ones with a slash added. The router does not strip the slash,
    // so they count as unmatched. The calls carry a good token, so the 404 is not a matter of
    // authentication.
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
    // Looks only for the presence of each method, in any order. HEAD is expected although it is
    // never registered by name in this test: it comes along with GET.
    for (const char* m : {"GET", "HEAD", "POST"}) EXPECT_NE(allow.find(m), std::string::npos) << allow;
}

TEST_F(ApiFrame, EveryRouteExistsAndLaterOnesAnswerNotFound) {
    const std::string not_found = "404 not_found: Not found.";
    const std::string no_token = "401 api_token: Invalid API token.";
    const std::string uuid = "6a0f2c52-5d3e-4b1a-9a43-1c0e0a7d2f11";
    // Personal and team paths of a repository that does not exist. This suite creates no team core
    // and no repository app, and the 404 details expected below depend on that.
    const std::string U = "/api/v1/users/ann/repos/app", T = "/api/v1/teams/core/repos/app";
    // Without a token a row expects the 401. With one it expects a 404 that names the record
    // sought, which differs from the general "Not found." of an unmatched path and so proves that
    // a route took the request.
    struct Case {
        std::string method, target;
        bool with_token;
        std::string expected;
    };
    const Case cases[] = {
        // Every other route refuses a request without a token before anything else.
        {"PUT", "/api/v1/users/ann/activity", false, no_token},
        {"GET", "/api/v1/users/self", false, no_token},
        {"GET", "/api/v1/teams/core", true, "404 not_found: team with slug 'core' not found."},
        {"DELETE", "/api/v1/teams/core/members/ann", false, no_token},
        {"GET", "/api/v1/events/7", false, no_token},
        {"GET", "/api/v1/api-tokens/self", false, no_token},
        {"PUT", "/api/v1/api-tokens/" + uuid + "/revoke", true, "404 not_found: api token with uuid '" + uuid + "' not found."},
        {"GET", "/api/v1/site-settings", false, no_token},
        {"DELETE", "/api/v1/rate-limits/" + uuid, false, no_token},
        {"PUT", "/api/v1/signup-invites/" + uuid, false, no_token},
        {"POST", "/api/v1/teams/core/locks/deploy/tickets", false, no_token},
        {"DELETE", U + "/timers/" + uuid, false, no_token},
        {"GET", "/api/v1/users/ann/skills/review", false, no_token},
        {"PATCH", T + "/threads/3/replies/2", false, no_token},
        // Served routes answer past authentication: here the repository of the path is missing.
        {"GET", U + "/threads/3/replies/2/versions/1", true, "404 not_found: personal repo with username 'ann' and slug 'app' not found."},
        {"GET", T + "/uploads/" + uuid + "/content/dir/a.txt", false, no_token},
        {"PUT", U + "/upload-groups/" + uuid, false, no_token},
        {"POST", T + "/pulls/4/reviews/" + uuid + "/attachments", false, no_token},
        {"DELETE", U + "/threads/3/replies/2/attachments/" + uuid, true,
         "404 not_found: personal repo with username 'ann' and slug 'app' not found."},
        {"GET", U + "/forks/team/core", false, no_token},
        {"GET", "/api/v1/forks/" + uuid, false, no_token},
        {"GET", "/api/v1/forks/" + uuid, true, "404 not_found: fork with uuid '" + uuid + "' not found."},
        {"DELETE", T + "/protections/" + uuid + "/approvers/" + uuid, true,
         "404 not_found: repo with team 'core' and slug 'app' not found."},
    };
    for (const auto& c : cases) {
        // GET and DELETE go out without a body, the other methods with an empty JSON object.
        auto r = call(*srv, c.method, c.target, c.with_token ? ann : "", c.method == "GET" || c.method == "DELETE" ? "" : "{}");
        EXPECT_EQ(error_of(r), c.expected) << c.method << " " << c.target;
    }
    // The route that takes no token answers without one: the API description document.
    auto document = call(*srv, "GET", "/api/v1/openapi.json", "", "");
    EXPECT_EQ(document.status, 200);
    EXPECT_EQ(document.header("content-type").value_or(""), "application/json");
    // Only the start is compared, so the document may grow without touching this test, as long as
    // `components` stays its first key.
    EXPECT_TRUE(document.body.starts_with(R"({"components":)"));
    // A literal segment wins over a capture, and a method a path does not serve is the framework's 405.
    struct Unserved {
        std::string method, target, allow;
    };
    // The first two rows show the literal segment at work: /users/self lists GET and HEAD, while
    // /users/ann, taken by the capture, also lists PUT and DELETE. Had the capture won, self would
    // show the longer list.
    const Unserved unserved[] = {
        {"POST", "/api/v1/users/self", "GET,HEAD"},
        {"PATCH", "/api/v1/users/ann", "GET,HEAD,PUT,DELETE"},
        {"DELETE", "/api/v1/api-tokens/self", "GET,HEAD"},
        {"GET", T + "/pulls/4/merge", "POST"},
    };
    for (const auto& u : unserved) {
        auto r = call(*srv, u.method, u.target, ann, u.method == "DELETE" || u.method == "GET" ? "" : "{}");
        EXPECT_EQ(r.status, 405) << u.method << " " << u.target;
        EXPECT_EQ(r.body, "") << u.target;
        // Here the header is compared as a whole, so the order of the methods and the lack of
        // blanks count too.
        EXPECT_EQ(r.header("allow").value_or(""), u.allow) << u.target;
    }
}

TEST_F(ApiFrame, TokenRefusals) {
    // The repository does not exist, so a token accepted by mistake would show up as a 404 instead
    // of the expected refusal.
    const std::string target = "/api/v1/users/ann/repos/none";
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;
    };
    const std::string invalid = "401 api_token: Invalid API token.";
    // The first nine rows give the one general 401, whether the header is absent, malformed, of
    // another scheme, or names an unknown or deleted token. For Basic, "ann:" has an empty
    // password, "tok-ann" has no colon to split at, and "!!!" is not base64. The last three tokens
    // are known, and their 403 says what is wrong with them.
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
        // HTTP normally pairs a 401 with this header; the API leaves it out for its 401 and 403
        // answers alike.
        EXPECT_FALSE(r.header("www-authenticate")) << "no challenge on the API";
    }
}

TEST_F(ApiFrame, TokenFormsThatAuthenticate) {
    // Past authentication the missing repository answers, which shows the caller was accepted.
    const std::string past_auth = "404 not_found: personal repo with username 'ann' and slug 'none' not found.";
    // The scheme matches in any letter case and may be followed by several blanks. With Basic the
    // token is the password and the user name is ignored: "anyone" and an empty name both pass.
    for (const std::string& h : {std::string("Bearer tok-ann"), std::string("bEaReR    tok-ann"),
                                 "Basic " + base::base64::encode("anyone:tok-ann"), "basic   " + base::base64::encode(":tok-ann")}) {
        auto r = srv->get("/api/v1/users/ann/repos/none", {{"authorization", h}});
        EXPECT_EQ(error_of(r), past_auth) << h;
    }
    // Only the first of two headers is read.
    auto two = srv->get("/api/v1/users/ann/repos/none", {{"authorization", "Bearer tok-ann"}, {"authorization", "Bearer nope"}});
    // The second header alone would give a 401, so this answer shows that it was not used.
    EXPECT_EQ(error_of(two), past_auth);
}

TEST_F(ApiFrame, AuthenticationComesBeforeTheBody) {
    // The body is neither JSON nor labelled as JSON. With a good token that would be a 415, so the
    // 401 fixes the order of the two checks.
    auto r = call(*srv, "POST", "/api/v1/users/ann/repos", "", "not json", "text/plain");
    EXPECT_EQ(error_of(r), "401 api_token: Invalid API token.");
}

TEST_F(ApiFrame, JsonBodyRefusalsArePlainText) {
    const std::string target = "/api/v1/users/ann/repos";
    // `json` followed by blanks up to `size` bytes.
    const auto padded = [](std::string json, std::size_t size) {
        // Blanks after a JSON value are legal, so the padded body stays valid and only its size
        // changes. `size` must not be below the text's length, or resize would cut the text short.
        json.resize(size, ' ');
        return json;
    };
    struct Case {
        // `prefix` is the beginning the answer must have; parser details after it are left open.
        std::string body, content_type;
        int status;
        std::string prefix;
    };
    // The checks come in order: the content type (415), then JSON syntax (400), then the shape
    // (422). The first row also lacks a slug, yet answers 415. A charset parameter and a +json
    // type are both accepted as JSON. In the array with nine values the extra 1 is the 46th
    // character, counted from 1, which is the column reported.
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
        // The array form: too few values name the record's size, too many are malformed at the first extra one.
        {R"([1,2])", "application/vnd.x+json", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct RepoCreate with 8 elements"},
        {R"(["a","ab","public","main","","",false])", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 7, expected struct RepoCreate with 8 elements"},
        {R"(["a","ab","public","main","","",false,"any", 1])", "application/json", 400,
         "Failed to parse the request body as JSON: trailing characters at line 1 column 46"},
        {R"(["a","ab","public","main","","",false,"some"])", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: public_repo_pull_policy: unknown variant `some`"},
        {R"(["a","ab","public","main","","",null,"any"])", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: require_private_pulls: invalid type: null"},
        {R"("ab")", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: string \"ab\", expected struct RepoCreate"},
        // The body limit of 1 MiB: a body of exactly that size is read, one byte more is refused whole.
        {padded(R"({"name":"a"})", 1024 * 1024), "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `slug`"},
        {padded(R"({"name":"a"})", 1024 * 1024 + 1), "application/json", 413, "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& c : cases) {
        auto r = call(*srv, "POST", target, ann, c.body, c.content_type);
        EXPECT_EQ(r.status, c.status) << c.body;
        // substr cuts to what is there, so a shorter body fails the comparison without throwing.
        EXPECT_EQ(r.body.substr(0, c.prefix.size()), c.prefix) << c.body << " -> " << r.body;
        EXPECT_NE(r.header("content-type").value_or("").find("text/plain"), std::string::npos) << c.body;
        // For the size limit the whole body has to equal the text, with nothing after it.
        if (c.status == 413) { EXPECT_EQ(r.body, c.prefix); }
    }
}

// The JSON routes that sit beside the routes taking uploads keep the small body limit of every JSON body:
// one byte past 1 MiB is refused whole before anything is looked up, 1 MiB itself is read (and the missing
// repository answers).
TEST_F(ApiFrame, JsonBodiesBesideTheUploadRoutesKeepTheSmallLimit) {
    const std::string repo = "/api/v1/users/ann/repos/none";
    const std::string some = "11111111-2222-4333-8444-555555555555";
    // Each target is well formed but leads to a repository or skill that was never made, so a
    // request that passes the limit still changes nothing there.
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"PUT", repo + "/uploads/" + some},        {"PUT", repo + "/upload-groups/" + some},
        {"POST", repo + "/threads/1/attachments"}, {"POST", repo + "/pulls/1/attachments"},
        {"POST", repo + "/pulls/1/reviews"},       {"POST", "/api/v1/users/ann/skills"},
        {"PUT", "/api/v1/users/ann/skills/some"},  {"POST", repo + "/skills"},
    };
    for (const auto& [method, target] : routes) {
        SCOPED_TRACE(method + " " + target);
        std::string body = R"({"description":"x"})";
        // 1024 * 1024 + 1 is 1,048,577 bytes: the JSON object followed by blanks.
        body.resize(1024 * 1024 + 1, ' ');
        auto over = call(*srv, method, target, ann, body);
        EXPECT_EQ(over.status, 413);
        EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
        // Drops one trailing blank, which leaves exactly 1,048,576 bytes and the JSON untouched.
        body.pop_back();
        // Only a 413 is ruled out, because past the limit each route gives an answer of its own.
        EXPECT_NE(call(*srv, method, target, ann, body).status, 413);
    }
}

TEST_F(ApiFrame, ArrayBodiesGiveTheMembersInDeclarationOrder) {
    // A repository from its eight values, then changed by an array whose nulls keep the stored values.
    auto made = call(*srv, "POST", "/api/v1/users/ann/repos", ann, R"(["Arr", "arr", "private", "trunk", "about", "desc", true, "owner"])");
    ASSERT_EQ(made.status, 201) << made.body;
    auto repo = boost::json::parse(made.body).as_object();
    // The values sent are all different, so two members read in the wrong order would show up
    // here.
    EXPECT_EQ(repo.at("slug"), "arr");
    EXPECT_EQ(repo.at("visibility"), "private");
    EXPECT_EQ(repo.at("default_branch"), "trunk");
    EXPECT_EQ(repo.at("description"), "desc");
    EXPECT_EQ(repo.at("require_private_pulls"), true);
    EXPECT_EQ(repo.at("public_repo_pull_policy"), "owner");
    auto changed = call(*srv, "PUT", "/api/v1/users/ann/repos/arr", ann, R"(["Renamed", null, "new about"])");
    // An array that stops early is refused whole; the values left out are not taken as "keep what
    // is stored".
    ASSERT_EQ(changed.status, 422) << changed.body;
    EXPECT_EQ(changed.body,
              "Failed to deserialize the JSON body into the target type: invalid length 3, expected struct RepoUpdate with 11 elements");
    changed = call(*srv, "PUT", "/api/v1/users/ann/repos/arr", ann,
                   R"(["Renamed", null, "new about", null, null, null, null, null, null, null, null])");
    // All eleven places are filled now. The same null that creation refuses for
    // require_private_pulls means "unchanged" in an update.
    ASSERT_EQ(changed.status, 200) << changed.body;
    repo = boost::json::parse(changed.body).as_object();
    EXPECT_EQ(repo.at("name"), "Renamed");
    EXPECT_EQ(repo.at("about"), "new about");
    // The description was sent as null and still reads as it did at creation.
    EXPECT_EQ(repo.at("description"), "desc");

    // A record of one member, and one whose last member may be left out of the array.
    auto team = call(*srv, "POST", "/api/v1/teams", ann, R"(["Arrays", "arrays"])");
    ASSERT_EQ(team.status, 201) << team.body;
    EXPECT_EQ(boost::json::parse(team.body).at("slug"), "arrays");
    auto one = call(*srv, "PUT", "/api/v1/users/ann/activity", ann, R"([])");
    // Even a record of one member refuses the empty array, and the message then says "element" in
    // the singular.
    EXPECT_EQ(one.status, 422);
    EXPECT_EQ(
        one.body,
        "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct UpdateUserActivityForm with 1 element");
    one = call(*srv, "PUT", "/api/v1/users/ann/activity", ann, R"(["arrays"])");
    EXPECT_EQ(one.status, 200) << one.body;
    // Nested values keep their own shape; an element past the record's size is placed where it stands.
    auto nested = call(*srv, "POST", "/api/v1/teams", ann, "[\n  \"N\",\n  \"nn\", {\"a\": [1, \"],\"]}]");
    EXPECT_EQ(nested.status, 400);
    // On the third line two blanks, "nn" in quotes, a comma and a blank take up eight columns, so
    // the extra object begins at column 9. The brackets and the comma inside it, even those within
    // a string, do not shift that position.
    EXPECT_EQ(nested.body, "Failed to parse the request body as JSON: trailing characters at line 3 column 9");
}

}  // namespace
