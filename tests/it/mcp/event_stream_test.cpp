// GET /api/v1/mcp over HTTP: the caller's own events, replay after a cursor, live events, kind filters, the
// query and scope refusals, and events of a private repository that never reach an outsider.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "vtest/server_log.hpp"

namespace {

// The event messages of a stream body, as "id kind".
std::vector<std::string> events_of(const std::string& body) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while ((i = body.find("id: ", i)) != std::string::npos) {
        auto nl = body.find('\n', i);
        auto id = body.substr(i + 4, nl - i - 4);
        auto ev = body.find("event: ", nl);
        auto nl2 = body.find('\n', ev);
        out.push_back(id + " " + body.substr(ev + 7, nl2 - ev - 7));
        i = nl2;
    }
    return out;
}

class McpEventStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{
            .extra_args = {"--sse-timeout", "120s", "--sse-keepalive-interval", "400ms", "--sse-retry", "1500ms"}, .tag = "mcpsse"});
        for (const char* u : {"ann", "bob", "cid", "dan"}) apitest::make_user(*srv, u);
        auto r = apitest::call(*srv, "POST", "/api/v1/users/ann/repos", "tok-ann",
                               R"({"name":"n","slug":"secret","visibility":"private","default_branch":"main"})");
        ASSERT_EQ(r.status, 201) << r.body;
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    static vtest::HttpRequest stream_request(const std::string& query, const std::string& token,
                                             std::vector<std::pair<std::string, std::string>> headers = {}) {
        if (!token.empty()) headers.push_back({"authorization", "Bearer " + token});
        return {.target = "/api/v1/mcp" + (query.empty() ? std::string() : "?" + query), .headers = std::move(headers)};
    }
    // A stream read until `until` arrives (a refusal ends by itself).
    static vtest::HttpResponse stream(const std::string& query, const std::string& token,
                                      std::vector<std::pair<std::string, std::string>> headers = {},
                                      const std::string& until = ": ok\n\n") {
        vtest::OpenStream s(srv->port(), stream_request(query, token, std::move(headers)));
        s.wait_for(until);
        return s.current();
    }
    // A stored event of `kind` addressed to the users named, and to the repository when given; its id.
    static std::string store_event(const std::string& kind, const std::vector<std::string>& users, const std::string& repo_slug = "") {
        std::string scopes;
        for (const auto& u : users)
            scopes += (scopes.empty() ? "" : ", ") + std::string("'user:' || (select id from user_ where username = '") + u + "')";
        if (!repo_slug.empty()) scopes += ", 'repo:' || (select id from repo where slug = '" + repo_slug + "')";
        return apitest::sql(*srv, "insert into event (kind, actor_user_id, scopes, summary) select '" + kind + "', u.id, array[" + scopes +
                                      "], '{}'::jsonb from user_ u where u.username = '" + users.front() + "' returning id");
    }
    static vtest::ServerProcess* srv;
};

vtest::ServerProcess* McpEventStream::srv = nullptr;

TEST_F(McpEventStream, Refusals) {
    const std::string prefix = "Failed to deserialize query string: ";
    struct Case {
        std::string query;
        std::string token;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"last_event_id=12a", "tok-ann", 400, prefix + "invalid digit found in string"},
        {"last_event_id=-", "tok-ann", 400, prefix + "invalid digit found in string"},
        {"last_event_id=9223372036854775808", "tok-ann", 400, prefix + "number too large to fit in target type"},
        {"last_event_id=-9223372036854775809", "tok-ann", 400, prefix + "number too small to fit in target type"},
        {"last_event_id=1&last_event_id=2", "tok-ann", 400, prefix + "unsupported value"},
        // The query is read before the credentials.
        {"last_event_id=x", "", 400, prefix + "invalid digit found in string"},
        {"", "", 401, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Authentication required. Provide a Bearer token."}})"},
        {"", "nope", 401, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Invalid API token."}})"},
        {"scope=self", "tok-ann", 400, "Invalid scope 'self'."},
        {"scope=user:bob", "tok-ann", 400, "Invalid scope 'user:bob'."},
        {"scope=User:ann", "tok-ann", 400, "Invalid scope 'User:ann'."},
        {"scope=user:ann:x", "tok-ann", 400, "Invalid scope 'user:ann:x'."},
        {"scope=team:core", "tok-ann", 400, "Invalid scope 'team:core'."},
        {"scope=", "tok-ann", 400, "Invalid scope ''."},
        {"scope=user:ann&scope=repo:ann/secret", "tok-ann", 400, "Invalid scope 'repo:ann/secret'."},
    };
    for (const auto& c : cases) {
        auto r = stream(c.query, c.token);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
        EXPECT_EQ(r.header("content-type").value_or(""), c.status == 401 ? "application/json" : "text/plain; charset=utf-8") << c.query;
        EXPECT_EQ(r.header("www-authenticate"), c.status == 401 ? std::optional<std::string>("Bearer") : std::nullopt) << c.query;
    }
}

TEST_F(McpEventStream, ReplayAfterTheCursorThenLive) {
    const auto first = store_event("user-updated", {"bob"});
    const auto second = store_event("user-updated", {"bob"});
    const auto other_kind = store_event("timer-fired", {"bob"});
    store_event("user-updated", {"cid"});

    auto after_first = stream("", "tok-bob", {{"Last-Event-ID", first}}, "id: " + other_kind + "\n");
    EXPECT_EQ(after_first.status, 200);
    EXPECT_EQ(after_first.header("content-type").value_or(""), "text/event-stream");
    EXPECT_EQ(after_first.header("cache-control").value_or(""), "no-cache");
    EXPECT_EQ(after_first.header("x-accel-buffering").value_or(""), "no");
    EXPECT_EQ(after_first.body.rfind(": ok\n\nretry: 1500\n\nid: " + second + "\nevent: user-updated\ndata: {\"id\":" + second + ",", 0),
              0u)
        << after_first.body;
    EXPECT_EQ(events_of(after_first.body), (std::vector<std::string>{second + " user-updated", other_kind + " timer-fired"}));

    // The query's cursor wins over the header; kinds filter, blank kinds do not.
    auto query_wins =
        stream("last_event_id=0&kind=timer-fired&kind=%20", "tok-bob", {{"Last-Event-ID", second}}, "id: " + other_kind + "\n");
    EXPECT_EQ(events_of(query_wins.body), (std::vector<std::string>{other_kind + " timer-fired"}));
    auto own_scope_twice =
        stream("last_event_id=&scope=user:bob&scope=user:bob&kind=+", "tok-bob", {{"Last-Event-ID", first}}, "id: " + other_kind + "\n");
    EXPECT_EQ(events_of(own_scope_twice.body), (std::vector<std::string>{second + " user-updated", other_kind + " timer-fired"}));

    // Without a readable cursor nothing stored is sent; the first event is a live one.
    for (const std::string& header : {std::string(), std::string("12abc")}) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!header.empty()) headers.push_back({"Last-Event-ID", header});
        vtest::OpenStream live(srv->port(), stream_request("", "tok-bob", headers));
        ASSERT_TRUE(live.wait_for(": ok\n\nretry: 1500\n\n")) << live.current().body;
        // A changed activity is what makes an event.
        auto put = apitest::call(*srv, "PUT", "/api/v1/users/bob/activity", "tok-bob", R"({"activity":"reading )" + header + R"("})");
        ASSERT_EQ(put.status, 200) << put.body;
        ASSERT_TRUE(live.wait_for("event: user-activity-updated\n")) << live.current().body;
        auto events = events_of(live.current().body);
        ASSERT_EQ(events.size(), 1u) << live.current().body;
        EXPECT_GT(std::stoll(events[0]), std::stoll(other_kind));
        auto body = live.current().body;
        auto data = body.substr(body.find("data: ") + 6);
        auto payload = boost::json::parse(data.substr(0, data.find('\n')));
        std::vector<std::string> keys;
        for (const auto& kv : payload.as_object()) keys.emplace_back(kv.key());
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"id", "kind", "actor_user_uuid", "actor_user_username", "scopes", "summary", "created_at"}));
    }
}

TEST_F(McpEventStream, PrivateRepositoryEventsNeverReachAnOutsider) {
    // Dan is addressed by an event of ann's private repository, which he may not read; the event after it marks
    // how far his replay has come.
    const auto hidden = store_event("user-mention", {"dan", "ann"}, "secret");
    const auto mark = store_event("user-updated", {"dan"});
    auto dan = stream("last_event_id=0", "tok-dan", {}, "id: " + mark + "\n");
    EXPECT_EQ(events_of(dan.body), (std::vector<std::string>{mark + " user-updated"})) << dan.body;
    auto ann = stream("last_event_id=" + std::to_string(std::stoll(hidden) - 1), "tok-ann", {}, "id: " + hidden + "\n");
    EXPECT_EQ(events_of(ann.body), (std::vector<std::string>{hidden + " user-mention"})) << ann.body;
}

// Live as in its replay: a mention of dan in a reply in ann's private repository is published with dan's own
// scope, yet his open stream never carries it; his own activity, written after it, arrives, so his stream had
// its turn. Ann, who may read the repository, is sent the thread's creation on hers.
TEST_F(McpEventStream, ALiveMentionInAPrivateRepositoryNeverReachesTheOutsiderItNames) {
    // A mention reaches teammates only: ann and dan share a team, not the repository.
    apitest::make_team(*srv, "pals", "ann", "owner");
    apitest::make_team(*srv, "pals", "dan");
    vtest::OpenStream dan(srv->port(), stream_request("", "tok-dan"));
    vtest::OpenStream ann(srv->port(), stream_request("", "tok-ann"));
    ASSERT_TRUE(dan.wait_for(": ok\n\n")) << dan.current().body;
    ASSERT_TRUE(ann.wait_for(": ok\n\n")) << ann.current().body;
    const std::string mentions_of_dan =
        "select count(*) from event where kind = 'user-mention' and scopes @> array['user:' || (select id from user_ where username = "
        "'dan')]";
    const auto before = apitest::sql(*srv, mentions_of_dan);
    auto thread = apitest::call(*srv, "POST", "/api/v1/users/ann/repos/secret/threads", "tok-ann", R"({"title":"plans","body":"b"})");
    ASSERT_EQ(thread.status, 201) << thread.body;
    const std::string number = std::to_string(boost::json::parse(thread.body).at("number").as_int64());
    auto reply = apitest::call(*srv, "POST", "/api/v1/users/ann/repos/secret/threads/" + number + "/replies", "tok-ann",
                               R"({"kind":"comment","body":"for @dan only"})");
    ASSERT_EQ(reply.status, 201) << reply.body;
    // The mention is stored with dan's scope: only the rule keeps it from his stream.
    ASSERT_EQ(std::stoll(apitest::sql(*srv, mentions_of_dan)), std::stoll(before) + 1);
    auto put = apitest::call(*srv, "PUT", "/api/v1/users/dan/activity", "tok-dan", R"({"activity":"waiting"})");
    ASSERT_EQ(put.status, 200) << put.body;
    ASSERT_TRUE(dan.wait_for("event: user-activity-updated\n")) << dan.current().body;
    const auto seen = events_of(dan.current().body);
    ASSERT_EQ(seen.size(), 1u) << dan.current().body;
    EXPECT_EQ(seen[0].substr(seen[0].find(' ') + 1), "user-activity-updated");
    ASSERT_TRUE(ann.wait_for("event: thread-created\n")) << ann.current().body;
}

}  // namespace

namespace {

// The store failing under a stream: a replay that cannot read its page ends the stream after its opening, and
// a start that cannot find the newest event starts at the feed's position and goes on live; neither is told
// to the client or logged by the stream.
TEST_F(McpEventStream, AStoreThatFailsEndsAReplayAndStartsALiveStreamFromNothing) {
    const auto stored = store_event("user-updated", {"dan"});
    // A stream opened first starts the server's feed, which takes its own start from the store once.
    {
        vtest::OpenStream first(srv->port(), stream_request("", "tok-dan"));
        ASSERT_TRUE(first.wait_for(": ok\n\nretry: 1500\n\n")) << first.current().body;
    }
    const std::size_t log_from = srv->output().size();
    apitest::sql(*srv, "alter table event rename to event_away");
    vtest::OpenStream replay(srv->port(), stream_request("", "tok-dan", {{"Last-Event-ID", "0"}}));
    auto ended = replay.finish();
    vtest::OpenStream live(srv->port(), stream_request("", "tok-dan"));
    const bool opened = live.wait_for(": ok\n\nretry: 1500\n\n");
    apitest::sql(*srv, "alter table event_away rename to event");
    EXPECT_EQ(ended.status, 200);
    EXPECT_EQ(ended.body, ": ok\n\nretry: 1500\n\n") << "the replay did not end at its failed page";
    ASSERT_TRUE(opened) << live.current().body;
    auto put = apitest::call(*srv, "PUT", "/api/v1/users/dan/activity", "tok-dan", R"({"activity":"after the failure"})");
    ASSERT_EQ(put.status, 200) << put.body;
    ASSERT_TRUE(live.wait_for("event: user-activity-updated\n")) << live.current().body;
    auto events = events_of(live.current().body);
    ASSERT_EQ(events.size(), 1u) << live.current().body;
    EXPECT_GT(std::stoll(events[0]), std::stoll(stored));
    const std::string log = srv->output().substr(log_from);
    // The stream itself says nothing (the feed below may tell of the gap it could not read).
    EXPECT_EQ(vtest::error_lines(log), "") << log;
    for (const char* pattern : {"WARN voskarn::mcp*", "WARN voskarn::face*"})
        EXPECT_TRUE(vtest::lines_fitting(log, pattern).empty()) << log;
}

}  // namespace
