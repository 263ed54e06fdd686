// Rate-limit rules over HTTP: a rule written through the API governs the very next request of a server that
// caches its rules for an hour, and switching it off lifts the limit at once; the life of a rule, staff only
// everywhere, the validation order, scope clashes, and the list's order and pages.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "../shared/refused_tokens.hpp"
#include "vtest/world.hpp"

namespace {

using apitest::call;
using apitest::error_of;
using apitest::json;
using apitest::outcome;
using apitest::str;

// Each case gets one server process, a database world on top of it and two API tokens: sam's, who
// is staff, and ann's, who is not. Cases write rules with the staff token through the helpers and
// then watch how ann's requests or the readers respond. The members are static so that the static
// helpers and captureless lambdas can reach them, which also means that two cases cannot run side
// by side in one process.
class ApiRateLimit : public ::testing::Test {
protected:
    // A server and database of each case's own: the cases read back lists and settings of the whole server,
    // which rows or changes of another case would alter when the binary runs whole.
    void SetUp() override {
        srv = new vtest::ServerProcess(
            vtest::ServerProcess::Options{.extra_args = {"--rate-limit-settings-cache", "1h"}, .tag = "apiratelimit"});
        // The world is opened on the database of the server just started, so the server has to
        // come first; TearDown takes the two apart in the reverse order.
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        staff = world->token(world->user("sam", {.staff = true}));
        plain = world->token(world->user("ann"));
    }
    void TearDown() override {
        delete world;
        world = nullptr;
        delete srv;
        srv = nullptr;
    }
    static vtest::HttpResponse create(const std::string& body) { return call(*srv, "POST", "/api/v1/rate-limits", staff, body); }
    // The scope is pasted into the JSON unescaped, so it must hold no quotes or backslashes. A
    // failed creation is recorded without stopping the case, and the empty string returned then
    // leaves later paths without a uuid.
    static std::string rule(const std::string& scope, int max, int window, bool enabled = true) {
        auto r = create(R"({"scope":")" + scope + R"(","max_requests":)" + std::to_string(max) + R"(,"window_seconds":)" +
                        std::to_string(window) + R"(,"is_enabled":)" + (enabled ? "true" : "false") + "}");
        EXPECT_EQ(r.status, 201) << r.body;
        return r.status == 201 ? str(json(r), "uuid") : "";
    }
    // The default token is read at the time of each call, so it is the one SetUp made for the
    // running case. The result is the compact text of outcome: a bare status such as "204" on
    // success, or status, code and message such as "404 not_found: Rate limit not found."
    static std::string one(const std::string& method, const std::string& uuid, const std::string& body = "",
                           const std::string& token = staff) {
        return outcome(call(*srv, method, "/api/v1/rate-limits/" + uuid, token, body));
    }
    // ann's activity update, the action counted under "api:update-activity".
    static vtest::HttpResponse act() { return call(*srv, "PUT", "/api/v1/users/ann/activity", plain, R"({"activity":"testing"})"); }
    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static std::string staff, plain;
};

vtest::ServerProcess* ApiRateLimit::srv = nullptr;
vtest::World* ApiRateLimit::world = nullptr;
std::string ApiRateLimit::staff, ApiRateLimit::plain;

TEST_F(ApiRateLimit, ARuleWrittenOverTheApiGovernsTheNextRequest) {
    // This request has to precede the switch and the rule: with rules cached for an hour, the
    // later writes can show up in time only if they renew what this request loaded.
    ASSERT_EQ(act().status, 200) << "loads the limiter's cache: switch off, no rules";
    ASSERT_EQ(outcome(call(*srv, "PUT", "/api/v1/site-settings", staff, R"({"rate_limits_enabled":true})")), "200");
    // One request per hour: the next one is admitted and the one after it refused. The request
    // made while the switch was off must not have counted, or the first would be refused already.
    const std::string uuid = rule("api:update-activity", 1, 3600);
    EXPECT_EQ(act().status, 200);
    auto refused = act();
    EXPECT_EQ(error_of(refused), "429 rate_limited: Too many requests.");
    // A missing header becomes 0 and fails the lower bound below instead of throwing. The upper
    // bound is the window's length, since no wait can outlast it.
    auto retry = std::stoll(refused.header("retry-after").value_or("0"));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 3600);

    EXPECT_EQ(one("PUT", uuid, R"({"is_enabled":false})"), "200");
    EXPECT_EQ(act().status, 200) << "a disabled rule lifts the limit at once";
    EXPECT_EQ(one("PUT", uuid, R"({"is_enabled":true,"max_requests":100})"), "200");
    EXPECT_EQ(act().status, 200) << "a raised limit admits at once";
    // The update names the limit alone, so the rule stays enabled. Requests already counted in
    // this window exceed 1, so the very next one is refused without another being admitted first.
    EXPECT_EQ(one("PUT", uuid, R"({"max_requests":1})"), "200");
    EXPECT_EQ(act().status, 429);
    EXPECT_EQ(one("DELETE", uuid), "204");
    EXPECT_EQ(act().status, 200) << "a deleted rule limits nothing";

    rule("api:update-activity", 1, 3600);
    EXPECT_EQ(act().status, 429) << "the window's count survives the rule's deletion";
    // The rule just written is still there and enabled, so nothing but the site switch can explain
    // the 200 that follows.
    ASSERT_EQ(outcome(call(*srv, "PUT", "/api/v1/site-settings", staff, R"({"rate_limits_enabled":false})")), "200");
    EXPECT_EQ(act().status, 200) << "the site switch turns every rule off at once";
}

TEST_F(ApiRateLimit, LifeOfARule) {
    // Inside the raw string \t stays two characters and is decoded to a tab by the JSON reader, so
    // both spaces and a tab are trimmed. The unknown member "extra" is ignored: the answer is 201
    // and its keys do not include it.
    auto r = create(R"({"scope":"  api:ping-user\t","max_requests":3,"window_seconds":60,"is_enabled":true,"extra":1})");
    ASSERT_EQ(r.status, 201) << r.body;
    auto made = json(r);
    std::vector<std::string> keys;
    // Boost.JSON walks an object in insertion order, so the comparison below pins the order of the
    // members as well as their names.
    for (const auto& kv : made.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"uuid", "scope", "max_requests", "window_seconds", "is_enabled", "created_at", "updated_at"}));
    EXPECT_EQ(str(made, "scope"), "api:ping-user") << "stored trimmed";
    const std::string uuid = str(made, "uuid");
    EXPECT_EQ(json(call(*srv, "GET", "/api/v1/rate-limits/" + uuid, staff)), made);

    auto kept = json(call(*srv, "PUT", "/api/v1/rate-limits/" + uuid, staff, "{}"));
    EXPECT_EQ(str(kept, "max_requests") + " " + str(kept, "window_seconds") + " " + str(kept, "is_enabled"), "3 60 true");
    // The two times are compared as text, so this relies on a later time also sorting later as a
    // string.
    EXPECT_GT(str(kept, "updated_at"), str(made, "updated_at")) << "an empty update still marks the rule";
    EXPECT_EQ(str(kept, "created_at"), str(made, "created_at"));
    // Three rules in one body: a rule may be sent its own scope without clashing with itself, the
    // largest signed 32-bit number is accepted as a window, and a null member counts as absent, so
    // the limit stays 3.
    auto changed = json(call(*srv, "PUT", "/api/v1/rate-limits/" + uuid, staff,
                             R"({"scope":"api:ping-user","window_seconds":2147483647,"max_requests":null})"));
    EXPECT_EQ(str(changed, "window_seconds") + " " + str(changed, "max_requests"), "2147483647 3");

    EXPECT_EQ(one("DELETE", uuid), "204");
    EXPECT_EQ(one("DELETE", uuid), "404 not_found: Rate limit not found.");
    EXPECT_EQ(one("GET", uuid), "404 not_found: Rate limit not found.");
    EXPECT_EQ(one("PUT", uuid, R"({"max_requests":0})"), "404 not_found: Rate limit not found.") << "the lookup comes before validation";
    // The count covers the whole table, which works because this case made a single rule in a
    // database of its own.
    EXPECT_EQ(world->count("select count(*)::bigint as n from rate_limit_setting"), 0) << "deleted outright";
}

TEST_F(ApiRateLimit, ValidationAndClashes) {
    const std::string taken = rule("api:ping-user", 5, 60);
    const std::string other = rule("other", 5, 60);
    struct Case {
        std::string body, expected;
    };
    // The rows run in order against one database. The first has all three values wrong and is told
    // of the scope, the second has two wrong and is told of the maximum, which fixes the order of
    // the checks. U+3000, the ideographic space, counts as blank. Scopes differing in case are
    // distinct, and the final 201 for "s" shows that the refused rows before it stored nothing.
    const Case creates[] = {
        {R"({"scope":" \t\u3000","max_requests":0,"window_seconds":0,"is_enabled":true})", "400 rate_limit_setting: Scope is required."},
        {R"({"scope":"s","max_requests":0,"window_seconds":0,"is_enabled":true})",
         "400 rate_limit_setting: Maximum requests must be a positive integer."},
        {R"({"scope":"s","max_requests":-4,"window_seconds":1,"is_enabled":true})",
         "400 rate_limit_setting: Maximum requests must be a positive integer."},
        {R"({"scope":"s","max_requests":1,"window_seconds":0,"is_enabled":true})",
         "400 rate_limit_setting: Window seconds must be a positive integer."},
        {R"({"scope":"api:ping-user","max_requests":1,"window_seconds":1,"is_enabled":true})",
         "409 constraint_violation: A rate limit for that scope already exists."},
        {R"({"scope":" api:ping-user ","max_requests":1,"window_seconds":1,"is_enabled":true})",
         "409 constraint_violation: A rate limit for that scope already exists."},
        {R"({"scope":"API:PING-USER","max_requests":1,"window_seconds":1,"is_enabled":false})", "201"},
        {R"({"scope":"s","max_requests":2147483647,"window_seconds":1,"is_enabled":true})", "201"},
    };
    for (const auto& c : creates) EXPECT_EQ(outcome(create(c.body)), c.expected) << c.body;
    // These bodies do not fit the expected shape and get 422, unlike a readable number out of
    // range, such as 0, which gets 400. They are a missing is_enabled, a number one above the
    // signed 32-bit maximum, a fraction and a number sent as a string.
    for (const char* body : {R"({"scope":"t","max_requests":1,"window_seconds":1})",
                             R"({"scope":"t","max_requests":2147483648,"window_seconds":1,"is_enabled":true})",
                             R"({"scope":"t","max_requests":1.5,"window_seconds":1,"is_enabled":true})",
                             R"({"scope":"t","max_requests":"1","window_seconds":1,"is_enabled":true})"}) {
        auto r = create(body);
        EXPECT_EQ(r.status, 422) << body << ": " << r.body;
    }

    const Case updates[] = {
        {R"({"scope":"   "})", "400 rate_limit_setting: Scope is required."},
        {R"({"max_requests":0})", "400 rate_limit_setting: Maximum requests must be a positive integer."},
        {R"({"scope":"api:ping-user"})", "409 constraint_violation: A rate limit for that scope already exists."},
        {R"({"scope":"other"})", "200"},
    };
    for (const auto& c : updates) EXPECT_EQ(one("PUT", other, c.body), c.expected) << c.body;
    // The clashing creations asked for a maximum of 1; the 5 shows that they did not overwrite the
    // existing rule.
    EXPECT_EQ(str(json(call(*srv, "GET", "/api/v1/rate-limits/" + taken, staff)), "max_requests"), "5");
}

TEST_F(ApiRateLimit, OnlyStaffAndTheReadersComeFirst) {
    const std::string uuid = rule("kept", 5, 60);
    const std::string forbidden = "403 staff_only: Only available to staff.";
    EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1/rate-limits", plain)), forbidden);
    // All three values would be refused with a 400 for staff, so the 403 shows that the right is
    // checked before validation.
    EXPECT_EQ(
        outcome(call(*srv, "POST", "/api/v1/rate-limits", plain, R"({"scope":"","max_requests":0,"window_seconds":0,"is_enabled":true})")),
        forbidden);
    // One id belongs to a rule and the other to none. Both get the same answer, so a caller who is
    // not staff cannot learn which rules exist.
    for (const auto& id : {uuid, std::string("00000000-0000-4000-8000-000000000000")}) {
        EXPECT_EQ(one("GET", id, "", plain), forbidden);
        EXPECT_EQ(one("PUT", id, "{}", plain), forbidden);
        EXPECT_EQ(one("DELETE", id, "", plain), forbidden);
    }
    // Reading the body and the path comes before the staff check: ann gets 422 for missing members
    // and 400 for a path that is no uuid, not 403.
    auto unfit = call(*srv, "POST", "/api/v1/rate-limits", plain, R"({"scope":"x"})");
    EXPECT_EQ(unfit.status, 422) << unfit.body;
    auto bad_path = call(*srv, "GET", "/api/v1/rate-limits/nope", plain);
    EXPECT_EQ(bad_path.status, 400);
    EXPECT_EQ(bad_path.body.rfind("Invalid URL: ", 0), 0u) << bad_path.body;
    EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1/rate-limits", "")), "401 api_token: Invalid API token.");
    EXPECT_EQ(str(json(call(*srv, "GET", "/api/v1/rate-limits/" + uuid, staff)), "scope"), "kept");
}

TEST_F(ApiRateLimit, ARefusedTokenComesFirstAndStoresNothing) {
    const std::string uuid = rule("kept", 5, 60);
    const std::string base = "/api/v1/rate-limits", none = base + "/00000000-0000-4000-8000-000000000000";
    const std::string fine = R"({"scope":"new","max_requests":3,"window_seconds":60,"is_enabled":true})";
    // With a good staff token these writes would end in different ways: success, a 400 from
    // validation, a 422 for the body, a 404 or a bad path. The mix shows that a refused token wins
    // over each of them.
    const std::vector<apitest::RestWrite> writes{
        {"a fine rule", "POST", base, fine},
        {"a blank scope", "POST", base, R"({"scope":" ","max_requests":3,"window_seconds":60,"is_enabled":true})"},
        {"a body missing a member", "POST", base, R"({"scope":"x"})"},
        {"a body that does not read", "POST", base, "not json"},
        {"a fine change", "PUT", base + "/" + uuid, R"({"max_requests":9})"},
        {"a count below one", "PUT", base + "/" + uuid, R"({"max_requests":0})"},
        {"no such rule", "PUT", none, "{}"},
        {"a path that is no uuid", "PUT", base + "/nope", "{}"},
        {"a removal", "DELETE", base + "/" + uuid, ""},
        {"no such rule to remove", "DELETE", none, ""},
    };
    // Staff owners: the token alone is wrong. Owners who are not staff: the right would be refused too.
    for (const auto& owner : apitest::staff_and_plain(*srv, "rl"))
        apitest::expect_rest_refusals_first(*srv, owner, writes, {"rate_limit_setting", "event"});
    // With a good token each write is answered in its own words.
    EXPECT_EQ(outcome(call(*srv, "POST", base, plain, fine)), "403 staff_only: Only available to staff.");
    EXPECT_EQ(outcome(call(*srv, "PUT", base + "/" + uuid, staff, R"({"max_requests":0})")),
              "400 rate_limit_setting: Maximum requests must be a positive integer.");
    EXPECT_EQ(outcome(call(*srv, "PUT", none, staff, "{}")), "404 not_found: Rate limit not found.");
    // A 201 here also proves that none of the refused writes stored the scope "new", which would
    // have made this a 409.
    EXPECT_EQ(outcome(call(*srv, "POST", base, staff, fine)), "201");
    // The removal goes last because the 400 above needs the rule to exist; its 204 shows that the
    // refused removals left it in place.
    EXPECT_EQ(outcome(call(*srv, "DELETE", base + "/" + uuid, staff)), "204");
}

TEST_F(ApiRateLimit, TheListInScopeOrderWithPages) {
    // The scopes are created out of order so that creation order cannot pass for sorting, and "d"
    // is the one disabled rule.
    for (const char* scope : {"c", "a", "d", "b"}) rule(scope, 1, 1, std::string(scope) != "d");
    auto scopes = [](const std::string& query) {
        auto page = json(call(*srv, "GET", "/api/v1/rate-limits" + query, staff));
        std::string out;
        for (const auto& r : page.at("results").as_array()) out += str(r, "scope");
        return out;
    };
    EXPECT_EQ(scopes(""), "abcd") << "disabled rules are listed too";
    EXPECT_EQ(scopes("?per_page=3"), "abc");
    // The page can be given as page_num or, as below, as page. Four rules at three a page leave
    // "d" alone on the second.
    EXPECT_EQ(scopes("?per_page=3&page_num=2"), "d");
    // Zeros are raised to one: a single rule from the first page, hence "a".
    EXPECT_EQ(scopes("?per_page=0&page_num=0"), "a");
    // A page past the end is an empty list, not an error.
    EXPECT_EQ(scopes("?per_page=2&page=7"), "");
    auto first = json(call(*srv, "GET", "/api/v1/rate-limits?per_page=2", staff));
    EXPECT_EQ(str(first, "previous"), "null");
    EXPECT_NE(str(first, "next").find("page=2"), std::string::npos);
    // Four rules fill a page of four exactly, so this catches a next link that would lead to an
    // empty page.
    auto full = json(call(*srv, "GET", "/api/v1/rate-limits?per_page=4", staff));
    EXPECT_EQ(str(full, "next"), "null");
    // The previous link is simply one page back, 7 to 6, although with two a page the rules end on
    // page 2.
    auto past = json(call(*srv, "GET", "/api/v1/rate-limits?per_page=2&page=7", staff));
    EXPECT_NE(str(past, "previous").find("page=6"), std::string::npos);
    EXPECT_EQ(call(*srv, "GET", "/api/v1/rate-limits?per_page=x", staff).status, 400);
}

}  // namespace
