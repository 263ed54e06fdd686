// The site settings over HTTP: the schema's defaults, partial changes that keep every other value, the
// validation of the three constrained values in their order, staff only, and the body reader first.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>

#include "../shared/api_fixture.hpp"
#include "../shared/refused_tokens.hpp"
#include "vtest/world.hpp"

namespace {

using apitest::call;
using apitest::error_of;
using apitest::outcome;

// Bodies are compared with this text byte for byte, so spacing and key order count as well as
// values. The two literals join with nothing between them; the comma at the end of the first one
// belongs to the JSON.
const std::string kDefaults = R"({"signups_enabled":true,"signups_require_invite":false,"rate_limits_enabled":false,)"
                              R"("signup_invite_min_account_age":"1w","signup_invite_max_per_24h":3,"signup_invite_creators":"staff"})";

class ApiSiteSettings : public ::testing::Test {
protected:
    // A server and database of each case's own: the cases read back lists and settings of the whole server,
    // which rows or changes of another case would alter when the binary runs whole.
    void SetUp() override {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "apisettings"});
        // The world opens the database of the server just started, so the server has to come
        // first, and the tokens last, since they are rows the world writes.
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        staff = world->token(world->user("sam", {.staff = true}));
        plain = world->token(world->user("ann"));
    }
    void TearDown() override {
        // Reverse order of SetUp: the world still uses the server's database, so it goes before
        // the server does.
        delete world;
        world = nullptr;
        delete srv;
        srv = nullptr;
    }
    // A default argument may name a static member, and it is evaluated at each call, so
    // `put(body)` uses the staff token that SetUp made for the running case.
    static vtest::HttpResponse put(const std::string& body, const std::string& token = staff) {
        return call(*srv, "PUT", "/api/v1/site-settings", token, body);
    }
    static std::string current() { return call(*srv, "GET", "/api/v1/site-settings", staff).body; }
    // Read from the table because the response leaves updated_at out. The time becomes whole
    // microseconds, so 1.5 seconds gives 1500000, and two changes in the same second still differ.
    static std::string updated_at() {
        return std::to_string(world->count("select (extract(epoch from updated_at) * 1000000)::bigint as n from site_settings"));
    }
    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static std::string staff, plain;
};

vtest::ServerProcess* ApiSiteSettings::srv = nullptr;
vtest::World* ApiSiteSettings::world = nullptr;
std::string ApiSiteSettings::staff, ApiSiteSettings::plain;

TEST_F(ApiSiteSettings, DefaultsAndPartialChanges) {
    auto read = call(*srv, "GET", "/api/v1/site-settings", staff);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, kDefaults) << "compact, six keys in order, no updated_at";
    EXPECT_EQ(read.header("content-type").value_or(""), "application/json");

    const auto untouched = updated_at();
    // Three ways of giving nothing: an empty object, members the route does not know (a name in
    // other letter case is one of them), and null, which counts as absent and does not clear a
    // value.
    for (const char* body : {"{}", R"({"updated_at":"2001-01-01T00:00:00Z","Signups_Enabled":false})",
                             R"({"signups_enabled":null,"signup_invite_creators":null})"}) {
        auto r = put(body);
        EXPECT_EQ(r.body, kDefaults) << body;
    }
    EXPECT_EQ(updated_at(), untouched) << "nothing given, nothing marked";

    EXPECT_EQ(put(R"({"signups_enabled":false})").body,
              R"({"signups_enabled":false,"signups_require_invite":false,"rate_limits_enabled":false,)"
              R"("signup_invite_min_account_age":"1w","signup_invite_max_per_24h":3,"signup_invite_creators":"staff"})");
    // The counterpart of the check above: a change that is given does move the mark.
    EXPECT_NE(updated_at(), untouched);
    // signups_enabled is not in this body and still reads false, the value stored by the request
    // before, so a partial change starts from the stored row and not from the defaults.
    EXPECT_EQ(
        put(R"({"signup_invite_min_account_age":"3mo","signup_invite_max_per_24h":0,"signup_invite_creators":"anyone","signups_require_invite":true})")
            .body,
        R"({"signups_enabled":false,"signups_require_invite":true,"rate_limits_enabled":false,)"
        R"("signup_invite_min_account_age":"3mo","signup_invite_max_per_24h":0,"signup_invite_creators":"anyone"})");
    // 2147483647 is the largest signed 32-bit number and is accepted; one more is refused by the
    // body reader in the next case.
    EXPECT_EQ(put(R"({"signup_invite_min_account_age":"any","signup_invite_max_per_24h":2147483647})").status, 200);
    // Age and count are neighbours in the fixed key order, so one search proves both values.
    EXPECT_NE(current().find(R"("signup_invite_min_account_age":"any","signup_invite_max_per_24h":2147483647)"), std::string::npos)
        << current();
}

TEST_F(ApiSiteSettings, ValidationInOrderAndNothingStoredOnRefusal) {
    struct Case {
        std::string body, expected;
    };
    const std::string age = "400 validation_error: signup_invite_min_account_age must be one of: any, 1h, 1d, 3d, 1w, 1mo, 3mo, 1y.";
    const std::string max = "400 validation_error: signup_invite_max_per_24h must be a non-negative integer.";
    const std::string creators = "400 validation_error: signup_invite_creators must be one of: staff, anyone.";
    // Choices are matched exactly, letter case and spaces included. The last two rows fix the
    // order: with three bad values the age is reported, and with creators and count bad the count
    // is. Their bodies name creators first, so the order is that of the checks and not of the
    // members.
    const Case cases[] = {
        {R"({"signup_invite_min_account_age":"1W"})", age},
        {R"({"signup_invite_min_account_age":"2d"})", age},
        {R"({"signup_invite_min_account_age":""})", age},
        {R"({"signup_invite_min_account_age":" 1w"})", age},
        {R"({"signup_invite_max_per_24h":-1})", max},
        {R"({"signup_invite_creators":"Staff"})", creators},
        {R"({"signup_invite_creators":"any"})", creators},
        {R"({"signups_enabled":false,"signup_invite_creators":"nobody"})", creators},
        {R"({"signup_invite_creators":"x","signup_invite_min_account_age":"x","signup_invite_max_per_24h":-5})", age},
        {R"({"signup_invite_creators":"x","signup_invite_max_per_24h":-5})", max},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(put(c.body)), c.expected) << c.body;
    // The row with signups_enabled false beside a bad creators value would show here if members
    // were stored one by one before validation ended.
    EXPECT_EQ(current(), kDefaults) << "no refused change stored anything";

    struct Unfit {
        std::string body;
        int status;
    };
    // These fail in the body reader, ahead of the validation above. JSON that parses but does not
    // fit the types is 422, and text that is no single JSON value is 400. So 2147483648 gets 422
    // for its size, while -1 fits the type and reaches the validation message.
    const Unfit unfit[] = {
        {R"({"signups_enabled":"true"})", 422},
        {R"({"signup_invite_max_per_24h":2147483648})", 422},
        {R"({"signup_invite_max_per_24h":2.5})", 422},
        {R"({"signups_enabled":true,"signups_enabled":false})", 422},
        {R"({"signup_invite_creators":1})", 422},
        {"", 400},
        {"{} x", 400},
        {"[true", 400},
    };
    for (const auto& u : unfit) {
        auto r = put(u.body);
        EXPECT_EQ(r.status, u.status) << u.body << ": " << r.body;
        // `rfind(text, 0)` equal to 0 tests for a prefix, which lets a charset follow the media
        // type.
        EXPECT_EQ(r.header("content-type").value_or("").rfind("text/plain", 0), 0u) << u.body;
    }
    EXPECT_EQ(current(), kDefaults);
}

TEST_F(ApiSiteSettings, ARefusedTokenComesFirstAndStoresNothing) {
    const std::vector<apitest::RestWrite> writes{
        {"a fine change", "PUT", "/api/v1/site-settings", R"({"signups_enabled":false,"rate_limits_enabled":true})"},
        {"a value outside its choices", "PUT", "/api/v1/site-settings", R"({"signup_invite_creators":"nobody"})"},
        {"a negative count", "PUT", "/api/v1/site-settings", R"({"signup_invite_max_per_24h":-1})"},
        {"a member of the wrong type", "PUT", "/api/v1/site-settings", R"({"signups_enabled":"no"})"},
        {"a body that does not read", "PUT", "/api/v1/site-settings", "not json"},
    };
    // The same five writes are tried for each owner the helper returns, so being staff makes no
    // difference to a refused token.
    for (const auto& owner : apitest::staff_and_plain(*srv, "ss"))
        apitest::expect_rest_refusals_first(*srv, owner, writes, {"site_settings", "event"});
    // Position 1 is right behind the opening brace, where the first key of the object stands. The
    // first write of the list would have turned this value to false.
    EXPECT_EQ(current().find(R"("signups_enabled":true)"), 1u);
    // With a good token one of the same bodies reaches validation, so the refusals above came from
    // the token and not from the body.
    EXPECT_EQ(outcome(put(R"({"signup_invite_creators":"nobody"})", staff)),
              "400 validation_error: signup_invite_creators must be one of: staff, anyone.");
}

// The answers together fix the order: token, body reader, staff check, validation. Each request is
// wrong in two places or more where that is needed to show which check speaks first.
TEST_F(ApiSiteSettings, OnlyStaffAfterTheReaders) {
    EXPECT_EQ(outcome(call(*srv, "GET", "/api/v1/site-settings", plain)), "403 staff_only: Only available to staff.");
    EXPECT_EQ(outcome(put(R"({"signups_enabled":false})", plain)), "403 staff_only: Only available to staff.");
    EXPECT_EQ(outcome(put(R"({"signup_invite_creators":"nobody"})", plain)), "403 staff_only: Only available to staff.")
        << "the staff check comes before validation";
    EXPECT_EQ(put("not json", plain).status, 400) << "the body reader comes before the staff check";
    EXPECT_EQ(outcome(put("not json", "")), "401 api_token: Invalid API token.");
    // The body itself is fine here, so the 415 comes from the content type alone.
    auto wrong_type = call(*srv, "PUT", "/api/v1/site-settings", staff, "{}", "text/plain");
    EXPECT_EQ(wrong_type.status, 415);
    EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(put(R"({"signups_enabled":false})", staff).status, 200);
    EXPECT_EQ(call(*srv, "POST", "/api/v1/site-settings", staff, "{}").status, 405);
    // Read after the refused POST, this shows the value the accepted PUT stored just before it.
    EXPECT_EQ(current().find(R"("signups_enabled":false)"), 1u);
}

}  // namespace
