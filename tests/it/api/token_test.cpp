// API tokens over HTTP: the life of a token from create to delete, tokens staff make for others, who may
// act on whose token, the list's order, name filter and pages, and the refusals of each endpoint.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <map>
#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "../shared/refused_tokens.hpp"
#include "base/time.hpp"
#include "vtest/world.hpp"

namespace {

using apitest::call;
using apitest::error_of;
using apitest::json;
using apitest::outcome;
using apitest::str;

std::vector<std::string> keys_of(const boost::json::value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
}

class ApiToken : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "apitoken"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        for (const char* name : {"ann", "bob", "lister", "Mixed"}) tokens[name] = world->token(world->user(name));
        tokens["sam"] = world->token(world->user("sam", {.staff = true}));
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
        delete srv;
        srv = nullptr;
    }
    static vtest::HttpResponse create(const std::string& as, const std::string& body) {
        return call(*srv, "POST", "/api/v1/api-tokens", tokens[as], body);
    }
    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static std::map<std::string, std::string> tokens;
};

vtest::ServerProcess* ApiToken::srv = nullptr;
vtest::World* ApiToken::world = nullptr;
std::map<std::string, std::string> ApiToken::tokens;

TEST_F(ApiToken, LifeOfAToken) {
    auto made = create("ann", R"({"name":"ci"})");
    ASSERT_EQ(made.status, 201) << made.body;
    auto token = json(made);
    EXPECT_EQ(keys_of(token), (std::vector<std::string>{"uuid", "name", "status", "created_at", "expires_at", "token"}));
    const std::string uuid = str(token, "uuid"), text = str(token, "token");
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(world->count("select count(*)::bigint as n from api_token where token = '" + text + "'"), 0) << "only the digest is stored";
    auto created_at = base::time::parse_rfc3339(str(token, "created_at")), expires_at = base::time::parse_rfc3339(str(token, "expires_at"));
    ASSERT_TRUE(created_at && expires_at);
    auto lifetime = expires_at->seconds - created_at->seconds;
    EXPECT_NEAR(static_cast<double>(lifetime), 2'592'000.0, 60.0) << "thirty days, not the table's year";

    // The new token works, and every later answer about it leaves the text out.
    auto self = call(*srv, "GET", "/api/v1/api-tokens/self", text);
    ASSERT_EQ(self.status, 200) << self.body;
    EXPECT_EQ(keys_of(json(self)), (std::vector<std::string>{"uuid", "name", "status", "created_at", "expires_at"}));
    EXPECT_EQ(str(json(self), "uuid"), uuid);
    EXPECT_EQ(str(json(self), "status"), "active");
    EXPECT_EQ(keys_of(json(call(*srv, "GET", "/api/v1/api-tokens/" + uuid, tokens["ann"]))).size(), 5u);
    auto listed = call(*srv, "GET", "/api/v1/api-tokens?name=ci", tokens["ann"]);
    EXPECT_EQ(listed.body.find(text), std::string::npos);

    EXPECT_EQ(outcome(call(*srv, "DELETE", "/api/v1/api-tokens/" + uuid, tokens["ann"])),
              "409 api_token_not_revoked: API token must be revoked before deletion.");
    auto revoked = call(*srv, "PUT", "/api/v1/api-tokens/" + uuid + "/revoke", text, "");
    ASSERT_EQ(revoked.status, 200) << "a token may revoke itself: " << revoked.body;
    EXPECT_EQ(str(json(revoked), "status"), "revoked");
    EXPECT_EQ(revoked.body.find(text), std::string::npos);
    EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1/api-tokens/self", text)), "403 api_token_inactive: API token is inactive.");
    EXPECT_EQ(outcome(call(*srv, "PUT", "/api/v1/api-tokens/" + uuid + "/revoke", tokens["ann"], "")),
              "409 api_token_not_active: API token is not active.");
    EXPECT_EQ(str(json(call(*srv, "GET", "/api/v1/api-tokens/" + uuid, tokens["ann"])), "status"), "revoked");

    EXPECT_EQ(outcome(call(*srv, "DELETE", "/api/v1/api-tokens/" + uuid, tokens["ann"])), "204");
    const std::string gone = "404 not_found: api token with uuid '" + uuid + "' not found.";
    EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1/api-tokens/" + uuid, tokens["ann"])), gone);
    EXPECT_EQ(outcome(call(*srv, "PUT", "/api/v1/api-tokens/" + uuid + "/revoke", tokens["ann"], "")), gone);
    EXPECT_EQ(outcome(call(*srv, "DELETE", "/api/v1/api-tokens/" + uuid, tokens["ann"])), gone);
    EXPECT_EQ(call(*srv, "GET", "/api/v1/api-tokens?per_page=100", tokens["ann"]).body.find(uuid), std::string::npos);
    EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1/api-tokens/self", text)), "401 api_token: Invalid API token.")
        << "a deleted token authenticates nothing";
}

TEST_F(ApiToken, StaffActOnAnyonesTokensOthersOnlyOnTheirOwn) {
    auto made = create("sam", R"({"name":"for bob","username":"BOB"})");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string uuid = str(json(made), "uuid"), text = str(json(made), "token");
    auto as_bob = call(*srv, "GET", "/api/v1/api-tokens/self", text);
    EXPECT_EQ(as_bob.status, 200) << "the token belongs to bob and works";
    EXPECT_NE(call(*srv, "GET", "/api/v1/api-tokens?username=bob", tokens["sam"]).body.find(uuid), std::string::npos);

    struct Case {
        std::string as, method, target, body, expected;
    };
    const Case cases[] = {
        {"ann", "POST", "/api/v1/api-tokens", R"({"name":"x","username":"bob"})",
         "403 staff_only: Only staff can create tokens for other users."},
        {"ann", "POST", "/api/v1/api-tokens", R"({"name":"x","username":"ann"})",
         "403 staff_only: Only staff can create tokens for other users."},
        {"ann", "POST", "/api/v1/api-tokens", R"({"name":"x","username":""})",
         "403 staff_only: Only staff can create tokens for other users."},
        {"sam", "POST", "/api/v1/api-tokens", R"({"name":"x","username":""})", "404 not_found: user with username '' not found."},
        {"sam", "POST", "/api/v1/api-tokens", R"({"name":"x","username":"ghost"})", "404 not_found: user with username 'ghost' not found."},
        {"ann", "GET", "/api/v1/api-tokens/" + uuid, "", "403 staff_or_token_owner: Only available to the token owner."},
        {"ann", "PUT", "/api/v1/api-tokens/" + uuid + "/revoke", "", "403 staff_or_token_owner: Only available to the token owner."},
        {"ann", "DELETE", "/api/v1/api-tokens/" + uuid, "", "403 staff_or_token_owner: Only available to the token owner."},
        {"ann", "GET", "/api/v1/api-tokens?username=bob", "", "403 staff_or_self: Only available to the user themselves."},
        {"ann", "GET", "/api/v1/api-tokens?username=ANN", "", "403 staff_or_self: Only available to the user themselves."},
        {"ann", "GET", "/api/v1/api-tokens?username=ann", "", "200"},
        {"sam", "GET", "/api/v1/api-tokens?username=ghost", "", "404 not_found: user with username 'ghost' not found."},
        {"bob", "GET", "/api/v1/api-tokens/" + uuid, "", "200"},
        {"sam", "PUT", "/api/v1/api-tokens/" + uuid + "/revoke", "", "200"},
        {"sam", "DELETE", "/api/v1/api-tokens/" + uuid, "", "204"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(call(*srv, c.method, c.target, tokens[c.as], c.body)), c.expected) << c.as << " " << c.method << " " << c.target;
    EXPECT_EQ(outcome(create("sam", R"({"name":"own","username":null})")), "201");
    EXPECT_EQ(
        world->count(
            "select count(*)::bigint as n from api_token t join user_ u on u.id = t.user_id where u.username = 'sam' and t.name = 'own'"),
        1)
        << "a null username makes the caller's own token";
}

TEST_F(ApiToken, ExpiryGivenIsStoredAsGiven) {
    auto past = create("ann", R"({"name":"old","expires_at":"2001-02-03T04:05:06Z"})");
    ASSERT_EQ(past.status, 201) << past.body;
    EXPECT_EQ(str(json(past), "expires_at"), "2001-02-03T04:05:06Z");
    EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1/api-tokens/self", str(json(past), "token"))),
              "403 api_token_expired: API token has expired.");
    auto later = create("ann", R"({"name":"later","expires_at":"2999-01-01T00:00:00+02:00"})");
    EXPECT_EQ(str(json(later), "expires_at"), "2998-12-31T22:00:00Z");
}

TEST_F(ApiToken, TheListOrderFilterAndPages) {
    // lister's own token "test" came first; then these, one of them revoked and one expired.
    std::vector<std::string> uuids;
    for (const char* body : {R"({"name":"Deploy-a"})", R"({"name":"deploy_b"})", R"({"name":"backup","expires_at":"2001-01-01T00:00:00Z"})",
                             R"({"name":"deployXc"})"}) {
        auto r = create("lister", body);
        ASSERT_EQ(r.status, 201) << r.body;
        uuids.push_back(str(json(r), "uuid"));
    }
    ASSERT_EQ(call(*srv, "PUT", "/api/v1/api-tokens/" + uuids[0] + "/revoke", tokens["lister"], "").status, 200);
    auto names = [](const std::string& query) {
        auto page = json(call(*srv, "GET", "/api/v1/api-tokens" + query, tokens["lister"]));
        std::string out;
        for (const auto& t : page.at("results").as_array()) out += str(t, "name") + " ";
        return out;
    };
    EXPECT_EQ(names(""), "test deploy_b deployXc Deploy-a backup ") << "usable tokens first, each group oldest first";
    EXPECT_EQ(names("?ordering="), names(""));
    EXPECT_EQ(names("?ordering=created_at"), "test Deploy-a deploy_b backup deployXc ");
    EXPECT_EQ(names("?ordering=-created_at"), "deployXc backup deploy_b Deploy-a test ");
    EXPECT_EQ(names("?ordering=expires_at").substr(0, 7), "backup ");
    EXPECT_EQ(names("?name=DEPLOY"), "deploy_b deployXc Deploy-a ");
    EXPECT_EQ(names("?name=deploy_"), "deploy_b deployXc Deploy-a ") << "an underscore matches any one character";
    EXPECT_EQ(names("?name=y%25a"), "Deploy-a ") << "a percent sign matches any run";
    EXPECT_EQ(names("?name="), names(""));

    auto first = json(call(*srv, "GET", "/api/v1/api-tokens?per_page=2&page_num=0", tokens["lister"]));
    EXPECT_EQ(first.at("results").as_array().size(), 2u);
    EXPECT_EQ(str(first, "previous"), "null");
    EXPECT_NE(str(first, "next").find("page=2"), std::string::npos);
    auto last = json(call(*srv, "GET", "/api/v1/api-tokens?per_page=1&page=5", tokens["lister"]));
    EXPECT_EQ(str(last.at("results").as_array().at(0), "name"), "backup");
    EXPECT_EQ(str(last, "next"), "null");
    EXPECT_NE(str(last, "previous").find("page=4"), std::string::npos);
    EXPECT_EQ(json(call(*srv, "GET", "/api/v1/api-tokens?per_page=0", tokens["lister"])).at("results").as_array().size(), 1u);
    EXPECT_EQ(json(call(*srv, "GET", "/api/v1/api-tokens?per_page=500", tokens["lister"])).at("results").as_array().size(), 5u);
}

TEST_F(ApiToken, ARefusedTokenComesFirstAndStoresNothing) {
    auto bobs = create("bob", R"({"name":"bobs"})");
    ASSERT_EQ(bobs.status, 201) << bobs.body;
    const std::string uuid = str(json(bobs), "uuid");
    const std::string base = "/api/v1/api-tokens", none = base + "/00000000-0000-4000-8000-000000000000";
    const std::vector<apitest::RestWrite> writes{
        {"a fine token", "POST", base, R"({"name":"fine"})"},
        {"an over-long name", "POST", base, R"({"name":")" + std::string(300, 'n') + R"("})"},
        {"another user's token", "POST", base, R"({"name":"theirs","username":"ann"})"},
        {"a body missing a member", "POST", base, "{}"},
        {"a revocation of another's token", "PUT", base + "/" + uuid + "/revoke", ""},
        {"no such token to revoke", "PUT", none + "/revoke", ""},
        {"a path that is no uuid", "PUT", base + "/nope/revoke", ""},
        {"a deletion of another's token", "DELETE", base + "/" + uuid, ""},
        {"no such token to delete", "DELETE", none, ""},
    };
    for (const auto& owner : apitest::staff_and_plain(*srv, "at"))
        apitest::expect_rest_refusals_first(*srv, owner, writes, {"api_token", "event", "form_send"});
    EXPECT_EQ(outcome(call(*srv, "PUT", base + "/" + uuid + "/revoke", tokens["ann"])),
              "403 staff_or_token_owner: Only available to the token owner.");
    EXPECT_EQ(outcome(create("ann", R"({"name":"theirs","username":"bob"})")),
              "403 staff_only: Only staff can create tokens for other users.");
}

TEST_F(ApiToken, RefusalsComeInTheirOrder) {
    struct Case {
        std::string method, target, token, body, content_type;
        int status;
        std::string needle;
    };
    const std::string json_type = "application/json";
    const Case cases[] = {
        {"POST", "/api/v1/api-tokens", "", "broken", json_type, 401, "Invalid API token."},
        {"POST", "/api/v1/api-tokens", "ann", R"({"name":"x"})", "text/plain", 415,
         "Expected request with `Content-Type: application/json`"},
        {"POST", "/api/v1/api-tokens", "ann", "{", json_type, 400, "Failed to parse the request body as JSON"},
        {"POST", "/api/v1/api-tokens", "ann", "{}", json_type, 422, "missing field `name`"},
        {"POST", "/api/v1/api-tokens", "ann", R"({"name":7})", json_type, 422, "name"},
        {"POST", "/api/v1/api-tokens", "ann", R"({"name":"x","expires_at":"tomorrow"})", json_type, 422, "expires_at"},
        {"POST", "/api/v1/api-tokens", "ann", R"({"name":"x","name":"y"})", json_type, 422, "duplicate field `name`"},
        {"GET", "/api/v1/api-tokens/not-a-uuid", "ann", "", json_type, 400, "Invalid URL"},
        {"GET", "/api/v1/api-tokens?per_page=x", "ann", "", json_type, 400, "Failed to deserialize query string"},
        {"GET", "/api/v1/api-tokens?name=a&name=b", "ann", "", json_type, 400, "duplicate field `name`"},
        {"GET", "/api/v1/api-tokens?ordering=name", "ann", "", json_type, 400, "ordering must be one of"},
        {"GET", "/api/v1/api-tokens/00000000-0000-4000-8000-000000000000", "ann", "", json_type, 404,
         "api token with uuid '00000000-0000-4000-8000-000000000000' not found."},
    };
    for (const auto& c : cases) {
        vtest::HttpRequest req;
        req.method = c.method;
        req.target = c.target;
        if (!c.token.empty()) req.headers.push_back({"authorization", "Bearer " + tokens[c.token]});
        if (c.method == "POST") {
            req.body = c.body;
            req.headers.push_back({"content-type", c.content_type});
        }
        auto r = srv->request(req);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
        EXPECT_NE(r.body.find(c.needle), std::string::npos) << c.target << " " << c.body << ": " << r.body;
    }
    world->exec("update user_ set is_active = false where username = 'Mixed'");
    EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1/api-tokens", tokens["Mixed"])), "403 user_inactive: User account is inactive.");
}

}  // namespace
