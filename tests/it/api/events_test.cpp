// GET /api/v1/events and /api/v1/events/{id} over HTTP: cursor paging in both directions while new events
// arrive, the kind and scope filters, the refusals, and events of a private repository kept from outsiders in
// lists (before the page size is applied) and in single reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"

namespace {

using apitest::call;
using apitest::error_of;

// The tests share one server and its database, and nothing is removed between them. Each test that
// inserts events therefore uses kinds of its own, such as "paging-probe", and filters on them, so
// its exact id lists hold whatever ran before.
class ApiEvents : public ::testing::Test {
protected:
    // Runs once, before the first test. Both repositories belong to ann, so bob is an outsider to
    // "priv". They are created over HTTP rather than in SQL because SingleEventAnswersItsView
    // needs the "repo-created" event this leaves behind.
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "apievents"});
        apitest::make_user(*srv, "ann");
        apitest::make_user(*srv, "bob");
        apitest::make_user(*srv, "chief", true);
        for (auto [slug, visibility] : {std::pair{"pub", "public"}, std::pair{"priv", "private"}}) {
            auto r =
                call(*srv, "POST", "/api/v1/users/ann/repos", "tok-ann",
                     std::string(R"({"name":"n","slug":")") + slug + R"(","visibility":")" + visibility + R"(","default_branch":"main"})");
            ASSERT_EQ(r.status, 201) << r.body;
        }
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }

    // Returns the id as text, ready to append to a stored scope: events store "user:<id>", while
    // requests name the user, as in "scope=user:ann". The name goes into the SQL text as it
    // stands, so it must not contain a quote.
    static std::string id_of_user(const std::string& name) {
        return apitest::sql(*srv, "select id from user_ where username = '" + name + "'");
    }
    // Looks up by slug alone, without the owner, so a slug must stay unique across all
    // repositories of the suite.
    static std::string id_of_repo(const std::string& slug) { return apitest::sql(*srv, "select id from repo where slug = '" + slug + "'"); }

    // Stores `n` events of one kind with the given stored scope texts, in one statement; their ids ascending.
    static std::vector<std::int64_t> insert_events(const std::string& kind, const std::vector<std::string>& scopes, int n) {
        // Builds a Postgres array literal: {"user:7", "repo:3"} becomes
        // ARRAY['user:7','repo:3']::text[]. The cast gives an empty list a type, which Postgres
        // could not work out by itself.
        std::string array = "ARRAY[";
        for (std::size_t i = 0; i < scopes.size(); ++i) array += (i ? ",'" : "'") + scopes[i] + "'";
        array += "]::text[]";
        // The psql switches leave just the returned ids on the output, one per line: -X skips the
        // startup file, -q drops the status line, -At drops headers and padding. The SQL contains
        // single quotes, hence the shell quoting around it.
        auto out = apitest::sh("psql -X -q -At -v ON_ERROR_STOP=1 -d " + apitest::shell_quote(srv->database_url()) + " -c " +
                               apitest::shell_quote("insert into event (kind, scopes, summary) select '" + kind + "', " + array +
                                                    ", '{}'::jsonb from generate_series(1, " + std::to_string(n) + ") returning id"));
        std::vector<std::int64_t> ids;
        std::size_t i = 0;
        // Splits the output into lines, skipping blank ones and accepting a last line without a
        // newline: "12\n13" gives 12, then finds no newline, takes the end of the text instead and
        // gives 13.
        while (i < out.size()) {
            auto nl = out.find('\n', i);
            if (nl == std::string::npos) nl = out.size();
            if (nl > i) ids.push_back(std::stoll(out.substr(i, nl - i)));
            i = nl + 1;
        }
        // SQL promises no order for returned rows. Callers rely on ascending ids: back() is the
        // newest event, and reading from rbegin() gives the newest-first order of the API.
        std::sort(ids.begin(), ids.end());
        // An EXPECT, because the ASSERT macros return without a value and so cannot be used in a
        // function that returns one.
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(n));
        return ids;
    }
    static std::int64_t insert_event(const std::string& kind, const std::vector<std::string>& scopes) {
        return insert_events(kind, scopes, 1).front();
    }

    // One list answer taken apart. With a status other than 200 only status and body are filled,
    // so a test should check the status before it trusts an empty id list or an absent link.
    struct Page {
        int status = 0;
        std::vector<std::int64_t> ids;
        std::optional<std::string> next, previous;  // request targets
        std::string body;
    };
    static std::optional<std::string> target_of(const boost::json::value& link) {
        if (link.is_null()) return std::nullopt;
        std::string url(link.as_string());
        const std::string origin = "http://127.0.0.1";
        // rfind with start position 0 can match only at the very beginning, which makes this a
        // prefix test.
        EXPECT_EQ(url.rfind(origin + "/api/v1/events?", 0), 0u) << url;
        return url.substr(origin.size());
    }
    static Page page(const std::string& target, const std::string& token) {
        auto r = call(*srv, "GET", target, token);
        Page p{r.status, {}, {}, {}, r.body};
        if (r.status != 200) return p;
        auto v = apitest::json(r);
        for (const auto& e : v.at("results").as_array()) p.ids.push_back(e.at("id").as_int64());
        p.next = target_of(v.at("next"));
        p.previous = target_of(v.at("previous"));
        return p;
    }

    // Static because SetUpTestSuite runs before any test object exists and gtest makes a new
    // object for each test.
    static vtest::ServerProcess* srv;
};

vtest::ServerProcess* ApiEvents::srv = nullptr;

// Each row breaks one rule or several. Where several are broken, the expected text fixes which
// check answers first, so reordering the server's checks fails here even if each check still
// works.
TEST_F(ApiEvents, Refusals) {
    struct Case {
        std::string target;
        std::string token;
        std::string expected;
    };
    // The order these rows pin down: the token, then the presence of a scope, then the two cursors
    // together, then the scopes themselves. With no scope and both cursors the answer is about the
    // scope; with "nonsense" and both cursors it is about the cursor. Of two bad scopes, the first
    // one listed is reported.
    const std::vector<Case> cases = {
        {"/api/v1/events?scope=self", "", "401 api_token: Invalid API token."},
        {"/api/v1/events?scope=self", "tok-nobody", "401 api_token: Invalid API token."},
        {"/api/v1/events", "tok-bob", "400 scope: At least one scope is required."},
        {"/api/v1/events?before_id=5&after_id=3", "tok-bob", "400 scope: At least one scope is required."},
        {"/api/v1/events?scope=nonsense&before_id=5&after_id=3", "tok-bob", "400 cursor: Only one of before_id or after_id may be set."},
        {"/api/v1/events?scope=", "tok-bob", "400 scope: Invalid scope ''."},
        {"/api/v1/events?scope=Self", "tok-bob", "400 scope: Invalid scope 'Self'."},
        {"/api/v1/events?scope=user:nobody", "tok-bob", "404 scope_not_found: Scope 'user:nobody' not found."},
        {"/api/v1/events?scope=repo:ann/priv", "tok-bob", "404 repo_access: Repo not found."},
        {"/api/v1/events?scope=repo:ann/priv&scope=nonsense", "tok-bob", "404 repo_access: Repo not found."},
        {"/api/v1/events?scope=user:ann", "tok-bob", "403 staff_or_self: Only available to the user themselves."},
        {"/api/v1/events/999999999", "tok-bob", "404 not_found: Resource not found."},
        {"/api/v1/events/1", "", "401 api_token: Invalid API token."},
        // A token the store refuses is refused ahead of the input and ahead of what the reads find.
        {"/api/v1/events/999999999", "tok-gone", "403 api_token_inactive: API token is inactive."},
        {"/api/v1/events/999999999", "tok-quit", "403 user_inactive: User account is inactive."},
        {"/api/v1/events?scope=user:nobody", "tok-gone", "403 api_token_inactive: API token is inactive."},
        {"/api/v1/events?scope=repo:ann/priv", "tok-quit", "403 user_inactive: User account is inactive."},
        {"/api/v1/events", "tok-gone", "403 api_token_inactive: API token is inactive."},
        {"/api/v1/events?scope=self&before_id=5&after_id=3", "tok-quit", "403 user_inactive: User account is inactive."},
    };
    // Two extra users are spent on this, so that the tokens of ann, bob and chief keep working for
    // the other tests.
    apitest::make_user(*srv, "gone");
    apitest::make_user(*srv, "quit");
    apitest::sql(*srv, "update api_token set status = 'revoked' where user_id = " + id_of_user("gone"));
    // Only the account is switched off and its token row is left alone, which is what separates
    // "user_inactive" from "api_token_inactive".
    apitest::sql(*srv, "update user_ set is_active = false where username = 'quit'");
    for (const auto& c : cases) EXPECT_EQ(error_of(call(*srv, "GET", c.target, c.token)), c.expected) << c.target;
    // Both targets are malformed and get a 400 with bob's token below. With a revoked token they
    // get the 403, so the token is judged before the query or path is parsed.
    for (const std::string target : {"/api/v1/events?scope=self&per_page=-1", "/api/v1/events/abc"})
        EXPECT_EQ(error_of(call(*srv, "GET", target, "tok-gone")), "403 api_token_inactive: API token is inactive.") << target;

    // What the query and path readers refuse is their own plain text.
    for (const std::string target : {"/api/v1/events?scope=self&per_page=-1", "/api/v1/events?scope=self&before_id=x",
                                     "/api/v1/events?scope=self&after_id=1&after_id=2", "/api/v1/events/abc", "/api/v1/events/1x"}) {
        auto r = call(*srv, "GET", target, "tok-bob");
        EXPECT_EQ(r.status, 400) << target;
        // The absence of a brace shows that the body is not the JSON error object used by the
        // other refusals.
        EXPECT_EQ(r.body.find("{"), std::string::npos) << target << " " << r.body;
    }
}

TEST_F(ApiEvents, PagesBothWaysNewestFirst) {
    const std::string scope = "user:" + id_of_user("chief");
    // With 150 events and a page size of 100, paging gives one full page and one of 50, so both
    // ends of the list are reached in two steps.
    auto ids = insert_events("paging-probe", {scope}, 150);
    const std::string base = "/api/v1/events?scope=self&kind=paging-probe";

    auto first = page(base + "&per_page=100", "tok-chief");
    ASSERT_EQ(first.status, 200) << first.body;
    // Counting from the newest, these are ids[149] down to ids[50].
    std::vector<std::int64_t> newest(ids.rbegin(), ids.rbegin() + 100);
    EXPECT_EQ(first.ids, newest);
    EXPECT_FALSE(first.previous);
    ASSERT_TRUE(first.next);
    // The cursor is the last id on the page and is itself excluded: before_id=ids[50] makes the
    // second page start at ids[49]. The page size has to travel in the link too, or the next page
    // would fall back to the default.
    EXPECT_NE(first.next->find("before_id=" + std::to_string(newest.back())), std::string::npos) << *first.next;
    EXPECT_NE(first.next->find("per_page=100"), std::string::npos) << *first.next;

    auto second = page(*first.next, "tok-chief");
    std::vector<std::int64_t> oldest(ids.rbegin() + 100, ids.rend());
    EXPECT_EQ(second.ids, oldest);
    EXPECT_FALSE(second.next);
    ASSERT_TRUE(second.previous);
    EXPECT_NE(second.previous->find("after_id=" + std::to_string(oldest.front())), std::string::npos) << *second.previous;

    // Going up asks for ids above ids[49], yet the answer is still listed newest first and must
    // equal the first page exactly.
    auto back = page(*second.previous, "tok-chief");
    EXPECT_EQ(back.ids, newest);
    EXPECT_TRUE(back.next);
    EXPECT_FALSE(back.previous);

    // Page sizes: 0 reads as 1 and anything above 100 as 100.
    EXPECT_EQ(page(base + "&per_page=0", "tok-chief").ids, std::vector<std::int64_t>{ids.back()});
    EXPECT_EQ(page(base + "&per_page=500", "tok-chief").ids.size(), 100u);
    // Without per_page the page size is 20.
    EXPECT_EQ(page(base, "tok-chief").ids.size(), 20u);

    // Nothing is newer than the newest id, so the page is empty. An empty page carries no links,
    // even though older events exist.
    auto above = page(base + "&after_id=" + std::to_string(ids.back()), "tok-chief");
    EXPECT_TRUE(above.ids.empty());
    EXPECT_FALSE(above.next);
    EXPECT_FALSE(above.previous);
}

TEST_F(ApiEvents, KindAndScopeFilters) {
    const std::string user = "user:" + id_of_user("bob");
    auto a = insert_event("filter-a", {user});
    auto b = insert_event("filter-b", {user});
    struct Case {
        std::string query;
        std::vector<std::int64_t> expected;
    };
    // Blanks around a kind are trimmed (%20 is a space, %09 a tab), several kinds widen the
    // result, and an empty kind among others is ignored. User names match in any letter case. b
    // was inserted after a, so it is listed first.
    const std::vector<Case> cases = {
        {"scope=self&kind=filter-a", {a}},
        {"scope=self&kind=%20filter-b%09", {b}},
        {"scope=self&kind=filter-a&kind=filter-b", {b, a}},
        {"scope=self&kind=filter-a&kind=&kind=filter-a", {a}},
        {"scope=self&kind=no-such-kind", {}},
        // The same stored scope asked twice (also through another name) lists each event once.
        {"scope=self&scope=user:bob&scope=user:BOB&kind=filter-a&kind=filter-b", {b, a}},
    };
    for (const auto& c : cases) {
        auto p = page("/api/v1/events?" + c.query, "tok-bob");
        // Must stop the test here: a failed request also leaves the id list empty, and the
        // "no-such-kind" row would then pass for the wrong reason.
        ASSERT_EQ(p.status, 200) << c.query << " " << p.body;
        EXPECT_EQ(p.ids, c.expected) << c.query;
        if (c.expected.empty()) { EXPECT_TRUE(!p.next && !p.previous) << c.query; }
    }
    // "kind=" alone filters nothing: bob's own events are all there.
    auto all = page("/api/v1/events?scope=self&kind=&per_page=100", "tok-bob");
    // Only looks for a, since bob's unfiltered list also holds events inserted by other tests.
    EXPECT_NE(std::find(all.ids.begin(), all.ids.end(), a), all.ids.end());

    // An event carrying two requested scopes is listed once.
    auto both = insert_event("filter-both", {"repo:" + id_of_repo("pub"), user});
    auto p = page("/api/v1/events?scope=self&scope=repo:ann/pub&kind=filter-both", "tok-bob");
    EXPECT_EQ(p.ids, std::vector<std::int64_t>{both});
}

// New events arriving while a client pages downwards neither reappear nor leave holes among the events
// that were there when paging began.
TEST_F(ApiEvents, NoGapsOrDuplicatesWhileEventsArrive) {
    const std::string scope = "user:" + id_of_user("ann");
    auto before = insert_events("arrive-probe", {scope}, 40);
    std::vector<std::int64_t> seen;
    std::optional<std::string> next = "/api/v1/events?scope=self&kind=arrive-probe&per_page=7";
    // 40 events at 7 a page take six pages, the last holding 5. Three newer events arrive after
    // each page. Paging by offset would then repeat three events at the top of every following
    // page; a before_id cursor is not moved by them.
    while (next) {
        auto p = page(*next, "tok-ann");
        ASSERT_EQ(p.status, 200) << p.body;
        seen.insert(seen.end(), p.ids.begin(), p.ids.end());
        insert_events("arrive-probe", {scope}, 3);
        next = p.next;
    }
    std::vector<std::int64_t> expected(before.rbegin(), before.rend());
    // Comparing the whole sequence catches a hole, a repeat, a wrong order and a newcomer slipping
    // in.
    EXPECT_EQ(seen, expected);
}

TEST_F(ApiEvents, PrivateRepositoryEventsStayWithItsReaders) {
    const std::string bob = "user:" + id_of_user("bob");
    const std::string priv = "repo:" + id_of_repo("priv");
    const std::string pub = "repo:" + id_of_repo("pub");
    auto shown = insert_events("privacy-probe", {bob}, 5);
    // A second scope alone does not hide an event: the repository named here is public, so bob
    // still sees it.
    auto shown_public = insert_event("privacy-probe", {bob, pub});
    // Newer than every shown event: a filter applied after the limit would leave the first page short.
    auto hidden = insert_events("privacy-probe", {bob, priv}, 6);
    // Carries no "repo:" scope. The private repository appears only as the id inside the thread
    // scope, and that must be enough to hide the event.
    auto hidden_thread = insert_event("privacy-probe", {bob, "thread:" + id_of_repo("priv") + "/1"});

    auto first = page("/api/v1/events?scope=self&kind=privacy-probe&per_page=3", "tok-bob");
    ASSERT_EQ(first.status, 200) << first.body;
    // The seven newest events are hidden from bob, more than two pages of 3, yet his first page is
    // full and starts at the eighth newest.
    EXPECT_EQ(first.ids, (std::vector<std::int64_t>{shown_public, shown[4], shown[3]}));
    ASSERT_TRUE(first.next);
    auto second = page(*first.next, "tok-bob");
    EXPECT_EQ(second.ids, (std::vector<std::int64_t>{shown[2], shown[1], shown[0]}));
    ASSERT_TRUE(second.previous);
    // Going back up never meets the hidden events either.
    auto back = page(*second.previous, "tok-bob");
    EXPECT_EQ(back.ids, first.ids);

    // The repository's reader sees them through the repository scope.
    auto owner = page("/api/v1/events?scope=repo:ann/priv&kind=privacy-probe&per_page=100", "tok-ann");
    // hidden_thread is not expected, even for the owner: the list matches stored scopes, and that
    // event has a thread scope but not the repository's own.
    std::vector<std::int64_t> expected{hidden.rbegin(), hidden.rend()};
    EXPECT_EQ(owner.ids, expected);

    struct Single {
        std::int64_t id;
        std::string token;
        std::string expected;  // "200" or the error
    };
    // Names ann alone, so bob is refused without a repository being involved.
    const std::string own_only = std::to_string(insert_event("privacy-probe", {"user:" + id_of_user("ann")}));
    // Being named in an event is not enough: hidden[0] carries bob's own scope and is still a 404
    // for him, because it also names the private repository. chief, the user created with the
    // extra true in the setup, reads events that name neither him nor anything of his.
    const std::vector<Single> singles = {
        {hidden[0], "tok-bob", "404 not_found: Event not found."},
        {hidden_thread, "tok-bob", "404 not_found: Event not found."},
        {hidden[0], "tok-ann", "200"},
        {hidden[0], "tok-chief", "200"},
        {shown_public, "tok-bob", "200"},
        {std::stoll(own_only), "tok-bob", "404 not_found: Event not found."},
        {std::stoll(own_only), "tok-ann", "200"},
        {std::stoll(own_only), "tok-chief", "200"},
    };
    for (const auto& s : singles) {
        auto r = call(*srv, "GET", "/api/v1/events/" + std::to_string(s.id), s.token);
        if (s.expected == "200") {
            ASSERT_EQ(r.status, 200) << s.id << " " << s.token << " " << r.body;
            auto v = apitest::json(r);
            EXPECT_EQ(v.at("id").as_int64(), s.id);
            EXPECT_EQ(v.at("kind").as_string(), "privacy-probe");
        } else {
            EXPECT_EQ(error_of(r), s.expected) << s.id << " " << s.token;
        }
    }
}

TEST_F(ApiEvents, SingleEventAnswersItsView) {
    // Finds the event left by creating "pub" in the suite setup. bob can list it because the
    // repository is public.
    auto r = call(*srv, "GET", "/api/v1/events?scope=repo:ann/pub&kind=repo-created", "tok-bob");
    ASSERT_EQ(r.status, 200) << r.body;
    auto list = apitest::json(r).at("results").as_array();
    ASSERT_EQ(list.size(), 1u);
    auto id = list[0].at("id").as_int64();
    auto one = call(*srv, "GET", "/api/v1/events/" + std::to_string(id), "tok-bob");
    ASSERT_EQ(one.status, 200) << one.body;
    auto v = apitest::json(one);
    // The single read must equal the list entry in full. JSON objects compare equal whatever their
    // key order, so the order is checked separately below.
    EXPECT_EQ(v, list[0]);
    std::vector<std::string> keys;
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    // Keys come out in the order they were parsed, so this fixes both the set of fields and their
    // order in the answer.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "actor_user_uuid", "actor_user_username", "scopes", "summary", "created_at"}));
    EXPECT_EQ(v.at("actor_user_username").as_string(), "ann");
}

// Events found whose views cannot be made (a record their scopes name cannot be read) are the server's
// failure, in the list and alone: 500 "event_render", and the same requests answer once the store is back.
TEST_F(ApiEvents, EventsWhoseViewsCannotBeMadeAreAnEventRenderFailure) {
    apitest::make_team(*srv, "renders", "ann");
    const std::string team_id = apitest::sql(*srv, "select id from team where slug = 'renders'");
    // The request names only the user scope, so finding the event does not need the team. The team
    // is needed only when the view is made, which is the step this test breaks.
    const auto id = insert_event("render-probe", {"user:" + id_of_user("ann"), "team:" + team_id});
    const std::string list = "/api/v1/events?scope=user:ann&kind=render-probe";
    const std::string one = "/api/v1/events/" + std::to_string(id);
    // Both requests must work first; otherwise the later failures could have some other cause.
    ASSERT_EQ(call(*srv, "GET", list, "tok-ann").status, 200);
    ASSERT_EQ(call(*srv, "GET", one, "tok-ann").status, 200);
    // Renaming the table makes reads of the team fail while its rows stay intact, so the change
    // can be undone completely.
    apitest::sql(*srv, "alter table team rename to team_away");
    const auto listed = call(*srv, "GET", list, "tok-ann");
    const auto alone = call(*srv, "GET", one, "tok-ann");
    // The answers are collected first and judged only after the table has its name back, because
    // the other tests share this database.
    apitest::sql(*srv, "alter table team_away rename to team");
    EXPECT_EQ(apitest::error_of(listed), "500 event_render: An internal error occurred.");
    EXPECT_EQ(apitest::error_of(alone), "500 event_render: An internal error occurred.");
    EXPECT_EQ(call(*srv, "GET", list, "tok-ann").status, 200);
}

}  // namespace
