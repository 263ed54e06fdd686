// The caller's work queue and activity text over HTTP through the MCP endpoint: what a teammate's activity
// and a mention leave in pending work, paging backwards by event id, and the activity answer's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "collab_fixture.hpp"

namespace {

using collabtest::Answer;

class McpCollabWork : public collabtest::CollabWorld {
protected:
    void SetUp() override { start("mcpwork"); }
    void TearDown() override {
        CollabWorld::TearDown();
        stop();
    }
    // The kinds of the listed events, newest first, and the cursor of the next page ("null" when none).
    static std::pair<std::vector<std::string>, std::string> page(const std::string& args, const std::string& token) {
        auto a = tool("list_pending_work", args, token);
        EXPECT_FALSE(a.error) << a.text;
        if (a.error) return {};
        auto v = a.json();
        std::vector<std::string> kinds;
        for (const auto& e : v.at("events").as_array()) kinds.push_back(str(e, "kind"));
        return {kinds, str(v, "next_before_id")};
    }
};

TEST_F(McpCollabWork, TeammatesActivityAndMentionsReachPendingWork) {
    auto kim = world->user("kim");
    auto lee = world->user("lee");
    auto nat = world->user("nat");
    world->team("band", {{kim, models::TeamMemberRole::Member}, {lee, models::TeamMemberRole::Owner}});
    const std::string kim_token = world->token(kim), lee_token = world->token(lee), nat_token = world->token(nat);

    auto before = page("", lee_token).first;
    ASSERT_FALSE(tool("update_activity", R"({"activity":"reviewing the parser, @lee please look"})", kim_token).error);
    ASSERT_FALSE(tool("update_activity", R"({"activity":"idle"})", nat_token).error);
    auto after = page("", lee_token).first;
    ASSERT_EQ(after.size(), before.size() + 2);
    // Newest first: the mention was stored after the activity event it came with.
    EXPECT_EQ(after[0], "user-mention");
    EXPECT_EQ(after[1], "user-activity-updated");

    auto listed = tool("list_pending_work", R"({"limit":2})", lee_token).json();
    EXPECT_EQ(keys(listed), (std::vector<std::string>{"events", "next_before_id"}));
    const auto& event = listed.at("events").at(1);
    EXPECT_EQ(keys(event),
              (std::vector<std::string>{"id", "kind", "actor_user_uuid", "actor_user_username", "scopes", "summary", "created_at"}));
    EXPECT_EQ(str(event, "actor_user_username"), "kim");
}

TEST_F(McpCollabWork, PagesBackwardsByEventId) {
    auto mo = world->user("mo");
    const std::string token = world->token(mo);
    for (const char* text : {"a", "b", "c", "d"})
        ASSERT_FALSE(tool("update_activity", std::string(R"({"activity":")") + text + "\"}", token).error);
    auto all = tool("list_pending_work", R"({"limit":100})", token).json();
    const auto total = all.at("events").as_array().size();
    ASSERT_GE(total, 4u);
    EXPECT_EQ(str(all, "next_before_id"), "null");

    // Walking the queue with the cursor lists every event once.
    std::vector<std::string> walked;
    std::string cursor;
    for (int guard = 0; guard < 10; ++guard) {
        auto a = tool("list_pending_work", cursor.empty() ? R"({"limit":3})" : R"({"limit":3,"before_id":)" + cursor + "}", token).json();
        for (const auto& e : a.at("events").as_array()) walked.push_back(boost::json::serialize(e.at("id")));
        cursor = str(a, "next_before_id");
        if (cursor == "null") break;
    }
    std::vector<std::string> ids;
    for (const auto& e : all.at("events").as_array()) ids.push_back(boost::json::serialize(e.at("id")));
    EXPECT_EQ(walked, ids);

    struct Case {
        std::string args;
        std::size_t count;
        bool more;
    };
    const std::vector<Case> cases = {
        {R"({"limit":0})", 1, true},
        {R"({"limit":-5})", 1, true},
        {R"({"limit":1000})", total, false},
        {R"({"limit":2.5})", total, false},
        {R"({"limit":"3"})", total, false},
        {R"({"limit":)" + std::to_string(total) + "}", total, false},
        {R"({"limit":)" + std::to_string(total - 1) + "}", total - 1, true},
        {R"({"before_id":0})", 0, false},
        {R"({"before_id":"5"})", total, false},
        // Above the signed 64-bit range, kept unsigned or read as a double: no cursor.
        {R"({"before_id":9223372036854775808})", total, false},
        {R"({"before_id":18446744073709551615})", total, false},
        {R"({"before_id":18446744073709551616})", total, false},
        {"", total, false},
        {"[]", total, false},
    };
    for (const auto& c : cases) {
        auto [kinds, next] = page(c.args, token);
        EXPECT_EQ(kinds.size(), c.count) << c.args;
        EXPECT_EQ(next != "null", c.more) << c.args;
    }
    for (const char* cursor : {"-1", "-9223372036854775808"})
        EXPECT_EQ(outcome(tool("list_pending_work", std::string(R"({"before_id":)") + cursor + "}", token)),
                  "Invalid 'before_id'. Expected a non-negative integer.")
            << cursor;
}

TEST_F(McpCollabWork, ActivityAnswers) {
    auto pat = world->user("pat");
    const std::string token = world->token(pat);
    auto first = tool("update_activity", R"({"activity":""})", token);
    EXPECT_EQ(first.text, R"({"user_id":)" + std::to_string(pat.id.value) + R"(,"activity":"","updated_at":null})");

    auto set = tool("update_activity", R"({"activity":"writing tests"})", token).json();
    EXPECT_EQ(keys(set), (std::vector<std::string>{"user_id", "activity", "updated_at"}));
    const auto events = world->count("select count(*) as n from event where kind = 'user-activity-updated'");
    auto again = tool("update_activity", R"({"activity":"writing tests"})", token).json();
    // The same text again keeps its time and stores nothing.
    EXPECT_EQ(str(again, "updated_at"), str(set, "updated_at"));
    EXPECT_EQ(world->count("select count(*) as n from event where kind = 'user-activity-updated'"), events);

    struct Case {
        std::string args, expected;
    };
    const std::vector<Case> cases = {
        {"", "Missing arguments."},
        {R"({"activity":7})", "Missing required parameter 'activity'."},
        {R"({"activity":null})", "Missing required parameter 'activity'."},
        {R"(["x"])", "Missing required parameter 'activity'."},
        {R"({"activity":")" + std::string(1000, 'x') + "\"}", "ok"},
        // Refused before any write, in the words the REST answer uses.
        {R"({"activity":")" + std::string(1001, 'x') + "\"}", "activity must be 1000 characters or fewer."},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(tool("update_activity", c.args, token)), c.expected) << c.args.substr(0, 30);
    EXPECT_EQ(world->count("select count(*) as n from user_activity where length(activity) > 1000"), 0);
}

// A mention in a private repository reaches only those who may read it: a teammate who may not sees neither
// the mention nor a short page in its place.
TEST_F(McpCollabWork, EventsOfWhatTheCallerMayNotReadStayOutOfTheQueue) {
    auto kim = world->user("kim");
    auto lee = world->user("lee");
    world->team("band", {{kim, models::TeamMemberRole::Member}, {lee, models::TeamMemberRole::Member}});
    const std::string kim_token = world->token(kim), lee_token = world->token(lee);
    auto diary = world->repo(kim, "diary", {.visibility = models::RepoVisibility::Private});
    auto open_notes = world->repo(kim, "notes");
    world->thread(diary, kim, "Secret plans");
    world->thread(open_notes, kim, "Open plans");

    ASSERT_FALSE(tool("update_activity", R"({"activity":"planning"})", kim_token).error);
    auto before = page(R"({"limit":100})", lee_token).first;
    ASSERT_FALSE(
        tool("create_reply", R"({"repo":"kim/notes","thread_number":1,"kind":"comment","body":"@lee see this"})", kim_token).error);
    ASSERT_FALSE(
        tool("create_reply", R"({"repo":"kim/diary","thread_number":1,"kind":"comment","body":"@lee see this"})", kim_token).error);
    // Only the mention in the public repository reaches lee.
    auto after = page(R"({"limit":100})", lee_token).first;
    EXPECT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), "user-mention"), 1);
    EXPECT_EQ(world->count("select count(*) as n from event where kind = 'user-mention'"), 2);
    // The newest visible event heads a one-event page: nothing hidden takes its place.
    auto first = page(R"({"limit":1})", lee_token);
    ASSERT_EQ(first.first.size(), 1u);
    EXPECT_EQ(first.first[0], "user-mention");
    EXPECT_NE(first.second, "null");
    // The owner, who may read both repositories, has both replies in the queue.
    auto own = page(R"({"limit":100})", kim_token).first;
    EXPECT_EQ(std::count(own.begin(), own.end(), "reply-created"), 2);
}

// A team repository's events reach its members through the team's scope; once the repository is deleted or
// made inactive they stay with those who may manage it (the team's owners), and an inactive team carries
// none of its scope's events: its owner still has the reply by his own user scope, as the thread's author.
TEST_F(McpCollabWork, EventsOfAGoneTeamRepositoryStayWithItsManagers) {
    auto kim = world->user("kim");
    auto lee = world->user("lee");
    auto sam = world->user("sam", {.staff = true});
    auto band = world->team("band", {{kim, models::TeamMemberRole::Member}, {lee, models::TeamMemberRole::Owner}});
    const std::string kim_token = world->token(kim), lee_token = world->token(lee), sam_token = world->token(sam);
    auto vault = world->repo(lee, "vault", {.team = band.id});
    world->thread(vault, lee, "Plans");
    ASSERT_FALSE(tool("create_reply", R"({"repo":"teams/band/vault","thread_number":1,"kind":"comment","body":"one"})", lee_token).error);
    auto replies = [&](const std::string& token) {
        auto kinds = page(R"({"limit":100})", token).first;
        return std::count(kinds.begin(), kinds.end(), "reply-created");
    };
    struct Case {
        std::string state;
        std::string repo_set, team_set;
        long member, owner, staff;
    };
    const std::vector<Case> cases = {
        {"live", "", "", 1, 1, 0},
        {"archived", "status = 'archived'", "", 1, 1, 0},
        {"deleted", "status = 'deleted'", "", 0, 1, 0},
        {"inactive", "is_active = false", "", 0, 1, 0},
        {"inactive team", "", "is_active = false", 0, 1, 0},
    };
    for (const auto& c : cases) {
        if (!c.repo_set.empty()) world->alter_repo(vault, c.repo_set);
        if (!c.team_set.empty()) world->exec("update team set " + c.team_set + " where id = " + std::to_string(band.id.value));
        EXPECT_EQ(replies(kim_token), c.member) << c.state;
        EXPECT_EQ(replies(lee_token), c.owner) << c.state;
        EXPECT_EQ(replies(sam_token), c.staff) << c.state;
        world->alter_repo(vault, "status = 'active', is_active = true");
        world->exec("update team set is_active = true where id = " + std::to_string(band.id.value));
    }
}

}  // namespace

namespace {

// A personal repository's events reach its creator's queue in every state but inactive, which takes the
// repository out of the queue's scopes; a completed fork of it brings its own events along only while the
// caller may read the fork (a private fork of someone else stays out), and a pending or failed one none. Staff
// and a stranger, whose scopes none of these events carry, have none of them.
TEST_F(McpCollabWork, EventsOfAPersonalRepositoryFollowItsStateAndItsForksReaders) {
    auto kim = world->user("kim");
    auto lee = world->user("lee");
    auto sam = world->user("sam", {.staff = true});
    const std::string kim_token = world->token(kim), lee_token = world->token(lee), sam_token = world->token(sam);
    struct Case {
        std::string name;
        std::string repo_set;                    // the state of a repository of kim's; empty: lee's fork of one
        models::RepoVisibility fork_visibility;  // of lee's fork
        std::string fork_status;
        bool kim_sees;
    };
    const std::vector<Case> cases = {
        {"live", "status = 'active'", {}, "", true},
        {"private", "visibility = 'private'", {}, "", true},
        {"archived", "status = 'archived'", {}, "", true},
        {"deleted", "status = 'deleted'", {}, "", true},
        {"inactive", "is_active = false", {}, "", false},
        {"public fork", "", models::RepoVisibility::Public, "completed", true},
        {"private fork", "", models::RepoVisibility::Private, "completed", false},
        {"pending fork", "", models::RepoVisibility::Public, "pending", false},
        {"failed fork", "", models::RepoVisibility::Public, "failed", false},
    };
    std::map<std::string, std::string> ids;  // event id: case
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        std::string repo_id;
        if (!c.repo_set.empty()) {
            auto r = world->repo(kim, "p" + std::to_string(n));
            world->alter_repo(r, c.repo_set);
            repo_id = std::to_string(r.id.value);
        } else {
            // One fork of each of kim's repositories: a user forks a repository once.
            auto upstream = world->repo(kim, "u" + std::to_string(n));
            auto fork = world->repo(lee, "f" + std::to_string(n), {.visibility = c.fork_visibility});
            repo_id = std::to_string(fork.id.value);
            world->exec("insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, created_by_id, status) values (" + repo_id +
                        ", " + std::to_string(upstream.id.value) + ", " + std::to_string(lee.id.value) + ", " +
                        std::to_string(lee.id.value) + ", '" + c.fork_status + "')");
        }
        // An event of the repository alone, by someone else: only the repository's scope can bring it.
        ids[std::to_string(world->count("insert into event (kind, actor_user_id, scopes, summary) values ('repo-updated', " +
                                        std::to_string(sam.id.value) + ", array['repo:" + repo_id +
                                        "'], '{}'::jsonb) returning id as n"))] = c.name;
    }
    auto listed = [&](const std::string& token) {
        std::vector<std::string> out;
        auto a = tool("list_pending_work", R"({"limit":100})", token);
        EXPECT_FALSE(a.error) << a.text;
        if (a.error) return out;
        const auto answer = a.json();
        for (const auto& e : answer.at("events").as_array()) {
            auto it = ids.find(std::to_string(e.at("id").as_int64()));
            if (it != ids.end()) out.insert(out.begin(), it->second);
        }
        return out;
    };
    std::vector<std::string> expected;
    for (const auto& c : cases)
        if (c.kim_sees) expected.push_back(c.name);
    EXPECT_EQ(listed(kim_token), expected);
    EXPECT_EQ(listed(sam_token), std::vector<std::string>{});
    // The fork's owner follows his own repositories' events, the forks' private one among them.
    EXPECT_EQ(listed(lee_token), (std::vector<std::string>{"public fork", "private fork", "pending fork", "failed fork"}));
}

// A work queue the store cannot read answers the tool's one failure text, unlogged.
TEST_F(McpCollabWork, AQueueTheStoreCannotReadSaysSoUnlogged) {
    auto kim = world->user("kim");
    const std::string token = world->token(kim);
    const std::size_t log_from = srv->output().size();
    world->exec("alter table event rename to event_away");
    auto failed = tool("list_pending_work", "{}", token);
    world->exec("alter table event_away rename to event");
    EXPECT_TRUE(failed.error);
    EXPECT_EQ(failed.text, "An internal error occurred.");
    const std::string log = srv->output().substr(log_from);
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
    EXPECT_FALSE(tool("list_pending_work", "{}", token).error);
}

}  // namespace
