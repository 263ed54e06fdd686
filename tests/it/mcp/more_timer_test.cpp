// The timer tools over HTTP: scope rights, the schedule argument readers and the schedule builder's
// refusals as tables, the timer JSON, updates and deletes, and a timer set through a tool that fires and
// reaches the caller's MCP event stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <tuple>

#include "../shared/refused_tokens.hpp"
#include "more_fixture.hpp"
#include "vtest/world.hpp"

namespace {

using mcpmore::Answer;
using mcpmore::outcome;
using mcpmore::str;

class McpTimers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{
            .extra_args = {"--timer-tick-interval", "200ms", "--sse-timeout", "120s", "--sse-keepalive-interval", "1s"},
            .tag = "mcptimer"});
        for (const char* u : {"ann", "bob", "cid", "tia", "val"}) apitest::make_user(*srv, u);
        apitest::make_user(*srv, "chief", true);
        apitest::make_team(*srv, "core", "ann", "owner");
        apitest::make_team(*srv, "core", "bob");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "pub", "public");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "secret", "private");
        mcpmore::make_repo(*srv, "ann", "tok-ann", "gone", "public");
        apitest::sql(*srv, "update repo set status = 'deleted' where slug = 'gone'");
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    static Answer tool(const std::string& name, const std::string& args, const std::string& who = "ann") {
        return mcpmore::call_tool(*srv, name, args, "tok-" + who);
    }
    static vtest::ServerProcess* srv;
};

vtest::ServerProcess* McpTimers::srv = nullptr;

TEST_F(McpTimers, ScopeRights) {
    struct Case {
        std::string tool;
        std::string args;
        std::string who;
        std::string expected;
    };
    const std::string create = R"("message":"m","run_in":"1h")";
    const Case cases[] = {
        {"list_timers", "", "ann", "ok"},
        {"list_timers", R"({"team":null,"repo":null})", "ann", "ok"},
        {"list_timers", R"({"team":5})", "ann", "ok"},
        {"list_timers", R"({"team":"","repo":""})", "ann", "Provide either 'team' or 'repo', not both."},
        {"list_timers", R"({"team":""})", "ann", "Team '' not found."},
        {"list_timers", R"({"team":"core"})", "ann", "ok"},
        // The team's timers are its owners' alone, for reading too; staff are no exception.
        {"list_timers", R"({"team":"core"})", "bob", "Only a team owner can manage team timers."},
        {"list_timers", R"({"team":"core"})", "chief", "Only a team owner can manage team timers."},
        {"list_timers", R"({"repo":"ann/pub"})", "bob", "ok"},
        {"create_timer", R"({"repo":"ann/pub",)" + create + "}", "bob", "You need maintainer access to manage this repo's timers."},
        {"list_timers", R"({"repo":"ann/secret"})", "bob", "Repo not found."},
        {"create_timer", R"({"repo":"ann/secret",)" + create + "}", "bob", "Repo not found."},
        {"list_timers", R"({"team":null,"repo":"ann/none"})", "bob", "Not found."},
        // A deleted repository's timers are out of reach, for those who may manage it too, as over REST.
        {"list_timers", R"({"repo":"ann/gone"})", "ann", "Repo not found."},
        {"list_timers", R"({"repo":"ann/gone"})", "chief", "Repo not found."},
        {"create_timer", R"({"repo":"ann/gone",)" + create + "}", "ann", "Repo not found."},
        {"create_timer", R"({"repo":"ann/secret",)" + create + "}", "ann", "ok"},
        {"create_timer", R"({"team":"core",)" + create + "}", "ann", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(tool(c.tool, c.args, c.who)), c.expected) << c.tool << " " << c.args << " " << c.who;
}

// Each scope lists the timers of its owner: a team's and a repository's whoever created them, the user scope the
// caller's own personal timers only, never another's, nor the team or repository timers the caller made.
TEST_F(McpTimers, EachScopeListsTheTimersOfItsOwnerWhoeverMadeThem) {
    apitest::make_team(*srv, "crew", "val", "owner");
    apitest::make_team(*srv, "crew", "cid", "owner");
    mcpmore::make_repo(*srv, "val", "tok-val", "vrepo", "public");
    const std::vector<std::tuple<std::string, std::string, std::string>> made = {
        {"val", "", "val-own"}, {"val", R"("team":"crew",)", "crew-val"}, {"val", R"("repo":"val/vrepo",)", "vrepo-val"},
        {"cid", "", "cid-own"}, {"cid", R"("team":"crew",)", "crew-cid"}, {"chief", R"("repo":"val/vrepo",)", "vrepo-chief"},
    };
    for (const auto& [who, scope, message] : made) {
        auto r = tool("create_timer", "{" + scope + R"("message":")" + message + R"(","run_in":"1h"})", who);
        ASSERT_FALSE(r.error) << message << ": " << r.text;
    }
    auto messages = [&](const std::string& args, const std::string& who) {
        auto r = tool("list_timers", args, who);
        if (r.error) return std::vector<std::string>{r.text};
        std::vector<std::string> out;
        const auto listed = r.json();
        for (const auto& t : listed.at("timers").as_array()) out.push_back(std::string(t.at("message").as_string()));
        std::sort(out.begin(), out.end());
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(messages("", "val"), (V{"val-own"}));
    EXPECT_EQ(messages("", "cid"), (V{"cid-own"}));
    EXPECT_EQ(messages("", "chief"), (V{}));
    EXPECT_EQ(messages(R"({"team":"crew"})", "val"), (V{"crew-cid", "crew-val"}));
    EXPECT_EQ(messages(R"({"team":"crew"})", "cid"), (V{"crew-cid", "crew-val"}));
    EXPECT_EQ(messages(R"({"repo":"val/vrepo"})", "val"), (V{"vrepo-chief", "vrepo-val"}));
    EXPECT_EQ(messages(R"({"repo":"val/vrepo"})", "bob"), (V{"vrepo-chief", "vrepo-val"}));
    // The suite's other cases, in the same database when its cases share one process, list these users' timers.
    apitest::sql(*srv, "delete from timer where message in ('val-own', 'crew-val', 'vrepo-val', 'cid-own', 'crew-cid', 'vrepo-chief')");
}

// The writing tools judge the token in their own unit of work: a token the store refuses is answered by the
// endpoint ahead of a fine write, a missing argument, a schedule the builder refuses, a missing timer and a
// scope the caller may not manage, and nothing is stored or changed.
TEST_F(McpTimers, ARefusedTokenComesFirstOnEveryWriteAndStoresNothing) {
    const auto made = tool("create_timer", R"({"message":"kept","run_in":"1h"})", "val");
    ASSERT_FALSE(made.error) << made.text;
    const std::string kept = str(made.json(), "uuid");
    const std::string none = "11111111-2222-4333-8444-555555555555";
    // The answers once the token is fine.
    const std::vector<apitest::McpWrite> writes = {
        {"a fine create", "create_timer", R"({"message":"m","run_in":"1h"})", "ok"},
        {"no arguments", "create_timer", "", "Missing required parameter 'message'."},
        {"no schedule", "create_timer", R"({"message":"m"})", ""},
        {"both scopes", "create_timer", R"({"team":"core","repo":"ann/pub","message":"m","run_in":"1h"})",
         "Provide either 'team' or 'repo', not both."},
        {"a team it does not own", "create_timer", R"({"team":"core","message":"m","run_in":"1h"})",
         "Only a team owner can manage team timers."},
        {"no such team", "create_timer", R"({"team":"none","message":"m","run_in":"1h"})", "Team 'none' not found."},
        {"a fine update", "update_timer", R"({"timer_uuid":")" + kept + R"(","message":"changed"})", "ok"},
        {"a missing timer", "update_timer", R"({"timer_uuid":")" + none + R"(","message":"changed"})", "Timer not found."},
        {"a fine delete", "delete_timer", R"({"timer_uuid":")" + kept + R"("})", "ok"},
        {"a bad uuid", "delete_timer", R"({"timer_uuid":"x"})", "'x' is not a valid uuid."},
    };
    const auto timers = [] { return apitest::sql(*srv, "select count(*) || ':' || string_agg(message, ',' order by id) from timer"); };
    apitest::expect_mcp_refusals_first(*srv, {"val", "tok-val"}, writes, timers);
}

TEST_F(McpTimers, ArgumentAndScheduleRefusals) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "Missing required parameter 'message'."},
        {R"({"message":5})", "Missing required parameter 'message'."},
        // The message is judged before the status, the status before the schedule.
        {R"({"message":"  ","status":"bad"})", "A timer message is required."},
        {R"({"message":")" + std::string(4001, 'x') + R"(","run_in":"1h"})", "A timer message must be 4000 characters or fewer."},
        {R"({"message":"m","status":" completed"})", "'completed' is not a valid timer status; use 'active', 'paused', or 'cancelled'."},
        {R"({"message":"m","time_of_day":" 24:00 ","run_at":"x"})", "' 24:00 ' is not a valid time of day; use 'HH:MM'."},
        {R"({"message":"m","run_at":"2030-01-01","days_of_week":7})", "'2030-01-01' is not a valid RFC 3339 timestamp."},
        {R"({"message":"m","days_of_week":"Mon","every_seconds":"x"})",
         "The 'days_of_week' string shorthand must be 'all'; provide specific days as an array."},
        {R"({"message":"m","days_of_week":["all","Mon"]})", "'all' must be used by itself for 'days_of_week'."},
        {R"({"message":"m","days_of_week":["Mon",2]})",
         "'days_of_week' must contain day name strings (Sun, Mon, Tue, Wed, Thu, Fri, Sat) or be 'all'."},
        {R"({"message":"m","days_of_week":["Mon","Funday"]})",
         "'Funday' is not a valid day of week; use Sun, Mon, Tue, Wed, Thu, Fri, Sat, or all."},
        {R"({"message":"m","days_of_week":null})", "'days_of_week' must be an array of day names or the string 'all'."},
        {R"({"message":"m","every_seconds":60.0})", "'every_seconds' must be an integer."},
        {R"({"message":"m","every_seconds":"60"})", "'every_seconds' must be an integer."},
        {R"({"message":"m","every_seconds":3000000000})", "'every_seconds' must be between 1 and 2147483647, got 3000000000."},
        {R"({"message":"m","every_seconds":0})", "'every_seconds' must be greater than zero, got 0."},
        {R"({"message":"m","run_in":"soon"})", "'soon' is not a valid duration; use a form like '5m', '2h', or '1d'."},
        {R"({"message":"m","run_at":"2001-01-01T00:00:00Z"})", "'run_at' must be in the future for a 'once' timer."},
        {R"({"message":"m","schedule_kind":"weekly"})", "'weekly' is not a valid schedule kind; use 'once' or 'interval'."},
        {R"({"message":"m","time_of_day":"09:30"})", "'days_of_week' is required with 'time_of_day'; provide specific days or use 'all'."},
        {R"({"message":"m","every_seconds":60,"timezone":"Mars/Base"})", "'Mars/Base' is not a known IANA timezone name."},
        {R"({"message":"m"})", "An 'interval' timer requires either 'every_seconds' or 'time_of_day'."},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(outcome(tool("create_timer", args)), expected) << args;
    EXPECT_EQ(tool("list_timers", "", "cid").text, R"({"has_more":false,"timers":[]})");
}

TEST_F(McpTimers, CreateReadUpdateAndDelete) {
    auto made =
        tool("create_timer",
             R"({"message":"  standup  ","time_of_day":" 9:30 ","days_of_week":["Fri","mon","FRIDAY"],"timezone":"Europe/Berlin"})", "tia");
    ASSERT_FALSE(made.error) << made.text;
    auto t = made.json();
    EXPECT_EQ(mcpmore::keys(t), (std::vector<std::string>{"last_run_at", "message", "next_run_at", "run_count", "schedule", "schedule_kind",
                                                          "scope", "status", "timezone", "uuid"}));
    EXPECT_EQ(str(t, "message"), "standup");
    EXPECT_EQ(str(t, "schedule"), "Fri, Mon, Fri at 09:30 (Europe/Berlin)");
    EXPECT_EQ(str(t, "schedule_kind"), "interval");
    EXPECT_EQ(str(t, "scope"), "user");
    EXPECT_EQ(str(t, "status"), "active");
    EXPECT_EQ(str(t, "last_run_at"), "null");
    EXPECT_EQ(str(t, "run_count"), "0");
    const std::string next = str(t, "next_run_at");
    EXPECT_EQ(next.substr(next.size() - 6), "+00:00") << next;
    const std::string uuid = str(t, "uuid");

    // The UUID in any standard form finds it; a blank around it does not.
    std::string upper = uuid;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare;
    for (char c : uuid)
        if (c != '-') bare += c;
    for (const std::string& form : {upper, bare, "{" + uuid + "}", "urn:uuid:" + uuid})
        EXPECT_EQ(tool("get_timer", R"({"timer_uuid":")" + form + R"("})", "tia").text, made.text) << form;
    EXPECT_EQ(outcome(tool("get_timer", R"({"timer_uuid":" )" + uuid + R"("})", "tia")), "' " + uuid + "' is not a valid uuid.");
    EXPECT_EQ(outcome(tool("get_timer", "", "tia")), "Missing required parameter 'timer_uuid'.");
    // Another caller's personal timer is not found.
    EXPECT_EQ(outcome(tool("get_timer", R"({"timer_uuid":")" + uuid + R"("})", "cid")), "Timer not found.");

    auto paused = tool("update_timer", R"({"timer_uuid":")" + uuid + R"(","status":"paused","message":"sync"})", "tia");
    ASSERT_FALSE(paused.error) << paused.text;
    EXPECT_EQ(str(paused.json(), "status"), "paused");
    EXPECT_EQ(str(paused.json(), "message"), "sync");
    EXPECT_EQ(str(paused.json(), "next_run_at"), next);
    // A lone time zone is no whole schedule: the stored schedule is not merged in.
    EXPECT_EQ(outcome(tool("update_timer", R"({"timer_uuid":")" + uuid + R"(","timezone":"UTC"})", "tia")),
              "An 'interval' timer requires either 'every_seconds' or 'time_of_day'.");
    auto every = tool("update_timer", R"({"timer_uuid":")" + uuid + R"(","every_seconds":7200})", "tia");
    EXPECT_EQ(str(every.json(), "schedule"), "Every 2 hours");
    EXPECT_EQ(str(every.json(), "timezone"), "UTC");
    EXPECT_EQ(tool("update_timer", R"({"timer_uuid":")" + uuid + R"("})", "tia").text, every.text);

    // Filters and limits.
    ASSERT_FALSE(tool("create_timer", R"({"message":"a","run_in":"1h"})", "tia").error);
    ASSERT_FALSE(tool("create_timer", R"({"message":"b","run_in":"3h","status":"cancelled"})", "tia").error);
    auto paused_only = tool("list_timers", R"({"status":" paused "})", "tia").json();
    ASSERT_EQ(paused_only.at("timers").as_array().size(), 1u);
    EXPECT_EQ(str(paused_only.at("timers").at(0), "uuid"), uuid);
    EXPECT_EQ(outcome(tool("list_timers", R"({"status":"Paused"})", "tia")), "'Paused' is not a valid timer status.");
    EXPECT_EQ(tool("list_timers", R"({"status":5})", "tia").json().at("timers").as_array().size(), 3u);
    auto one = tool("list_timers", R"({"limit":0})", "tia").json();
    EXPECT_EQ(one.at("timers").as_array().size(), 1u);
    EXPECT_EQ(one.at("has_more"), true);
    // Earliest next run first: the one due in an hour.
    EXPECT_EQ(str(one.at("timers").at(0), "message"), "a");
    auto three = tool("list_timers", R"({"limit":3})", "tia").json();
    EXPECT_EQ(three.at("has_more"), false);
    EXPECT_EQ(tool("list_timers", R"({"limit":"1"})", "tia").json().at("timers").as_array().size(), 3u);

    auto deleted = tool("delete_timer", R"({"timer_uuid":")" + uuid + R"("})", "tia");
    EXPECT_EQ(deleted.text, R"({"deleted":true,"uuid":")" + uuid + R"("})");
    EXPECT_EQ(outcome(tool("delete_timer", R"({"timer_uuid":")" + uuid + R"("})", "tia")), "Timer not found.");
}

// A timer another call deletes after this delete looked it up: the delete reaches no row, which is a failure
// of the delete, logged, not a timer the caller named wrongly. The other call holds the row from a session of
// its own, so the tool's delete waits on it (seen in pg_stat_activity) until the row is gone and committed.
TEST_F(McpTimers, ADeleteThatFindsItsTimerGoneFailsAndIsLogged) {
    auto made = tool("create_timer", R"({"message":"raced","run_in":"1h"})", "val");
    ASSERT_FALSE(made.error) << made.text;
    const std::string uuid = str(made.json(), "uuid");
    vtest::World world(vtest::WorldOptions{.database_url = srv->database_url(), .connections = 1});
    pg::Executor db(world.pool());
    auto tx = world.run(db.begin());
    ASSERT_TRUE(tx.has_value());
    pg::Executor held(*tx);
    ASSERT_TRUE(world.run(held.execute("select 1 from timer where uuid = $1::uuid for update", uuid)).has_value());
    const std::size_t log_from = srv->output().size();
    auto pending = std::async(std::launch::async, [&] { return tool("delete_timer", R"({"timer_uuid":")" + uuid + R"("})", "val"); });
    const std::string waiting =
        "select count(*) from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock' "
        "and query like '%delete from timer%' and pid <> pg_backend_pid()";
    for (int i = 0; i < 3000 && apitest::sql(*srv, waiting) != "1"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(apitest::sql(*srv, waiting), "1");
    ASSERT_TRUE(world.run(held.execute("delete from timer where uuid = $1::uuid", uuid)).has_value());
    ASSERT_TRUE(world.run(tx->commit()).has_value());
    auto answer = pending.get();
    EXPECT_TRUE(answer.error);
    EXPECT_EQ(outcome(answer), "Failed to delete timer.");
    const std::string logged = srv->output().substr(log_from);
    EXPECT_EQ(vtest::lines_fitting(logged, "ERROR voskarn::mcp::tools::timer: delete_timer failed: *").size(), 1u) << logged;
}

// A statement on the timer table that fails in the store: the lookup of the addressed timer reads as a timer
// not there and is not logged; the list and the insert answer their own texts and log the store's words.
// A scope the store cannot read (the team, its membership, the repository), for a read or a change: the scope's
// own words for a failure, "Internal error." for the team's rows (the lookup's failure is not the team's
// absence) and the repository lookup's database text, and nothing logged or stored: the scope's failures are
// not the timer statements'.
TEST_F(McpTimers, AScopeTheStoreCannotReadIsAnsweredUnlogged) {
    struct Case {
        const char* table;
        const char* tool;
        const char* args;
        const char* answer;
    };
    const Case cases[] = {
        {"team", "list_timers", R"({"team":"core"})", "Internal error."},
        {"team_member", "list_timers", R"({"team":"core"})", "Internal error."},
        {"repo", "list_timers", R"({"repo":"ann/pub"})", "An internal error occurred."},
        {"team", "create_timer", R"({"team":"core","message":"m","run_in":"1h"})", "Internal error."},
        {"team_member", "create_timer", R"({"team":"core","message":"m","run_in":"1h"})", "Internal error."},
        {"repo", "create_timer", R"({"repo":"ann/pub","message":"m","run_in":"1h"})", "An internal error occurred."},
    };
    const auto timers = [] { return apitest::sql(*srv, "select count(*) from timer"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args + " without " + c.table);
        const std::string before = timers();
        const std::size_t log_from = srv->output().size();
        apitest::sql(*srv, std::string("alter table ") + c.table + " rename to " + c.table + "_away");
        auto failed = tool(c.tool, c.args, "ann");
        apitest::sql(*srv, std::string("alter table ") + c.table + "_away rename to " + c.table);
        EXPECT_EQ(outcome(failed), c.answer);
        EXPECT_EQ(timers(), before);
        EXPECT_EQ(outcome(tool("list_timers", c.args, "ann")), "ok");
        const std::string logged = srv->output().substr(log_from);
        EXPECT_TRUE(vtest::lines_fitting(logged, "* voskarn::mcp::*").empty()) << logged;
    }
}

TEST_F(McpTimers, StoreFailuresOfTheTimerStatements) {
    auto made = tool("create_timer", R"({"message":"m","run_in":"1h"})", "cid");
    ASSERT_FALSE(made.error) << made.text;
    const std::string uuid = str(made.json(), "uuid");
    const std::size_t log_from = srv->output().size();
    apitest::sql(*srv, "alter table timer rename to timer_away");
    struct Case {
        std::string tool, args, answer, logged;  // `logged`: the error line's pattern, or empty for none
    };
    const std::string addressed = R"({"timer_uuid":")" + uuid + R"(","message":"n"})";
    const Case cases[] = {
        {"get_timer", addressed, "Timer not found.", ""},
        {"update_timer", addressed, "Timer not found.", ""},
        {"delete_timer", addressed, "Timer not found.", ""},
        {"list_timers", "{}", "Failed to list timers.", "ERROR voskarn::mcp::tools::timer: list_timers failed: *timer*"},
        {"create_timer", R"({"message":"m","run_in":"1h"})", "Failed to create timer.",
         "ERROR voskarn::mcp::tools::timer: create_timer failed: *timer*"},
    };
    std::vector<std::pair<std::string, std::string>> answers;
    for (const auto& c : cases) answers.emplace_back(c.tool, outcome(tool(c.tool, c.args, "cid")));
    apitest::sql(*srv, "alter table timer_away rename to timer");
    const std::string logged = srv->output().substr(log_from);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.tool);
        EXPECT_EQ(answers[i].second, c.answer);
        if (!c.logged.empty()) { EXPECT_EQ(vtest::lines_fitting(logged, c.logged).size(), 1u) << logged; }
    }
    EXPECT_TRUE(vtest::lines_fitting(logged, "* voskarn::mcp::tools::*: get_timer*").empty()) << logged;
    EXPECT_TRUE(vtest::lines_fitting(logged, "* voskarn::mcp::tools::*: update_timer*").empty()) << logged;
    EXPECT_TRUE(vtest::lines_fitting(logged, "* voskarn::mcp::tools::*: delete_timer*").empty()) << logged;
}

// The change of a timer that was found, refused by the store: the tool says the update failed and logs the
// store's words, and the timer stays as it was.
TEST_F(McpTimers, AnUpdateTheStoreRefusesIsLoggedAndChangesNothing) {
    auto made = tool("create_timer", R"({"message":"kept","run_in":"1h"})", "val");
    ASSERT_FALSE(made.error) << made.text;
    const std::string uuid = str(made.json(), "uuid");
    apitest::sql(*srv,
                 "create function refuse_timer_change() returns trigger language plpgsql as $$ begin raise exception 'timer refused'; "
                 "end $$; create trigger refuse_timer_change before update on timer for each row execute function refuse_timer_change()");
    const std::size_t log_from = srv->output().size();
    auto answer = tool("update_timer", R"({"timer_uuid":")" + uuid + R"(","message":"changed"})", "val");
    apitest::sql(*srv, "drop function refuse_timer_change() cascade");
    EXPECT_TRUE(answer.error);
    EXPECT_EQ(outcome(answer), "Failed to update timer.");
    const std::string logged = srv->output().substr(log_from);
    EXPECT_EQ(vtest::lines_fitting(logged, "ERROR voskarn::mcp::tools::timer: update_timer failed: *timer refused*").size(), 1u) << logged;
    EXPECT_EQ(apitest::sql(*srv, "select message from timer where uuid = '" + uuid + "'"), "kept");
}

TEST_F(McpTimers, AFinishedTimerNeedsANewScheduleToRunAgain) {
    auto made = tool("create_timer", R"({"team":"core","message":"done soon","run_in":"1h"})");
    ASSERT_FALSE(made.error) << made.text;
    const std::string uuid = str(made.json(), "uuid");
    EXPECT_EQ(str(made.json(), "scope"), "team");
    apitest::sql(*srv, "update timer set status = 'completed', next_run_at = null where uuid = '" + uuid + "'");
    EXPECT_EQ(outcome(tool("update_timer", R"({"team":"core","timer_uuid":")" + uuid + R"(","status":"active"})")),
              "This timer has already finished, so reactivating it requires a new schedule.");
    auto again = tool("update_timer", R"({"team":"core","timer_uuid":")" + uuid + R"(","status":"active","run_in":"2h"})");
    ASSERT_FALSE(again.error) << again.text;
    EXPECT_EQ(str(again.json(), "status"), "active");
    // Outside its team scope the timer does not exist.
    EXPECT_EQ(outcome(tool("get_timer", R"({"timer_uuid":")" + uuid + R"("})")), "Timer not found.");
}

TEST_F(McpTimers, ATimerSetThroughAToolFiresOnTheCallersEventStream) {
    vtest::OpenStream stream(srv->port(), {.target = "/api/v1/mcp", .headers = {{"authorization", "Bearer tok-bob"}}});
    ASSERT_TRUE(stream.wait_for(": ok\n\n")) << stream.current().body;
    auto made = tool("create_timer", R"({"message":"stretch","run_in":"1s"})", "bob");
    ASSERT_FALSE(made.error) << made.text;
    ASSERT_TRUE(stream.wait_for("event: timer-fired\n")) << stream.current().body;
    EXPECT_NE(stream.current().body.find("stretch"), std::string::npos) << stream.current().body;
    auto fired = tool("get_timer", R"({"timer_uuid":")" + str(made.json(), "uuid") + R"("})", "bob");
    EXPECT_EQ(str(fired.json(), "status"), "completed");
    EXPECT_EQ(str(fired.json(), "run_count"), "1");
    EXPECT_EQ(str(fired.json(), "next_run_at"), "null");
}

}  // namespace
