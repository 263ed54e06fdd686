// Timers over HTTP under the four owner forms: the view, the life of one timer, the access matrix, the
// scope isolation of timer paths, the refusal tables of create, update and list, paging, and a time-of-day
// timer in a zone with daylight saving time that fires once at its instant.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "../shared/api_fixture.hpp"
#include "../shared/refused_tokens.hpp"

namespace {

using apitest::call;
using apitest::error_of;
using apitest::json;

// One server is started for the suite and its database carries over from test to test. The tests
// therefore lean on different users, and one that needs an empty list, such as dave's, relies on
// no other test adding to it. A test that alters a shared repository has to put it back.
class ApiTimer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The last test depends on the short tick: its one-second wait has to cover several rounds
        // of the scheduler, which at 200 ms is about five.
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{
            .extra_args = {"--timer-tick-interval", "200ms", "--sse-timeout", "120s", "--sse-keepalive-interval", "1s"},
            .tag = "apitimer"});
        // The tests address these users by tokens made of "tok-" and the name. carl and erin are
        // put in no team, so they serve as outsiders to both.
        for (const char* u : {"ann", "bob", "carl", "dave", "erin"}) apitest::make_user(*srv, u);
        // chief is the one user made with the extra flag set. The access matrix lets chief work on
        // timers of a private repository of a team chief is not in, but not on the timers of
        // another user or of a team.
        apitest::make_user(*srv, "chief", true);
        apitest::make_team(*srv, "core", "ann", "owner");
        apitest::make_team(*srv, "core", "bob", "member");
        apitest::make_team(*srv, "ops", "dave", "owner");
        // Only the first entry spells out the tuple; the others take their type from it. ann
        // creates all five, so she has full rights in each of them.
        for (auto [owner, slug, visibility] : {std::tuple{"teams/core", "app", "private"},
                                               {"teams/core", "old", "private"},
                                               {"teams/core", "gone", "private"},
                                               {"users/ann", "pub", "public"},
                                               {"users/ann", "priv", "private"}}) {
            auto r =
                call(*srv, "POST", std::string("/api/v1/") + owner + "/repos", "tok-ann",
                     std::string(R"({"name":"n","slug":")") + slug + R"(","visibility":")" + visibility + R"(","default_branch":"main"})");
            ASSERT_EQ(r.status, 201) << r.body;
        }
        // The states are set in the database after the creates, so both repositories begin as
        // ordinary active ones. They are picked by slug alone, which works because each slug is
        // used once.
        apitest::sql(*srv, "update repo set status = 'archived' where slug = 'old'");
        apitest::sql(*srv, "update repo set status = 'deleted' where slug = 'gone'");
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    // `owner` is the part of the path between the version and "/timers", such as "users/ann" or
    // "teams/core/repos/app". It goes into the path as it is, so the same helper serves all four
    // owner forms.
    static vtest::HttpResponse create(const std::string& owner, const std::string& token, const std::string& body) {
        return call(*srv, "POST", "/api/v1/" + owner + "/timers", token, body);
    }
    // `query` has to bring its own question mark.
    static vtest::HttpResponse list(const std::string& owner, const std::string& token, const std::string& query = "") {
        return call(*srv, "GET", "/api/v1/" + owner + "/timers" + query, token);
    }
    static vtest::HttpResponse one(const std::string& method, const std::string& owner, const std::string& uuid, const std::string& token,
                                   const std::string& body = "") {
        return call(*srv, method, "/api/v1/" + owner + "/timers/" + uuid, token, body);
    }
    // Brings every kind of member to text: a string without its quotes, null as "null", anything
    // else as JSON, so 0 becomes "0" and a list of days `["Mon","Wed"]`. A key that is not there
    // makes `at` throw, which fails the test.
    static std::string str(const boost::json::value& v, const char* key) {
        auto m = v.at(key);
        return m.is_null() ? "null" : m.is_string() ? std::string(m.as_string()) : boost::json::serialize(m);
    }
    static std::string str(const vtest::HttpResponse& r, const char* key) { return str(json(r), key); }
    // For tests that need a timer but do not test its making. It returns a value, so the fatal
    // ASSERT macros cannot be used here; a failed create is recorded and gives an empty uuid
    // instead.
    static std::string created_uuid(const std::string& owner, const std::string& token, const std::string& body) {
        auto r = create(owner, token, body);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.status == 201 ? str(r, "uuid") : "";
    }
    // The result uuids of a list answer, in order.
    static std::vector<std::string> uuids(const vtest::HttpResponse& r) {
        std::vector<std::string> out;
        // The parsed page needs a name, since the loop below runs over a reference into it.
        const auto page = json(r);
        for (const auto& t : page.at("results").as_array()) out.push_back(str(t, "uuid"));
        return out;
    }
    static vtest::ServerProcess* srv;
};
vtest::ServerProcess* ApiTimer::srv = nullptr;

TEST_F(ApiTimer, LifeOfOneTimerAndItsView) {
    // The blanks around the message are there to be trimmed; the view below gives "standup". A
    // `run_in` alone is enough to make this a "once" timer.
    auto r = create("users/ann", "tok-ann", R"({"message":"  standup  ","run_in":"10m"})");
    ASSERT_EQ(r.status, 201) << r.body;
    std::vector<std::string> keys;
    const auto view = json(r);
    for (const auto& kv : view.as_object()) keys.emplace_back(kv.key());
    // The keys are collected in the order they stand in the answer, so a moved member fails as
    // surely as a missing one.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"uuid", "message", "scope", "schedule_kind", "schedule", "run_at", "every_seconds", "time_of_day",
                                        "days_of_week", "timezone", "status", "next_run_at", "last_run_at", "run_count", "created_at"}));
    EXPECT_EQ(str(r, "message"), "standup");
    EXPECT_EQ(str(r, "scope"), "user");
    EXPECT_EQ(str(r, "schedule_kind"), "once");
    EXPECT_EQ(str(r, "timezone"), "UTC");
    EXPECT_EQ(str(r, "status"), "active");
    EXPECT_EQ(str(r, "run_count"), "0");
    // For a timer that fires once, the next run is the given instant itself. The fields of a
    // repeating schedule stay null.
    EXPECT_EQ(str(r, "run_at"), str(r, "next_run_at"));
    EXPECT_EQ(str(r, "last_run_at"), "null");
    EXPECT_EQ(str(r, "every_seconds"), "null");
    EXPECT_EQ(str(r, "days_of_week"), "null");
    EXPECT_EQ(str(r, "run_at").back(), 'Z');
    // Ten minutes after the request, give or take the request itself.
    auto gap = apitest::sql(*srv, "select extract(epoch from ('" + str(r, "run_at") + "'::timestamptz - now()))::int");
    // Measured against the database clock: ten minutes are 600 seconds, and the 30 either way
    // cover the time the create and the query take.
    EXPECT_NEAR(std::stoi(gap), 600, 30);
    // Rebuilt from `run_at`: characters 0 to 9 are the date, 11 to 15 the hour and minute. A run
    // at 2030-03-01T08:30:59.250Z would read "Once at 2030-03-01 08:30 UTC", with the seconds cut
    // off and not rounded.
    EXPECT_EQ(str(r, "schedule"), "Once at " + str(r, "run_at").substr(0, 10) + " " + str(r, "run_at").substr(11, 5) + " UTC");
    auto uuid = str(r, "uuid");
    // Remembered so the pause and the resume below can show that neither moves the planned run.
    auto next = str(r, "next_run_at");

    auto got = one("GET", "users/ann", uuid, "tok-ann");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(json(got), json(r));
    // The user name in the path is matched without regard to case on this route.
    EXPECT_EQ(one("GET", "users/ANN", uuid, "tok-ann").status, 200);

    auto paused = one("PUT", "users/ann", uuid, "tok-ann", R"({"status":"paused"})");
    ASSERT_EQ(paused.status, 200) << paused.body;
    EXPECT_EQ(str(paused, "status"), "paused");
    EXPECT_EQ(str(paused, "next_run_at"), next);
    // Status and message change in one request, and the unknown key is ignored.
    auto resumed = one("PUT", "users/ann", uuid, "tok-ann", R"({"status":"active","message":"daily standup","unknown":1})");
    EXPECT_EQ(str(resumed, "status"), "active");
    EXPECT_EQ(str(resumed, "message"), "daily standup");
    EXPECT_EQ(str(resumed, "next_run_at"), next);

    auto deleted = one("DELETE", "users/ann", uuid, "tok-ann");
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(deleted.body, "");
    // A second delete is not treated as done already; it answers 404 just like the read and the
    // update of the deleted timer.
    EXPECT_EQ(error_of(one("DELETE", "users/ann", uuid, "tok-ann")), "404 not_found: Resource not found.");
    EXPECT_EQ(error_of(one("GET", "users/ann", uuid, "tok-ann")), "404 not_found: Resource not found.");
    EXPECT_EQ(error_of(one("PUT", "users/ann", uuid, "tok-ann", "{}")), "404 not_found: Resource not found.");
}

TEST_F(ApiTimer, ScheduleTextsAndDayNames) {
    struct Case {
        std::string body, schedule, days, time_of_day;
    };
    // An interval is named by the largest unit that divides it evenly: 7200 seconds are 2 hours,
    // but 5400 are 90 minutes. Day names are trimmed and shortened, keep the order given and are
    // not merged, so "Mon","mon" yields Mon twice. "all" works as a string or a lone entry and
    // starts with Sunday. Seconds are dropped from the displayed time. A "once" text is in UTC
    // whatever the zone: 09:30 at +01:00 is 08:30, even with Asia/Tokyo.
    const Case cases[] = {
        {R"("every_seconds":3600)", "Every 1 hour", "null", "null"},
        {R"("every_seconds":7200)", "Every 2 hours", "null", "null"},
        {R"("every_seconds":5400)", "Every 90 minutes", "null", "null"},
        {R"("every_seconds":1)", "Every 1 second", "null", "null"},
        {R"("every_seconds":86400)", "Every 1 day", "null", "null"},
        {R"("time_of_day":"09:30","days_of_week":["mon","Wednesday"," FRI "])", "Mon, Wed, Fri at 09:30 (UTC)", R"(["Mon","Wed","Fri"])",
         "09:30"},
        {R"("time_of_day":"09:30:45","days_of_week":"ALL")", "Daily at 09:30 (UTC)", R"(["Sun","Mon","Tue","Wed","Thu","Fri","Sat"])",
         "09:30"},
        {R"("time_of_day":"18:05","days_of_week":["all"],"timezone":"Europe/Paris")", "Daily at 18:05 (Europe/Paris)",
         R"(["Sun","Mon","Tue","Wed","Thu","Fri","Sat"])", "18:05"},
        {R"("time_of_day":"07:00","days_of_week":["Mon","mon"])", "Mon, Mon at 07:00 (UTC)", R"(["Mon","Mon"])", "07:00"},
        {R"("run_at":"2030-03-01T09:30:59+01:00","timezone":"Asia/Tokyo")", "Once at 2030-03-01 08:30 UTC", "null", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Each `body` is only the schedule part; the message is put in front and the closing brace
        // behind it.
        auto r = create("users/bob", "tok-bob", R"({"message":"m",)" + c.body + "}");
        ASSERT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(str(r, "schedule"), c.schedule);
        EXPECT_EQ(str(r, "days_of_week"), c.days);
        EXPECT_EQ(str(r, "time_of_day"), c.time_of_day);
    }
    // `run_at` itself keeps the fraction of a second and is turned to UTC; only the schedule text
    // above is cut to the minute.
    auto once = create("users/bob", "tok-bob", R"({"message":"m","run_at":"2030-03-01T09:30:59.250+01:00"})");
    EXPECT_EQ(str(once, "run_at"), "2030-03-01T08:30:59.250Z");
    EXPECT_EQ(str(once, "schedule_kind"), "once");
}

TEST_F(ApiTimer, AccessMatrixOfTheOwnerForms) {
    struct Case {
        std::string owner, token, list_want, create_want;  // "200"/"201", or "<status> <code>: <detail>"
    };
    const std::string own = "403 forbidden: You can only manage your own timers.";
    const std::string team_owner = "403 forbidden: Only a team owner can manage team timers.";
    const std::string no_read = "403 repo_access: You do not have access to this repo.";
    const std::string no_write = "403 repo_maintainer_access: Maintainer access required.";
    // A user's timers are closed even to chief, and "nobody" gets the same answer as a real user,
    // so the refusal does not tell whether the name exists. Case matters except for a user's own
    // timers: "users/ANN" works, while "teams/Core" and "users/ANN/repos/pub" are not found. In
    // repositories, listing follows the right to read and creating the right to maintain, so bob
    // may list "pub" but not create there, and "old" can be listed but takes nothing new.
    const Case cases[] = {
        {"users/ann", "tok-ann", "200", "201"},
        {"users/ANN", "tok-ann", "200", "201"},
        {"users/ann", "tok-bob", own, own},
        {"users/ann", "tok-chief", own, own},
        {"users/nobody", "tok-ann", own, own},
        {"teams/core", "tok-ann", "200", "201"},
        {"teams/core", "tok-bob", team_owner, team_owner},
        {"teams/core", "tok-chief", team_owner, team_owner},
        {"teams/core", "tok-dave", team_owner, team_owner},
        {"teams/Core", "tok-ann", "404 not_found: Resource not found.", "404 not_found: Resource not found."},
        {"teams/nope", "tok-ann", "404 not_found: Resource not found.", "404 not_found: Resource not found."},
        {"teams/core/repos/app", "tok-bob", "200", "201"},
        {"teams/core/repos/app", "tok-chief", "200", "201"},
        {"teams/core/repos/app", "tok-dave", no_read, no_write},
        {"teams/core/repos/old", "tok-bob", "200", "403 repo_archived: Archived repos are read-only."},
        {"teams/core/repos/gone", "tok-ann", "404 repo_not_found: repo with slug 'gone' not found.",
         "404 repo_not_found: repo with slug 'gone' not found."},
        {"teams/core/repos/nope", "tok-ann", "404 not_found: repo with team 'core' and slug 'nope' not found.",
         "404 not_found: repo with team 'core' and slug 'nope' not found."},
        {"users/ann/repos/pub", "tok-ann", "200", "201"},
        {"users/ann/repos/pub", "tok-bob", "200", no_write},
        {"users/ann/repos/priv", "tok-bob", no_read, no_write},
        {"users/ANN/repos/pub", "tok-ann", "404 not_found: personal repo with username 'ANN' and slug 'pub' not found.",
         "404 not_found: personal repo with username 'ANN' and slug 'pub' not found."},
    };
    const std::string body = R"({"message":"m","every_seconds":600})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner + " " + c.token);
        auto l = list(c.owner, c.token);
        if (c.list_want == "200") EXPECT_EQ(l.status, 200) << l.body;
        else EXPECT_EQ(error_of(l), c.list_want);
        auto cr = create(c.owner, c.token, body);
        // A refused create leaves no timer to try the other routes on, so the row ends here.
        if (c.create_want != "201") {
            EXPECT_EQ(error_of(cr), c.create_want);
            continue;
        }
        ASSERT_EQ(cr.status, 201) << cr.body;
        auto uuid = str(cr, "uuid");
        // Whoever may create in a scope may also read, change and delete there. The delete comes
        // last and clears away the row's timer.
        EXPECT_EQ(one("GET", c.owner, uuid, c.token).status, 200);
        EXPECT_EQ(one("PUT", c.owner, uuid, c.token, R"({"status":"paused"})").status, 200);
        EXPECT_EQ(one("DELETE", c.owner, uuid, c.token).status, 204);
    }
    // Reading keeps the scope's rule for every single-timer route too.
    auto app_timer = created_uuid("teams/core/repos/app", "tok-bob", body);
    // dave hears the read refusal on GET and the write refusal on PUT and DELETE, the same two he
    // gets for listing and creating in this repository.
    EXPECT_EQ(error_of(one("GET", "teams/core/repos/app", app_timer, "tok-dave")), no_read);
    EXPECT_EQ(error_of(one("PUT", "teams/core/repos/app", app_timer, "tok-dave", "{}")), no_write);
    EXPECT_EQ(error_of(one("DELETE", "teams/core/repos/app", app_timer, "tok-dave")), no_write);
    // An archived repository keeps its timers readable but fixed: bob could delete this one a
    // moment ago and cannot now.
    apitest::sql(*srv, "update repo set status = 'archived' where slug = 'app'");
    EXPECT_EQ(one("GET", "teams/core/repos/app", app_timer, "tok-bob").status, 200);
    EXPECT_EQ(error_of(one("DELETE", "teams/core/repos/app", app_timer, "tok-bob")), "403 repo_archived: Archived repos are read-only.");
    // The repository is shared with the tests that follow, and the next one creates a timer in it,
    // so it must become active again.
    apitest::sql(*srv, "update repo set status = 'active' where slug = 'app'");
    EXPECT_EQ(one("DELETE", "teams/core/repos/app", app_timer, "tok-bob").status, 204);
}

TEST_F(ApiTimer, ATimerIsReachedOnlyThroughItsOwnPath) {
    const std::string body = R"({"message":"m","every_seconds":600})";
    auto user_timer = created_uuid("users/ann", "tok-ann", body);
    auto team_timer = created_uuid("teams/core", "tok-ann", body);
    auto repo_timer = created_uuid("teams/core/repos/app", "tok-ann", body);
    auto pub_timer = created_uuid("users/ann/repos/pub", "tok-ann", body);
    // A timer that exists under another owner is reported as "Timer not found.", while a uuid that
    // names no timer gets "Resource not found.", as the last check of this test shows.
    const std::string elsewhere = "404 not_found: Timer not found.";
    struct Case {
        std::string owner, uuid;
    };
    // ann may manage all four scopes, so no access rule can be behind these refusals. Each one
    // comes from the timer not belonging to the path, including a team against its own repository,
    // in both directions.
    const Case cases[] = {
        {"users/ann", team_timer},
        {"users/ann", repo_timer},
        {"teams/core", user_timer},
        {"teams/core", repo_timer},
        {"teams/core/repos/app", team_timer},
        {"teams/core/repos/app", pub_timer},
        {"users/ann/repos/pub", repo_timer},
        {"users/ann/repos/pub", user_timer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner + " " + c.uuid);
        // The empty object is there for PUT, which has to read a body before it looks for the
        // timer. The same call serves all three methods.
        for (const char* method : {"GET", "PUT", "DELETE"}) EXPECT_EQ(error_of(one(method, c.owner, c.uuid, "tok-ann", "{}")), elsewhere);
    }
    auto repo_view = one("GET", "teams/core/repos/app", repo_timer, "tok-ann");
    EXPECT_EQ(str(repo_view, "scope"), "repo");
    // A timer of a team's repository does not carry the team's id, which is why it stays out of
    // the team's own list, checked below.
    EXPECT_EQ(apitest::sql(*srv, "select coalesce(team_id::text, 'null') from timer where uuid = '" + repo_timer + "'"), "null");
    auto team_list = uuids(list("teams/core", "tok-ann"));
    // Membership is checked and not equality, because other tests may have left timers in the same
    // lists.
    EXPECT_NE(std::find(team_list.begin(), team_list.end(), team_timer), team_list.end());
    EXPECT_EQ(std::find(team_list.begin(), team_list.end(), repo_timer), team_list.end());
    auto user_list = uuids(list("users/ann", "tok-ann"));
    EXPECT_NE(std::find(user_list.begin(), user_list.end(), user_timer), user_list.end());
    EXPECT_EQ(std::find(user_list.begin(), user_list.end(), team_timer), user_list.end());
    EXPECT_EQ(std::find(user_list.begin(), user_list.end(), pub_timer), user_list.end());
    // Another user's own timer under the caller's own path.
    auto bobs = created_uuid("users/bob", "tok-bob", body);
    // The path is ann's own and allowed, so here the owner of the timer is what does not match.
    EXPECT_EQ(error_of(one("GET", "users/ann", bobs, "tok-ann")), elsewhere);
    EXPECT_EQ(error_of(one("GET", "users/ann", "11111111-2222-4333-8444-555555555555", "tok-ann")), "404 not_found: Resource not found.");
}

TEST_F(ApiTimer, ReadersRefuseBeforeTheScopeIsChecked) {
    struct Plain {
        std::string method, target, token, body, content_type;
        int status;
        std::string starts;
    };
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    const std::string core = "/api/v1/teams/core/timers";
    // erin belongs to no team, so the scope's rule would answer 403 to her. Every other status
    // shows that the path, query or body was read first; only the token comes earlier, as the
    // first row has both faults and gets 401. 2147483648 is one past the signed 32-bit range, and
    // "60" is a string, so the two fail with different words. A null message counts as missing.
    const Plain cases[] = {
        {"GET", core + "/abc", "", "", "", 401, "{\"error\":\"api_token\""},
        {"GET", core + "/abc", "tok-erin", "", "", 400, "Invalid URL: UUID parsing failed: "},
        {"DELETE", core + "/abc", "tok-erin", "", "", 400, "Invalid URL: "},
        {"POST", core, "tok-erin", "{", "application/json", 400, "Failed to parse the request body as JSON"},
        {"POST", core, "tok-erin", R"({"message":"m"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {"POST", core, "tok-erin", R"({"every_seconds":60})", "application/json", 422, data + "missing field `message`"},
        {"POST", core, "tok-erin", R"({"message":null})", "application/json", 422, data + "missing field `message`"},
        {"POST", core, "tok-erin", R"({"message":"m","run_at":"tomorrow"})", "application/json", 422, data + "run_at"},
        {"POST", core, "tok-erin", R"({"message":"m","every_seconds":2147483648})", "application/json", 422,
         data + "every_seconds: invalid value"},
        {"POST", core, "tok-erin", R"({"message":"m","every_seconds":"60"})", "application/json", 422,
         data + "every_seconds: invalid type"},
        {"POST", core, "tok-erin", R"({"message":"m","days_of_week":3})", "application/json", 422,
         data + "data did not match any variant of untagged enum DaysOfWeekInput"},
        {"POST", core, "tok-erin", R"({"message":"m","days_of_week":["mon",1]})", "application/json", 422,
         data + "data did not match any variant of untagged enum DaysOfWeekInput"},
        {"POST", core, "tok-erin", R"({"message":"m","message":"n"})", "application/json", 422, data + "duplicate field"},
        {"PUT", core + "/11111111-2222-4333-8444-555555555555", "tok-erin", R"({"status":5})", "application/json", 422,
         data + "status: invalid type"},
        {"GET", core + "?status=active&status=paused", "tok-erin", "", "", 400,
         "Failed to deserialize query string: duplicate field `status`"},
        {"GET", core + "?page=x", "tok-erin", "", "", 400, "Failed to deserialize query string: "},
        {"PATCH", core + "/11111111-2222-4333-8444-555555555555", "tok-erin", "", "", 405, ""},
    };
    for (const auto& p : cases) {
        SCOPED_TRACE(p.method + " " + p.target + " " + p.body);
        auto r = call(*srv, p.method, p.target, p.token, p.body, p.content_type);
        EXPECT_EQ(r.status, p.status) << r.body;
        // Only as much of the answer as `starts` holds is compared, so an empty one, as in the 405
        // row, accepts any body.
        EXPECT_EQ(r.body.substr(0, p.starts.size()), p.starts);
    }
    // With readable input the same caller meets the scope's rule.
    EXPECT_EQ(error_of(create("teams/core", "tok-erin", R"({"message":"m"})")), "403 forbidden: Only a team owner can manage team timers.");
}

// The writes judge the token in their own unit of work: a token the store refuses is answered ahead of a fine
// write, a body the route refuses, an input the operation refuses, a missing timer and a scope the caller may
// not manage, and nothing is stored or changed.
TEST_F(ApiTimer, ARefusedTokenComesFirstOnEveryWriteAndStoresNothing) {
    const std::string run = R"({"message":"kept","run_in":"1h"})";
    // This timer is the target of the fine update and the fine delete, and its message "kept" is
    // part of what must not change.
    const auto kept = created_uuid("users/erin", "tok-erin", run);
    // A well-formed uuid that names no timer, so the request passes the path reader and fails only
    // at the lookup.
    const std::string none = "11111111-2222-4333-8444-555555555555";
    // The answers once the token is fine.
    const std::vector<apitest::RestWrite> writes = {
        {"a fine create", "POST", "/api/v1/users/erin/timers", R"({"message":"m","run_in":"1h"})", "201"},
        {"a body that does not read", "POST", "/api/v1/users/erin/timers", "{", "400"},
        {"no schedule", "POST", "/api/v1/users/erin/timers", R"({"message":"m"})", "400"},
        {"another user's scope", "POST", "/api/v1/users/bob/timers", run, "403"},
        {"a team it does not own", "POST", "/api/v1/teams/ops/timers", run, "403"},
        {"no such team", "POST", "/api/v1/teams/none/timers", run, "404"},
        {"no such repository", "POST", "/api/v1/users/erin/repos/none/timers", run, "404"},
        {"a fine update", "PUT", "/api/v1/users/erin/timers/" + kept, R"({"message":"changed"})", "200"},
        {"a missing timer", "PUT", "/api/v1/users/erin/timers/" + none, R"({"message":"changed"})", "404"},
        {"a fine delete", "DELETE", "/api/v1/users/erin/timers/" + kept, "", "204"},
        {"a missing delete", "DELETE", "/api/v1/users/erin/timers/" + none, "", "404"},
    };
    // A picture of the whole table: the number of timers and their messages in order of id. A
    // stored create changes the count and a performed update the text. The timer made above also
    // keeps the table from being empty, in which case `string_agg` and with it the whole text
    // would be null.
    const auto timers = [] { return apitest::sql(*srv, "select count(*) || ':' || string_agg(message, ',' order by id) from timer"); };
    // The order of the entries matters: the fine update stands before the fine delete, because
    // afterwards the timer is gone and the update would answer 404 instead of 200.
    apitest::expect_rest_refusals_first(*srv, {"erin", "tok-erin"}, writes, timers);
}

TEST_F(ApiTimer, CreateRefusalsAndAcceptedEdges) {
    // One character past the limit; the accepted cases below use exactly 4000.
    const std::string long_text(4001, 'x');
    struct Case {
        std::string body, detail;
    };
    // Without a kind, `run_in` or `run_at` makes a "once" timer and anything else an "interval".
    // An interval takes exactly one of `every_seconds` and `time_of_day`: both together get the
    // same refusal as neither. Values are trimmed before they are quoted, so " 25:00 " appears as
    // '25:00', and "Active" fails for its capital letter alone. A bad `run_in` is refused even
    // where `every_seconds` would do.
    const Case refused[] = {
        {R"({"message":"  m  "})", "An 'interval' timer requires either 'every_seconds' or 'time_of_day'."},
        {R"({"message":"   ","run_in":"5m"})", "A timer message is required."},
        {R"({"message":")" + long_text + R"(","run_in":"5m"})", "A timer message must be 4000 characters or fewer."},
        {R"({"message":"m","run_in":"5m","status":"completed"})",
         "'completed' is not a valid timer status; use 'active', 'paused', or 'cancelled'."},
        {R"({"message":"m","run_in":"5m","status":" Active "})",
         "'Active' is not a valid timer status; use 'active', 'paused', or 'cancelled'."},
        {R"({"message":"m","time_of_day":" 25:00 "})", "'25:00' is not a valid time of day; use 'HH:MM'."},
        {R"({"message":"m","time_of_day":"09:30"})", "'days_of_week' is required with 'time_of_day'; provide specific days or use 'all'."},
        {R"({"message":"m","time_of_day":"09:30","days_of_week":["mon","all"]})", "'all' must be used by itself for 'days_of_week'."},
        {R"({"message":"m","time_of_day":"09:30","days_of_week":"mon"})",
         "The 'days_of_week' string shorthand must be 'all'; provide specific days as an array."},
        {R"({"message":"m","time_of_day":"09:30","days_of_week":["mon","funday"]})",
         "'funday' is not a valid day of week; use Sun, Mon, Tue, Wed, Thu, Fri, Sat, or all."},
        {R"({"message":"m","time_of_day":"09:30","days_of_week":[]})",
         "'days_of_week' must contain at least one day; use 'all' for every day."},
        {R"({"message":"m","every_seconds":60,"timezone":" Mars/Base "})", "'Mars/Base' is not a known IANA timezone name."},
        {R"({"message":"m","every_seconds":0})", "'every_seconds' must be greater than zero, got 0."},
        {R"({"message":"m","every_seconds":-5})", "'every_seconds' must be greater than zero, got -5."},
        {R"({"message":"m","every_seconds":60,"days_of_week":["mon"]})",
         "'days_of_week' only applies with 'time_of_day'; a fixed 'every_seconds' interval cannot be limited to particular days."},
        {R"({"message":"m","every_seconds":60,"time_of_day":"09:30","days_of_week":"all"})",
         "An 'interval' timer requires either 'every_seconds' or 'time_of_day'."},
        {R"({"message":"m","schedule_kind":"interval","every_seconds":60,"run_in":"soon"})",
         "'soon' is not a valid duration; use a form like '5m', '2h', or '1d'."},
        {R"({"message":"m","schedule_kind":"weekly"})", "'weekly' is not a valid schedule kind; use 'once' or 'interval'."},
        {R"({"message":"m","schedule_kind":"once"})", "A 'once' timer requires 'run_at'."},
        {R"({"message":"m","run_at":"2020-01-01T00:00:00Z"})", "'run_at' must be in the future for a 'once' timer."},
    };
    // Counted around the whole table of refusals, so a single one that stored its timer after all
    // shows at the end.
    auto before = apitest::sql(*srv, "select count(*) from timer");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.body.substr(0, 120));
        EXPECT_EQ(error_of(create("users/carl", "tok-carl", c.body)), "400 validation_error: " + c.detail);
    }
    EXPECT_EQ(apitest::sql(*srv, "select count(*) from timer"), before);

    struct Accepted {
        std::string body, key, value;
    };
    // `run_in` wins over `run_at`: the date in 2020 is refused on its own in the table above but
    // does no harm beside a duration. A blank zone falls back to UTC, nulls count as not sent, and
    // the status is trimmed. A timer may be created as paused or even cancelled.
    const Accepted accepted[] = {
        {R"({"message":")" + std::string(4000, 'y') + R"(","run_in":"1h"})", "schedule_kind", "once"},
        {R"({"message":"m","run_in":"1h 30m","run_at":"2020-01-01T00:00:00Z"})", "schedule_kind", "once"},
        {R"({"message":"m","every_seconds":60,"timezone":"   "})", "timezone", "UTC"},
        {R"({"message":"m","every_seconds":60,"status":" paused "})", "status", "paused"},
        {R"({"message":"m","every_seconds":60,"status":"cancelled"})", "status", "cancelled"},
        {R"({"message":"m","every_seconds":60,"schedule_kind":null,"run_at":null})", "schedule_kind", "interval"},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.body.substr(0, 120));
        auto r = create("users/carl", "tok-carl", c.body);
        ASSERT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(str(r, c.key.c_str()), c.value);
    }
}

// The steps run in order on one and the same timer, so each starts from what the accepted ones
// before it left.
TEST_F(ApiTimer, UpdateReplacesTheScheduleWholeAndGuardsReactivation) {
    const std::string owner = "users/erin";
    // Created with a zone other than UTC, so that the second step can show the zone falling back
    // when a new schedule does not name one.
    auto interval = created_uuid(owner, "tok-erin", R"({"message":"m","every_seconds":600,"timezone":"Europe/Paris"})");
    struct Step {
        std::string body, want;  // want: "key=value" checked on the 200 answer, or the refusal's detail
    };
    // Any schedule field counts as a whole new schedule. A zone alone is therefore refused for
    // lack of an interval, and `every_seconds` without a zone resets Paris to UTC. A null message
    // leaves "m" in place. The status set to paused survives the empty update and both new
    // schedules after it. A `time_of_day` that cannot be read is refused even when the kind is
    // "once".
    const Step steps[] = {
        {R"({"timezone":"Europe/Paris"})", "An 'interval' timer requires either 'every_seconds' or 'time_of_day'."},
        {R"({"every_seconds":900})", "timezone=UTC"},
        {R"({"message":"   "})", "A timer message is required."},
        {R"({"message":null})", "message=m"},
        {R"({"status":"Paused"})", "'Paused' is not a valid timer status; use 'active', 'paused', or 'cancelled'."},
        {R"({"status":"completed"})", "'completed' is not a valid timer status; use 'active', 'paused', or 'cancelled'."},
        {R"({"status":" paused "})", "status=paused"},
        {R"({})", "status=paused"},
        {R"({"schedule_kind":"once","time_of_day":"9h"})", "'9h' is not a valid time of day; use 'HH:MM'."},
        {R"({"time_of_day":"06:00","days_of_week":["sat","sun"],"timezone":"America/New_York"})",
         "schedule=Sat, Sun at 06:00 (America/New_York)"},
        {R"({"run_in":"2h"})", "every_seconds=null"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.body);
        auto r = one("PUT", owner, interval, "tok-erin", s.body);
        auto eq = s.want.find('=');
        // Tells the two kinds of `want` apart. In "schedule=Sat, Sun at 06:00 (America/New_York)"
        // the equals sign comes before the first space, so it is a key and a value. A refusal is a
        // sentence and has either no equals sign or a space ahead of it.
        if (eq == std::string::npos || s.want.find(' ') < eq) {
            EXPECT_EQ(error_of(r), "400 validation_error: " + s.want);
            continue;
        }
        ASSERT_EQ(r.status, 200) << r.body;
        // The key is what stands before the first equals sign and the value all that follows,
        // spaces included.
        EXPECT_EQ(str(r, s.want.substr(0, eq).c_str()), s.want.substr(eq + 1));
    }
    auto now = one("GET", owner, interval, "tok-erin");
    // The last step turned the timer into a "once" one. The time, the days and the New York zone
    // of the step before are all gone, and only the paused status remains.
    EXPECT_EQ(str(now, "schedule_kind"), "once");
    EXPECT_EQ(str(now, "time_of_day"), "null");
    EXPECT_EQ(str(now, "days_of_week"), "null");
    EXPECT_EQ(str(now, "timezone"), "UTC");
    EXPECT_EQ(str(now, "status"), "paused");

    // A timer that has run its course: active again only with a new schedule; a schedule alone keeps the status.
    auto done = created_uuid(owner, "tok-erin", R"({"message":"m","run_in":"1h"})");
    // Puts the row into the state of a timer that has fired its only run: completed, no next run,
    // a count of one.
    apitest::sql(
        *srv, "update timer set status = 'completed', next_run_at = null, last_run_at = now(), run_count = 1 where uuid = '" + done + "'");
    EXPECT_EQ(error_of(one("PUT", owner, done, "tok-erin", R"({"status":"active"})")),
              "400 validation_error: This timer has already finished, so reactivating it requires a new schedule.");
    auto rescheduled = one("PUT", owner, done, "tok-erin", R"({"run_in":"1h"})");
    ASSERT_EQ(rescheduled.status, 200) << rescheduled.body;
    // A new schedule plans a next run but does not bring the timer back, and the count of past
    // runs is kept.
    EXPECT_EQ(str(rescheduled, "status"), "completed");
    EXPECT_NE(str(rescheduled, "next_run_at"), "null");
    EXPECT_EQ(str(rescheduled, "run_count"), "1");
    // Takes the next run away again, so that the steps below meet a finished timer and not the one
    // just rescheduled.
    apitest::sql(*srv, "update timer set next_run_at = null where uuid = '" + done + "'");
    // Not active, so an empty update passes and changes nothing.
    EXPECT_EQ(str(one("PUT", owner, done, "tok-erin", "{}"), "status"), "completed");
    // Active without a next run is set by hand here. The empty update is then refused although it
    // asks for nothing, so the rule looks at the status the timer would end up with and not only
    // at the one sent.
    apitest::sql(*srv, "update timer set status = 'active' where uuid = '" + done + "'");
    EXPECT_EQ(error_of(one("PUT", owner, done, "tok-erin", "{}")),
              "400 validation_error: This timer has already finished, so reactivating it requires a new schedule.");
    // Status and schedule together are what reactivation takes.
    auto revived = one("PUT", owner, done, "tok-erin", R"({"status":"active","run_in":"1h"})");
    ASSERT_EQ(revived.status, 200) << revived.body;
    EXPECT_EQ(str(revived, "status"), "active");
    EXPECT_NE(str(revived, "next_run_at"), "null");
}

TEST_F(ApiTimer, ListFiltersByStatusAndPagesWithLinks) {
    const std::string owner = "users/dave";
    // Holds only while no other test creates a timer under "users/dave". The full body is
    // compared, so an empty list is an empty array and not a null.
    EXPECT_EQ(list(owner, "tok-dave").body, R"({"next":null,"previous":null,"results":[]})");
    // The creates are deliberately not in the order of their runs: 3, 1, 2 and 4 hours ahead. A
    // list sorted by creation would look different from the one expected below.
    auto later = created_uuid(owner, "tok-dave", R"({"message":"later","run_in":"3h"})");
    auto soon = created_uuid(owner, "tok-dave", R"({"message":"soon","run_in":"1h"})");
    auto middle = created_uuid(owner, "tok-dave", R"({"message":"middle","run_in":"2h","status":"paused"})");
    auto finished = created_uuid(owner, "tok-dave", R"({"message":"finished","run_in":"4h"})");
    // Without a next run the finished timer has no place among the others and comes last.
    apitest::sql(*srv, "update timer set status = 'completed', next_run_at = null where uuid = '" + finished + "'");
    // A team timer of the same creator stays out of the user's list.
    created_uuid("teams/ops", "tok-dave", R"({"message":"team","run_in":"30m"})");

    // By next run the order is 1, 2 and 3 hours, then the finished one. The paused timer keeps its
    // place by its time.
    EXPECT_EQ(uuids(list(owner, "tok-dave")), (std::vector<std::string>{soon, middle, later, finished}));
    EXPECT_EQ(uuids(list(owner, "tok-dave", "?status=%20paused%20")), (std::vector<std::string>{middle}));
    // "completed" is a valid filter although no create or update accepts it as a status.
    EXPECT_EQ(uuids(list(owner, "tok-dave", "?status=completed")), (std::vector<std::string>{finished}));
    EXPECT_EQ(error_of(list(owner, "tok-dave", "?status=Active")), "400 validation_error: 'Active' is not a valid timer status.");
    // An empty status is judged as a value and refused; it is not read as no filter at all.
    EXPECT_EQ(error_of(list(owner, "tok-dave", "?status=")), "400 validation_error: '' is not a valid timer status.");

    // Two timers are active, soon and later, so pages of one split them. The paused one between
    // them is left out before the pages are cut.
    auto first = list(owner, "tok-dave", "?status=active&per_page=1");
    EXPECT_EQ(uuids(first), (std::vector<std::string>{soon}));
    EXPECT_EQ(str(first, "previous"), "null");
    // The link puts the page size ahead of the status, whatever the order in the request, and adds
    // the page last.
    EXPECT_EQ(str(first, "next"), "http://127.0.0.1/api/v1/users/dave/timers?per_page=1&status=active&page=2");
    auto second = list(owner, "tok-dave", "?status=active&per_page=1&page=2");
    EXPECT_EQ(uuids(second), (std::vector<std::string>{later}));
    // Back to the first page the link names no page.
    EXPECT_EQ(str(second, "previous"), "http://127.0.0.1/api/v1/users/dave/timers?per_page=1&status=active");
    EXPECT_EQ(str(second, "next"), "null");
    // A page size of 0 is raised to one result. A size of 1000 and a page of 0 are taken as well
    // and give the first page with all four timers.
    EXPECT_EQ(uuids(list(owner, "tok-dave", "?per_page=0")).size(), 1u);
    EXPECT_EQ(uuids(list(owner, "tok-dave", "?per_page=1000&page=0")).size(), 4u);
    // Four timers fill a page of four exactly and leave no next page; with three to a page the
    // fourth needs a second one.
    EXPECT_EQ(str(list(owner, "tok-dave", "?per_page=4"), "next"), "null");
    EXPECT_EQ(str(list(owner, "tok-dave", "?per_page=3"), "next"), "http://127.0.0.1/api/v1/users/dave/timers?per_page=3&page=2");
}

TEST_F(ApiTimer, TimeOfDayTimerInADaylightSavingZoneFiresOnceAtItsInstant) {
    // Sydney keeps daylight saving time from October to April, so its offset differs from its standard one for
    // half of the year; the instant must follow the offset in force on the day.
    const std::string zone = "Australia/Sydney";
    // Eight seconds ahead leaves time to open the stream and create the timer. If the instant had
    // passed by then, the next run would be a day later and the check on `next_run_at` would fail.
    auto instant = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 8;
    // The same instant is written as wall-clock time in the zone. Seconds are included, because a
    // time cut to the minute could not name a moment eight seconds away.
    auto local = apitest::sh("TZ=" + zone + " date -d @" + std::to_string(instant) + " +%H:%M:%S");
    // Removes the newline that ends the command's output; the two results below need the same.
    local.pop_back();
    // The answer the server has to reach by going back from local time to UTC, worked out on its
    // own by `date`.
    auto expected = apitest::sh("date -u -d @" + std::to_string(instant) + " +%Y-%m-%dT%H:%M:%SZ");
    expected.pop_back();
    auto next_day = apitest::sh("date -u -d @" + std::to_string(instant + 86400) + " +%Y-%m-%dT%H:%M:%SZ");
    next_day.pop_back();
    // The offsets of both days are compared. On a day of change the same wall-clock time is 23 or
    // 25 hours away, so adding 86400 seconds would give the wrong instant.
    bool dst_change_tomorrow = apitest::sh("TZ=" + zone + " date -d @" + std::to_string(instant) + " +%z") !=
                               apitest::sh("TZ=" + zone + " date -d @" + std::to_string(instant + 86400) + " +%z");

    // Opened before the timer is made and confirmed by the first comment line of the stream, so
    // the event cannot go out while nobody listens. carl listens because the timer is his.
    vtest::OpenStream stream(srv->port(), {.target = "/api/v1/tail-events?scope=self", .headers = {{"authorization", "Bearer tok-carl"}}});
    ASSERT_TRUE(stream.wait_for(": ok\n\n")) << stream.current().body;
    auto r = create("users/carl", "tok-carl",
                    R"({"message":"wake up","time_of_day":")" + local + R"(","days_of_week":"all","timezone":")" + zone + R"("})");
    ASSERT_EQ(r.status, 201) << r.body;
    // Checked before the firing, since the next run moves on once the timer has fired.
    EXPECT_EQ(str(r, "next_run_at"), expected);
    auto uuid = str(r, "uuid");

    ASSERT_TRUE(stream.wait_for("event: timer-fired\n")) << stream.current().body;
    // The event on the stream must be that of this timer; its uuid is looked for in everything
    // received so far.
    EXPECT_NE(stream.current().body.find(uuid), std::string::npos);
    // Several more scheduler ticks pass before the count is read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Count and planned time are read in one text. The first 19 characters of `expected` run up to
    // the seconds without the Z, and the event writes the offset as +00:00 instead. A second
    // firing in the later ticks would make the count 2.
    EXPECT_EQ(apitest::sql(*srv,
                           "select count(*) || ' ' || min(summary->>'scheduled_for') from event where kind = 'timer-fired' and "
                           "summary->>'timer_uuid' = '" +
                               uuid + "'"),
              "1 " + expected.substr(0, 19) + "+00:00");
    auto after = one("GET", "users/carl", uuid, "tok-carl");
    // One run is counted, and the timer stays active because it repeats every day.
    EXPECT_EQ(str(after, "run_count"), "1");
    EXPECT_EQ(str(after, "status"), "active");
    // The comparison is made in the database, which gives a true boolean as "t". It rules out a
    // run recorded ahead of its instant.
    EXPECT_EQ(apitest::sql(*srv, "select last_run_at >= '" + expected + "' from timer where uuid = '" + uuid + "'"), "t");
    // Left out on the eve of a change of offset, when `next_day` is not the instant the zone's
    // rules give.
    if (!dst_change_tomorrow) { EXPECT_EQ(str(after, "next_run_at"), next_day); }
}

}  // namespace
