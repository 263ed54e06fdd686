// The user endpoints over HTTP: who may call what, account create/list/read/update/deactivate, the
// activity text, pings reaching the pinged user's event stream, history visibility and paging, user
// suggestions and the username and slug checks.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "../shared/refused_tokens.hpp"
#include "db/event.hpp"
#include "db/event_scope.hpp"

namespace {

using apitest::call;
using apitest::error_of;
using apitest::json;
using apitest::outcome;
using apitest::sql;

class ApiUser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(
            vtest::ServerProcess::Options{.extra_args = {"--sse-timeout", "120s", "--sse-keepalive-interval", "400ms"}, .tag = "apiuser"});
        apitest::make_user(*srv, "ann");
        apitest::make_user(*srv, "bob");
        apitest::make_user(*srv, "chief", true);
        apitest::make_user(*srv, "idle");
        sql(*srv, "update user_ set is_active = false where username = 'idle'");
        apitest::make_team(*srv, "core", "ann");
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    static vtest::HttpResponse get(const std::string& target, const std::string& token = "") {
        return call(*srv, "GET", "/api/v1" + target, token);
    }
    static vtest::HttpResponse put(const std::string& target, const std::string& token, const std::string& body) {
        return call(*srv, "PUT", "/api/v1" + target, token, body);
    }
    static vtest::HttpResponse post(const std::string& target, const std::string& token, const std::string& body) {
        return call(*srv, "POST", "/api/v1" + target, token, body);
    }
    static std::vector<std::string> usernames(const boost::json::value& page, const std::string& key = "username") {
        std::vector<std::string> out;
        for (const auto& u : page.at("results").as_array()) out.emplace_back(u.at(key).as_string());
        return out;
    }
    static std::vector<std::string> keys_of(const boost::json::object& o) {
        std::vector<std::string> keys;
        for (const auto& kv : o) keys.emplace_back(kv.key());
        return keys;
    }
    // The event ids of a user's history met paging forward from `target` (a path below /api/v1) with `token`,
    // every page but the last full; the previous links from the last page lead back through the same pages.
    static std::vector<std::int64_t> history_both_ways(std::string target, const std::string& token, std::size_t per_page) {
        const std::string root = "http://127.0.0.1/api/v1";
        auto ids = [](const boost::json::value& page) {
            std::vector<std::int64_t> out;
            for (const auto& e : page.at("results").as_array()) out.push_back(e.at("id").as_int64());
            return out;
        };
        std::vector<std::vector<std::int64_t>> pages;
        std::vector<std::int64_t> met;
        boost::json::value page;
        for (int guard = 0; guard < 200; ++guard) {
            page = json(get(target, token));
            pages.push_back(ids(page));
            met.insert(met.end(), pages.back().begin(), pages.back().end());
            if (page.at("next").is_null()) break;
            EXPECT_EQ(pages.back().size(), per_page) << "page " << pages.size();
            target = std::string(page.at("next").as_string()).substr(root.size());
        }
        for (std::size_t p = pages.size() - 1; p > 0; --p) {
            if (page.at("previous").is_null()) {
                ADD_FAILURE() << "no previous link on page " << p + 1;
                break;
            }
            page = json(get(std::string(page.at("previous").as_string()).substr(root.size()), token));
            EXPECT_EQ(ids(page), pages[p - 1]) << "page " << p;
        }
        return met;
    }
    static vtest::ServerProcess* srv;
};
vtest::ServerProcess* ApiUser::srv = nullptr;

TEST_F(ApiUser, AccessMatrixOverEveryRoute) {
    struct Case {
        std::string method, target, body;
        int self, other, staff, inactive, anonymous;  // callers: ann, bob, chief, idle, no token
    };
    const Case cases[] = {
        {"GET", "/check-username?username=zed", "", 200, 200, 200, 200, 200},
        {"GET", "/suggest-users?search=an", "", 200, 200, 200, 200, 200},
        {"GET", "/users", "", 403, 403, 200, 403, 401},
        {"POST", "/users", R"({"username":"admin","email":"a@example.com","name":"A"})", 403, 403, 409, 403, 401},
        {"GET", "/users/self", "", 200, 200, 200, 403, 401},
        {"GET", "/users/ann", "", 200, 403, 200, 403, 401},
        {"PUT", "/users/ann", "{}", 200, 403, 200, 403, 401},
        {"DELETE", "/users/ghost", "", 403, 403, 404, 403, 401},
        {"GET", "/users/ann/activity", "", 200, 200, 200, 200, 200},
        {"PUT", "/users/ann/activity", R"({"activity":"matrix"})", 200, 403, 200, 403, 401},
        {"POST", "/users/ann/ping", R"({"body":"hi"})", 201, 403, 403, 403, 401},
        {"GET", "/users/ann/history", "", 200, 200, 200, 403, 200},
        {"GET", "/check-team-slug?slug=fresh", "", 200, 200, 200, 200, 200},
        {"GET", "/users/ann/check-repo-slug?slug=fresh", "", 200, 200, 200, 200, 200},
        {"GET", "/teams/core/check-repo-slug?slug=fresh", "", 200, 200, 200, 200, 200},
    };
    const std::string tokens[] = {"tok-ann", "tok-bob", "tok-chief", "tok-idle", ""};
    for (const auto& c : cases) {
        const int expected[] = {c.self, c.other, c.staff, c.inactive, c.anonymous};
        for (int i = 0; i < 5; ++i) {
            auto r = call(*srv, c.method, "/api/v1" + c.target, tokens[i], c.body);
            EXPECT_EQ(r.status, expected[i]) << c.method << " " << c.target << " as '" << tokens[i] << "': " << r.body;
            if (r.status == 404 && c.method != "DELETE") ADD_FAILURE() << "placeholder answer for " << c.target;
        }
    }
    // The inactive caller's refusal names the account, the anonymous one the token.
    EXPECT_EQ(error_of(get("/users/self", "tok-idle")), "403 user_inactive: User account is inactive.");
    EXPECT_EQ(error_of(get("/users", "")), "401 api_token: Invalid API token.");
    EXPECT_EQ(error_of(get("/users", "tok-ann")), "403 staff_only: Only available to staff.");
    // A literal segment wins: "self" is never a username, and PATCH is no method of the user path.
    EXPECT_EQ(json(get("/users/self", "tok-bob")).at("username").as_string(), "bob");
    EXPECT_EQ(call(*srv, "PATCH", "/api/v1/users/ann", "tok-ann", "{}").status, 405);
}

TEST_F(ApiUser, CreateUserStoresTheAccountAndItsEvent) {
    auto r = post("/users", "tok-chief", R"({"username":"Carol","email":"Carol@Example.com","name":"","password":"ignored"})");
    ASSERT_EQ(r.status, 201) << r.body;
    auto v = json(r).as_object();
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"uuid", "username", "email", "name", "activity", "activity_updated_at", "is_staff",
                                                    "is_active", "ping_mentions_enabled", "ping_mentions_team_only", "created_at"}));
    EXPECT_EQ(v.at("username").as_string(), "Carol");
    EXPECT_EQ(v.at("name").as_string(), "");
    EXPECT_EQ(v.at("is_staff").as_bool(), false);
    EXPECT_EQ(v.at("is_active").as_bool(), true);
    EXPECT_EQ(v.at("activity").as_string(), "");
    EXPECT_TRUE(v.at("activity_updated_at").is_null());
    EXPECT_EQ(sql(*srv, "select hashed_password from user_ where username = 'Carol'"), "!");
    EXPECT_EQ(sql(*srv,
                  "select count(*) || ' ' || coalesce(min(actor_user_id)::text, 'none') || ' ' || min(summary->>'username') || ' ' || "
                  "(min(scopes[1]) = 'user:' || (select id from user_ where username = 'Carol')) from event where kind = 'user-created'"),
              "1 none Carol true");

    // The array form, with the staff flag.
    auto staff = post("/users", "tok-chief", R"(["dave","dave@example.com","Dave",true])");
    ASSERT_EQ(staff.status, 201) << staff.body;
    EXPECT_EQ(json(staff).at("is_staff").as_bool(), true);
}

TEST_F(ApiUser, CreateUserRefusals) {
    struct Case {
        std::string token, body;
        int status;
        std::string answer;  // error_of, or the plain-text start
    };
    const Case cases[] = {
        {"tok-chief", R"({"username":"ANN","email":"new1@example.com","name":"x"})", 409,
         "409 constraint_violation: user with username 'ANN' already exists"},
        {"tok-chief", R"({"username":"fresh1","email":"ANN@EXAMPLE.COM","name":"x"})", 409,
         "409 constraint_violation: user with email 'ANN@EXAMPLE.COM' already exists"},
        {"tok-chief", R"({"username":"Admin","email":"new2@example.com","name":"x"})", 409,
         "409 constraint_violation: username 'Admin' is reserved"},
        {"tok-chief", R"({"username":"Repo.GIT","email":"new2@example.com","name":"x"})", 409,
         "409 constraint_violation: username 'Repo.GIT' is reserved"},
        {"tok-chief", R"({"username":"x","email":"new3@example.com","name":"x"})", 409,
         "409 constraint_violation: username 'x' must be 2-20 characters of letters, numbers, '_' or '-'"},
        {"tok-chief", R"({"username":" spaced","email":"new3@example.com","name":"x"})", 409,
         "409 constraint_violation: username ' spaced' must be 2-20 characters of letters, numbers, '_' or '-'"},
        {"tok-chief", R"({"username":"fresh2","email":"no-at-sign","name":"x"})", 409, "409 valid_user_email: Constraint violation."},
        {"tok-ann", R"({"username":"fresh3","email":"new4@example.com","name":"x"})", 403, "403 staff_only: Only available to staff."},
        {"tok-chief", R"({"username":"fresh4","name":"x"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `email`"},
        {"tok-chief", R"({"username":"fresh4","email":"a@example.com","name":"x","is_staff":null})", 422,
         "Failed to deserialize the JSON body"},
        {"tok-chief", R"(["fresh4","a@example.com"])", 422, "Failed to deserialize the JSON body"},
        {"tok-chief", R"("just text")", 422, "Failed to deserialize the JSON body into the target type: invalid type: string"},
        {"tok-chief", R"({"username":"a","username":"b","email":"a@example.com","name":"x"})", 422, "Failed to deserialize the JSON body"},
        {"tok-chief", R"({"username":)", 400, "Failed to parse the request body as JSON"},
    };
    for (const auto& c : cases) {
        auto r = post("/users", c.token, c.body);
        EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
        if (c.answer.starts_with(std::to_string(r.status) + " ")) EXPECT_EQ(error_of(r), c.answer) << c.body;
        else EXPECT_EQ(r.body.rfind(c.answer, 0), 0u) << c.body << ": " << r.body;
    }
    // A body that is not JSON at all is refused by its content type first.
    EXPECT_EQ(call(*srv, "POST", "/api/v1/users", "tok-chief", "username=x", "application/x-www-form-urlencoded").status, 415);
    EXPECT_EQ(sql(*srv, "select count(*) from user_ where username like 'fresh%'"), "0");
}

TEST_F(ApiUser, ListPagesFiltersAndOrders) {
    auto before = std::stoi(sql(*srv, "select count(*) from user_"));
    for (int i = 0; i < 24; ++i) {
        std::string n = "lst" + std::to_string(100 + i);
        ASSERT_EQ(post("/users", "tok-chief",
                       R"({"username":")" + n + R"(","email":")" + n + R"(@list.example","name":"List )" + std::to_string(i) + R"("})")
                      .status,
                  201);
    }
    sql(*srv,
        "update user_ set created_at = '2030-01-01'::timestamptz + (substr(username, 4)::int - 100) * interval '1 minute' where username like 'lst%'");
    const int total = before + 24;

    auto first = get("/users?username=lst", "tok-chief");
    ASSERT_EQ(first.status, 200) << first.body;
    auto page = json(first);
    EXPECT_EQ(keys_of(page.as_object()), (std::vector<std::string>{"next", "previous", "results"}));
    EXPECT_EQ(usernames(page).size(), 20u);
    EXPECT_EQ(usernames(page).front(), "lst100");
    EXPECT_TRUE(page.at("previous").is_null());
    EXPECT_EQ(page.at("next").as_string(), "http://127.0.0.1/api/v1/users?username=lst&page=2");

    auto second = json(get("/users?username=lst&page=2", "tok-chief"));
    EXPECT_EQ(usernames(second), (std::vector<std::string>{"lst120", "lst121", "lst122", "lst123"}));
    EXPECT_TRUE(second.at("next").is_null());
    EXPECT_EQ(second.at("previous").as_string(), "http://127.0.0.1/api/v1/users?username=lst");

    auto newest = json(get("/users?username=lst&ordering=-created_at&per_page=3", "tok-chief"));
    EXPECT_EQ(usernames(newest), (std::vector<std::string>{"lst123", "lst122", "lst121"}));
    auto unknown_order = json(get("/users?username=lst&ordering=name&per_page=2", "tok-chief"));
    EXPECT_EQ(usernames(unknown_order), (std::vector<std::string>{"lst100", "lst101"}));

    // Page size and number limits.
    EXPECT_EQ(usernames(json(get("/users?per_page=0&username=lst", "tok-chief"))).size(), 1u);
    EXPECT_EQ(usernames(json(get("/users?per_page=500", "tok-chief"))).size(), static_cast<std::size_t>(std::min(total, 100)));
    auto zero = json(get("/users?page=0&per_page=2&username=lst", "tok-chief"));
    EXPECT_EQ(usernames(zero), (std::vector<std::string>{"lst100", "lst101"}));
    EXPECT_TRUE(zero.at("previous").is_null());
    auto beyond = json(get("/users?page=99&username=lst", "tok-chief"));
    EXPECT_TRUE(beyond.at("results").as_array().empty());
    EXPECT_TRUE(beyond.at("next").is_null());
    EXPECT_FALSE(beyond.at("previous").is_null());

    // Filters: alternatives among the texts, flags, team membership; unknown keys ignored.
    sql(*srv, "update user_ set is_active = false where username = 'lst105'");
    EXPECT_EQ(usernames(json(get("/users?username=LST105&email=lst106@", "tok-chief"))), (std::vector<std::string>{"lst105", "lst106"}));
    EXPECT_EQ(usernames(json(get("/users?username=lst&is_active=false", "tok-chief"))), (std::vector<std::string>{"lst105"}));
    EXPECT_EQ(usernames(json(get("/users?username=lst&is_active=&per_page=100", "tok-chief"))).size(), 24u);
    EXPECT_EQ(usernames(json(get("/users?name=list%202&is_staff=false", "tok-chief"))),
              (std::vector<std::string>{"lst102", "lst120", "lst121", "lst122", "lst123"}));
    EXPECT_EQ(usernames(json(get("/users?team_slug=core", "tok-chief"))), (std::vector<std::string>{"ann"}));
    EXPECT_EQ(usernames(json(get("/users?username=lst10&uuid=00000000-0000-0000-0000-000000000000", "tok-chief"))).size(), 10u);

    // Wildcards of the text filters are meant: "_" matches one character, "\_" only itself; a trailing
    // backslash is no error.
    EXPECT_EQ(usernames(json(get("/users?username=l_t100", "tok-chief"))), (std::vector<std::string>{"lst100"}));
    EXPECT_TRUE(json(get("/users?username=l%5C_t100", "tok-chief")).at("results").as_array().empty());
    EXPECT_EQ(get("/users?username=lst%5C", "tok-chief").status, 200);

    struct Refusal {
        std::string target, token, answer;
    };
    const Refusal refusals[] = {
        {"/users?is_active=yes", "tok-chief",
         "400 <not json> Failed to deserialize query string: provided string was not `true` or `false`"},
        {"/users?username=a&username=b", "tok-chief", "400 <not json> Failed to deserialize query string: duplicate field `username`"},
        {"/users?per_page=x", "tok-chief", "400 <not json> Failed to deserialize query string: invalid digit found in string"},
        {"/users?team_slug=Core", "tok-chief", "404 not_found: team with slug 'Core' not found."},
        {"/users?team_slug=none", "tok-ann", "403 staff_only: Only available to staff."},
        {"/users", "tok-ann", "403 staff_only: Only available to staff."},
        // The token is judged ahead of the query and ahead of the team's lookup.
        {"/users?per_page=x", "", "401 api_token: Invalid API token."},
        {"/users?is_active=yes", "tok-idle", "403 user_inactive: User account is inactive."},
        {"/users?team_slug=Core", "tok-idle", "403 user_inactive: User account is inactive."},
        {"/users", "tok-idle", "403 user_inactive: User account is inactive."},
    };
    for (const auto& c : refusals) EXPECT_EQ(error_of(get(c.target, c.token)), c.answer) << c.target;
}

TEST_F(ApiUser, ReadsOfSelfOthersAndActivity) {
    apitest::make_user(*srv, "reader");
    auto self = json(get("/users/self", "tok-reader"));
    EXPECT_EQ(self.at("username").as_string(), "reader");
    EXPECT_EQ(self.at("email").as_string(), "reader@example.com");
    EXPECT_EQ(self.at("activity").as_string(), "");
    EXPECT_EQ(self.as_object().find("browser_notifications_enabled"), self.as_object().end());
    EXPECT_EQ(get("/users/reader", "tok-reader").status, 200);
    EXPECT_EQ(error_of(get("/users/READER", "tok-reader")), "403 staff_or_self: Only available to the user themselves.");
    EXPECT_EQ(error_of(get("/users/nobody", "tok-reader")), "403 staff_or_self: Only available to the user themselves.");
    EXPECT_EQ(json(get("/users/READER", "tok-chief")).at("username").as_string(), "reader");
    EXPECT_EQ(error_of(get("/users/Nobody", "tok-chief")), "404 not_found: user with username 'Nobody' not found.");
    auto idle = json(get("/users/idle", "tok-chief"));
    EXPECT_EQ(idle.at("is_active").as_bool(), false);

    // The activity is public for active users, with or without a token of any kind.
    EXPECT_EQ(get("/users/reader/activity").body, R"({"activity":"","activity_updated_at":null})");
    EXPECT_EQ(get("/users/Reader/activity", "not-a-token").body, R"({"activity":"","activity_updated_at":null})");
    EXPECT_EQ(error_of(get("/users/idle/activity")), "404 user: user with username 'idle' not found.");
    EXPECT_EQ(error_of(get("/users/Ghost/activity")), "404 not_found: user with username 'Ghost' not found.");
}

TEST_F(ApiUser, UpdateRulesConstraintsAndEvents) {
    apitest::make_user(*srv, "upd");
    apitest::make_user(*srv, "upd2");
    auto events = [] { return sql(*srv, "select count(*) from event where kind = 'user-updated'"); };
    auto start = events();

    struct Case {
        std::string target, token, body, answer;
    };
    const Case refusals[] = {
        {"/users/upd", "tok-upd", R"({"activity":""})", "400 activity: Update activity via '/api/v1/users/upd/activity'."},
        {"/users/UPD", "tok-chief", R"({"activity":"x"})", "400 activity: Update activity via '/api/v1/users/UPD/activity'."},
        {"/users/upd", "tok-upd", R"({"is_staff":false})", "403 staff_only_fields: These fields cannot be updated."},
        {"/users/upd2", "tok-upd", R"({"username":"upd"})", "403 staff_only_fields: Username cannot be updated."},
        {"/users/UPD", "tok-upd", R"({"name":"x"})", "403 staff_or_self: Only available to the user themselves."},
        {"/users/ghost", "tok-upd", R"({"name":"x"})", "403 staff_or_self: Only available to the user themselves."},
        {"/users/ghost", "tok-chief", R"({"name":"x"})", "404 not_found: user with username 'ghost' not found."},
        {"/users/upd", "tok-chief", R"({"username":"Admin"})", "409 constraint_violation: username 'Admin' is reserved"},
        {"/users/upd", "tok-chief", R"({"username":"UPD2"})", "409 constraint_violation: user with username 'UPD2' already exists"},
        {"/users/upd", "tok-chief", R"({"username":"a b"})",
         "409 constraint_violation: username 'a b' must be 2-20 characters of letters, numbers, '_' or '-'"},
        {"/users/upd", "tok-upd", R"({"email":"UPD2@example.com"})",
         "409 constraint_violation: user with email 'UPD2@example.com' already exists"},
        {"/users/upd", "tok-upd", R"({"email":"broken"})", "409 valid_user_email: Constraint violation."},
    };
    for (const auto& c : refusals) EXPECT_EQ(error_of(put(c.target, c.token, c.body)), c.answer) << c.target << " " << c.body;
    EXPECT_EQ(put("/users/upd", "tok-upd", R"({"name":1})").status, 422);
    EXPECT_EQ(events(), start);

    // Nothing changed: no event; null members are absent ones; unknown members are ignored.
    EXPECT_EQ(put("/users/upd", "tok-upd", R"({"activity":null,"email":"upd@example.com","browser_notifications_enabled":true})").status,
              200);
    EXPECT_EQ(sql(*srv, "select browser_notifications_enabled from user_ where username = 'upd'"), "f");
    EXPECT_EQ(events(), start);

    // The own e-mail address, by the user: one event with one scope.
    auto own = put("/users/upd", "tok-upd", R"({"email":"Upd.New@example.com","name":"Up D"})");
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(json(own).at("email").as_string(), "Upd.New@example.com");
    EXPECT_EQ(
        sql(*srv,
            "select array_length(scopes, 1) || ' ' || (summary->>'username') from event where kind = 'user-updated' order by id desc limit 1"),
        "1 upd");

    // A rename by staff that changes only the letter case is a change; the event has both users' scopes.
    auto renamed = put("/users/upd", "tok-chief", R"({"username":"Upd"})");
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(json(renamed).at("username").as_string(), "Upd");
    EXPECT_EQ(
        sql(*srv,
            "select array_length(scopes, 1) || ' ' || (summary->>'username') from event where kind = 'user-updated' order by id desc limit 1"),
        "2 Upd");
    // The gate compares the path with the caller's own name byte for byte.
    EXPECT_EQ(put("/users/Upd", "tok-upd", R"({"name":"again"})").status, 200);
    EXPECT_EQ(error_of(put("/users/upd", "tok-upd", R"({"name":"again"})")), "403 staff_or_self: Only available to the user themselves.");

    // Staff may clear the own staff flag.
    apitest::make_user(*srv, "boss", true);
    EXPECT_EQ(json(put("/users/boss", "tok-boss", R"({"is_staff":false})")).at("is_staff").as_bool(), false);
}

TEST_F(ApiUser, ARefusedTokenComesFirstAndStoresNothing) {
    const std::vector<apitest::RestWrite> writes{
        {"a fine account", "POST", "/api/v1/users", R"({"username":"fresh","email":"fresh@example.com","name":"Fresh"})"},
        {"an over-long name", "POST", "/api/v1/users",
         R"({"username":"fresh","email":"f@example.com","name":")" + std::string(300, 'n') + R"("})"},
        {"a body missing a member", "POST", "/api/v1/users", R"({"username":"fresh"})"},
        {"a change of another account", "PUT", "/api/v1/users/bob", R"({"name":"Robert"})"},
        {"a staff-only field", "PUT", "/api/v1/users/bob", R"({"is_staff":true})"},
        {"the activity text", "PUT", "/api/v1/users/bob", R"({"activity":"busy"})"},
        {"no such account", "PUT", "/api/v1/users/nobody", R"({"name":"N"})"},
        {"a deactivation of another account", "DELETE", "/api/v1/users/bob", ""},
        {"no such account to deactivate", "DELETE", "/api/v1/users/nobody", ""},
    };
    const std::vector<std::string> tables{"user_", "event", "form_send"};
    for (const auto& owner : apitest::staff_and_plain(*srv, "us")) {
        apitest::expect_rest_refusals_first(*srv, owner, writes, tables);
        // A token's own account: a change and a deactivation of oneself are refused alike.
        const std::string own = "/api/v1/users/" + owner.username;
        apitest::expect_rest_refusals_first(
            *srv, owner, {{"a change of oneself", "PUT", own, R"({"name":"Changed"})"}, {"a deactivation of oneself", "DELETE", own, ""}},
            tables);
    }
    EXPECT_EQ(outcome(put("/users/nobody", "tok-chief", R"({"name":"N"})")), "404 not_found: user with username 'nobody' not found.");
}

TEST_F(ApiUser, DeactivationEndsTokenAccess) {
    apitest::make_user(*srv, "leaver");
    auto repo =
        post("/users/leaver/repos", "tok-leaver", R"({"name":"p","slug":"private-notes","visibility":"private","default_branch":"main"})");
    ASSERT_EQ(repo.status, 201) << repo.body;
    std::string clone = "git -c credential.helper= clone -q http://x:tok-leaver@127.0.0.1:" + std::to_string(srv->port()) +
                        "/leaver/private-notes.git " + srv->work_dir() + "/leaver-clone";
    apitest::sh(clone + " 2>&1");

    EXPECT_EQ(error_of(call(*srv, "DELETE", "/api/v1/users/LEAVER", "tok-leaver")),
              "403 staff_or_self: Only available to the user themselves.");
    auto done = call(*srv, "DELETE", "/api/v1/users/leaver", "tok-leaver");
    EXPECT_EQ(done.status, 204);
    EXPECT_EQ(done.body, "");
    EXPECT_FALSE(done.header("content-type").has_value());
    EXPECT_EQ(error_of(get("/users/self", "tok-leaver")), "403 user_inactive: User account is inactive.");
    EXPECT_EQ(error_of(get("/users/leaver/activity")), "404 user: user with username 'leaver' not found.");
    EXPECT_EQ(json(get("/users/leaver", "tok-chief")).at("is_active").as_bool(), false);
    EXPECT_EQ(sql(*srv, "select status from api_token where user_id = (select id from user_ where username = 'leaver')"), "active");
    // The token no longer opens the private repository over Git either.
    EXPECT_THROW(apitest::sh(clone + "-again 2>&1"), std::runtime_error);

    // Deactivating again, by staff under any letter case, answers the same; a missing user is 404 for staff.
    EXPECT_EQ(call(*srv, "DELETE", "/api/v1/users/LEAVER", "tok-chief").status, 204);
    EXPECT_EQ(error_of(call(*srv, "DELETE", "/api/v1/users/ghost", "tok-chief")), "404 not_found: user with username 'ghost' not found.");
    // Staff bring the account back.
    EXPECT_EQ(put("/users/leaver", "tok-chief", R"({"is_active":true})").status, 200);
    EXPECT_EQ(get("/users/self", "tok-leaver").status, 200);
}

// On a server of its own: the rule counts every active staff user of the site.
TEST(ApiUserLastStaff, TheLastActiveStaffUserKeepsStaffAndStaysActive) {
    vtest::ServerProcess own(vtest::ServerProcess::Options{.tag = "apiuserstaff"});
    apitest::make_user(own, "solo", true);
    apitest::make_user(own, "deputy", true);
    auto outcome = [&own](const std::string& method, const std::string& who, const std::string& body = "") {
        auto r = call(own, method, "/api/v1/users/" + who.substr(0, who.find(':')), "tok-" + who.substr(who.find(':') + 1), body);
        return r.status < 300 ? std::to_string(r.status) : error_of(r);
    };
    const std::string last = "409 last_staff: At least one active staff user must remain.";
    // While another staff user is active, either may give up staff.
    EXPECT_EQ(outcome("PUT", "deputy:deputy", R"({"is_staff":false})"), "200");
    for (const char* body : {R"({"is_staff":false})", R"({"is_active":false})", R"({"is_staff":false,"name":"Solo"})"})
        EXPECT_EQ(outcome("PUT", "solo:solo", body), last) << body;
    EXPECT_EQ(outcome("DELETE", "solo:solo"), last);
    EXPECT_EQ(outcome("PUT", "solo:solo", R"({"is_staff":true,"name":"Solo"})"), "200") << "a change that keeps staff passes";
    EXPECT_EQ(sql(own, "select is_staff::text || ' ' || is_active::text || ' ' || name from user_ where username = 'solo'"),
              "true true Solo");
    // With a second staff user again, the first may step down.
    EXPECT_EQ(outcome("PUT", "deputy:solo", R"({"is_staff":true})"), "200");
    EXPECT_EQ(outcome("PUT", "solo:solo", R"({"is_staff":false})"), "200");
    EXPECT_EQ(outcome("DELETE", "deputy:deputy"), last) << "staff and active: the same rule for deactivation";
}

TEST_F(ApiUser, ActivityTextTimesEventsAndLimits) {
    apitest::make_user(*srv, "act");
    apitest::make_team(*srv, "acts", "act");
    auto count = [] {
        return sql(*srv, "select count(*) from event where kind = 'user-activity-updated' and summary->>'username' = 'act'");
    };

    EXPECT_EQ(put("/users/act/activity", "tok-act", R"({"activity":""})").body, R"({"activity":"","activity_updated_at":null})");
    EXPECT_EQ(count(), "0");
    auto set = json(put("/users/act/activity", "tok-act", R"({"activity":"  reviewing  ","extra":1})"));
    EXPECT_EQ(set.at("activity").as_string(), "  reviewing  ");
    ASSERT_FALSE(set.at("activity_updated_at").is_null());
    EXPECT_EQ(count(), "1");
    EXPECT_EQ(sql(*srv, "select scopes::text from event where kind = 'user-activity-updated' and summary->>'username' = 'act'"),
              "{team:" + sql(*srv, "select id from team where slug = 'acts'") +
                  ",user:" + sql(*srv, "select id from user_ where username = 'act'") + "}");
    // The same text again: no event, the time stays.
    auto again = json(put("/users/act/activity", "tok-act", R"({"activity":"  reviewing  "})"));
    EXPECT_EQ(again.at("activity_updated_at"), set.at("activity_updated_at"));
    EXPECT_EQ(count(), "1");
    EXPECT_EQ(json(get("/users/act/activity")).at("activity").as_string(), "  reviewing  ");
    // Clearing a text is a change with a time.
    auto cleared = json(put("/users/act/activity", "tok-act", R"({"activity":""})"));
    EXPECT_EQ(cleared.at("activity").as_string(), "");
    EXPECT_FALSE(cleared.at("activity_updated_at").is_null());
    EXPECT_EQ(count(), "2");

    // 1000 characters of four bytes pass; 1001 do not.
    std::string emoji;
    for (int i = 0; i < 1000; ++i) emoji += "\xF0\x9F\x98\x80";
    EXPECT_EQ(put("/users/act/activity", "tok-act", R"({"activity":")" + emoji + R"("})").status, 200);
    struct Case {
        std::string target, token, body, answer;
    };
    const Case refusals[] = {
        {"/users/act/activity", "tok-act", R"({"activity":")" + std::string(1001, 'a') + R"("})",
         "400 invalid_activity: activity must be 1000 characters or fewer."},
        {"/users/ACT/activity", "tok-act", R"({"activity":"x"})", "403 staff_or_self: Only available to the user themselves."},
        {"/users/ghost/activity", "tok-act", R"({"activity":")" + std::string(1001, 'a') + R"("})",
         "403 staff_or_self: Only available to the user themselves."},
        {"/users/ghost/activity", "tok-chief", R"({"activity":"x"})", "404 not_found: user with username 'ghost' not found."},
    };
    for (const auto& c : refusals) EXPECT_EQ(error_of(put(c.target, c.token, c.body)), c.answer) << c.target;
    EXPECT_EQ(put("/users/act/activity", "tok-act", R"({"activity":null})").status, 422);
    EXPECT_EQ(put("/users/act/activity", "tok-act", "{}").status, 422);
    // Staff set the activity of an inactive user.
    EXPECT_EQ(json(put("/users/IDLE/activity", "tok-chief", R"({"activity":"away"})")).at("activity").as_string(), "away");
}

TEST_F(ApiUser, PingReachesThePingedUsersStream) {
    apitest::make_user(*srv, "pinger");
    apitest::make_user(*srv, "pinged");
    apitest::make_team(*srv, "pingteam", "pinger");
    apitest::make_team(*srv, "pingteam", "pinged");

    vtest::OpenStream stream(srv->port(),
                             {.target = "/api/v1/tail-events?scope=self", .headers = {{"authorization", "Bearer tok-pinged"}}});
    ASSERT_TRUE(stream.wait_for(": ok\n\n")) << stream.current().body;
    auto r = post("/users/PINGED/ping", "tok-pinger", R"({"body":"  \u00a0look at #4\n"})");
    ASSERT_EQ(r.status, 201) << r.body;
    auto v = json(r).as_object();
    EXPECT_EQ(keys_of(v),
              (std::vector<std::string>{"id", "kind", "actor_user_uuid", "actor_user_username", "scopes", "summary", "created_at"}));
    EXPECT_EQ(v.at("kind").as_string(), "user-mention");
    EXPECT_EQ(v.at("actor_user_username").as_string(), "pinger");
    const auto& summary = v.at("summary").as_object();
    EXPECT_EQ(summary.at("mention_kind").as_string(), "ping");
    EXPECT_EQ(summary.at("body").as_string(), "look at #4");
    EXPECT_EQ(summary.at("actor_username").as_string(), "pinger");
    EXPECT_EQ(summary.at("mentioned_username").as_string(), "pinged");
    EXPECT_EQ(v.at("scopes").as_array().size(), 2u);
    std::string id = std::to_string(v.at("id").as_int64());
    ASSERT_TRUE(stream.wait_for("id: " + id + "\nevent: user-mention\n")) << stream.current().body;

    // A ping to oneself has one scope, whatever the settings.
    sql(*srv, "update user_ set ping_mentions_enabled = false where username = 'pinger'");
    auto self = post("/users/pinger/ping", "tok-pinger", "{}");
    ASSERT_EQ(self.status, 201) << self.body;
    EXPECT_EQ(json(self).at("scopes").as_array().size(), 1u);
    EXPECT_EQ(json(self).at("summary").at("body").as_string(), "");

    std::string max(240, 'x'), multibyte;
    for (int i = 0; i < 240; ++i) multibyte += "\xC3\xA9";
    EXPECT_EQ(post("/users/pinged/ping", "tok-pinger", R"({"body":" )" + multibyte + R"( "})").status, 201);
    apitest::make_user(*srv, "stranger");
    sql(*srv, "insert into team (name, slug, is_active) values ('dead', 'deadteam', false)");
    sql(*srv,
        "insert into team_member (team_id, user_id, role) select t.id, u.id, 'member' from team t, user_ u where t.slug = 'deadteam' and u.username in "
        "('stranger', 'pinged')");
    struct Case {
        std::string target, token, body, answer;
    };
    const Case refusals[] = {
        {"/users/pinged/ping", "tok-pinger", R"({"body":")" + max + R"(x"})", "400 body: body must be 240 characters or fewer."},
        {"/users/pinger/ping", "tok-pinged", R"({"body":"hi"})", "403 ping_mentions_disabled: Ping mentions are disabled for this user."},
        {"/users/pinged/ping", "tok-stranger", R"({"body":"hi"})",
         "403 ping_mentions_team_only: Ping mentions are limited to team members."},
        {"/users/Ghost/ping", "tok-pinger", R"({"body":"hi"})", "404 not_found: user with username 'Ghost' not found."},
        {"/users/IDLE/ping", "tok-pinger", R"({"body":"hi"})", "404 user: user with username 'IDLE' not found."},
    };
    for (const auto& c : refusals) EXPECT_EQ(error_of(post(c.target, c.token, c.body)), c.answer) << c.target;
    EXPECT_EQ(post("/users/pinged/ping", "tok-pinger", R"({"body":null})").status, 422);
    EXPECT_EQ(post("/users/pinged/ping", "tok-pinger", R"({"body":"a","body":"b"})").status, 422);
    // A user who accepts pings from anyone is pinged by a stranger.
    sql(*srv, "update user_ set ping_mentions_team_only = false where username = 'pinged'");
    EXPECT_EQ(post("/users/pinged/ping", "tok-stranger", R"({"body":"hi"})").status, 201);
}

TEST_F(ApiUser, HistoryShowsWhatTheViewerMaySee) {
    apitest::make_user(*srv, "hist");
    apitest::make_user(*srv, "peer");
    apitest::make_team(*srv, "histteam", "hist");
    ASSERT_EQ(post("/users/hist/repos", "tok-hist", R"({"name":"o","slug":"open","visibility":"public","default_branch":"main"})").status,
              201);
    ASSERT_EQ(post("/users/hist/repos", "tok-hist", R"({"name":"s","slug":"shut","visibility":"private","default_branch":"main"})").status,
              201);
    ASSERT_EQ(put("/users/hist/activity", "tok-hist", R"({"activity":"busy"})").status, 200);
    auto kinds = [](const vtest::HttpResponse& r) {
        std::vector<std::string> out;
        auto page = json(r);
        for (const auto& e : page.at("results").as_array())
            out.push_back(std::string(e.at("kind").as_string()) + (e.at("summary").as_object().contains("repo_slug")
                                                                       ? ":" + std::string(e.at("summary").at("repo_slug").as_string())
                                                                       : ""));
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(kinds(get("/users/hist/history")), (V{"user-activity-updated", "repo-created:open"}));
    EXPECT_EQ(kinds(get("/users/hist/history", "tok-peer")), (V{"user-activity-updated", "repo-created:open"}));
    EXPECT_EQ(kinds(get("/users/HIST/history", "tok-hist")), (V{"user-activity-updated", "repo-created:shut", "repo-created:open"}));
    EXPECT_EQ(kinds(get("/users/hist/history", "tok-chief")), (V{"user-activity-updated", "repo-created:open"}));
    // A malformed header reads as anonymous; a token that does not authenticate is refused.
    EXPECT_EQ(call(*srv, "GET", "/api/v1/users/hist/history", "", "", "").status, 200);
    vtest::HttpRequest odd{.target = "/api/v1/users/hist/history", .headers = {{"authorization", "Token abc"}}};
    EXPECT_EQ(srv->request(odd).status, 200);
    EXPECT_EQ(error_of(get("/users/hist/history", "unknown")), "401 api_token: Invalid API token.");
    EXPECT_EQ(error_of(get("/users/ghost/history", "unknown")), "404 not_found: user with username 'ghost' not found.");
    EXPECT_EQ(error_of(get("/users/hist/history", "tok-idle")), "403 user_inactive: User account is inactive.");
    EXPECT_EQ(error_of(get("/users/ghost/history", "tok-idle")), "404 not_found: user with username 'ghost' not found.");
    EXPECT_EQ(error_of(get("/users/idle/history")), "404 user: user with username 'idle' not found.");

    // Filters: kinds, scopes (only those the viewer may see).
    EXPECT_EQ(kinds(get("/users/hist/history?kind[]=repo-created", "tok-hist")), (V{"repo-created:shut", "repo-created:open"}));
    EXPECT_EQ(kinds(get("/users/hist/history?kind[]=no-such-kind")), V{});
    EXPECT_EQ(kinds(get("/users/hist/history?scope[]=repo:hist/shut", "tok-hist")), (V{"repo-created:shut"}));
    EXPECT_EQ(error_of(get("/users/hist/history?scope[]=repo:hist/shut", "tok-peer")), "404 repo_access: Repo not found.");
    EXPECT_EQ(error_of(get("/users/hist/history?scope[]=repo:hist/none")), "404 scope_not_found: Scope 'repo:hist/none' not found.");
    EXPECT_EQ(error_of(get("/users/hist/history?scope[]=bogus")), "400 scope: Invalid scope 'bogus'.");
    // "self" names the caller: an anonymous caller has none, which the scope's lookup refuses as its rule.
    EXPECT_EQ(error_of(get("/users/hist/history?scope[]=self")), "409 self scope requires authentication: Constraint violation.");
    EXPECT_EQ(get("/users/hist/history?scope[]=self", "tok-hist").status, 200);
    EXPECT_EQ(error_of(get("/users/hist/history?before_id=5&after_id=1")), "400 cursor: Only one of before_id or after_id may be set.");
    EXPECT_EQ(get("/users/hist/history?before_id=x").status, 400);

    // Paging by cursor, newest first both ways.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(put("/users/hist/activity", "tok-hist", R"({"activity":"step )" + std::to_string(i) + R"("})").status, 200);
    auto ids = [](const boost::json::value& page) {
        std::vector<std::int64_t> out;
        for (const auto& e : page.at("results").as_array()) out.push_back(e.at("id").as_int64());
        return out;
    };
    auto first = json(get("/users/hist/history?kind[]=user-activity-updated&per_page=2"));
    auto all = ids(json(get("/users/hist/history?kind[]=user-activity-updated&per_page=100")));
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(ids(first), (std::vector<std::int64_t>{all[0], all[1]}));
    EXPECT_TRUE(first.at("previous").is_null());
    std::string next(first.at("next").as_string());
    EXPECT_EQ(next,
              "http://127.0.0.1/api/v1/users/hist/history?kind%5B%5D=user-activity-updated&per_page=2&before_id=" + std::to_string(all[1]));
    auto second = json(get(next.substr(std::string("http://127.0.0.1/api/v1").size())));
    EXPECT_EQ(ids(second), (std::vector<std::int64_t>{all[2], all[3]}));
    EXPECT_FALSE(second.at("previous").is_null());
    auto forward = json(get("/users/hist/history?kind[]=user-activity-updated&per_page=2&after_id=" + std::to_string(all[5])));
    EXPECT_EQ(ids(forward), (std::vector<std::int64_t>{all[3], all[4]}));
    EXPECT_FALSE(forward.at("previous").is_null());
    EXPECT_FALSE(forward.at("next").is_null());
    EXPECT_EQ(ids(json(get("/users/hist/history?kind[]=user-activity-updated&per_page=0"))).size(), 1u);
}

TEST_F(ApiUser, HistoryPassesTheEventVisibilityRuleBeforeItsLimit) {
    // A team's repositories in each state, all created by one member; the history of that member as each
    // kind of caller reads it.
    for (const std::string n : {"vdoer", "vboss", "vmem", "voutsider"}) apitest::make_user(*srv, n);
    apitest::make_team(*srv, "vteam", "vdoer");
    apitest::make_team(*srv, "vteam", "vmem");
    apitest::make_team(*srv, "vteam", "vboss", "owner");
    const std::vector<std::pair<std::string, std::string>> repos = {
        {"vpub", "public"}, {"vpriv", "private"}, {"vgone", "public"}, {"voff", "public"}};
    for (const auto& [slug, visibility] : repos) {
        auto made = post("/teams/vteam/repos", "tok-vdoer",
                         R"({"name":"n","slug":")" + slug + R"(","visibility":")" + visibility + R"(","default_branch":"main"})");
        ASSERT_EQ(made.status, 201) << made.body;
    }
    sql(*srv, "update repo set status = 'deleted' where slug = 'vgone'");
    sql(*srv, "update repo set is_active = false where slug = 'voff'");
    auto slugs = [](const vtest::HttpResponse& r) {
        std::vector<std::string> out;
        const auto page = json(r);  // named: a range-for keeps no temporary but its last one alive
        for (const auto& e : page.at("results").as_array())
            if (e.at("kind").as_string() == "repo-created") out.emplace_back(e.at("summary").at("repo_slug").as_string());
        return out;
    };
    using V = std::vector<std::string>;
    struct Case {
        std::string caller, token;
        V seen;  // newest first
    };
    const Case cases[] = {
        {"anonymous", "", {"vpub"}},
        {"outsider", "tok-voutsider", {"vpub"}},
        {"reader", "tok-vmem", {"vpriv", "vpub"}},
        {"manager", "tok-vboss", {"voff", "vgone", "vpriv", "vpub"}},  // a manager still reads what is inactive or deleted
        {"staff", "tok-chief", {"vgone", "vpub"}},                     // staff reads no private repository here it is not in
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caller);
        EXPECT_EQ(slugs(get("/users/vdoer/history?kind[]=repo-created", c.token)), c.seen);
        // The page is filled from what the caller may see: a page of one is the newest visible event, with a
        // next page exactly when a further visible one follows.
        auto one = json(get("/users/vdoer/history?kind[]=repo-created&per_page=1", c.token));
        ASSERT_EQ(one.at("results").as_array().size(), 1u);
        EXPECT_EQ(std::string(one.at("results").as_array()[0].at("summary").at("repo_slug").as_string()), c.seen.front());
        EXPECT_EQ(one.at("next").is_null(), c.seen.size() == 1);
    }
}

TEST_F(ApiUser, HistoryPagesHoldExactlyTheVisibleEventsInOrder) {
    // One author acts in every kind of scope, in runs of hidden events longer than a page and than a batch of
    // candidates; each viewer pages through the whole history both ways and must meet exactly the events the
    // table lets them see, newest first, every page but the last one full.
    for (const std::string n : {"pgauthor", "pgmember", "pgoutsider"}) apitest::make_user(*srv, n);
    apitest::make_team(*srv, "pgteam", "pgauthor");
    apitest::make_team(*srv, "pgteam", "pgmember");
    vtest::World world(vtest::WorldOptions{.database_url = srv->database_url(), .connections = 1});
    auto user = [&](const std::string& name) { return world.run(models::user::find_by_username(world.db(), name)).value(); };
    const auto author = user("pgauthor");
    const auto outsider = user("pgoutsider");
    const auto team = world.run(models::team::find_by_slug(world.db(), "pgteam")).value();
    const auto pub = world.repo(author, "pgpub", {.team = team.id});
    const auto priv = world.repo(author, "pgpriv", {.team = team.id, .visibility = models::RepoVisibility::Private});
    const auto gone = world.repo(author, "pggone", {.team = team.id});
    sql(*srv, "update repo set status = 'deleted' where id = " + std::to_string(gone.id.value));
    const auto open_pull = world.pull(pub, author);
    const auto outsiders_pull = world.pull(pub, outsider, {.visibility = models::RepoPullVisibility::Private});
    const auto thread = world.thread(priv, author, "plans");

    using models::EventScope;
    struct Scope {
        std::string name;
        std::string kind;
        std::vector<EventScope> scopes;  // besides the author's own user scope
        std::vector<bool> seen;          // anonymous, member, outsider, staff, author
    };
    const std::vector<Scope> scopes = {
        {"public repository", "user-mention", {EventScope::repo(pub.id)}, {true, true, true, true, true}},
        {"private repository", "user-mention", {EventScope::repo(priv.id)}, {false, true, false, false, true}},
        {"deleted repository", "user-mention", {EventScope::repo(gone.id)}, {false, false, false, true, false}},
        {"public pull", "user-mention", {EventScope::repo(pub.id), EventScope::pull(pub.id, open_pull.id)}, {true, true, true, true, true}},
        // The outsider wrote it: its author and the repository's writers see it.
        {"private pull",
         "user-mention",
         {EventScope::repo(pub.id), EventScope::pull(pub.id, outsiders_pull.id)},
         {false, true, true, true, true}},
        {"private thread",
         "user-mention",
         {EventScope::repo(priv.id), EventScope::thread(priv.id, thread.id)},
         {false, true, false, false, true}},
        {"team", "user-mention", {EventScope::team(team.id)}, {false, true, false, false, true}},
        {"activity", "user-activity-updated", {}, {true, true, true, true, true}},
    };
    // Scope indexes, oldest first: runs of 20 of the same scope between single ones.
    std::vector<std::size_t> order = {7, 0};
    for (std::size_t s : {1, 4, 3, 2, 6, 5, 0, 1, 2}) order.insert(order.end(), 20, s);
    for (std::size_t s : {4, 7, 2, 1, 6, 0}) order.push_back(s);
    std::vector<models::NewEvent> batch;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto& s = scopes[order[k]];
        auto carried = s.scopes;
        carried.push_back(EventScope::user(author.id));
        boost::json::object summary{{"mention_kind", "ping"},
                                    {"body", "event " + std::to_string(k)},
                                    {"activity", "step"},
                                    {"actor_username", "pgauthor"},
                                    {"mentioned_username", "pgauthor"}};
        batch.push_back(models::NewEvent{s.kind, author.id, carried, std::move(summary)});
    }
    const auto stored = world.run(models::event::insert_events(world.db(), batch)).value();

    const std::vector<std::pair<std::string, std::string>> viewers = {
        {"anonymous", ""}, {"member", "tok-pgmember"}, {"outsider", "tok-pgoutsider"}, {"staff", "tok-chief"}, {"author", "tok-pgauthor"}};
    for (std::size_t v = 0; v < viewers.size(); ++v) {
        std::vector<std::int64_t> expected;  // newest first
        for (std::size_t k = order.size(); k-- > 0;)
            if (scopes[order[k]].seen[v]) expected.push_back(stored[k].id.value);
        for (std::size_t per_page : {2u, 7u}) {
            SCOPED_TRACE(viewers[v].first + ", " + std::to_string(per_page) + " a page");
            EXPECT_EQ(history_both_ways("/users/pgauthor/history?per_page=" + std::to_string(per_page), viewers[v].second, per_page),
                      expected);
        }
    }
}

TEST_F(ApiUser, HistoryPagesWhereConfinedEventsShownAndHiddenAlternate) {
    for (const std::string n : {"altauthor", "altmember"}) apitest::make_user(*srv, n);
    apitest::make_team(*srv, "altteam", "altauthor");
    apitest::make_team(*srv, "altteam", "altmember");
    vtest::World world(vtest::WorldOptions{.database_url = srv->database_url(), .connections = 1});
    const auto author = world.run(models::user::find_by_username(world.db(), "altauthor")).value();
    const auto team = world.run(models::team::find_by_slug(world.db(), "altteam")).value();
    const auto shown = world.repo(author, "altshown", {.team = team.id, .visibility = models::RepoVisibility::Private});
    const auto hidden = world.repo(author, "althidden", {.team = team.id});
    sql(*srv, "update repo set is_active = false where id = " + std::to_string(hidden.id.value));
    std::vector<models::NewEvent> batch;
    for (int k = 0; k < 24; ++k) {
        const auto repo = k % 2 ? hidden.id : shown.id;
        batch.push_back(models::NewEvent{"repo-updated", author.id, {models::EventScope::repo(repo)}, boost::json::object{}});
    }
    const auto stored = world.run(models::event::insert_events(world.db(), batch)).value();
    std::vector<std::int64_t> expected;  // newest first
    for (std::size_t k = stored.size(); k-- > 0;)
        if (k % 2 == 0) expected.push_back(stored[k].id.value);

    for (std::size_t per_page : {3u, 5u}) {
        SCOPED_TRACE(std::to_string(per_page) + " a page");
        EXPECT_EQ(history_both_ways("/users/altauthor/history?per_page=" + std::to_string(per_page), "tok-altmember", per_page), expected);
    }
}

TEST_F(ApiUser, SuggestionsRankAndFilter) {
    for (const std::string n : {"sugg_a", "suggxa", "sugg-b"}) apitest::make_user(*srv, n);
    apitest::make_user(*srv, "suggoff");
    sql(*srv, "update user_ set is_active = false where username = 'suggoff'");
    auto names = [](const vtest::HttpResponse& r) {
        std::vector<std::string> out;
        auto page = json(r);
        for (const auto& u : page.at("results").as_array()) out.emplace_back(u.at("username").as_string());
        return out;
    };
    using V = std::vector<std::string>;
    auto r = get("/suggest-users?search=%20SUGG_A%20");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(keys_of(json(r).as_object()), (V{"next", "previous", "results"}));
    EXPECT_EQ(keys_of(json(r).at("results").as_array().at(0).as_object()), (V{"uuid", "username", "name"}));
    EXPECT_EQ(names(r).at(0), "sugg_a");
    // "_" and "%" are literal characters of the search's filter: "sugg_" is not "sugg" plus any character.
    // The ranking's prefix criteria take them as wildcards, so sugg-b ranks with sugg_a, and before it by name.
    auto underscore = names(get("/suggest-users?search=sugg_"));
    EXPECT_EQ(underscore, (V{"sugg-b", "sugg_a"}));
    for (const auto& n : underscore) EXPECT_NE(n, "suggxa") << "a wildcard matched";
    apitest::make_user(*srv, "pct");
    sql(*srv, "update user_ set name = 'sugg%b' where username = 'pct'");
    // In the ranking, though, a "%" of the text is a wildcard: "sugg%" ranks every username that starts with
    // "sugg" before pct, whose name holds the "%" itself.
    EXPECT_EQ(names(get("/suggest-users?search=sugg%25")), (V{"sugg-b", "sugg_a", "pct"}));
    for (const auto& n : names(get("/suggest-users?search=sugg&per_page=1"))) EXPECT_NE(n, "suggoff");

    // A team scope ranks its members before users equal on the earlier criteria; an unknown or mis-cased
    // scope changes nothing.
    apitest::make_user(*srv, "pa1");
    apitest::make_user(*srv, "pb1");
    sql(*srv, "update user_ set name = 'Person Alpha' where username = 'pa1'");
    sql(*srv, "update user_ set name = 'Person Beta' where username = 'pb1'");
    apitest::make_team(*srv, "suggteam", "pb1");
    const V plain{"pa1", "pb1"};
    EXPECT_EQ(names(get("/suggest-users?search=person")), plain);
    EXPECT_EQ(names(get("/suggest-users?search=person&scope=%20team:suggteam%20")), (V{"pb1", "pa1"}));
    for (const std::string s : {"Team:suggteam", "team:SuggTeam", "team:", "repo:nope", "repo:a/b/c/d", "repo:x/ann/y", "repo:"})
        EXPECT_EQ(names(get("/suggest-users?search=person&scope=" + s)), plain) << s;
    // The same with a repository in which pb1 opened a thread.
    ASSERT_EQ(
        post("/users/ann/repos", "tok-ann", R"({"name":"s","slug":"sugg-open","visibility":"public","default_branch":"main"})").status,
        201);
    sql(*srv,
        "insert into repo_thread (repo_id, number, title, created_by_id) select r.id, 1, 't', u.id from repo r, user_ u where r.slug = 'sugg-open' and u.username = 'pb1'");
    apitest::make_user(*srv, "pa2");
    sql(*srv, "update user_ set name = 'Person Alpha2' where username = 'pa2'");
    EXPECT_EQ(names(get("/suggest-users?search=person&scope=repo:ann/sugg-open")).at(0), "pb1");
    // Deleted or made inactive, the repository ranks only for those who may still see it: its creator and
    // staff, by their tokens; for anyone else the order is the plain one.
    const auto unscoped = names(get("/suggest-users?search=person"));
    ASSERT_NE(unscoped.at(0), "pb1");
    for (const std::string gone : {"status = 'deleted'", "is_active = false"}) {
        sql(*srv, "update repo set " + gone + " where slug = 'sugg-open'");
        const std::string scoped = "/suggest-users?search=person&scope=repo:ann/sugg-open";
        EXPECT_EQ(names(get(scoped, "tok-ann")).at(0), "pb1") << gone;
        EXPECT_EQ(names(get(scoped, "tok-chief")).at(0), "pb1") << gone;
        EXPECT_EQ(names(get(scoped, "tok-bob")), unscoped) << gone;
        EXPECT_EQ(names(get(scoped)), unscoped) << gone;
        sql(*srv, "update repo set status = 'active', is_active = true where slug = 'sugg-open'");
    }

    // A private repository scope needs a token that may read it; a bad token is refused.
    ASSERT_EQ(
        post("/users/ann/repos", "tok-ann", R"({"name":"s","slug":"sugg-private","visibility":"private","default_branch":"main"})").status,
        201);
    EXPECT_EQ(get("/suggest-users?search=sugg&scope=repo:ann/sugg-private").status, 200);
    EXPECT_EQ(get("/suggest-users?search=sugg&scope=repo:ann/sugg-private", "tok-bob").status, 200);
    EXPECT_EQ(error_of(get("/suggest-users?search=sugg&scope=repo:ann/sugg-private", "unknown")), "401 api_token: Invalid API token.");
    EXPECT_EQ(error_of(get("/suggest-users?search=sugg&scope=repo:ann/sugg-private", "tok-idle")),
              "403 user_inactive: User account is inactive.");

    for (int i = 0; i < 16; ++i) apitest::make_user(*srv, "many" + std::to_string(10 + i));
    auto many = json(get("/suggest-users?search=many"));
    EXPECT_EQ(many.at("results").as_array().size(), 15u);
    EXPECT_TRUE(many.at("next").is_null());

    for (const std::string q : {"", "?search=", "?search=%20%20"})
        EXPECT_EQ(error_of(get("/suggest-users" + q)), "400 search: search is required.") << q;
    EXPECT_EQ(get("/suggest-users?search=a&search=b").status, 400);
}

// The routes that take a token only when given judge in their own order: a malformed query is refused by its
// reader before any token is read; history finds its user before it answers the token; suggestions look a
// token up only for a private repository scope, so a bad one beside any other scope is never refused.
TEST_F(ApiUser, OptionalTokenRoutesJudgeTheirInputFirst) {
    ASSERT_EQ(post("/users/ann/repos", "tok-ann", R"({"name":"o","slug":"opt-open","visibility":"public","default_branch":"main"})").status,
              201);
    ASSERT_EQ(
        post("/users/ann/repos", "tok-ann", R"({"name":"p","slug":"opt-shut","visibility":"private","default_branch":"main"})").status,
        201);
    struct Case {
        std::string target, answer;
    };
    const Case cases[] = {
        {"/suggest-users?search=a&search=b", "400"},
        {"/suggest-users?search=", "400 search: search is required."},
        {"/suggest-users?search=ann", "200"},
        {"/suggest-users?search=ann&scope=repo:ann/opt-open", "200"},
        {"/suggest-users?search=ann&scope=team:core", "200"},
        {"/suggest-users?search=ann&scope=repo:ann/opt-shut", "401 api_token: Invalid API token."},
        {"/users/ann/history?before_id=x", "400"},
        {"/users/ghost/history", "404 not_found: user with username 'ghost' not found."},
        {"/users/ann/history", "401 api_token: Invalid API token."},
    };
    for (const auto& c : cases) {
        const auto r = get(c.target, "unknown");
        EXPECT_EQ(c.answer.size() == 3 ? std::to_string(r.status) : outcome(r), c.answer) << c.target;
    }
}

TEST_F(ApiUser, UsernameCheckAndSuggestion) {
    apitest::make_user(*srv, "taken");
    apitest::make_user(*srv, "taken-2");
    apitest::make_user(*srv, "abcdefghijklmnopqrst");
    struct Case {
        std::string query;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"username=%20Newbie%20", 200, R"({"available":true,"suggestion":null})"},
        {"username=TAKEN", 409, R"({"available":false,"suggestion":"taken-3"})"},
        {"username=abcdefghijklmnopqrst", 409, R"({"available":false,"suggestion":"abcdefghijklmnopqr-2"})"},
        {"username=idle", 409, R"({"available":false,"suggestion":"idle-2"})"},
        {"", 400, R"({"error":"username","detail":"Username is required."})"},
        {"username=%20", 400, R"({"error":"username","detail":"Username is required."})"},
        {"username=a", 400, R"({"error":"invalid_username","detail":"Username format is invalid."})"},
        {"username=abcdefghijklmnopqrstu", 400, R"({"error":"invalid_username","detail":"Username format is invalid."})"},
        {"username=a.b", 400, R"({"error":"invalid_username","detail":"Username format is invalid."})"},
        {"username=a%20b", 400, R"({"error":"invalid_username","detail":"Username format is invalid."})"},
        {"username=%C3%A9t%C3%A9", 400, R"({"error":"invalid_username","detail":"Username format is invalid."})"},
        {"username=Admin", 400, R"({"error":"reserved_username","detail":"This username is reserved."})"},
        {"username=SELF", 400, R"({"error":"reserved_username","detail":"This username is reserved."})"},
    };
    for (const auto& c : cases) {
        auto r = get("/check-username?" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
    }
    EXPECT_EQ(get("/check-username?username=a&username=b").status, 400);
}

TEST_F(ApiUser, SlugChecksAndSuggestions) {
    ASSERT_EQ(post("/users/ann/repos", "tok-ann", R"({"name":"w","slug":"web","visibility":"public","default_branch":"main"})").status,
              201);
    ASSERT_EQ(
        post("/users/ann/repos", "tok-ann", R"({"name":"w","slug":"web-otter","visibility":"public","default_branch":"main"})").status,
        201);
    ASSERT_EQ(post("/users/ann/repos", "tok-ann", R"({"name":"g","slug":"gone","visibility":"public","default_branch":"main"})").status,
              201);
    sql(*srv, "update repo set status = 'deleted', is_active = false where slug = 'gone'");
    ASSERT_EQ(post("/users/bob/repos", "tok-bob", R"({"name":"m","slug":"my-repo","visibility":"private","default_branch":"main"})").status,
              201);
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/users/ALICE/check-repo-slug?slug=xy", 404, R"({"error":"not_found","detail":"user with username 'ALICE' not found."})"},
        {"/users/ANN/check-repo-slug?slug=%20Web%20", 409, R"({"available":false,"suggestion":"web-owl"})"},
        {"/users/ann/check-repo-slug?slug=my-repo", 200, R"({"available":true,"suggestion":null})"},
        {"/users/ann/check-repo-slug?slug=gone", 409, R"({"available":false,"suggestion":"gone-)"},
        {"/users/ann/check-repo-slug?slug=settings", 409, R"({"available":false,"suggestion":"settings-)"},
        {"/users/bob/check-repo-slug?slug=MY-REPO", 409, R"({"available":false,"suggestion":"my-repo-dragonfly"})"},
        {"/users/bob/check-repo-slug?slug=web", 200, R"({"available":true,"suggestion":null})"},
        // The slug rule of every create and rename: 2 to 40 letters, digits, "_" or "-".
        {"/users/ann/check-repo-slug?slug=my_repo", 200, R"({"available":true,"suggestion":null})"},
        {"/users/ann/check-repo-slug?slug=x", 400, R"({"error":"invalid_slug","detail":"Slug format is invalid."})"},
        {"/users/ann/check-repo-slug?slug=" + std::string(41, 'a'), 400, R"({"error":"invalid_slug","detail":"Slug format is invalid."})"},
        {"/check-team-slug?slug=" + std::string(41, 'a'), 400, R"({"error":"invalid_slug","detail":"Slug format is invalid."})"},
        {"/users/ann/check-repo-slug?slug=my.repo", 400, R"({"error":"invalid_slug","detail":"Slug format is invalid."})"},
        {"/users/ann/check-repo-slug?slug=my%20repo", 400, R"({"error":"invalid_slug","detail":"Slug format is invalid."})"},
        {"/users/ann/check-repo-slug", 400, R"({"error":"slug","detail":"Slug is required."})"},
        {"/teams/core/check-repo-slug?slug=web", 200, R"({"available":true,"suggestion":null})"},
        {"/teams/Core/check-repo-slug?slug=web", 404, R"({"error":"not_found","detail":"team with slug 'Core' not found."})"},
        {"/check-team-slug?slug=CORE", 409, R"({"available":false,"suggestion":"core-)"},
        {"/check-team-slug?slug=new-team", 200, R"({"available":true,"suggestion":null})"},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body.rfind(c.body, 0), 0u) << c.target << ": " << r.body;
    }
    EXPECT_EQ(get("/check-team-slug?slug=a&slug=b").status, 400);
    // A suggestion is a slug that could be created: a long slug's candidates past 40 characters are passed over.
    const std::string long36(36, 'l'), long38(38, 'l');
    for (const auto& slug : {long36, long38})
        ASSERT_EQ(
            post("/users/ann/repos", "tok-ann", R"({"name":"l","slug":")" + slug + R"(","visibility":"public","default_branch":"main"})")
                .status,
            201);
    auto near_limit = json(get("/users/ann/check-repo-slug?slug=" + long36));
    const std::string offered(near_limit.at("suggestion").as_string());
    EXPECT_EQ(offered.rfind(long36 + "-", 0), 0u) << offered;
    EXPECT_EQ(offered.size(), 40u) << offered;
    EXPECT_EQ(
        post("/users/ann/repos", "tok-ann", R"({"name":"l","slug":")" + offered + R"(","visibility":"public","default_branch":"main"})")
            .status,
        201);
    auto at_limit = get("/users/ann/check-repo-slug?slug=" + long38);
    EXPECT_EQ(at_limit.status, 409);
    EXPECT_EQ(at_limit.body, R"({"available":false,"suggestion":null})");
    // The same question gives the same answer.
    EXPECT_EQ(get("/check-team-slug?slug=core").body, get("/check-team-slug?slug=core").body);
}

// The search goes on pass after pass while a candidate could still be created: with every "<slug>-<animal>"
// and "<slug>-<animal>-2" taken, the answer is a third-pass candidate.
TEST_F(ApiUser, SlugSuggestionGoesPastTwoFullPasses) {
    const std::string words =
        "aardvark albatross alligator alpaca antelope armadillo badger bat bear beaver bison boar buffalo camel capybara caribou cassowary cat chameleon cheetah chimpanzee chinchilla cobra cougar coyote crane crocodile crow deer dingo dolphin donkey dragonfly duck eagle elephant elk emu falcon ferret flamingo fox frog gazelle gecko giraffe goat goose gorilla hamster hare hawk hedgehog heron hippo horse hyena iguana impala jackal jaguar kangaroo kingfisher koala lemur leopard lion lizard llama lynx marmot meerkat moose otter owl panda panther parrot peacock pelican penguin rabbit raccoon raven rhino seal shark sloth snake sparrow squid swan tiger tortoise walrus whale wolf wombat yak zebra";
    sql(*srv, "insert into team (name, slug) select 'f', 'zz-' || w || n from unnest(string_to_array('" + words +
                  "', ' ')) w, unnest(array['', '-2']) n");
    sql(*srv, "insert into team (name, slug) values ('f', 'zz')");
    auto r = get("/check-team-slug?slug=zz");
    ASSERT_EQ(r.status, 409) << r.body;
    const auto suggestion = json(r).at("suggestion");
    ASSERT_TRUE(suggestion.is_string()) << r.body;
    const std::string text(suggestion.as_string());
    ASSERT_TRUE(text.starts_with("zz-") && text.ends_with("-3")) << text;
    EXPECT_NE((" " + words + " ").find(" " + text.substr(3, text.size() - 5) + " "), std::string::npos) << text;
}

// Rate limits hold from the first request of a server, so this one gets its own.
TEST(ApiUserRateLimits, PingAndActivityAreCountedBeforeLookups) {
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.tag = "apiuserlimits"});
    apitest::make_user(srv, "ann");
    sql(srv, "update site_settings set rate_limits_enabled = true");
    sql(srv,
        "insert into rate_limit_setting (scope, max_requests, window_seconds) values ('api:ping-user', 2, 3600), ('api:update-activity', 1, 3600)");
    auto ping = [&](const std::string& target, const std::string& body) {
        return call(srv, "POST", "/api/v1/users/" + target + "/ping", "tok-ann", body);
    };
    // A body the reader refuses is not counted; a target that does not exist is.
    EXPECT_EQ(ping("ann", R"({"body":null})").status, 422);
    EXPECT_EQ(ping("ghost", "{}").status, 404);
    EXPECT_EQ(ping("ann", "{}").status, 201);
    auto refused = ping("ann", "{}");
    EXPECT_EQ(error_of(refused), "429 rate_limited: Too many requests.");
    ASSERT_TRUE(refused.header("retry-after").has_value());
    EXPECT_GE(std::stoll(*refused.header("retry-after")), 1);
    // Refused before the user is looked up.
    EXPECT_EQ(ping("ghost", "{}").status, 429);

    EXPECT_EQ(call(srv, "PUT", "/api/v1/users/ann/activity", "tok-ann", R"({"activity":"a"})").status, 200);
    EXPECT_EQ(error_of(call(srv, "PUT", "/api/v1/users/bob/activity", "tok-ann", R"({"activity":"a"})")),
              "429 rate_limited: Too many requests.");
}

}  // namespace
