// The public faces of people and teams over HTTP against the real server: a user's page of repositories and
// hover card (what each viewer is shown, e-mail addresses only to the user and staff, inactive users without a card), the
// ping (its checks and texts, where it returns, the allowance it shares with the REST ping), the history
// (the one event-visibility rule, as the REST history applies it, after every change of who may see what, its pages
// and day groups) and a team's page.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "vtest/world.hpp"
#include "page_fixture.hpp"
#include "../shared/web_support.hpp"

namespace {

using webtest::Browser;
using webtest::error_detail;
using webtest::unescaped;
using Fields = std::vector<std::pair<std::string, std::string>>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr char kTag[] = "webpeople";
class WebPeople : public webtest::PageSuite<kTag> {
protected:
    static Browser viewer(const std::optional<models::User>& user) { return user ? as(*user) : Browser(*srv); }
    static std::string id(const models::User& u) { return std::to_string(u.id.value); }
    static std::string rid(const models::Repo& r) { return std::to_string(r.id.value); }

    // The repository slugs of a list page, in page order.
    static std::vector<std::string> repo_rows(const std::string& html) {
        std::vector<std::string> out;
        std::regex re("<tr data-repo=\"([^\"]+)\"");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it) out.push_back((*it)[1]);
        return out;
    }
    // The event ids an activity page shows, in page order.
    static std::vector<std::int64_t> event_ids(const std::string& html) {
        std::vector<std::int64_t> out;
        std::regex re("id=\"event-(\\d+)\"");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
            out.push_back(std::stoll((*it)[1]));
        return out;
    }
    // A stored event by `actor` (a ping-shaped mention the templates can show), `age` before now; its id.
    static std::int64_t event(const models::User& actor, const std::string& kind, const std::vector<std::string>& scopes,
                              const std::string& age = "0 seconds") {
        std::string array = "array[";
        for (std::size_t i = 0; i < scopes.size(); ++i) array += (i ? ",'" : "'") + scopes[i] + "'";
        array += "]::text[]";
        return world->count("insert into event (kind, actor_user_id, scopes, summary, created_at) values ('" + kind + "', " + id(actor) +
                            ", " + array + ", jsonb_build_object('mention_kind', 'ping', 'body', 'b', 'actor_username', '" +
                            actor.username.value + "', 'mentioned_username', '" + actor.username.value +
                            "', 'activity', 'a'), now() - interval '" + age + "') returning id as n");
    }
    // The page's ping form token (empty when the page offers none).
    static std::string ping_token(const std::string& html) {
        auto at = html.find("data-ping-form");
        if (at == std::string::npos) return {};
        return Browser::form_value(html.substr(at), "csrf_token");
    }
    static vtest::HttpResponse ping(Browser& b, const std::string& path, Fields fields,
                                    std::vector<std::pair<std::string, std::string>> headers = {}) {
        return b.post_form(path, fields, std::move(headers));
    }
    // "Mar 5, 2026" for the UTC day `days_ago` days before today.
    static std::string day_label(int days_ago) {
        static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::days(days_ago);
        std::chrono::year_month_day ymd(day);
        return std::string(months[static_cast<unsigned>(ymd.month()) - 1]) + " " + std::to_string(static_cast<unsigned>(ymd.day())) + ", " +
               std::to_string(static_cast<int>(ymd.year()));
    }
    // The page's form token for a post from the same browser.
    static std::string token(Browser& b, const std::string& page = "/signin") {
        return Browser::form_value(b.get(page).body, "csrf_token");
    }
};

TEST_F(WebPeople, UserPageListsWhatEachViewerMaySee) {
    auto owner = world->user("up_owner", {.name = "Una Owner"});
    auto other = world->user("up_other");
    auto staff = world->user("up_staff", {.staff = true});
    auto gone = world->user("up_gone", {.active = false});
    auto team = world->team("up-team", {{owner, models::TeamMemberRole::Owner}});
    // Created in this order: private "zeta" first, so creation order and slug order differ.
    world->repo(owner, "zeta", {.visibility = models::RepoVisibility::Private});
    world->repo(owner, "beta");
    world->repo(owner, "alpha");
    auto archived = world->repo(owner, "old");
    world->alter_repo(archived, "status = 'archived'");
    auto deleted = world->repo(owner, "dropped");
    world->alter_repo(deleted, "status = 'deleted'");
    auto inactive = world->repo(owner, "hidden");
    world->alter_repo(inactive, "is_active = false");
    world->repo(owner, "team-repo", {.team = team.id});
    world->repo(gone, "gone-repo");

    enum Who { Anonymous, Other, Self, Staff };
    const std::vector<std::optional<models::User>> viewers = {std::nullopt, other, owner, staff};
    const std::vector<std::string> public_rows = {"alpha", "beta", "old"};
    const std::vector<std::string> every_row = {"zeta", "beta", "alpha", "old"};
    for (std::size_t who = 0; who < viewers.size(); ++who) {
        SCOPED_TRACE("viewer " + std::to_string(who));
        auto b = viewer(viewers[who]);
        auto page = b.get("/up_owner");
        ASSERT_EQ(page.status, 200) << page.body;
        EXPECT_EQ(repo_rows(page.body), who == Self || who == Staff ? every_row : public_rows);
        EXPECT_EQ(contains(page.body, "up_owner@example.com"), who == Self || who == Staff);
        // Anyone signed in may ping (the owner accepts pings only from teammates, but the owner may ping themself
        // and the others do not share a team: only the owner gets the form).
        EXPECT_EQ(!ping_token(page.body).empty(), who == Self);
        EXPECT_TRUE(contains(unescaped(page.body), "<title>up_owner · Voskarn</title>"));
        // An inactive user keeps a page and a history, with nobody offered a ping; the hover card is gone.
        auto gone_page = b.get("/up_gone");
        ASSERT_EQ(gone_page.status, 200) << gone_page.body;
        EXPECT_EQ(repo_rows(gone_page.body), std::vector<std::string>{"gone-repo"});
        EXPECT_TRUE(ping_token(gone_page.body).empty());
        auto gone_history = b.get("/up_gone/history");
        EXPECT_EQ(gone_history.status, 200);
        EXPECT_TRUE(ping_token(gone_history.body).empty());
        auto missing = b.get("/users/up_gone/card");
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(error_detail(missing.body), "not found: user with username 'up_gone' not found");
    }
    // Letter case of the path aside, the stored name is shown; an unknown name is named back as written.
    auto upper = Browser(*srv).get("/UP_Owner");
    EXPECT_EQ(upper.status, 200);
    EXPECT_TRUE(contains(unescaped(upper.body), "href=\"/up_owner/history\""));
    EXPECT_EQ(error_detail(Browser(*srv).get("/No_Such").body), "not found: user with username 'No_Such' not found");
    // The ping path takes POST alone, whether or not a repository has its name: a GET is told so, and the
    // pages below it are the repository's.
    world->repo(owner, "ping");
    for (const char* path : {"/up_owner/ping", "/no_such/ping"}) {
        auto get = Browser(*srv).get(path);
        EXPECT_EQ(get.status, 405) << path;
        EXPECT_EQ(get.header("allow").value_or(""), "POST") << path;
        EXPECT_FALSE(get.header("location")) << path;
    }
    EXPECT_EQ(Browser(*srv).get("/up_owner/ping/threads").status, 200);
}

TEST_F(WebPeople, UserAndTeamPagesPageTheirRepositories) {
    auto owner = world->user("pg_owner");
    auto team = world->team("pg-team", {{owner, models::TeamMemberRole::Owner}});
    for (int i = 0; i < 21; ++i) {
        char slug[16];
        std::snprintf(slug, sizeof slug, "r%02d", i);
        world->repo(owner, slug);
        world->repo(owner, std::string("t") + slug, {.team = team.id});
    }
    for (const std::string base : {"/pg_owner", "/teams/pg-team"}) {
        SCOPED_TRACE(base);
        const std::string first = base == "/pg_owner" ? "r00" : "tr00";
        const std::string last = base == "/pg_owner" ? "r20" : "tr20";
        struct Case {
            std::string query;
            std::size_t rows;
            bool next, previous;
            std::string first_row;
        };
        const std::vector<Case> cases = {
            {"", 20, true, false, first},
            {"?page_num=2", 1, false, true, last},
            {"?page=2", 1, false, true, last},
            {"?page_num=0", 20, true, false, first},
            {"?per_page=0", 1, true, false, first},
            {"?per_page=500", 21, false, false, first},
            {"?per_page=21", 21, false, false, first},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.query);
            auto r = Browser(*srv).get(base + c.query);
            ASSERT_EQ(r.status, 200) << r.body;
            auto rows = repo_rows(r.body);
            EXPECT_EQ(rows.size(), c.rows);
            if (!rows.empty()) { EXPECT_EQ(rows.front(), c.first_row); }
            EXPECT_EQ(contains(r.body, "rel=\"next\""), c.next);
            EXPECT_EQ(contains(r.body, "rel=\"prev\""), c.previous);
        }
        // A chosen page size stays in the links.
        auto small = unescaped(Browser(*srv).get(base + "?per_page=5").body);
        EXPECT_TRUE(contains(small, "per_page=5")) << small;
        for (const std::string bad : {"?per_page=x", "?per_page=1&per_page=2", "?page_num=-1"}) {
            auto r = Browser(*srv).get(base + bad);
            EXPECT_EQ(r.status, 400) << bad;
            EXPECT_EQ(error_detail(r.body).rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
        }
    }
}

TEST_F(WebPeople, TeamPageShowsPrivateRepositoriesToMembersAndStaff) {
    auto owner = world->user("tp_owner");
    auto member = world->user("tp_member");
    auto outsider = world->user("tp_out");
    auto staff = world->user("tp_staff", {.staff = true});
    auto team = world->team("Tp-Team", {{owner, models::TeamMemberRole::Owner}, {member, models::TeamMemberRole::Member}});
    world->repo(owner, "open", {.team = team.id});
    world->repo(owner, "secret", {.team = team.id, .visibility = models::RepoVisibility::Private});
    world->alter_repo(world->repo(owner, "shelved", {.team = team.id}), "status = 'archived'");
    world->alter_repo(world->repo(owner, "removed", {.team = team.id}), "status = 'deleted'");
    world->alter_repo(world->repo(owner, "off", {.team = team.id}), "is_active = false");
    world->repo(owner, "mine");  // personal: not the team's
    auto empty = world->team("tp-empty");

    const std::vector<std::optional<models::User>> viewers = {std::nullopt, outsider, member, owner, staff};
    const std::vector<bool> sees_private = {false, false, true, true, true};
    for (std::size_t who = 0; who < viewers.size(); ++who) {
        SCOPED_TRACE("viewer " + std::to_string(who));
        auto b = viewer(viewers[who]);
        auto page = b.get("/teams/Tp-Team");
        ASSERT_EQ(page.status, 200) << page.body;
        const std::vector<std::string> expected =
            sees_private[who] ? std::vector<std::string>{"open", "secret", "shelved"} : std::vector<std::string>{"open", "shelved"};
        EXPECT_EQ(repo_rows(page.body), expected);
        EXPECT_TRUE(contains(unescaped(page.body), "href=\"/teams/Tp-Team/open\""));
        // The creator's name leads to the user's page and card.
        EXPECT_TRUE(contains(unescaped(page.body), "hx-get=\"/users/tp_owner/card\""));
        EXPECT_FALSE(contains(page.body, "@example.com"));
        auto none = b.get("/teams/tp-empty");
        EXPECT_EQ(none.status, 200);
        EXPECT_TRUE(repo_rows(none.body).empty());
        EXPECT_TRUE(contains(none.body, "data-empty"));
    }
    // Slugs are compared exactly; an inactive team is shown.
    auto other_case = Browser(*srv).get("/teams/tp-team");
    EXPECT_EQ(other_case.status, 404);
    EXPECT_EQ(error_detail(other_case.body), "not found: team with slug 'tp-team' not found");
    world->exec("update team set is_active = false where id = " + std::to_string(team.id.value));
    auto inactive = as(member).get("/teams/Tp-Team");
    EXPECT_EQ(inactive.status, 200);
    EXPECT_EQ(repo_rows(inactive.body).size(), 3u);
    (void)empty;
}

TEST_F(WebPeople, HoverCardCarriesThePingFormForWhoMayPing) {
    auto alice = world->user("hc_alice", {.name = "Alice Card"});
    auto bob = world->user("hc_bob");
    auto staff = world->user("hc_staff", {.staff = true});
    auto carol = world->user("hc_carol");
    world->team("hc-team", {{alice, models::TeamMemberRole::Owner}, {bob, models::TeamMemberRole::Member}});
    world->exec("update user_ set ping_mentions_team_only = false where id = " + id(carol));

    struct Case {
        std::optional<models::User> viewer;
        std::string path;
        bool ping_form, email;
        std::string back;  // where the card's ping returns: the user's page, in the stored letter case
    };
    const std::vector<Case> cases = {
        {std::nullopt, "/users/hc_alice/card", false, false, ""},
        {bob, "/users/hc_alice/card", true, false, "/hc_alice"},  // a teammate
        {carol, "/users/hc_alice/card", false, false, ""},        // team only, no shared team
        {staff, "/users/hc_alice/card", false, true, ""},         // staff see the address; the ping rule has no staff exception
        {alice, "/users/hc_alice/card", true, true, "/hc_alice"},
        {bob, "/users/hc_carol/card", true, false, "/hc_carol"},  // carol takes pings from anyone
        {bob, "/users/HC_CAROL/card", true, false, "/hc_carol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.viewer ? " as " + c.viewer->username.value : " anonymous"));
        auto b = viewer(c.viewer);
        auto r = b.get(c.path);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("content-type").value_or(""), "text/html; charset=utf-8");
        EXPECT_FALSE(contains(r.body, "<html")) << "a fragment";
        EXPECT_EQ(!ping_token(r.body).empty(), c.ping_form);
        EXPECT_EQ(contains(r.body, "@example.com"), c.email);
        if (c.ping_form) { EXPECT_TRUE(contains(unescaped(r.body), "name=\"next\" value=\"" + c.back + "\"")) << r.body; }
    }
    // A user who takes no pings may still ping themself.
    world->exec("update user_ set ping_mentions_enabled = false where id = " + id(alice));
    EXPECT_TRUE(ping_token(as(bob).get("/users/hc_alice/card").body).empty());
    EXPECT_FALSE(ping_token(as(alice).get("/users/hc_alice/card").body).empty());
}

TEST_F(WebPeople, PingChecksItsInputAndReturnsWhereItWasSent) {
    auto sender = world->user("pi_sender");
    auto target = world->user("Pi_Target");
    auto shy = world->user("pi_shy");
    auto teamonly = world->user("pi_teamonly");
    auto gone = world->user("pi_gone", {.active = false});
    world->exec("update user_ set ping_mentions_team_only = false where id in (" + id(target) + ", " + id(gone) + ")");
    world->exec("update user_ set ping_mentions_enabled = false where id = " + id(shy));
    const std::string mentions = "event where kind = 'user-mention' and actor_user_id = " + id(sender);

    auto b = as(sender);
    const std::string tok = token(b, "/pi_target");
    const std::string long_body(241, 'x');
    std::string exact;
    for (int i = 0; i < 240; ++i) exact += (i % 2 ? "é" : "a");
    struct Case {
        std::string path;
        Fields fields;
        bool htmx;
        int status;
        std::string location;  // a redirect's target
        std::string detail;    // an error page's detail, or a plain-text body
        std::int64_t stored;   // events stored by the request
    };
    const std::vector<Case> cases = {
        {"/pi_target/ping", {{"csrf_token", "wrong"}}, false, 403, "", "csrf: Verification Failed.", 0},
        {"/pi_target/ping", {{"csrf_token", tok}, {"body", "  hello  "}}, false, 303, "/pi_target", "", 1},
        {"/PI_TARGET/ping", {{"csrf_token", tok}, {"next", "/pi_target/history"}}, false, 303, "/pi_target/history", "", 1},
        {"/pi_target/ping", {{"csrf_token", tok}, {"body", exact}}, false, 303, "/pi_target", "", 1},
        {"/pi_target/ping", {{"csrf_token", tok}, {"body", long_body}}, false, 303, "/pi_target", "", 0},
        {"/pi_target/ping", {{"csrf_token", tok}, {"body", long_body}}, true, 400, "", "Ping message must be 240 characters or fewer.", 0},
        {"/pi_target/ping", {{"csrf_token", tok}, {"body", "hi"}}, true, 200, "", "Pinged @Pi_Target.", 1},
        {"/pi_shy/ping", {{"csrf_token", tok}}, false, 403, "", "forbidden: Ping mentions are disabled for this user.", 0},
        {"/pi_teamonly/ping", {{"csrf_token", tok}}, false, 403, "", "forbidden: Ping mentions are limited to team members.", 0},
        {"/pi_gone/ping", {{"csrf_token", tok}}, false, 404, "", "not found: user with username 'pi_gone' not found", 0},
        {"/Nobody_Here/ping", {{"csrf_token", tok}}, false, 404, "", "not found: user with username 'Nobody_Here' not found", 0},
        {"/pi_target/ping", {{"csrf_token", tok}, {"csrf_token", tok}}, false, 422, "", "", 0},
        // The message's length is judged before the target is looked for and before the target's rules.
        {"/Nobody_Here/ping",
         {{"csrf_token", tok}, {"body", long_body}},
         true,
         400,
         "",
         "Ping message must be 240 characters or fewer.",
         0},
        {"/pi_shy/ping", {{"csrf_token", tok}, {"body", long_body}}, true, 400, "", "Ping message must be 240 characters or fewer.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.status) + (c.htmx ? " htmx" : ""));
        const auto before = count(mentions);
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.htmx) headers.emplace_back("hx-request", "true");
        auto r = ping(b, c.path, c.fields, headers);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.location.empty()) { EXPECT_EQ(r.header("location").value_or(""), c.location); }
        if (!c.detail.empty()) { EXPECT_EQ(c.htmx ? r.body : error_detail(r.body), c.detail); }
        EXPECT_EQ(count(mentions) - before, c.stored);
    }
    // What was stored: the trimmed text, both users' scopes, the stored names.
    EXPECT_EQ(
        count(mentions + " and summary->>'body' = 'hello' and summary->>'mentioned_username' = 'Pi_Target' and scopes @> array['user:" +
              id(target) + "', 'user:" + id(sender) + "']::text[] and cardinality(scopes) = 2"),
        1);
    EXPECT_EQ(count(mentions + " and summary->>'body' = ''"), 1);
    // A user who takes no pings can ping themself: one user scope.
    auto shy_browser = as(shy);
    auto self = ping(shy_browser, "/pi_shy/ping", {{"csrf_token", token(shy_browser, "/pi_shy")}});
    EXPECT_EQ(self.status, 303);
    EXPECT_EQ(
        count("event where kind = 'user-mention' and actor_user_id = " + id(shy) + " and scopes = array['user:" + id(shy) + "']::text[]"),
        1);
    (void)teamonly;
}

TEST_F(WebPeople, PingFlashesOnceAndIgnoresForeignReturnPaths) {
    auto sender = world->user("pf_sender");
    auto target = world->user("pf_target");
    world->exec("update user_ set ping_mentions_team_only = false where id = " + id(target));
    auto b = as(sender);
    const std::string tok = token(b, "/pf_target");
    // Each page's form returns to that page.
    EXPECT_TRUE(contains(unescaped(b.get("/pf_target").body), "name=\"next\" value=\"/pf_target\""));
    EXPECT_TRUE(contains(unescaped(b.get("/PF_TARGET/history").body), "name=\"next\" value=\"/pf_target/history\""));

    // Return paths that would leave the site, or are no path, fall back to the user's page as written.
    for (const std::string next : {"//evil.example/x", "https://evil.example/", "/a\r\nb", "relative/path", ""}) {
        SCOPED_TRACE(next);
        auto r = ping(b, "/PF_Target/ping", {{"csrf_token", tok}, {"next", next}});
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.header("location").value_or(""), "/PF_Target");
    }
    // The notice shows once, in the stored letter case.
    auto shown = b.get("/pf_target");
    EXPECT_TRUE(contains(unescaped(shown.body), "Pinged @pf_target.")) << shown.body;
    EXPECT_FALSE(contains(b.get("/pf_target").body, "Pinged @"));
    // An over-long message is flashed as an error on the history page it came from.
    auto long_one = ping(b, "/pf_target/ping", {{"csrf_token", tok}, {"body", std::string(300, 'y')}, {"next", "/pf_target/history"}});
    EXPECT_EQ(long_one.header("location").value_or(""), "/pf_target/history");
    auto history = b.get("/pf_target/history");
    EXPECT_TRUE(contains(history.body, "Ping message must be 240 characters or fewer.")) << history.body;
    EXPECT_FALSE(contains(b.get("/pf_target/history").body, "Ping message must be"));
    // "TRUE" is not htmx for this route; after an htmx ping the next page shows the notice too.
    auto upper = ping(b, "/pf_target/ping", {{"csrf_token", tok}}, {{"hx-request", "TRUE"}});
    EXPECT_EQ(upper.status, 303);
    b.get("/pf_target");
    auto htmx = ping(b, "/pf_target/ping", {{"csrf_token", tok}}, {{"hx-request", "true"}});
    EXPECT_EQ(htmx.status, 200);
    EXPECT_EQ(htmx.header("content-type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_TRUE(contains(b.get("/pf_target/history").body, "Pinged @pf_target."));
    // A visitor is sent to sign in, back to where the ping was sent from, before the token is looked at.
    Browser visitor(*srv);
    auto anon = ping(visitor, "/pf_target/ping", {{"csrf_token", token(visitor)}, {"next", "/pf_target/history"}});
    EXPECT_EQ(anon.status, 303);
    EXPECT_EQ(anon.header("location").value_or(""), "/signin?next=%2Fpf_target%2Fhistory");
    EXPECT_EQ(ping(visitor, "/pf_target/ping", {{"csrf_token", "nope"}}).status, 303);
    EXPECT_EQ(ping(b, "/pf_target/ping", {{"csrf_token", "nope"}}).status, 403);
}

TEST_F(WebPeople, WebPingsUseTheRestPingAllowance) {
    auto sender = world->user("rl_sender");
    auto target = world->user("rl_target");
    world->exec("update user_ set ping_mentions_team_only = false where id = " + id(target));
    const std::string api_token = world->token(sender);
    world->exec("update site_settings set rate_limits_enabled = true");
    world->exec("insert into rate_limit_setting (scope, max_requests, window_seconds) values ('api:ping-user', 2, 3600)");

    Browser api(*srv);
    auto rest = api.send("POST", "/api/v1/users/rl_target/ping", R"({"body":"one"})",
                         {{"authorization", "Bearer " + api_token}, {"content-type", "application/json"}});
    EXPECT_EQ(rest.status, 201) << rest.body;
    auto b = as(sender);
    const std::string tok = token(b, "/rl_target");
    EXPECT_EQ(ping(b, "/rl_target/ping", {{"csrf_token", tok}}).status, 303);
    EXPECT_TRUE(contains(b.get("/rl_target").body, "Pinged @rl_target."));
    // The third ping of the hour is refused on every face: here as a message on the page, or as text for htmx.
    auto refused = ping(b, "/rl_target/ping", {{"csrf_token", tok}});
    EXPECT_EQ(refused.status, 303);
    EXPECT_TRUE(refused.header("retry-after").has_value());
    auto page = b.get("/rl_target");
    EXPECT_TRUE(std::regex_search(page.body, std::regex("Too many pings. Try again in \\d+ seconds."))) << page.body;
    auto htmx = ping(b, "/rl_target/ping", {{"csrf_token", tok}}, {{"hx-request", "true"}});
    EXPECT_EQ(htmx.status, 429);
    EXPECT_TRUE(std::regex_match(htmx.body, std::regex("Too many pings. Try again in \\d+ seconds."))) << htmx.body;
    auto rest_again = api.send("POST", "/api/v1/users/rl_target/ping", R"({"body":"two"})",
                               {{"authorization", "Bearer " + api_token}, {"content-type", "application/json"}});
    EXPECT_EQ(rest_again.status, 429);
    EXPECT_EQ(count("event where kind = 'user-mention' and actor_user_id = " + id(sender)), 2);
    world->exec("delete from rate_limit_setting where scope = 'api:ping-user'");
    world->exec("update site_settings set rate_limits_enabled = false");
}

TEST_F(WebPeople, HistoryShowsOnlyWhatTheViewerMaySeeAsRestDoes) {
    auto actor = world->user("hi_actor");
    auto member = world->user("hi_member");
    auto outsider = world->user("hi_out");
    auto staff = world->user("hi_staff", {.staff = true});
    auto team = world->team("hi-team", {{actor, models::TeamMemberRole::Owner}, {member, models::TeamMemberRole::Member}});
    auto other_team = world->team("hi-other", {{actor, models::TeamMemberRole::Owner}, {outsider, models::TeamMemberRole::Member}});
    auto open = world->repo(actor, "hi-open");
    auto secret = world->repo(actor, "hi-secret", {.team = team.id, .visibility = models::RepoVisibility::Private});
    auto mine = world->repo(actor, "hi-mine", {.visibility = models::RepoVisibility::Private});
    const std::string team_scope = "team:" + std::to_string(team.id.value);
    const std::string other_scope = "team:" + std::to_string(other_team.id.value);

    const auto on_open = event(actor, "user-mention", {"repo:" + rid(open)});
    const auto on_secret = event(actor, "user-mention", {"repo:" + rid(secret)});
    const auto created = event(actor, "user-created", {"user:" + id(actor)});
    const auto activity_open = event(actor, "user-activity-updated", {"user:" + id(actor), "repo:" + rid(open)});
    const auto activity_secret = event(actor, "user-activity-updated", {"user:" + id(actor), "repo:" + rid(secret)});
    const auto to_outsider = event(actor, "user-mention", {"user:" + id(outsider)});
    const auto on_team = event(actor, "user-mention", {team_scope});
    // A private repository of the actor's own, with a team scope the outsider is in: the repository hides it.
    const auto mine_with_team = event(actor, "user-mention", {"repo:" + rid(mine), other_scope});
    event(member, "user-mention", {"repo:" + rid(open)});  // another actor's: never in this history

    struct Case {
        std::optional<models::User> viewer;
        std::set<std::int64_t> shown;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {on_open, created, activity_open}},
        {outsider, {on_open, created, activity_open, to_outsider}},
        {member, {on_open, on_secret, created, activity_open, activity_secret, on_team}},
        {staff, {on_open, created, activity_open}},  // staff see no more than their memberships give
        {actor, {on_open, on_secret, created, activity_open, activity_secret, on_team, mine_with_team}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewer ? c.viewer->username.value : std::string("anonymous"));
        auto b = viewer(c.viewer);
        auto page = b.get("/hi_actor/history");
        ASSERT_EQ(page.status, 200) << page.body;
        auto ids = event_ids(page.body);
        EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()), c.shown);
        EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend())) << "newest first";
        EXPECT_TRUE(contains(unescaped(page.body), "<title>hi_actor's History · Voskarn</title>"));
        // The REST history judges by the same rule.
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.viewer) headers.emplace_back("authorization", "Bearer " + world->token(*c.viewer, "history"));
        auto rest = b.get("/api/v1/users/hi_actor/history?per_page=100", headers);
        ASSERT_EQ(rest.status, 200) << rest.body;
        std::set<std::int64_t> rest_ids;
        const auto answer = boost::json::parse(rest.body);
        for (const auto& e : answer.at("results").as_array()) rest_ids.insert(e.at("id").to_number<std::int64_t>());
        EXPECT_EQ(rest_ids, c.shown);
    }
}

TEST_F(WebPeople, HistoryPagesBackwardsInDayGroups) {
    auto actor = world->user("hp_actor");
    auto empty = Browser(*srv).get("/hp_actor/history");
    EXPECT_EQ(empty.status, 200);
    EXPECT_TRUE(contains(empty.body, "data-feed-empty"));
    EXPECT_FALSE(contains(empty.body, "rel=\"next\""));

    const std::string scope = "user:" + id(actor);
    std::vector<std::int64_t> ids;
    ids.push_back(event(actor, "user-created", {scope}, "3 days"));
    ids.push_back(event(actor, "user-created", {scope}, "2 days"));
    for (int i = 0; i < 18; ++i) ids.push_back(event(actor, "user-created", {scope}));
    // Exactly twenty: one page, no link onwards.
    auto twenty = Browser(*srv).get("/hp_actor/history");
    EXPECT_EQ(event_ids(twenty.body).size(), 20u);
    EXPECT_FALSE(contains(twenty.body, "rel=\"next\""));
    ids.push_back(event(actor, "user-created", {scope}));
    auto first = unescaped(Browser(*srv).get("/hp_actor/history").body);
    auto shown = event_ids(first);
    ASSERT_EQ(shown.size(), 20u);
    EXPECT_EQ(shown.front(), ids.back());
    EXPECT_EQ(shown.back(), ids[1]);
    EXPECT_TRUE(contains(first, "href=\"/hp_actor/history?before_id=" + std::to_string(ids[1]) + "\"")) << first;
    // Today first; the older ones under their dates, not "Yesterday".
    EXPECT_TRUE(contains(first, ">Today</h2>"));
    EXPECT_FALSE(contains(first, ">Yesterday</h2>"));
    EXPECT_TRUE(contains(first, ">" + day_label(2) + "</h2>")) << first;
    auto older = Browser(*srv).get("/hp_actor/history?before_id=" + std::to_string(ids[1]));
    EXPECT_EQ(event_ids(older.body), std::vector<std::int64_t>{ids[0]});
    EXPECT_TRUE(contains(older.body, ">" + day_label(3) + "</h2>")) << older.body;
    EXPECT_FALSE(contains(older.body, "rel=\"next\""));
    EXPECT_TRUE(event_ids(Browser(*srv).get("/hp_actor/history?before_id=1").body).empty());
    EXPECT_EQ(Browser(*srv).get("/hp_actor/history?before_id=x").status, 400);
    EXPECT_EQ(Browser(*srv).get("/hp_actor/history?before_id=1&before_id=2").status, 400);
}

// A user's history after every change of who may see a repository or a pull (made public or private, deleted
// and restored, archived, renamed, a pull made private, a reader leaving its team and coming back): every kind
// of reader (anonymous, the actor, an outsider, team members with many and with few repositories, staff) meets
// on the page and in the REST history exactly the events the visibility rule lets them see, so what a history
// stores to skip hidden events never goes stale.
TEST_F(WebPeople, HistoryShowsWhatTheRuleSaysAfterEveryVisibilityChange) {
    auto actor = world->user("hv_actor");
    auto outsider = world->user("hv_out");
    auto many = world->user("hv_many");  // in the team and in a team of 70 private repositories
    auto few = world->user("hv_few");    // in the team only
    auto staff = world->user("hv_staff", {.staff = true});
    auto team = world->team(
        "hv-team", {{actor, models::TeamMemberRole::Owner}, {many, models::TeamMemberRole::Member}, {few, models::TeamMemberRole::Member}});
    auto crowd = world->team("hv-crowd", {{actor, models::TeamMemberRole::Owner}, {many, models::TeamMemberRole::Member}});
    // Readers of more repositories than a history probes one by one.
    world->exec("insert into repo (created_by_id, team_id, name, slug, visibility, default_branch) select " + id(actor) + ", " +
                std::to_string(crowd.id.value) + ", 'c' || g, 'c-' || g, 'private', 'main' from generate_series(1, 70) g");
    auto open = world->repo(actor, "hv-open");
    auto shared = world->repo(actor, "hv-shared", {.team = team.id});
    auto own_pull = world->pull(shared, actor);
    auto outsiders_pull = world->pull(shared, outsider, {.visibility = models::RepoPullVisibility::Private});
    const std::string r = "repo:" + rid(shared);
    std::map<char, std::int64_t> events = {
        {'o', event(actor, "user-mention", {"repo:" + rid(open)})},
        {'r', event(actor, "user-mention", {r})},
        {'p', event(actor, "user-mention", {r, "pull:" + rid(shared) + "/" + std::to_string(own_pull.id.value)})},
        {'q', event(actor, "user-mention", {r, "pull:" + rid(shared) + "/" + std::to_string(outsiders_pull.id.value)})},
    };
    // Two events of the crowd's private repositories, which only the actor and the reader of many see.
    std::set<std::int64_t> crowd_events;
    for (const std::string c : {"c-1", "c-2"}) {
        auto repo_id = world->count("select id as n from repo where slug = '" + c + "' and team_id = " + std::to_string(crowd.id.value));
        crowd_events.insert(event(actor, "user-mention", {"repo:" + std::to_string(repo_id)}));
    }

    // Staff make every change, so the changes' own events stay out of the actor's history.
    const std::string staff_token = world->token(staff, "changes");
    Browser api(*srv);
    std::string slug = "hv-shared";
    auto change = [&](const std::string& token, const std::string& method, const std::string& path, const std::string& body) {
        auto res = api.send(method, "/api/v1" + path, body, {{"authorization", "Bearer " + token}, {"content-type", "application/json"}});
        ASSERT_LT(res.status, 300) << method << " " << path << " " << body << ": " << res.body;
    };
    auto repo_put = [&](const std::string& token, const std::string& body) { change(token, "PUT", "/teams/hv-team/repos/" + slug, body); };

    struct Step {
        std::string name;
        std::function<void()> act;
        // The events shown to: anonymous, the actor, the outsider, the reader of many, the reader of few, staff.
        std::vector<std::string> seen;
    };
    const std::vector<std::string> all_public = {"orpn", "orpqn", "orpqn", "orpqn", "orpqn", "orpqn"};
    const std::vector<std::string> with_m = {"orpnm", "orpqnm", "orpqnm", "orpqnm", "orpqnm", "orpqnm"};
    const std::vector<Step> steps = {
        {"all public", [] {}, {"orp", "orpq", "orpq", "orpq", "orpq", "orpq"}},
        {"made private, an event added",
         [&] {
             repo_put(staff_token, R"({"visibility":"private"})");
             events['n'] = event(actor, "user-mention", {r});
         },
         {"o", "orpqn", "o", "orpqn", "orpqn", "o"}},
        {"made public", [&] { repo_put(staff_token, R"({"visibility":"public"})"); }, all_public},
        // A private pull of a deleted repository shows to nobody: its author may not read the repository, and
        // nobody may write to it, its managers and staff included.
        {"deleted", [&] { repo_put(staff_token, R"({"status":"deleted"})"); }, {"o", "orpn", "o", "o", "o", "orpn"}},
        // No face restores a deleted repository, nor takes one out of service as a pending fork is: the store
        // keeps its facts whoever writes the row.
        {"restored in the database", [&] { world->exec("update repo set status = 'active' where id = " + rid(shared)); }, all_public},
        {"out of service",
         [&] { world->exec("update repo set is_active = false where id = " + rid(shared)); },
         {"o", "o", "o", "o", "o", "o"}},  // an inactive repository's own scope takes its events out of every history
        {"in service again", [&] { world->exec("update repo set is_active = true where id = " + rid(shared)); }, all_public},
        // Nobody writes to an archived repository, so its private pulls show to their authors alone.
        {"archived", [&] { repo_put(staff_token, R"({"status":"archived"})"); }, {"orpn", "orpn", "orpqn", "orpn", "orpn", "orpn"}},
        {"unarchived", [&] { repo_put(staff_token, R"({"status":"active"})"); }, all_public},
        {"its pull made private, an event added",
         [&] {
             change(staff_token, "PUT", "/teams/hv-team/repos/" + slug + "/pulls/" + std::to_string(own_pull.number),
                    R"({"visibility":"private"})");
             events['m'] = event(actor, "user-mention", {r, "pull:" + rid(shared) + "/" + std::to_string(own_pull.id.value)});
         },
         {"orn", "orpqnm", "orqn", "orpqnm", "orpqnm", "orpqnm"}},
        {"its pull made public",
         [&] {
             change(staff_token, "PUT", "/teams/hv-team/repos/" + slug + "/pulls/" + std::to_string(own_pull.number),
                    R"({"visibility":"public"})");
         },
         with_m},
        {"private, a reader leaves its team",
         [&] {
             repo_put(staff_token, R"({"visibility":"private"})");
             change(staff_token, "DELETE", "/teams/hv-team/members/hv_few", "");
         },
         {"o", "orpqnm", "o", "orpqnm", "o", "o"}},
        {"the reader comes back",
         [&] { change(staff_token, "POST", "/teams/hv-team/members", R"({"username":"hv_few","role":"member"})"); },
         {"o", "orpqnm", "o", "orpqnm", "orpqnm", "o"}},
        {"renamed",
         [&] {
             repo_put(staff_token, R"({"slug":"hv-moved"})");
             slug = "hv-moved";
         },
         {"o", "orpqnm", "o", "orpqnm", "orpqnm", "o"}},
        {"public again", [&] { repo_put(staff_token, R"({"visibility":"public"})"); }, with_m},
        // Staff read a deleted repository that no pull of theirs or private pull ties to the history's reach.
        {"another public repository deleted",
         [&] {
             auto gone = world->repo(actor, "hv-gone");
             events['g'] = event(actor, "user-mention", {"repo:" + rid(gone)});
             change(staff_token, "PUT", "/users/hv_actor/repos/hv-gone", R"({"status":"deleted"})");
         },
         {"orpnm", "orpqnmg", "orpqnm", "orpqnm", "orpqnm", "orpqnmg"}},
    };
    const std::vector<std::pair<std::string, std::optional<models::User>>> readers = {
        {"anonymous", std::nullopt}, {"actor", actor}, {"outsider", outsider}, {"many", many}, {"few", few}, {"staff", staff}};
    std::vector<std::string> tokens;
    for (const auto& [_, who] : readers) tokens.push_back(who ? world->token(*who, "history") : "");
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        if (HasFatalFailure()) return;
        for (std::size_t v = 0; v < readers.size(); ++v) {
            SCOPED_TRACE(readers[v].first);
            std::set<std::int64_t> expected;
            for (char c : step.seen[v]) expected.insert(events.at(c));
            if (readers[v].first == "many" || readers[v].first == "actor")
                for (auto e : crowd_events) expected.insert(e);
            auto b = readers[v].second ? as(*readers[v].second) : Browser(*srv);
            auto page = b.get("/hv_actor/history");
            ASSERT_EQ(page.status, 200) << page.body;
            auto shown = event_ids(page.body);
            EXPECT_EQ(std::set<std::int64_t>(shown.begin(), shown.end()), expected) << "web";
            std::vector<std::pair<std::string, std::string>> headers;
            if (!tokens[v].empty()) headers.emplace_back("authorization", "Bearer " + tokens[v]);
            // Pages of two, so a page is filled past the events the reader may not see.
            std::set<std::int64_t> met;
            std::string target = "/api/v1/users/hv_actor/history?per_page=2";
            for (int guard = 0; guard < 20 && !target.empty(); ++guard) {
                auto rest = b.get(target, headers);
                ASSERT_EQ(rest.status, 200) << rest.body;
                const auto answer = boost::json::parse(rest.body);
                for (const auto& e : answer.at("results").as_array()) met.insert(e.at("id").to_number<std::int64_t>());
                target.clear();
                if (!answer.at("next").is_null())
                    target = std::string(answer.at("next").as_string()).substr(std::string("http://127.0.0.1").size());
            }
            EXPECT_EQ(met, expected) << "REST";
        }
    }
}

// The people pages while the store cannot give what they read: the logged 500 "db_error" of a driver failure,
// for a visitor and for the person themself.
TEST_F(WebPeople, APeoplePageWhoseReadTheStoreCannotGiveIsA500) {
    auto owner = world->user("pq_owner");
    auto team = world->team("pq-team", {{owner, models::TeamMemberRole::Owner}});
    world->repo(owner, "pq-own");
    world->repo(owner, "pq-theirs", {.team = team.id});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/pq_owner", "repo"},
        {"/teams/pq-team", "repo"},
        {"/teams/pq-team", "team_member"},
        {"/pq_owner/history", "event"},
    };
    for (const std::optional<models::User>& who : {std::optional<models::User>(), std::optional<models::User>(owner)}) {
        auto b = viewer(who);
        for (const auto& [page, table] : cases) {
            SCOPED_TRACE(page + " without " + table + (who ? " as its owner" : " as a visitor"));
            webtest::expect_unreadable(
                *srv, [](const std::string& sql) { world->exec(sql); }, b, page, table);
        }
    }
}

}  // namespace
