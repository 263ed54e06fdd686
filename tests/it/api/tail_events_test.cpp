// GET /api/v1/tail-events over HTTP with short stream settings: the opening, replay after a cursor, live
// events from another request, keep-alive and the end of the lifetime, the refusals, and the access filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "../shared/api_fixture.hpp"
#include "base/base64.hpp"
#include "base/uuid.hpp"
#include "http/session.hpp"
#include "vtest/test_db.hpp"

namespace {

using apitest::call;
using apitest::error_of;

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

// A server of each case's own: the cases read back every event of their scopes, so rows another case left
// behind would show up in their streams when the binary runs whole.
class ApiTailEvents : public ::testing::Test {
protected:
    void SetUp() override {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{
            .extra_args = {"--sse-timeout", "120s", "--sse-keepalive-interval", "400ms", "--sse-retry", "1500ms"}, .tag = "apitail"});
        apitest::make_user(*srv, "ann");
        apitest::make_user(*srv, "bob");
        apitest::make_user(*srv, "chief", true);
        apitest::make_team(*srv, "core", "ann");
        apitest::make_user(*srv, "idle");
        apitest::sql(*srv, "update user_ set is_active = false where username = 'idle'");
    }
    void TearDown() override {
        delete srv;
        srv = nullptr;
    }
    static vtest::HttpRequest tail_request(const std::string& query, const std::string& token,
                                           std::vector<std::pair<std::string, std::string>> headers) {
        if (!token.empty()) headers.push_back({"authorization", "Bearer " + token});
        return {.target = "/api/v1/tail-events?" + query, .headers = std::move(headers)};
    }
    // A stream opened and read until `until` arrives (a refusal ends by itself); the streams of this server
    // last far longer than any test, so nothing here waits for a fixed time.
    static vtest::HttpResponse tail(const std::string& query, const std::string& token,
                                    std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& until = ": ok\n\n") {
        vtest::OpenStream stream(srv->port(), tail_request(query, token, std::move(headers)));
        stream.wait_for(until);
        return stream.current();
    }
    static void create(const std::string& owner, const std::string& token, const std::string& slug,
                       const std::string& visibility = "public") {
        auto r = call(*srv, "POST", "/api/v1/" + owner + "/repos", token,
                      R"({"name":"n","slug":")" + slug + R"(","visibility":")" + visibility + R"(","default_branch":"main"})");
        ASSERT_EQ(r.status, 201) << r.body;
    }
    static std::string event_id(const std::string& slug) {
        return apitest::sql(*srv, "select id from event where kind = 'repo-created' and summary->>'repo_slug' = '" + slug + "'");
    }
    // The "session" cookie a signed-in browser would send, sealed with the server's own key.
    static std::string session_cookie(const std::map<std::string, std::string>& values) {
        http::SessionConfig cfg;
        auto key = base::base64::decode(srv->session_key());
        std::copy_n(key->begin(), cfg.key.size(), cfg.key.begin());
        http::Session s;
        for (const auto& [k, v] : values) s.insert(k, v);
        // A session naming a user is a sign-in made now under a fresh id unless the test says when and which.
        if (values.contains("user_uuid") && !values.contains("signed_in_at"))
            s.insert("signed_in_at",
                     std::to_string(
                         std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
        if (values.contains("user_uuid") && !values.contains("session_id")) s.insert("session_id", base::uuid::new_v4()->to_string());
        return "session=" + http::seal_session(cfg, s);
    }
    static std::string uuid_of(const std::string& username) {
        return apitest::sql(*srv, "select uuid from user_ where username = '" + username + "'");
    }
    static vtest::ServerProcess* srv;
};
vtest::ServerProcess* ApiTailEvents::srv = nullptr;

TEST_F(ApiTailEvents, ReplaysAfterTheCursorThenSendsLiveEvents) {
    create("users/ann", "tok-ann", "one");
    create("users/ann", "tok-ann", "two");
    auto first = event_id("one"), second = event_id("two");

    vtest::OpenStream open(srv->port(), tail_request("scope=self", "tok-ann", {{"Last-Event-ID", first}}));
    ASSERT_TRUE(open.wait_for("\nevent: repo-created\n")) << open.current().body;
    create("users/ann", "tok-ann", "three");
    ASSERT_TRUE(open.wait_for("id: " + event_id("three") + "\n")) << open.current().body;
    // Keep-alives fill the quiet stretch after it.
    auto keep_alive_from = open.current().body.size();
    ASSERT_TRUE(open.wait_for(": keep-alive\n\n", keep_alive_from)) << open.current().body;
    auto stream = open.current();

    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.header("content-type").value_or(""), "text/event-stream");
    EXPECT_EQ(stream.header("cache-control").value_or(""), "no-cache");
    EXPECT_EQ(stream.header("x-accel-buffering").value_or(""), "no");
    EXPECT_EQ(stream.body.rfind(": ok\n\nretry: 1500\n\n", 0), 0u) << stream.body;
    EXPECT_EQ(events_of(stream.body), (std::vector<std::string>{second + " repo-created", event_id("three") + " repo-created"}))
        << stream.body;
    // The live event carries the JSON view on one data line.
    auto data = stream.body.find("data: {\"id\":" + event_id("three") + ",\"kind\":\"repo-created\",\"actor_user_uuid\":\"");
    EXPECT_NE(data, std::string::npos) << stream.body;
    EXPECT_NE(
        stream.body.find("\"scopes\":[\"repo:ann/three\",\"user:ann\"],\"summary\":{\"actor_username\":\"ann\","
                         "\"api_url\":\"http://127.0.0.1/api/v1/users/ann/repos/three\",\"owner_username\":\"ann\",\"repo_slug\":\"three\","
                         "\"team_slug\":null,\"web_url\":\"http://127.0.0.1/ann/three\"}"),
        std::string::npos)
        << stream.body;
    EXPECT_NE(stream.body.find(": keep-alive\n\n", keep_alive_from), std::string::npos) << stream.body;
}

TEST(ApiTailEventsLifetime, StreamEndsByItselfWithKeepAlivesInTheQuietStretch) {
    vtest::ServerProcess short_lived(
        vtest::ServerProcess::Options{.extra_args = {"--sse-timeout", "2s", "--sse-keepalive-interval", "300ms"}, .tag = "apitailend"});
    apitest::make_user(short_lived, "ann");
    auto started = std::chrono::steady_clock::now();
    auto stream = short_lived.get("/api/v1/tail-events?scope=self", {{"authorization", "Bearer tok-ann"}});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(stream.status, 200);
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_EQ(stream.body.rfind(": ok\n\nretry: ", 0), 0u) << stream.body;
    EXPECT_NE(stream.body.find(": keep-alive\n\n"), std::string::npos) << stream.body;
}

TEST_F(ApiTailEvents, WithoutCursorOnlyLiveEventsAndKindFilter) {
    create("users/bob", "tok-bob", "before");
    vtest::OpenStream all(srv->port(), tail_request("scope=self", "tok-bob", {}));
    vtest::OpenStream filtered(srv->port(), tail_request("scope=self&kind=%20repo-updated%20&kind=", "tok-bob", {}));
    ASSERT_TRUE(all.wait_for(": ok\n\n"));
    ASSERT_TRUE(filtered.wait_for(": ok\n\n"));
    create("users/bob", "tok-bob", "after");
    ASSERT_TRUE(all.wait_for("\nevent: repo-created\n")) << all.current().body;
    // Both streams were offered the event at once; the filtered one has had a keep-alive since.
    ASSERT_TRUE(filtered.wait_for(": keep-alive\n\n", filtered.current().body.size()));
    EXPECT_EQ(events_of(all.current().body), (std::vector<std::string>{event_id("after") + " repo-created"})) << all.current().body;
    EXPECT_TRUE(events_of(filtered.current().body).empty()) << filtered.current().body;
    EXPECT_EQ(filtered.current().status, 200);
}

TEST_F(ApiTailEvents, HtmlStreamsCarryTheRenderedFragmentReplayedAndLive) {
    create("teams/core", "tok-ann", "page-one");
    auto first = event_id("page-one");
    vtest::OpenStream open(
        srv->port(), tail_request("scope=team:core&html=true", "tok-ann", {{"Last-Event-ID", std::to_string(std::stoll(first) - 1)}}));
    ASSERT_TRUE(open.wait_for("id: " + first + "\n")) << open.current().body;
    create("teams/core", "tok-ann", "page-two");
    auto second = event_id("page-two");
    ASSERT_TRUE(open.wait_for("id: " + second + "\n")) << open.current().body;
    ASSERT_TRUE(open.wait_for("\n\n", open.current().body.find("id: " + second + "\n")));
    auto stream = open.current();
    EXPECT_EQ(events_of(stream.body), (std::vector<std::string>{first + " repo-created", second + " repo-created"})) << stream.body;
    // The template's lines each become a data line, the stored one rendered at replay and the live one at
    // publication alike.
    for (const auto& [id, slug] : {std::pair{first, std::string("page-one")}, std::pair{second, std::string("page-two")}}) {
        auto at =
            stream.body.find("id: " + id + "\nevent: repo-created\ndata: <div class=\"event event-repo-created\" id=\"event-" + id + "\"");
        ASSERT_NE(at, std::string::npos) << stream.body;
        auto end = stream.body.find("\n\n", at);
        auto message = stream.body.substr(at, end - at);
        EXPECT_NE(
            message.find(
                "\ndata:   <span class=\"event-text\">created repository <a class=\"event-link\" href=\"http:&#x2f;&#x2f;127.0.0.1&#x2f;teams&#x2f;core&#x2f;" +
                slug + "\">core/" + slug + "</a></span>\n"),
            std::string::npos)
            << message;
        EXPECT_EQ(message.find("\"kind\""), std::string::npos) << "no JSON on an HTML stream";
    }
}

TEST_F(ApiTailEvents, QueryAsBasicPasswordAndCursorZeroReplaysEverything) {
    create("users/chief", "tok-chief", "rootrepo");
    auto r = tail("scope=user:chief&last_event_id=0", "", {{"authorization", "Basic " + base::base64::encode("x:tok-chief")}},
                  "id: " + event_id("rootrepo") + "\n");
    EXPECT_EQ(events_of(r.body), (std::vector<std::string>{event_id("rootrepo") + " repo-created"})) << r.body;
}

TEST_F(ApiTailEvents, ReplayReadsPageAfterPageInIdOrder) {
    apitest::make_user(*srv, "carl");
    // 250 stored events of one user, and one of another kind that the filter leaves out.
    apitest::sql(*srv,
                 "insert into event (kind, actor_user_id, scopes, summary) select 'user-updated', u.id, array['user:' || u.id], "
                 "jsonb_build_object('username', 'carl', 'n', n) from user_ u, generate_series(1, 250) n where u.username = 'carl'");
    apitest::sql(*srv,
                 "insert into event (kind, actor_user_id, scopes, summary) select 'user-activity-updated', u.id, array['user:' || u.id], "
                 "'{}'::jsonb from user_ u where u.username = 'carl'");
    auto ids = apitest::sh("psql -X -q -At -d " + apitest::shell_quote(srv->database_url()) +
                           " -c \"select id from event where kind = 'user-updated' and summary->>'username' = 'carl' order by id\"");
    std::vector<std::string> expected;
    for (std::size_t at = 0, nl; (nl = ids.find('\n', at)) != std::string::npos; at = nl + 1)
        expected.push_back(ids.substr(at, nl - at) + " user-updated");
    ASSERT_EQ(expected.size(), 250u);

    auto last = "id: " + expected.back().substr(0, expected.back().find(' ')) + "\n";
    auto all = tail("scope=user:carl&kind=user-updated&last_event_id=0", "tok-carl", {}, last);
    EXPECT_EQ(events_of(all.body), expected);
    // Resuming inside the second page sends the rest once.
    auto from = expected[149].substr(0, expected[149].find(' '));
    auto rest = tail("scope=self&kind=user-updated", "tok-carl", {{"Last-Event-ID", from}}, last);
    EXPECT_EQ(events_of(rest.body), std::vector<std::string>(expected.begin() + 150, expected.end()));
}

TEST_F(ApiTailEvents, Refusals) {
    create("users/ann", "tok-ann", "one");
    struct Case {
        std::string query, token;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;
    };
    const Case cases[] = {
        {"scope=self", "", {}, "401 auth: Authentication required."},
        {"last_event_id=abc", "", {}, "401 auth: Authentication required."},
        {"scope=self", "", {{"authorization", "Bearer "}}, "403 api_token: Invalid API token."},
        {"scope=self", "", {{"authorization", "Token x"}}, "403 api_token: Invalid API token."},
        {"scope=self", "nope", {}, "403 api_token: Invalid API token."},
        {"kind=nope&last_event_id=-1", "tok-ann", {}, "400 scope: At least one scope is required."},
        {"scope=self", "tok-ann", {{"Last-Event-ID", "abc"}}, "400 last_event_id: Invalid Last-Event-ID header."},
        {"scope=self", "tok-ann", {{"Last-Event-ID", ""}}, "400 last_event_id: Invalid Last-Event-ID header."},
        {"scope=self", "tok-ann", {{"Last-Event-ID", "-1"}}, "400 last_event_id: last_event_id must be a non-negative integer."},
        {"scope=self&last_event_id=-3", "tok-ann", {}, "400 last_event_id: last_event_id must be a non-negative integer."},
        {"scope=Self", "tok-ann", {}, "400 scope: Invalid scope 'Self'."},
        {"scope=repo:teams/app", "tok-ann", {}, "400 scope: Invalid scope 'repo:teams/app'."},
        {"scope=pull:ann/one/0", "tok-ann", {}, "400 scope: Invalid scope 'pull:ann/one/0'."},
        {"scope=team:a/b&kind=bad", "tok-ann", {}, "400 scope: Invalid scope 'team:a/b'."},
        {"scope=user:nobody", "tok-ann", {}, "404 scope_not_found: Scope 'user:nobody' not found."},
        {"scope=repo:Ann/one", "tok-ann", {}, "404 scope_not_found: Scope 'repo:Ann/one' not found."},
        {"scope=pull:ann/one/7", "tok-ann", {}, "404 scope_not_found: Scope 'pull:ann/one/7' not found."},
        {"scope=user:bob", "tok-ann", {}, "403 staff_or_self: Only available to the user themselves."},
        {"scope=team:core", "tok-bob", {}, "404 team_access: Team not found."},
        {"scope=self&kind=Pull-Merged", "tok-ann", {}, "400 kind: Invalid kind 'Pull-Merged'."},
        {"scope=self&kind=pull-review-deleted", "tok-ann", {}, "400 kind: Invalid kind 'pull-review-deleted'."},
        // Two faults at once: the cursor is read before the scopes are authorised.
        {"scope=Self", "tok-ann", {{"Last-Event-ID", "abc"}}, "400 last_event_id: Invalid Last-Event-ID header."},
        {"scope=user:nobody&last_event_id=-3", "tok-ann", {}, "400 last_event_id: last_event_id must be a non-negative integer."},
        {"scope=user:bob&kind=nope", "tok-ann", {}, "403 staff_or_self: Only available to the user themselves."},
    };
    for (const auto& c : cases) {
        auto headers = c.headers;
        EXPECT_EQ(error_of(tail(c.query, c.token, headers)), c.expected) << c.query;
    }
    // Query strings that do not fit are the reader's plain text.
    for (const std::string q :
         {"scope=self&html=TRUE", "scope=self&html=", "scope=self&last_event_id=1&last_event_id=2", "scope=self&last_event_id=x",
          // ... also where the body would refuse the request: the query is read before the body runs.
          "html=TRUE", "scope=Self&last_event_id=x"}) {
        auto r = tail(q, "tok-ann");
        EXPECT_EQ(r.status, 400) << q;
        EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << q << " " << r.body;
    }
    // Staff may follow another user; a repository's scope is open to readers of public repositories.
    EXPECT_EQ(tail("scope=user:ann&last_event_id=999999999", "tok-chief").status, 200);
    EXPECT_EQ(tail("scope=repo:ann/one&last_event_id=999999999", "tok-bob").status, 200);
}

TEST_F(ApiTailEvents, BrowserSessionAloneOrWithTheSameUsersToken) {
    const std::string ann = session_cookie({{"user_uuid", uuid_of("ann")}});
    const std::string open = "scope=self&last_event_id=999999999";
    const std::string ended = apitest::sql(*srv,
                                           "insert into ended_session (session_id, signed_in_at) "
                                           "values (gen_random_uuid(), now()) returning session_id");
    struct Case {
        std::string token, cookie, expected;
    };
    const Case cases[] = {
        {"", ann, "200"},
        {"tok-ann", ann, "200"},
        {"tok-bob", ann, "403 auth_conflict: API token and session cookie resolve to different users."},
        // The session is judged even when the token is good.
        {"tok-ann", session_cookie({{"user_uuid", "6a0f2c52-5d3e-4b1a-9a43-1c0e0a7d2f11"}}), "403 session: Session user is invalid."},
        {"", session_cookie({{"user_uuid", "not-a-uuid"}}), "403 session: Invalid session."},
        {"", session_cookie({{"user_uuid", uuid_of("idle")}}), "403 session: Session user is inactive."},
        {"", session_cookie({{"other", "x"}}), "401 auth: Authentication required."},
        // A sign-in past its lifetime, or made under an earlier session generation, is no sign-in.
        {"", session_cookie({{"user_uuid", uuid_of("ann")}, {"signed_in_at", "1000"}}), "401 auth: Authentication required."},
        {"", session_cookie({{"user_uuid", uuid_of("ann")}, {"session_generation", "7"}}), "401 auth: Authentication required."},
        // So is one ended by its sign-out, and one without the id a sign-in gives it.
        {"", session_cookie({{"user_uuid", uuid_of("ann")}, {"session_id", ended}}), "401 auth: Authentication required."},
        {"", session_cookie({{"user_uuid", uuid_of("ann")}, {"session_id", ""}}), "401 auth: Authentication required."},
        // A cookie that does not open counts as no session.
        {"", "session=garbage", "401 auth: Authentication required."},
    };
    for (const auto& c : cases) {
        auto r = tail(open, c.token, {{"cookie", c.cookie}});
        auto got = r.status == 200 ? std::string("200") : error_of(r);
        EXPECT_EQ(got, c.expected) << c.token << " " << c.cookie;
        if (r.status == 200) { EXPECT_EQ(r.body.rfind(": ok\n\n", 0), 0u) << r.body; }
    }
}

TEST_F(ApiTailEvents, PrivateRepositoryEventsNeverReachAnOutsider) {
    create("teams/core", "tok-ann", "hidden", "private");
    EXPECT_EQ(error_of(tail("scope=repo:teams/core/hidden", "tok-bob")), "404 repo_access: Repo not found.");
    EXPECT_EQ(error_of(tail("scope=team:core", "tok-bob")), "404 team_access: Team not found.");

    // Staff following ann see ann's events, but bob, following himself, is mentioned in nothing; the
    // filter also holds where an event of a private repository carries a scope the viewer may follow.
    apitest::sql(
        *srv,
        "insert into event (kind, actor_user_id, scopes, summary) select 'repo-updated', b.id, array['repo:' || r.id, 'user:' || b.id], "
        "'{}'::jsonb from repo r, user_ b where r.slug = 'hidden' and b.username = 'bob'");
    // An event bob may see, stored after it, marks the end of what his replay can hold.
    apitest::sql(*srv,
                 "insert into event (kind, actor_user_id, scopes, summary) select 'user-updated', b.id, array['user:' || b.id], "
                 "'{}'::jsonb from user_ b where b.username = 'bob'");
    auto mark = apitest::sql(*srv, "select max(id) from event");
    auto bob = tail("scope=self&last_event_id=0", "tok-bob", {}, "id: " + mark + "\n");
    EXPECT_EQ(events_of(bob.body), (std::vector<std::string>{mark + " user-updated"})) << bob.body;
    auto hidden_update = apitest::sql(*srv, "select max(id) from event where kind = 'repo-updated'");
    auto ann = tail("scope=repo:teams/core/hidden&last_event_id=0", "tok-ann", {}, "id: " + hidden_update + "\n");
    EXPECT_EQ(events_of(ann.body).size(), 2u) << ann.body;
}

TEST_F(ApiTailEvents, LivePrivateRepositoryEventsNeverReachAnOutsider) {
    apitest::make_user(*srv, "dora");
    apitest::make_team(*srv, "crew", "ann");
    apitest::make_team(*srv, "crew", "dora");
    // Dora follows her team while she belongs to it, then leaves it with the stream still open.
    vtest::OpenStream dora(srv->port(), tail_request("scope=team:crew", "tok-dora", {}));
    ASSERT_TRUE(dora.wait_for(": ok\n\n")) << dora.current().body;
    apitest::sql(*srv, "delete from team_member where user_id = (select id from user_ where username = 'dora')");
    create("teams/crew", "tok-ann", "crew-secret", "private");
    // A public repository's event after it marks how far the stream has come.
    create("teams/crew", "tok-ann", "crew-open");
    auto open_id = event_id("crew-open");
    ASSERT_TRUE(dora.wait_for("id: " + open_id + "\n")) << dora.current().body;
    EXPECT_EQ(events_of(dora.current().body), (std::vector<std::string>{open_id + " repo-created"})) << dora.current().body;
}

TEST_F(ApiTailEvents, DeletedRepositoryScopesOnlyForThoseWhoManageIt) {
    apitest::make_user(*srv, "olga");
    apitest::make_team(*srv, "core", "olga", "owner");
    create("teams/core", "tok-ann", "retired");
    create("users/bob", "tok-bob", "gone-public");
    apitest::sql(*srv, "update repo set status = 'deleted' where slug = 'retired'");
    apitest::sql(*srv, "update repo set is_active = false where slug = 'gone-public'");
    const std::string hidden = "404 repo_access: Repo not found.";
    struct Case {
        std::string scope, token, expected;
    };
    const Case cases[] = {
        {"repo:teams/core/retired", "tok-olga", "200"},                                                   // an owner of the team
        {"repo:teams/core/retired", "tok-chief", "200"}, {"repo:teams/core/retired", "tok-ann", hidden},  // a member who is no owner
        {"repo:teams/core/retired", "tok-bob", hidden},  {"repo:bob/gone-public", "tok-bob", "200"},
        {"repo:bob/gone-public", "tok-ann", hidden},
    };
    for (const auto& c : cases) {
        auto r = tail("scope=" + c.scope + "&last_event_id=999999999", c.token);
        EXPECT_EQ(r.status == 200 ? std::string("200") : error_of(r), c.expected) << c.scope << " " << c.token;
    }
}

// A reply's live event, published from what its write read, is the event its replay renders, byte for byte:
// in a team's repository, answering another author's reply on a thread a third user started.
TEST_F(ApiTailEvents, LiveReplyEventIsItsReplay) {
    apitest::make_team(*srv, "core", "bob");
    create("teams/core", "tok-ann", "talk");
    const std::string repo = "/api/v1/teams/core/repos/talk";
    auto thread = call(*srv, "POST", repo + "/threads", "tok-bob", R"({"title":"harbours","body":"ice"})");
    ASSERT_EQ(thread.status, 201) << thread.body;
    auto first = call(*srv, "POST", repo + "/threads/1/replies", "tok-chief", R"({"kind":"comment","body":"first"})");
    ASSERT_EQ(first.status, 201) << first.body;

    vtest::OpenStream live(srv->port(), tail_request("scope=repo:teams/core/talk", "tok-ann", {}));
    ASSERT_TRUE(live.wait_for(": ok\n\n")) << live.current().body;
    auto answer = call(*srv, "POST", repo + "/threads/1/replies", "tok-ann",
                       R"({"kind":"comment","body":"an answer for @bob","parent_reply_number":1})");
    ASSERT_EQ(answer.status, 201) << answer.body;
    auto id = apitest::sql(*srv, "select max(id) from event where kind = 'reply-created'");
    ASSERT_TRUE(live.wait_for("id: " + id + "\n")) << live.current().body;
    auto before = std::to_string(std::stoll(id) - 1);
    auto replay = tail("scope=repo:teams/core/talk&last_event_id=" + before, "tok-ann", {}, "id: " + id + "\n");

    // The event's message: from its id line to the blank line that ends it.
    auto message = [&](const std::string& body) {
        auto at = body.find("id: " + id + "\n");
        if (at == std::string::npos) return std::string();
        return body.substr(at, body.find("\n\n", at) - at);
    };
    auto live_message = message(live.current().body);
    EXPECT_FALSE(live_message.empty()) << live.current().body;
    EXPECT_EQ(live_message, message(replay.body));
    EXPECT_NE(live_message.find("\"scopes\":[\"repo:teams/core/talk\",\"team:core\",\"thread:teams/core/talk/1\","
                                "\"user:ann\",\"user:bob\",\"user:chief\"]"),
              std::string::npos)
        << live_message;
    EXPECT_NE(live_message.find("\"actor_user_username\":\"ann\""), std::string::npos) << live_message;
}

TEST(ApiTailEventsOrder, EventThatCommitsAfterALaterOneStillArrives) {
    // Two creates in flight at once need a connection each, besides the stream's own reads.
    vtest::ServerProcess server(vtest::ServerProcess::Options{.extra_args = {"--database-max-connections", "4"}, .tag = "apitailorder"});
    apitest::make_user(server, "ann");
    auto create = [&](const std::string& slug) {
        auto r = call(server, "POST", "/api/v1/users/ann/repos", "tok-ann",
                      R"({"name":"n","slug":")" + slug + R"(","visibility":"public","default_branch":"main"})");
        EXPECT_EQ(r.status, 201) << r.body;
    };
    auto event_id = [&](const std::string& slug) {
        return apitest::sql(server, "select id from event where kind = 'repo-created' and summary->>'repo_slug' = '" + slug + "'");
    };
    auto eventually = [](auto condition) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    // The first create's commit waits on a lock this test holds, after its event has taken its id; the
    // second create commits meanwhile with a higher id.
    apitest::sql(server,
                 "create function hold_late_commit() returns trigger language plpgsql as $$ begin "
                 "perform pg_advisory_xact_lock(4242); return null; end $$");
    apitest::sql(server,
                 "create constraint trigger hold_late_commit after insert on event deferrable initially deferred for each row "
                 "when (new.summary->>'repo_slug' = 'late') execute function hold_late_commit()");
    FILE* holder = popen(("psql -X -q -d " + apitest::shell_quote(server.database_url()) + " > /dev/null").c_str(), "w");
    ASSERT_NE(holder, nullptr);
    fputs("select pg_advisory_lock(4242);\n", holder);
    fflush(holder);
    auto locks = [&](const char* granted) {
        return apitest::sql(server, "select count(*) from pg_locks where locktype = 'advisory' and objid = 4242 and " +
                                        vtest::in_this_database() + " and " + granted);
    };
    ASSERT_TRUE(eventually([&] { return locks("granted") == "1"; }));

    vtest::OpenStream open(server.port(), {.target = "/api/v1/tail-events?scope=self", .headers = {{"authorization", "Bearer tok-ann"}}});
    ASSERT_TRUE(open.wait_for(": ok\n\n")) << open.current().body;
    std::thread late([&] { create("late"); });
    bool held = eventually([&] { return locks("not granted") == "1"; });
    // The second create has committed, with a higher id, while the first is still open.
    if (held) create("early");
    fputs("select pg_advisory_unlock(4242);\n", holder);
    fflush(holder);
    late.join();
    pclose(holder);
    ASSERT_TRUE(held);

    auto late_id = event_id("late"), early_id = event_id("early");
    ASSERT_LT(std::stoll(late_id), std::stoll(early_id));
    ASSERT_TRUE(open.wait_for("id: " + early_id + "\n")) << open.current().body;
    ASSERT_TRUE(open.wait_for("\n\n", open.current().body.find("id: " + early_id + "\n")));
    // The later id was held back until the earlier one committed: both arrive, in id order, so a client that
    // resumes from the last id it saw misses nothing and sees nothing twice.
    EXPECT_EQ(events_of(open.current().body), (std::vector<std::string>{late_id + " repo-created", early_id + " repo-created"}))
        << open.current().body;
}

}  // namespace
