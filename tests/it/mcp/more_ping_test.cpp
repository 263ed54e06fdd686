// ping_user over HTTP: the refusals in their order (arguments, the target, the body, the target's settings),
// the stored ping as its event view, and the caller's allowance shared with the REST ping; update_activity's
// refused tokens.
#include <gtest/gtest.h>

#include <string>

#include "../shared/refused_tokens.hpp"
#include "more_fixture.hpp"
#include "vtest/server_log.hpp"

namespace {

using mcpmore::Answer;
using mcpmore::outcome;
using mcpmore::str;

class McpPing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "mcpping"});
        for (const char* u : {"ann", "bob", "cid", "dan", "eve", "idle", "rat", "val"}) apitest::make_user(*srv, u);
        apitest::make_user(*srv, "chief", true);
        apitest::sql(*srv, "update user_ set ping_mentions_team_only = false where username in ('ann', 'bob', 'chief', 'rat', 'idle')");
        apitest::sql(*srv, "update user_ set ping_mentions_enabled = false where username = 'cid'");
        apitest::sql(*srv, "update user_ set is_active = false where username = 'idle'");
        // dan takes pings from teammates and shares an active team with ann; eve shares only an inactive one.
        apitest::make_team(*srv, "core", "ann");
        apitest::make_team(*srv, "core", "dan");
        apitest::make_team(*srv, "old", "ann");
        apitest::make_team(*srv, "old", "eve");
        apitest::sql(*srv, "update team set is_active = false where slug = 'old'");
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    static Answer ping(const std::string& args, const std::string& who = "ann") {
        return mcpmore::call_tool(*srv, "ping_user", args, "tok-" + who);
    }
    static vtest::ServerProcess* srv;
};

vtest::ServerProcess* McpPing::srv = nullptr;

TEST_F(McpPing, RefusalsInTheirOrder) {
    const std::string too_long(241, 'x');
    const std::pair<std::string, std::string> cases[] = {
        {"", "Missing arguments."},
        {"{}", "Missing required parameter 'username'."},
        {"[]", "Missing required parameter 'username'."},
        {R"({"username":5})", "Missing required parameter 'username'."},
        {R"({"username":"bob","body":null})", "Parameter 'body' must be a string."},
        {R"({"username":"bob","body":{}})", "Parameter 'body' must be a string."},
        {R"({"username":"nobody"})", "User 'nobody' not found."},
        {R"({"username":""})", "User '' not found."},
        {R"({"username":"idle"})", "User 'idle' not found."},
        // Only the exact word names the caller; "self" is a reserved name no account holds.
        {R"({"username":"SELF"})", "User 'SELF' not found."},
        // The target is looked up before the body is measured, and the body before the target's settings.
        {R"({"username":"nobody","body":")" + too_long + R"("})", "User 'nobody' not found."},
        {R"({"username":"cid","body":")" + too_long + R"("})", "Ping body must be at most 240 characters."},
        {R"({"username":"cid"})", "This user has disabled ping mentions."},
        {R"({"username":"eve"})", "This user only accepts ping mentions from teammates."},
        {R"({"username":"dan"})", "ok"},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(outcome(ping(args)), expected) << args;
    // Staff are bound by the target's settings like anyone else.
    EXPECT_EQ(outcome(ping(R"({"username":"cid"})", "chief")), "This user has disabled ping mentions.");
}

TEST_F(McpPing, AStoreFailureIsTheToolsOwnAnswerAndLogged) {
    // The event insert refused by the database: the ping fails in the tool's words and names the step in its log.
    apitest::sql(*srv, "alter table event add constraint no_failing_ping check (summary->>'body' is distinct from 'fail me')");
    auto failed = ping(R"({"username":"bob","body":"fail me"})");
    apitest::sql(*srv, "alter table event drop constraint no_failing_ping");
    EXPECT_EQ(outcome(failed), "Failed to ping user.");
    EXPECT_NE(vtest::error_lines(srv->output()).find("ping_user event creation failed error=constraint violated: no_failing_ping"),
              std::string::npos)
        << srv->output();
    EXPECT_EQ(outcome(ping(R"({"username":"bob","body":"fine"})")), "ok");
}

// The activity's write refused by the database, in its statement or at its commit: the tool's own text, the
// store's error in one error line, and nothing stored.
TEST_F(McpPing, AStoreFailureOfTheActivityIsTheToolsOwnAnswerAndLogged) {
    struct Case {
        const char* what;
        const char* trigger;
        const char* line;
    };
    const Case cases[] = {
        {"the statement", "trigger refuse_activity before insert or update on user_activity for each row",
         "update_activity failed: *refused by the test*"},
        {"the commit",
         "constraint trigger refuse_activity after insert or update on user_activity deferrable initially deferred for each row",
         "update_activity commit failed: *refused by the test*"},
    };
    const auto stored = [] {
        return apitest::sql(*srv, "select count(*) from user_activity a join user_ u on u.id = a.user_id where u.username = 'eve'") + " " +
               apitest::sql(*srv, "select count(*) from event where kind = 'user-activity-updated'");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = stored();
        const std::size_t log_from = srv->output().size();
        apitest::sql(*srv, R"(create function refuse_activity() returns trigger language plpgsql as $$
                              begin raise exception 'refused by the test'; end $$;
                              create )" +
                               std::string(c.trigger) + " execute function refuse_activity();");
        auto failed = mcpmore::call_tool(*srv, "update_activity", R"({"activity":"busy"})", "tok-eve");
        apitest::sql(*srv, "drop trigger refuse_activity on user_activity; drop function refuse_activity();");
        EXPECT_EQ(outcome(failed), "Failed to update activity.");
        const std::string log = srv->output().substr(log_from);
        EXPECT_EQ(vtest::lines_fitting(log, std::string("ERROR voskarn::mcp::tools::*: ") + c.line).size(), 1u) << log;
        EXPECT_EQ(stored(), before);
    }
}

// A ping whose commit the store refuses, or whose target's teams it cannot read: the tool's own texts, the step
// in one error line, and no ping stored. The shared-team query fails with team_member out of reach; dan takes
// pings from teammates only, so the query is asked.
TEST_F(McpPing, APingTheStoreRefusesLaterIsTheToolsOwnAnswerAndLogged) {
    struct Case {
        const char* what;
        const char* before;  // makes the fault
        const char* after;   // takes it away
        const char* target;
        const char* line;
    };
    apitest::make_user(*srv, "pia");
    const Case cases[] = {
        {"the commit",
         "create function refuse_ping() returns trigger language plpgsql as $$ begin raise exception 'refused by the test'; end $$; "
         "create constraint trigger refuse_ping after insert on event deferrable initially deferred for each row "
         "when (new.kind = 'user-mention') execute function refuse_ping();",
         "drop trigger refuse_ping on event; drop function refuse_ping();", "bob", "ping_user commit failed error=*refused by the test*"},
        {"the shared teams", "alter table team_member rename to team_member_away", "alter table team_member_away rename to team_member",
         "dan", "ping_user event creation failed error=*team_member*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pings = apitest::sql(*srv, "select count(*) from event where kind = 'user-mention'");
        const std::size_t log_from = srv->output().size();
        apitest::sql(*srv, c.before);
        auto failed = ping(std::string(R"({"username":")") + c.target + R"(","body":"later"})", "pia");
        apitest::sql(*srv, c.after);
        EXPECT_EQ(outcome(failed), "Failed to ping user.");
        const std::string log = srv->output().substr(log_from);
        EXPECT_EQ(vtest::lines_fitting(log, std::string("ERROR voskarn::mcp::tools::*: ") + c.line).size(), 1u) << log;
        EXPECT_EQ(vtest::lines_fitting(log, "ERROR *").size(), 1u) << log;
        EXPECT_EQ(apitest::sql(*srv, "select count(*) from event where kind = 'user-mention'"), pings);
    }
}

TEST_F(McpPing, ThePingIsAnsweredAsItsStoredEvent) {
    // 240 characters of two bytes each, with blanks around them that do not count.
    std::string body;
    for (int i = 0; i < 240; ++i) body += "\xc3\xa9";
    auto sent = ping(R"({"username":"BOB","body":" \n)" + body + R"(\t "})");
    ASSERT_FALSE(sent.error) << sent.text;
    auto v = sent.json();
    EXPECT_EQ(mcpmore::keys(v),
              (std::vector<std::string>{"id", "kind", "actor_user_uuid", "actor_user_username", "scopes", "summary", "created_at"}));
    EXPECT_EQ(str(v, "kind"), "user-mention");
    EXPECT_EQ(str(v, "actor_user_username"), "ann");
    EXPECT_EQ(v.at("scopes").as_array().size(), 2u);
    const auto& summary = v.at("summary");
    EXPECT_EQ(str(summary, "actor_username"), "ann");
    EXPECT_EQ(str(summary, "body"), body);
    EXPECT_EQ(str(summary, "mention_kind"), "ping");
    EXPECT_EQ(str(summary, "mentioned_username"), "bob");
    EXPECT_EQ(apitest::sql(*srv, "select count(*) from event where id = " + str(v, "id")), "1");

    // A user may always ping itself, whatever its own settings; an absent or blank body is stored empty.
    for (const std::string& args : {std::string(R"({"username":"self"})"), std::string(R"({"username":"self","body":"   "})")}) {
        auto self = ping(args, "cid");
        ASSERT_FALSE(self.error) << self.text;
        auto s = self.json();
        EXPECT_EQ(s.at("scopes").as_array().size(), 1u);
        EXPECT_EQ(str(s.at("summary"), "mentioned_username"), "cid");
        EXPECT_EQ(str(s.at("summary"), "body"), "");
    }
}

TEST_F(McpPing, EveryAdmittedAttemptCountsAgainstTheSharedAllowance) {
    apitest::sql(*srv, "update site_settings set rate_limits_enabled = true");
    apitest::sql(*srv, "insert into rate_limit_setting (scope, max_requests, window_seconds) values ('api:ping-user', 2, 3600)");
    // One ping over REST and one failed ping through the tool use up the two.
    auto rest = apitest::call(*srv, "POST", "/api/v1/users/bob/ping", "tok-rat", R"({"body":"hi"})");
    EXPECT_EQ(rest.status, 201) << rest.body;
    EXPECT_EQ(outcome(ping(R"({"username":"nobody"})", "rat")), "User 'nobody' not found.");
    auto refused = ping(R"({"username":"nobody"})", "rat");
    EXPECT_TRUE(refused.error);
    EXPECT_EQ(refused.text.rfind("Too many requests. Retry after ", 0), 0u) << refused.text;
    EXPECT_EQ(refused.text.substr(refused.text.size() - 9), " seconds.") << refused.text;
    // Another caller has an allowance of its own.
    EXPECT_EQ(outcome(ping(R"({"username":"bob"})", "chief")), "ok");
    apitest::sql(*srv, "delete from rate_limit_setting where scope = 'api:ping-user'");
    apitest::sql(*srv, "update site_settings set rate_limits_enabled = false");
}

}  // namespace

namespace {

// update_activity judges the token in its own unit of work: a token the store refuses is answered by the
// endpoint ahead of a fine text, a missing argument and an over-long text, and neither a text nor an event is
// stored.
TEST_F(McpPing, ARefusedTokenComesFirstOnTheActivityAndStoresNothing) {
    // The answers once the token is fine.
    const std::vector<apitest::McpWrite> writes = {
        {"a fine text", "update_activity", R"({"activity":"reading"})", "ok"},
        {"no text", "update_activity", R"({})", ""},
        {"an over-long text", "update_activity", R"({"activity":")" + std::string(1001, 'a') + "\"}", ""},
    };
    const auto stored = [] {
        return apitest::sql(*srv, "select count(*) || ':' || coalesce(string_agg(activity, ','), '') from user_activity") + " " +
               apitest::sql(*srv, "select count(*) from event where kind like 'user-activity%'");
    };
    apitest::expect_mcp_refusals_first(*srv, {"val", "tok-val"}, writes, stored);
}

}  // namespace
