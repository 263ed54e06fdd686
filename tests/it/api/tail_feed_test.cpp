// The live feed behind every event stream, over HTTP: events whose transactions commit out of id order reach
// the REST and MCP streams in ascending id order and all of them, an id that never commits holds nothing
// back, a resumed stream continues where the live one was, a stream whose viewer loses access to what it
// follows gets nothing more, a client that stops reading for a while misses nothing and gets nothing torn, and
// streams leaving and joining in any order take nothing from the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "../shared/api_fixture.hpp"

namespace {

using apitest::call;

// The event ids of a stream body, in the order they came.
std::vector<long long> ids_of(const std::string& body) {
    std::vector<long long> out;
    std::size_t i = 0;
    while ((i = body.find("id: ", i)) != std::string::npos) {
        if (i == 0 || body[i - 1] == '\n') out.push_back(std::stoll(body.substr(i + 4, body.find('\n', i) - i - 4)));
        i += 4;
    }
    return out;
}

std::vector<long long> ids_from_sql(const vtest::ServerProcess& srv, const std::string& query) {
    auto text = apitest::sh("psql -X -q -At -d " + apitest::shell_quote(srv.database_url()) + " -c " + apitest::shell_quote(query));
    std::vector<long long> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(std::stoll(line));
    return out;
}

vtest::HttpRequest stream_request(const std::string& target, const std::string& token,
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.push_back({"authorization", "Bearer " + token});
    return {.target = target, .headers = std::move(headers)};
}

// Reads until the message of event `id` is complete.
bool wait_for_event(vtest::OpenStream& s, const std::string& id) {
    if (!s.wait_for("id: " + id + "\n")) return false;
    return s.wait_for("\n\n", s.current().body.find("id: " + id + "\n"));
}

TEST(ApiTailFeed, ConcurrentCommitsReachEveryStreamInIdOrderAndAllOfThem) {
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.extra_args = {"--database-max-connections", "8"}, .tag = "tailfeed"});
    apitest::make_user(srv, "ann");
    vtest::OpenStream rest(srv.port(), stream_request("/api/v1/tail-events?scope=self", "tok-ann"));
    vtest::OpenStream mcp(srv.port(), stream_request("/api/v1/mcp", "tok-ann"));
    ASSERT_TRUE(rest.wait_for(": ok\n\n")) << rest.current().body;
    ASSERT_TRUE(mcp.wait_for(": ok\n\n")) << mcp.current().body;

    // Creates racing each other take their ids in one order and commit in another.
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 4; ++i) {
                auto slug = "r" + std::to_string(w) + "-" + std::to_string(i);
                auto r = call(srv, "POST", "/api/v1/users/ann/repos", "tok-ann",
                              R"({"name":"n","slug":")" + slug + R"(","visibility":"public","default_branch":"main"})");
                EXPECT_EQ(r.status, 201) << r.body;
            }
        });
    for (auto& t : writers) t.join();

    auto stored = ids_from_sql(
        srv, "select e.id from event e, user_ u where u.username = 'ann' and e.scopes && array['user:' || u.id] order by e.id");
    ASSERT_EQ(stored.size(), 24u);
    const auto last = std::to_string(stored.back());
    for (auto* s : {&rest, &mcp}) {
        ASSERT_TRUE(wait_for_event(*s, last)) << s->current().body;
        EXPECT_EQ(ids_of(s->current().body), stored) << s->current().body;
    }

    // A client resuming from any id it saw gets exactly what followed it.
    const auto middle = std::to_string(stored[10]);
    vtest::OpenStream resumed(srv.port(), stream_request("/api/v1/tail-events?scope=self", "tok-ann", {{"Last-Event-ID", middle}}));
    ASSERT_TRUE(wait_for_event(resumed, last)) << resumed.current().body;
    EXPECT_EQ(ids_of(resumed.current().body), std::vector<long long>(stored.begin() + 11, stored.end())) << resumed.current().body;
}

TEST(ApiTailFeed, AnIdThatNeverCommitsHoldsNothingBack) {
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.tag = "tailfeedgap"});
    apitest::make_user(srv, "ann");
    vtest::OpenStream open(srv.port(), stream_request("/api/v1/tail-events?scope=self", "tok-ann"));
    ASSERT_TRUE(open.wait_for(": ok\n\n")) << open.current().body;
    auto create = [&](const std::string& slug) {
        auto r = call(srv, "POST", "/api/v1/users/ann/repos", "tok-ann",
                      R"({"name":"n","slug":")" + slug + R"(","visibility":"public","default_branch":"main"})");
        ASSERT_EQ(r.status, 201) << r.body;
    };
    create("before");
    // An event stored and rolled back: its id is gone for good, and the next event's id follows it.
    apitest::sh(
        "psql -X -q -d " + apitest::shell_quote(srv.database_url()) +
        " -c \"begin; insert into event (kind, scopes, summary) select 'user-updated', array['user:' || id], '{}'::jsonb from user_ "
        "where username = 'ann'; rollback;\"");
    create("after");
    auto ids = ids_from_sql(srv, "select id from event where kind = 'repo-created' order by id");
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_GT(ids[1], ids[0] + 1);
    ASSERT_TRUE(wait_for_event(open, std::to_string(ids[1]))) << open.current().body;
    EXPECT_EQ(ids_of(open.current().body), ids) << open.current().body;
}

TEST(ApiTailFeed, AStreamWhoseViewerLosesAccessGetsNothingMore) {
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.extra_args = {"--sse-timeout", "120s"}, .tag = "tailfeedaccess"});
    for (auto name : {"ann", "bob", "carl", "dora"}) apitest::make_user(srv, name);
    apitest::make_user(srv, "chief", true);
    apitest::make_team(srv, "crew", "ann", "owner");
    apitest::make_team(srv, "crew", "dora");
    for (auto slug : {"shown", "kept"}) {
        auto r = call(srv, "POST", "/api/v1/users/ann/repos", "tok-ann",
                      R"({"name":"n","slug":")" + std::string(slug) + R"(","visibility":"public","default_branch":"main"})");
        ASSERT_EQ(r.status, 201) << r.body;
    }
    auto latest = [&] { return apitest::sql(srv, "select max(id) from event"); };
    struct Case {
        std::string what, token, scope;
        std::vector<std::array<std::string, 3>> changes;  // method, target, body: the access change, then an event in the scope
        bool keeps_access;
    };
    const Case cases[] = {
        {"removed from the team it follows",
         "tok-dora",
         "team:crew",
         {{"DELETE", "/api/v1/teams/crew/members/dora", ""}, {"PUT", "/api/v1/teams/crew", R"({"name":"renamed crew"})"}},
         false},
        {"repository it follows made private",
         "tok-bob",
         "repo:ann/shown",
         {{"PUT", "/api/v1/users/ann/repos/shown", R"({"visibility":"private"})"},
          {"PUT", "/api/v1/users/ann/repos/shown", R"({"description":"later"})"}},
         false},
        {"repository it follows changed but still public",
         "tok-carl",
         "repo:ann/kept",
         {{"PUT", "/api/v1/users/ann/repos/kept", R"({"description":"one"})"},
          {"PUT", "/api/v1/users/ann/repos/kept", R"({"description":"two"})"}},
         true},
    };
    for (const auto& c : cases) {
        vtest::OpenStream open(srv.port(), stream_request("/api/v1/tail-events?scope=" + c.scope, c.token));
        ASSERT_TRUE(open.wait_for(": ok\n\n")) << c.what << open.current().body;
        std::vector<long long> made;
        for (const auto& [method, target, body] : c.changes) {
            auto r = call(srv, method, target, target.starts_with("/api/v1/teams") ? "tok-chief" : "tok-ann", body);
            ASSERT_LT(r.status, 300) << c.what << " " << target << " " << r.body;
            made.push_back(std::stoll(latest()));
        }
        if (c.keeps_access) {
            ASSERT_TRUE(wait_for_event(open, std::to_string(made.back()))) << c.what << open.current().body;
            EXPECT_EQ(ids_of(open.current().body), made) << c.what;
        } else {
            // The stream ends at the change; nothing of it or after it went out.
            auto body = open.finish().body;
            EXPECT_EQ(ids_of(body), std::vector<long long>{}) << c.what << body;
            auto again = call(srv, "GET", "/api/v1/tail-events?scope=" + c.scope, c.token);
            EXPECT_EQ(again.status, 404) << c.what << again.body;
        }
    }
}

TEST(ApiTailFeed, AJudgementOfARepositoryLastsOnlyUntilItsAccessChanges) {
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.extra_args = {"--sse-timeout", "120s"}, .tag = "tailfeedepoch"});
    apitest::make_user(srv, "ann");
    apitest::make_user(srv, "bob");
    auto r = call(srv, "POST", "/api/v1/users/ann/repos", "tok-ann",
                  R"({"name":"n","slug":"turns","visibility":"public","default_branch":"main"})");
    ASSERT_EQ(r.status, 201) << r.body;
    // Bob follows only himself; events of ann's repository that name him reach him while he may read it.
    vtest::OpenStream bob(srv.port(), stream_request("/api/v1/tail-events?scope=self", "tok-bob"));
    ASSERT_TRUE(bob.wait_for(": ok\n\n")) << bob.current().body;
    auto naming_bob = [&] {
        return apitest::sql(srv,
                            "insert into event (kind, scopes, summary) select 'thread-updated', array['repo:' || r.id, 'user:' || b.id], "
                            "'{}'::jsonb from repo r, user_ b where r.slug = 'turns' and b.username = 'bob' returning id");
    };
    // Stored without being published, such an event reaches the feed with the store read at the gap that
    // bob's next ping opens.
    auto ping = [&] {
        auto p = call(srv, "POST", "/api/v1/users/bob/ping", "tok-bob", R"({"body":"here"})");
        EXPECT_EQ(p.status, 201) << p.body;
        return apitest::sql(srv, "select max(id) from event where kind = 'user-mention'");
    };
    auto seen = naming_bob();
    auto first_ping = ping();
    ASSERT_TRUE(wait_for_event(bob, first_ping)) << bob.current().body;
    r = call(srv, "PUT", "/api/v1/users/ann/repos/turns", "tok-ann", R"({"visibility":"private"})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto hidden = naming_bob();
    auto second_ping = ping();
    ASSERT_TRUE(wait_for_event(bob, second_ping)) << bob.current().body;
    EXPECT_EQ(ids_of(bob.current().body), (std::vector<long long>{std::stoll(seen), std::stoll(first_ping), std::stoll(second_ping)}))
        << "hidden " << hidden << "\n"
        << bob.current().body;
}

TEST(ApiTailFeed, AClientThatStopsReadingGetsEveryEventWholeAndInOrderOnceItReadsAgain) {
    // The streams are read one after another once the writers are done: the write timeout is set past what a
    // busy machine may take for all of it, as the server rightly drops a client that takes nothing for longer.
    vtest::ServerProcess srv(vtest::ServerProcess::Options{
        .extra_args = {"--sse-timeout", "600s", "--write-timeout", "600s", "--database-max-connections", "8"}, .tag = "tailfeedslow"});
    apitest::make_user(srv, "ann");
    // Each stream's client has a tiny receive buffer and reads nothing while the events come: the server's
    // side of its connection fills after a few messages, so most of them meet a socket that takes only part
    // of a message, or none, and must go out later, after the part already sent and before the next one.
    struct Case {
        const char* name;
        std::string target;
    };
    const std::array<Case, 3> cases{
        {{"rest", "/api/v1/tail-events?scope=self"}, {"rest html", "/api/v1/tail-events?scope=self&html=true"}, {"mcp", "/api/v1/mcp"}}};
    std::vector<std::unique_ptr<vtest::OpenStream>> streams;
    for (const auto& c : cases) {
        auto req = stream_request(c.target, "tok-ann");
        req.receive_buffer = 2048;
        streams.push_back(std::make_unique<vtest::OpenStream>(srv.port(), req));
        ASSERT_TRUE(streams.back()->wait_for(": ok\n\n")) << c.name << "\n" << streams.back()->current().body;
    }
    // Enough to fill what the server's side of a loopback connection holds (its send buffer grows to a few
    // mebibytes there), sent by several writers at once.
    const std::string text(240, 'x');
    constexpr int kWriters = 8, kPingsEach = 400, kPings = kWriters * kPingsEach;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < kPingsEach; ++i) {
                auto p = call(srv, "POST", "/api/v1/users/ann/ping", "tok-ann", R"({"body":")" + text + R"("})");
                EXPECT_EQ(p.status, 201) << p.body;
            }
        });
    for (auto& t : writers) t.join();
    auto stored = ids_from_sql(srv,
                               "select e.id from event e, user_ u where u.username = 'ann' and e.kind = 'user-mention' "
                               "and e.scopes && array['user:' || u.id] order by e.id");
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(kPings));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto& s = *streams[i];
        ASSERT_TRUE(wait_for_event(s, std::to_string(stored.back()))) << cases[i].name << "\n" << s.current().body;
        const auto body = s.current().body;
        EXPECT_EQ(ids_of(body), stored) << cases[i].name;
        // Every message whole: its id, its kind, and its data carrying the ping's text.
        std::size_t messages = 0, at = 0;
        while ((at = body.find("id: ", at)) != std::string::npos) {
            const auto end = body.find("\n\n", at);
            ASSERT_NE(end, std::string::npos) << cases[i].name;
            const auto message = body.substr(at, end - at);
            EXPECT_NE(message.find("\nevent: user-mention\n"), std::string::npos) << cases[i].name << "\n" << message;
            EXPECT_NE(message.find("\ndata: "), std::string::npos) << cases[i].name << "\n" << message;
            EXPECT_NE(message.find(text), std::string::npos) << cases[i].name << "\n" << message;
            ++messages;
            at = end;
        }
        EXPECT_EQ(messages, static_cast<std::size_t>(kPings)) << cases[i].name;
    }
}

TEST(ApiTailFeed, StreamsThatLeaveInAnyOrderLeaveEveryOtherStreamEveryEventOnce) {
    // Several streams on each I/O thread, so the streams a thread holds leave from the front, the middle and
    // the end of its list, and newcomers take the places of those that left.
    constexpr int kStreams = 48, kNewcomers = 16;
    vtest::ServerProcess srv(vtest::ServerProcess::Options{
        .extra_args = {"--max-event-streams-per-user", "64", "--max-connections-per-address", "128"}, .tag = "tailfeedleave"});
    apitest::make_user(srv, "ann");
    auto open_stream = [&] {
        auto s = std::make_unique<vtest::OpenStream>(srv.port(), stream_request("/api/v1/tail-events?scope=self", "tok-ann"));
        EXPECT_TRUE(s->wait_for(": ok\n\n")) << s->current().body;
        return s;
    };
    // The id of the event a new ping stored.
    auto ping = [&] {
        auto p = call(srv, "POST", "/api/v1/users/ann/ping", "tok-ann", R"({"body":"hi"})");
        EXPECT_EQ(p.status, 201) << p.body;
        auto ids = ids_from_sql(srv, "select max(id) from event where kind = 'user-mention'");
        return ids.empty() ? 0LL : ids.back();
    };
    std::vector<std::unique_ptr<vtest::OpenStream>> streams;
    for (int i = 0; i < kStreams; ++i) streams.push_back(open_stream());
    const auto first = ping();
    for (auto& s : streams) ASSERT_TRUE(wait_for_event(*s, std::to_string(first))) << s->current().body;

    // Leaving: the first third opened (at the front of their threads' lists), a few in the middle and the last
    // one. The server learns of it when it sends to them: two events go out before the newcomers come.
    for (int i = 0; i < kStreams; ++i)
        if (i < kStreams / 3 || (i >= kStreams / 2 && i < kStreams / 2 + 4) || i == kStreams - 1)
            streams[static_cast<std::size_t>(i)].reset();
    const auto second = ping();
    const auto third = ping();
    for (auto& s : streams) {
        if (!s) continue;
        ASSERT_TRUE(wait_for_event(*s, std::to_string(third))) << s->current().body;
        EXPECT_EQ(ids_of(s->current().body), (std::vector<long long>{first, second, third}));
    }

    std::vector<std::unique_ptr<vtest::OpenStream>> newcomers;
    for (int i = 0; i < kNewcomers; ++i) newcomers.push_back(open_stream());
    const auto fourth = ping();
    for (auto& s : streams) {
        if (!s) continue;
        ASSERT_TRUE(wait_for_event(*s, std::to_string(fourth))) << s->current().body;
        EXPECT_EQ(ids_of(s->current().body), (std::vector<long long>{first, second, third, fourth}));
    }
    for (auto& s : newcomers) {
        ASSERT_TRUE(wait_for_event(*s, std::to_string(fourth))) << s->current().body;
        EXPECT_EQ(ids_of(s->current().body), std::vector<long long>{fourth});
    }
}

}  // namespace

namespace {

// A user-scope stream stays open across changes of what its viewer may read, and the events right after each
// change follow it: replies naming the viewer (the author of their thread) in a repository the viewer loses
// or regains.
TEST(ApiTailFeed, AUserScopeStreamFollowsEachChangeOfAccessAtOnce) {
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.extra_args = {"--sse-timeout", "120s"}, .tag = "tailfeedturns"});
    for (auto name : {"ann", "bob", "dora"}) apitest::make_user(srv, name);
    apitest::make_user(srv, "chief", true);
    apitest::make_team(srv, "crew", "ann", "owner");
    apitest::make_team(srv, "crew", "dora");
    auto made = call(srv, "POST", "/api/v1/teams/crew/repos", "tok-ann",
                     R"({"name":"n","slug":"vault","visibility":"private","default_branch":"main"})");
    ASSERT_EQ(made.status, 201) << made.body;
    made = call(srv, "POST", "/api/v1/users/ann/repos", "tok-ann",
                R"({"name":"n","slug":"open","visibility":"public","default_branch":"main"})");
    ASSERT_EQ(made.status, 201) << made.body;
    ASSERT_EQ(call(srv, "POST", "/api/v1/teams/crew/repos/vault/threads", "tok-dora", R"({"title":"t","body":"b"})").status, 201);
    ASSERT_EQ(call(srv, "POST", "/api/v1/users/ann/repos/open/threads", "tok-bob", R"({"title":"t","body":"b"})").status, 201);

    enum class Expect { Seen, Hidden, Change };
    struct Step {
        std::string token, method, target, body;
        Expect expect;
    };
    const std::string reply = R"({"kind":"comment","body":"more"})";
    struct Case {
        std::string what, follower;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"removed from the team owning the repository",
         "dora",
         {{"tok-ann", "POST", "/api/v1/teams/crew/repos/vault/threads/1/replies", reply, Expect::Seen},
          {"tok-chief", "DELETE", "/api/v1/teams/crew/members/dora", "", Expect::Change},
          {"tok-ann", "POST", "/api/v1/teams/crew/repos/vault/threads/1/replies", reply, Expect::Hidden}}},
        {"repository made private, then public again",
         "bob",
         {{"tok-ann", "POST", "/api/v1/users/ann/repos/open/threads/1/replies", reply, Expect::Seen},
          {"tok-ann", "PUT", "/api/v1/users/ann/repos/open", R"({"visibility":"private"})", Expect::Change},
          {"tok-ann", "POST", "/api/v1/users/ann/repos/open/threads/1/replies", reply, Expect::Hidden},
          {"tok-ann", "PUT", "/api/v1/users/ann/repos/open", R"({"visibility":"public"})", Expect::Change},
          {"tok-ann", "POST", "/api/v1/users/ann/repos/open/threads/1/replies", reply, Expect::Seen}}},
    };
    for (const auto& c : cases) {
        const std::string token = "tok-" + c.follower;
        vtest::OpenStream open(srv.port(), stream_request("/api/v1/tail-events?scope=self", token));
        ASSERT_TRUE(open.wait_for(": ok\n\n")) << c.what << open.current().body;
        std::vector<std::pair<long long, Expect>> events;
        for (const auto& step : c.steps) {
            auto r = call(srv, step.method, step.target, step.token, step.body);
            ASSERT_LT(r.status, 300) << c.what << " " << step.target << " " << r.body;
            events.emplace_back(std::stoll(apitest::sql(srv, "select max(id) from event")), step.expect);
        }
        // The follower's own ping, after everything else, marks how far the stream has come.
        ASSERT_EQ(call(srv, "POST", "/api/v1/users/" + c.follower + "/ping", token, R"({"body":"here"})").status, 201) << c.what;
        const auto mark = apitest::sql(srv, "select max(id) from event");
        ASSERT_TRUE(wait_for_event(open, mark)) << c.what << open.current().body;
        const auto got = ids_of(open.current().body);
        for (const auto& [id, expect] : events) {
            if (expect == Expect::Change) continue;
            const bool seen = std::find(got.begin(), got.end(), id) != got.end();
            EXPECT_EQ(seen, expect == Expect::Seen) << c.what << " event " << id << "\n" << open.current().body;
        }
    }
}

}  // namespace

namespace {

// The server's side of its connections to `port` that the client closed and the server did not: CLOSE-WAIT.
int close_waits(int port) {
    int n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "08") ++n;
        }
    }
    return n;
}

// Streams whose clients close them are released at once, long before the next keep-alive would have found
// their sockets dead.
TEST(ApiTailFeed, StreamsTheirClientsCloseAreReleasedAtOnce) {
    constexpr int kStreams = 200;
    vtest::ServerProcess srv(
        vtest::ServerProcess::Options{.extra_args = {"--sse-timeout", "1h", "--sse-keepalive-interval", "1h",
                                                     "--max-connections-per-address", "400", "--max-event-streams-per-user", "400"},
                                      .tag = "tailfeedclose"});
    apitest::make_user(srv, "ann");
    {
        std::vector<std::unique_ptr<vtest::OpenStream>> streams;
        for (int i = 0; i < kStreams; ++i) {
            streams.push_back(std::make_unique<vtest::OpenStream>(srv.port(), stream_request("/api/v1/tail-events?scope=self", "tok-ann")));
            ASSERT_TRUE(streams.back()->wait_for(": ok\n\n")) << i << streams.back()->current().body;
        }
        EXPECT_EQ(close_waits(srv.port()), 0);
    }
    // A loose bound: the release is what is looked at here, not its speed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int left = close_waits(srv.port());
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = close_waits(srv.port());
    }
    EXPECT_EQ(left, 0);
    // The server goes on serving streams.
    vtest::OpenStream again(srv.port(), stream_request("/api/v1/tail-events?scope=self", "tok-ann"));
    EXPECT_TRUE(again.wait_for(": ok\n\n")) << again.current().body;
}

}  // namespace
