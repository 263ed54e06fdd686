// The public view of an event: links by kind, URL joining, and the exact JSON text.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>

#include "base/uuid.hpp"
#include "events/event_view.hpp"

namespace {

namespace json = boost::json;
using namespace events_server;

// The final "/" matters: a base without one loses its last segment in the join, as
// JoinFollowsTheUrlRules shows, and "app" would drop out of the expected links.
constexpr const char* kWeb = "https://forge.example/app/";
constexpr const char* kApi = "https://forge.example/app/api/";

// Sets just the id, the kind and the summary. The actor stays unset, which the first JSON text
// below relies on for its two nulls. The default id 42 is the one in "/v1/events/42" and in
// "id":42.
models::EventWithActor event_of(std::string kind, json::value summary, std::int64_t id = 42) {
    models::EventWithActor e;
    e.id = models::EventId{id};
    e.kind = std::move(kind);
    e.summary = std::move(summary);
    return e;
}

// The links are read back from the summary because rendering stores them there, under "web_url"
// and "api_url". The scopes are left empty, as no link case depends on them.
json::value links_of(std::string kind, json::value summary, std::int64_t id = 42) {
    auto view = event_render_context(kWeb, kApi, event_of(std::move(kind), std::move(summary), id), {});
    return view.summary;
}

std::string key(const json::value& v, const char* k) {
    const auto* p = v.as_object().if_contains(k);
    return p && p->is_string() ? std::string(p->as_string()) : std::string("<none>");
}

TEST(EventLinks, ByKind) {
    // The actor, bob, is neither the team nor the owner, so a link built from the wrong name shows
    // up in the comparison. The tables use bob's name only where the owner is null and there is no
    // team.
    const json::object team_repo{{"team_slug", "core"}, {"owner_username", nullptr}, {"repo_slug", "api"}, {"actor_username", "bob"}};
    const json::object user_repo{{"team_slug", nullptr}, {"owner_username", "alice"}, {"repo_slug", "tools"}, {"actor_username", "bob"}};
    // The base is taken by value, so the two shared objects stay unchanged between cases.
    // Assigning through [] adds a key or replaces one: {"team_slug", ""} overwrites the null.
    auto with = [](json::object base, std::initializer_list<std::pair<json::string_view, json::value>> more) {
        for (const auto& [k, v] : more) base[k] = v;
        return json::value(base);
    };
    struct Case {
        const char* kind;
        json::value summary;
        // A null here and in `api` means the event must get no link. The two can lead to different
        // places: a reply's page is its thread with "?reply_root=12", a review's page is its pull,
        // and a branch's API link is its repository.
        const char* web;
        const char* api;
    };
    // An empty team_slug counts as no team. A number must be a JSON integer: 7 gives "/pulls/7",
    // while 7.0 and "7" give neither link. One missing part, such as a review without its
    // review_uuid, also drops both links. A ref name must carry its prefix: "refs/heads/feature/x"
    // loses "refs/heads/" and the rest is encoded as a single segment, "feature%2Fx", while plain
    // "main" gives nothing. Kinds match by exact case, so "Repo-Created" has no rule.
    const Case cases[] = {
        {"repo-created", team_repo, "/app/teams/core/api", "/app/api/v1/teams/core/repos/api"},
        {"repo-updated", user_repo, "/app/alice/tools", "/app/api/v1/users/alice/repos/tools"},
        {"pull-merged", with(user_repo, {{"team_slug", ""}, {"pull_number", 7}}), "/app/alice/tools/pulls/7",
         "/app/api/v1/users/alice/repos/tools/pulls/7"},
        {"pull-merged", with(user_repo, {{"owner_username", nullptr}, {"pull_number", 7}}), "/app/bob/tools/pulls/7",
         "/app/api/v1/users/bob/repos/tools/pulls/7"},
        {"pull-merged", with(user_repo, {{"pull_number", 7.0}}), nullptr, nullptr},
        {"pull-merged", with(user_repo, {{"pull_number", "7"}}), nullptr, nullptr},
        {"pull-review-created", with(team_repo, {{"pull_number", 3}, {"review_uuid", "r-1"}}), "/app/teams/core/api/pulls/3",
         "/app/api/v1/teams/core/repos/api/pulls/3/reviews/r-1"},
        {"pull-review-updated", with(team_repo, {{"pull_number", 3}}), nullptr, nullptr},
        {"thread-deleted", with(team_repo, {{"thread_number", 4}}), "/app/teams/core/api/threads/4",
         "/app/api/v1/teams/core/repos/api/threads/4"},
        {"reply-created", with(team_repo, {{"thread_number", 3}, {"reply_number", 12}}), "/app/teams/core/api/threads/3?reply_root=12",
         "/app/api/v1/teams/core/repos/api/threads/3/replies/12"},
        {"repo-branch-pushed", with(user_repo, {{"ref_name", "refs/heads/feature/x"}}), "/app/alice/tools/branches/feature%2Fx",
         "/app/api/v1/users/alice/repos/tools"},
        {"repo-branch-created", with(user_repo, {{"ref_name", "refs/heads/a b#c?d%e"}}), "/app/alice/tools/branches/a%20b%23c%3Fd%25e",
         "/app/api/v1/users/alice/repos/tools"},
        {"repo-branch-pushed", with(user_repo, {{"ref_name", "main"}}), nullptr, nullptr},
        {"repo-branch-deleted", user_repo, "/app/alice/tools/branches", "/app/api/v1/users/alice/repos/tools"},
        {"repo-tag-created", with(user_repo, {{"ref_name", "refs/tags/v1.0"}}), "/app/alice/tools/tag/v1.0",
         "/app/api/v1/users/alice/repos/tools"},
        {"repo-tag-created", with(user_repo, {{"ref_name", "refs/tags/release/2.0"}}), "/app/alice/tools/tag/release%2F2.0",
         "/app/api/v1/users/alice/repos/tools"},
        {"repo-tag-deleted", user_repo, "/app/alice/tools/tags", "/app/api/v1/users/alice/repos/tools"},
        {"fork-completed", json::object{{"fork_team_slug", nullptr}, {"fork_owner_username", "carol"}, {"fork_repo_slug", "tools2"}},
         "/app/carol/tools2", "/app/api/v1/users/carol/repos/tools2"},
        {"member-added", json::object{{"team_slug", "core"}}, "/app/teams/core", "/app/api/v1/teams/core"},
        {"user-updated", json::object{{"username", "alice"}}, "/app/alice", "/app/api/v1/users/alice"},
        {"user-activity-updated", json::object{{"username", "alice"}}, "/app/alice", "/app/api/v1/users/alice/activity"},
        {"user-mention", json::object{{"mention_kind", "ping"}, {"mentioned_username", "dave"}}, "/app/dave", "/app/api/v1/events/42"},
        {"user-mention", json::object{{"mention_kind", "ping"}}, nullptr, nullptr},
        {"user-mention", with(team_repo, {{"pull_number", 5}, {"review_uuid", "r-2"}}), "/app/teams/core/api/pulls/5",
         "/app/api/v1/teams/core/repos/api/pulls/5/reviews/r-2"},
        {"team-mention", with(team_repo, {{"reply_number", 2}, {"thread_number", 9}}), "/app/teams/core/api/threads/9?reply_root=2",
         "/app/api/v1/teams/core/repos/api/threads/9/replies/2"},
        {"team-mention", with(team_repo, {{"reply_number", 2}}), nullptr, nullptr},
        {"user-mention", json::object{{"username", "erin"}}, "/app/erin", "/app/api/v1/users/erin/activity"},
        {"timer-fired", with(team_repo, {{"thread_number", 1}}), nullptr, nullptr},
        {"Repo-Created", team_repo, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto s = links_of(c.kind, c.summary);
        std::string want_web = c.web ? std::string("https://forge.example") + c.web : "<none>";
        std::string want_api = c.api ? std::string("https://forge.example") + c.api : "<none>";
        // The input summary is printed as well because several cases share a kind.
        EXPECT_EQ(key(s, "web_url"), want_web) << c.kind << " " << json::serialize(c.summary);
        EXPECT_EQ(key(s, "api_url"), want_api) << c.kind << " " << json::serialize(c.summary);
    }
}

TEST(EventLinks, StoredLinksStayOnlyWithoutARule) {
    auto kept = links_of("timer-fired", json::object{{"web_url", "https://elsewhere/"}});
    EXPECT_EQ(key(kept, "web_url"), "https://elsewhere/");
    // This kind has a rule, so the computed link overwrites the stored one.
    auto replaced = links_of("user-updated", json::object{{"username", "u1"}, {"web_url", "https://elsewhere/"}});
    EXPECT_EQ(key(replaced, "web_url"), "https://forge.example/app/u1");

    // The kind has a rule, but a null, an array or a string has no keys to hold a link, so each
    // must come back equal to what went in.
    for (json::value odd : {json::value(nullptr), json::value(json::array{1}), json::value("text")})
        EXPECT_EQ(links_of("user-updated", odd), odd);
}

TEST(EventLinks, JoinFollowsTheUrlRules) {
    struct Case {
        const char* base;
        const char* path;
        const char* want;
    };
    // Leading slashes do not restart at the host's root: "/alice/tools" stays under "/app/". Dot
    // segments can still climb out: in "/a/../../b" the first ".." cancels "a" and the second
    // removes "app", leaving "/b". A "?" or "#" in the path keeps its meaning, so a name
    // containing one has to be encoded before the join, as the branch links above are. The base's
    // own query and fragment are dropped, and so is port 443 under https, while 8080 under http
    // stays.
    const Case cases[] = {
        {"https://h.example/app/", "/alice/tools", "https://h.example/app/alice/tools"},
        {"https://h.example/", "///x", "https://h.example/x"},
        // An API base without its final "/" loses its last segment.
        {"https://h.example/app/api", "/v1/users/a", "https://h.example/app/v1/users/a"},
        {"https://h.example/", "/a/branches/my branch", "https://h.example/a/branches/my%20branch"},
        {"https://h.example/", "/a/branches/x?y#z w", "https://h.example/a/branches/x?y#z%20w"},
        {"https://h.example/", "/a/branches/\xc3\xa9", "https://h.example/a/branches/%C3%A9"},
        {"https://h.example/", "/a/b/../c", "https://h.example/a/c"},
        {"http://h.example:8080/p/", "/t/threads/3?reply_root=12", "http://h.example:8080/p/t/threads/3?reply_root=12"},
        // Paths that look plain but that the resolution changes.
        {"https://h.example/app/", "/a/./b", "https://h.example/app/a/b"},
        {"https://h.example/app/", "/a/../../b", "https://h.example/b"},
        {"https://h.example/app/", "/a//b", "https://h.example/app/a//b"},
        {"https://h.example/app/", "/a/b/", "https://h.example/app/a/b/"},
        {"https://H.Example:443/app/", "/a.b/c~d_e-f", "https://h.example/app/a.b/c~d_e-f"},
        {"https://h.example/app/?q=1", "/a", "https://h.example/app/a"},
        {"https://h.example/app/#top", "/a", "https://h.example/app/a"},
        {"https://h.example/app", "/a", "https://h.example/a"},
    };
    for (const auto& c : cases) {
        auto got = join_base_url(c.base, c.path);
        // Stops the test on an empty result, since the next line dereferences it.
        ASSERT_TRUE(got) << c.base << " + " << c.path;
        EXPECT_EQ(*got, c.want) << c.base << " + " << c.path;
    }
    // A base that does not parse yields an empty result rather than an exception.
    EXPECT_FALSE(join_base_url("not a url", "/x"));
    // Each base keeps its own joins, however the calls alternate.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(join_base_url("https://a.example/x/", "/y"), "https://a.example/x/y");
        EXPECT_EQ(join_base_url("https://b.example/", "/y"), "https://b.example/y");
    }
}

TEST(EventViewJson, KeyOrderNullsSortedSummaryAndTimes) {
    // The keys are out of order at both levels, so the expected text proves that sorting reaches
    // nested objects too. The quotes and the newline in "a" exercise string escaping.
    auto e = event_of("repo-created", json::object{{"team_slug", nullptr},
                                                   {"owner_username", "alice"},
                                                   {"repo_slug", "tools"},
                                                   {"actor_username", "alice"},
                                                   {"nested", json::object{{"b", 1}, {"a", "\"q\"\n"}}}});
    using namespace std::chrono;
    // A whole second, so the expected time has no fraction.
    e.created_at.value = sys_days{year{2025} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
    auto view = event_render_context(kWeb, kApi, e, {"repo:alice/tools"});
    // Compared as text, since parsing it would hide key order and escaping. The outer keys keep a
    // fixed order, while the summary's are sorted with the two links among them: "api_url" lands
    // after "actor_username". Null values are written out, not skipped.
    EXPECT_EQ(event_view_json(view),
              "{\"id\":42,\"kind\":\"repo-created\",\"actor_user_uuid\":null,\"actor_user_username\":null,"
              "\"scopes\":[\"repo:alice/tools\"],\"summary\":{\"actor_username\":\"alice\","
              "\"api_url\":\"https://forge.example/app/api/v1/users/alice/repos/tools\",\"nested\":{\"a\":\"\\\"q\\\"\\n\","
              "\"b\":1},\"owner_username\":\"alice\",\"repo_slug\":\"tools\",\"team_slug\":null,"
              "\"web_url\":\"https://forge.example/app/alice/tools\"},\"created_at\":\"2025-01-02T03:04:05Z\"}");

    auto uuid = base::uuid::parse("0b5c2c1e-6a3f-4d1b-9c2e-7f00aa11bb22");
    ASSERT_TRUE(uuid);
    e.actor_user_uuid = models::UserUuid{*uuid};
    e.actor_user_username = models::Username{"alice"};
    // An empty array takes no links even though "repo-created" has a rule, and it prints as [].
    e.summary = json::array{};
    struct Time {
        microseconds after;
        const char* text;
    };
    // Whole milliseconds print three digits, keeping the trailing zero of .120, and the finer
    // value prints six.
    for (auto [after, text] :
         {Time{milliseconds{120}, "2025-01-02T03:04:05.120Z"}, Time{microseconds{123456}, "2025-01-02T03:04:05.123456Z"}}) {
        // A fresh copy for each case keeps the offsets from adding up; otherwise the second time
        // would end in .243456.
        auto t = e;
        t.created_at.value += after;
        auto v = event_render_context(kWeb, kApi, t, {});
        EXPECT_EQ(event_view_json(v), std::string("{\"id\":42,\"kind\":\"repo-created\",\"actor_user_uuid\":"
                                                  "\"0b5c2c1e-6a3f-4d1b-9c2e-7f00aa11bb22\",\"actor_user_username\":"
                                                  "\"alice\",\"scopes\":[],\"summary\":[],\"created_at\":\"") +
                                          text + "\"}");
    }
}

}  // namespace
