// The skill pages over HTTP against the real server, on all seven surfaces: who reaches which page of a user's,
// a team's or a repository's skills, how the path names the owner, the list with its paging, the form that
// becomes the canonical SKILL.md document, and create, update and delete writing through the skills service
// with one event each.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "vtest/server_log.hpp"
#include "vtest/world.hpp"
#include "page_fixture.hpp"
#include "../shared/web_support.hpp"

namespace {

using webtest::Browser;
using webtest::error_detail;
using webtest::unescaped;

// Tests for plain text, not a pattern, so markup full of quotes and brackets can be passed as it
// stands.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using Fields = std::vector<std::pair<std::string, std::string>>;
// The status and what tells the answers apart: a list or form page's manage flag ("manage=true"), the form
// error of a page shown again ("error=..."), a redirect's location without its query, an error page's detail.
using Expect = std::pair<int, std::string>;

// A named array and not a literal in the template argument: C++ does not accept a string literal
// there, while an array with static storage duration has an address that can be one.
constexpr char kTag[] = "webskill";
// The helpers are static because they work on the suite's own server and world, not on one test's
// object. What a test stores is therefore still there for the next one, so each test uses its own
// name prefix (ws, wp, wl and so on), and most counts are narrowed to an owner or a UUID.
class WebSkill : public webtest::PageSuite<kTag> {
protected:
    // GoogleTest runs this once before the first test of the suite, not before each test. The
    // later tests on failures read what the server has written to its log.
    static void SetUpTestSuite() { start({.env = {{"VOSKARN_LOG", "info"}}}); }

    using PageSuite::as;
    // Declaring this overload hides the base's, hence the using line above. Without it, as(*user)
    // would find only this function, turn the user back into an optional and call itself without
    // end. No user gives a browser that has not signed in.
    static Browser as(const std::optional<models::User>& user) { return user ? as(*user) : Browser(*srv); }
    // The number as text, ready to be joined into a count condition or compared with a column read
    // as text.
    static std::string id(const models::User& u) { return std::to_string(u.id.value); }
    static std::string uuid_of(const models::User& u) { return u.uuid.value.to_string(); }
    static std::string uuid_of(const models::Team& t) { return t.uuid.value.to_string(); }
    static std::string uuid_of(const models::Repo& r) { return r.uuid.to_string(); }

    // Puts the description between the quotes without escaping it, so it must hold no quote or
    // backslash. With slug "a" and description "b" the front matter reads name: a, then
    // description: "b", then a blank line before the body.
    static std::string canonical(const std::string& slug, const std::string& description, const std::string& body = "Do it.\n") {
        return "---\nname: " + slug + "\ndescription: \"" + description + "\"\n---\n\n" + body;
    }
    // A stored skill of a user, team or repository ("user", "team", "repo" and that owner's id); its UUID.
    static std::string skill(const std::string& kind, std::int64_t owner, const std::string& slug, const models::User& by,
                             std::string content = "") {
        // Empty content stands for the default document, so an empty document cannot be stored
        // through this helper. The description column gets "About " and the slug in either case,
        // even when the content given says something else.
        if (content.empty()) content = canonical(slug, "About " + slug);
        // Runs the coroutine to its end and hands back its value, so the tests themselves stay
        // ordinary blocking code.
        return world->run(co_skill(kind, owner, slug, by.id.value, content));
    }
    // The parameters are taken by value because a coroutine copies them into its frame. References
    // could point at strings that are gone by the time it resumes after a co_await.
    static boost::asio::awaitable<std::string> co_skill(std::string kind, std::int64_t owner, std::string slug, std::int64_t by,
                                                        std::string content) {
        auto db = world->db();
        // Each case has no else, so it gives null when the kind differs: kind "team" with owner 7
        // sets team_id to 7 and leaves user_id and repo_id null. The hash is computed by the
        // database from the same text it stores, so the two agree. The row goes in past the
        // server's own checks, which is how tests get a skill into an archived repository or one
        // with unreadable content.
        auto row = co_await db.query_opt(
            "insert into skill (user_id, team_id, repo_id, slug, description, content, content_sha256, created_by_id) "
            "select case when $1::text = 'user' then $2::bigint end, case when $1::text = 'team' then $2::bigint end, "
            "case when $1::text = 'repo' then $2::bigint end, $3::text, 'About ' || $3::text, $4::text, "
            "encode(sha256(convert_to($4::text, 'UTF8')), 'hex'), $5::bigint returning uuid::text as u",
            kind, owner, slug, content, by);
        // Both levels of the result are tested before a row is read from it. A failed insert gives
        // an empty UUID and does not stop the test here; it shows up in the checks that use the
        // UUID.
        if (!row || !*row) co_return std::string();
        co_return (*row)->get<std::string>("u");
    }
    // The statement must take exactly one text parameter and name its single column "t", as the
    // two callers below do.
    static boost::asio::awaitable<std::string> co_text(std::string sql, std::string arg) {
        auto db = world->db();
        auto row = co_await db.query_opt(sql, arg);
        // A marker and not an empty string, so that a missing row cannot pass for a column that is
        // empty.
        if (!row || !*row) co_return std::string("<none>");
        co_return (*row)->get<std::string>("t");
    }
    // One column of the skill with this UUID, as text.
    static std::string column(const std::string& uuid, const std::string& expr) {
        // The expression is joined into the statement, so it can be more than a column name: a
        // comparison comes back as "true" or "false". The UUID is sent as text and cast by the
        // database.
        return world->run(co_text("select (" + expr + ")::text as t from skill where uuid = $1::text::uuid", uuid));
    }
    // Looks through the skills of all owners, so a slug asked for here must be active only once in
    // the whole suite. The status condition leaves out a deleted row, which keeps its slug.
    static std::string uuid_of_slug(const std::string& slug) {
        return world->run(co_text("select uuid::text as t from skill where slug = $1::text and status = 'active'", slug));
    }

    // Reduces an answer to a pair that one comparison can check, so a table of cases can expect
    // pages, redirects and refusals alike. The form error is looked for before the manage flag: a
    // page that carries both is reported by its error.
    static Expect outcome(const vtest::HttpResponse& r) {
        // Kept in a named string because the match results below point into it; a temporary would
        // be gone before they are read. Unescaping first lets the expected texts be written as
        // plain characters.
        std::string body = unescaped(r.body);
        std::smatch m;
        if (r.status == 200) {
            static const std::regex error_re("data-page-error>([^<]*)<");
            if (std::regex_search(body, m, error_re)) return {200, "error=" + std::string(m[1])};
            static const std::regex manage_re("data-can-manage=\"([a-z]*)\"");
            if (std::regex_search(body, m, manage_re)) return {200, "manage=" + std::string(m[1])};
            return {200, ""};
        }
        // Without a query, find gives npos and substr keeps the whole location. "/signin?next=..."
        // becomes "/signin", so the sign-in redirect compares equal whatever page was asked for.
        if (r.status == 303) {
            std::string location = r.header("location").value_or("");
            return {303, location.substr(0, location.find('?'))};
        }
        // 415 and 422 are reported by their status alone, as in the "no token" case that expects
        // 422 with an empty text. Other answers from 400 up, the 500s included, carry their
        // detail.
        if (r.status >= 400 && r.status != 422 && r.status != 415) return {r.status, error_detail(r.body)};
        return {r.status, ""};
    }

    // The browser's own form token: a signed-in viewer's from /profile, a visitor's from the sign-in page.
    static std::string token(Browser& b, bool signed_in) { return b.csrf_token(signed_in ? "/profile" : "/signin"); }

    // Leaves out the token, which belongs to a browser: whoever posts the form adds csrf_token to
    // a copy.
    static Fields form(const std::string& name, const std::string& description = "A skill", const std::string& instructions = "Steps.") {
        return {{"name", name}, {"description", description}, {"instructions", instructions}};
    }

    // One request and what each viewer gets for it. The expect list must have one entry per
    // viewer, in the order the viewers are passed, because it is indexed by the viewer's position
    // without a check.
    struct Visit {
        std::string method, path;
        Fields fields;  // posts: the form without its token (each viewer's name gets a suffix)
        std::vector<Expect> expect;
    };
    // Runs every visit as every viewer, in order, against the same stored data, so what an earlier
    // allowed post created is there for later visits.
    static void check_visits(const std::vector<Visit>& visits, const std::vector<std::optional<models::User>>& viewers) {
        // Counts over all visits and viewers, so two allowed creates under one owner do not clash
        // by name. With five viewers the first posted form gives own-1 to own-5, the second
        // staff-made-6 to staff-made-10, and the team form then goes out as team-14 for the team
        // owner and team-15 for staff.
        int n = 0;
        for (const auto& v : visits) {
            for (std::size_t who = 0; who < viewers.size(); ++who) {
                SCOPED_TRACE(v.method + " " + v.path + " as viewer " + std::to_string(who));
                // A new browser for each request, so no cookie or pending notice passes from one
                // visit to the next.
                Browser b = as(viewers[who]);
                vtest::HttpResponse r;
                if (v.method == "GET") {
                    r = b.get(v.path);
                } else {
                    Fields fields = v.fields;
                    // Works on the copy made above, so the visit's own name stays without suffix
                    // for the next viewer. An empty name is left empty.
                    for (auto& [k, value] : fields)
                        if (k == "name" && !value.empty()) value += "-" + std::to_string(++n);
                    // The token is fetched with the same browser that posts. A visitor's comes
                    // from the sign-in page, so the visitor's post is answered by the redirect to
                    // sign in and not by a token refusal.
                    fields.emplace_back("csrf_token", token(b, viewers[who].has_value()));
                    r = b.post_form(v.path, fields);
                }
                auto got = outcome(r);
                // A created skill's edit page: the base path and the new UUID.
                const auto& want = v.expect[who];
                // The new UUID cannot be known beforehand, so an expected location ending in "/"
                // matches as a prefix: ".../skills/" accepts ".../skills/" followed by anything. A
                // location with another base is left as it is and fails below. "/signin" has no
                // final slash and is compared whole.
                if (want.first == 303 && want.second.ends_with("/") && got.first == 303 && got.second.starts_with(want.second))
                    got.second = want.second;
                // The start of the page goes into the failure message, as the pair alone would not
                // show what was served instead.
                EXPECT_EQ(got, want) << r.body.substr(0, 300);
            }
        }
    }
};

// One table of requests against five viewers. The repositories differ in one trait each (private,
// archived, deleted, inactive, owned by a team), so a differing row points to the trait that
// causes it.
TEST_F(WebSkill, WhoReachesWhichSkillPage) {
    auto target = world->user("ws_target");
    auto outsider = world->user("ws_out");
    auto member = world->user("ws_member");
    auto owner = world->user("ws_owner");
    auto staff = world->user("ws_staff", {.staff = true});
    auto team = world->team("ws-team", {{owner, models::TeamMemberRole::Owner}, {member, models::TeamMemberRole::Member}});
    auto personal = world->repo(owner, "ws-personal");
    auto priv = world->repo(owner, "ws-private", {.visibility = models::RepoVisibility::Private});
    auto archived = world->alter_repo(world->repo(owner, "ws-archived"), "status = 'archived'");
    auto deleted = world->alter_repo(world->repo(owner, "ws-deleted"), "status = 'deleted'");
    auto inactive = world->alter_repo(world->repo(owner, "ws-inactive"), "is_active = false");
    // Created by the owner but placed in the team. That is why a plain member may read this list,
    // while the owner's personal repositories refuse the same member.
    auto team_repo = world->repo(owner, "ws-team-repo", {.team = team.id, .visibility = models::RepoVisibility::Private});
    auto team_archived = world->alter_repo(world->repo(owner, "ws-team-arch", {.team = team.id}), "status = 'archived'");
    auto gone_team = world->team("ws-gone", false);
    // The owner is made a member of this team too, so the 404 expected for it cannot be put down
    // to a missing membership.
    world->member(gone_team, owner, models::TeamMemberRole::Owner);

    // These base paths serve twice: as the address requested and, with a slash added, as the start
    // of the location a create must redirect to.
    const std::string tb = "/profile/teams/" + uuid_of(team) + "/skills";
    const std::string pb = "/profile/repos/" + uuid_of(personal) + "/skills";
    const std::string privb = "/profile/repos/" + uuid_of(priv) + "/skills";
    const std::string ab = "/profile/repos/" + uuid_of(archived) + "/skills";
    const std::string trb = "/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(team_repo) + "/skills";
    const std::string tab = "/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(team_archived) + "/skills";
    const std::string su = "/staff/users/" + uuid_of(target) + "/skills";
    const std::string st = "/staff/teams/" + uuid_of(team) + "/skills";
    const std::string sr = "/staff/repos/" + uuid_of(team_repo) + "/skills";
    const std::string sa = "/staff/repos/" + uuid_of(archived) + "/skills";

    // The form page carries the same flag as the list, so blank equals yes; the second name only
    // marks the rows that ask for a form.
    const Expect signin{303, "/signin"}, yes{200, "manage=true"}, no{200, "manage=false"}, blank{200, "manage=true"};
    // Two different refusals: a signed-in user without rights on this owner gets the first, and
    // one who is not staff gets the second on any staff path.
    const Expect denied{403, "forbidden: skill_access"}, staff_only{403, "forbidden: staff_only"};
    const Expect archived_refusal{403, "forbidden: repo_archived"}, gone{404, "not found: skill"};
    // The final slash makes check_visits treat the location as a prefix.
    auto made = [](const std::string& base) { return Expect{303, base + "/"}; };
    auto made_own = Expect{303, "/profile/skills/"};
    // Viewers: anonymous, outsider, team member, team owner (also the repositories' creator), staff.
    const std::vector<Visit> visits = {
        {"GET", "/profile/skills", {}, {signin, yes, yes, yes, yes}},
        {"GET", "/profile/skills/new", {}, {signin, blank, blank, blank, blank}},
        {"POST", "/profile/skills", form("own"), {signin, made_own, made_own, made_own, made_own}},
        {"GET", su, {}, {signin, staff_only, staff_only, staff_only, yes}},
        {"POST", su, form("staff-made"), {signin, staff_only, staff_only, staff_only, made(su)}},
        {"GET", tb, {}, {signin, denied, no, yes, yes}},
        {"GET", tb + "/new", {}, {signin, denied, denied, blank, blank}},
        {"POST", tb, form("team"), {signin, denied, denied, made(tb), made(tb)}},
        {"GET", st, {}, {signin, staff_only, staff_only, staff_only, yes}},
        {"GET", pb, {}, {signin, denied, denied, yes, yes}},
        {"GET", privb, {}, {signin, denied, denied, yes, yes}},
        {"POST", pb, form("mine"), {signin, denied, denied, made(pb), made(pb)}},
        {"GET", ab, {}, {signin, denied, denied, no, no}},
        {"GET", ab + "/new", {}, {signin, denied, denied, archived_refusal, archived_refusal}},
        {"POST", ab, form("late"), {signin, denied, denied, archived_refusal, archived_refusal}},
        {"GET", sa, {}, {signin, staff_only, staff_only, staff_only, no}},
        {"GET", trb, {}, {signin, denied, no, yes, yes}},
        {"POST", trb, form("team-repo"), {signin, denied, denied, made(trb), made(trb)}},
        {"GET", tab, {}, {signin, denied, no, no, no}},
        // Read-only comes before the manage right, so a plain member hears of the archive too.
        {"POST", tab, form("late"), {signin, denied, archived_refusal, archived_refusal, archived_refusal}},
        {"GET", sr, {}, {signin, staff_only, staff_only, staff_only, yes}},
        {"GET", "/profile/repos/" + uuid_of(deleted) + "/skills", {}, {signin, gone, gone, gone, gone}},
        {"GET", "/profile/repos/" + uuid_of(inactive) + "/skills", {}, {signin, gone, gone, gone, gone}},
        {"GET", "/staff/repos/" + uuid_of(deleted) + "/skills", {}, {signin, staff_only, staff_only, staff_only, gone}},
        {"GET", "/profile/teams/" + uuid_of(gone_team) + "/skills", {}, {signin, gone, gone, gone, gone}},
    };
    // This order fixes the meaning of the five columns above; a viewer added or moved here needs
    // the same change in every row.
    check_visits(visits, {std::nullopt, outsider, member, owner, staff});
    // Each allowed create stored one skill under its owner, created by whoever posted it.
    EXPECT_EQ(count("skill where team_id = " + std::to_string(team.id.value)), 2);
    // Staff posting to a user's page creates a skill that belongs to that user, while
    // created_by_id names the staff member.
    EXPECT_EQ(count("skill where user_id = " + id(target) + " and created_by_id = " + id(staff)), 1);
    // The owner and staff both posted here and may otherwise manage the repository, so a zero
    // shows that the archive refusal came before anything was stored.
    EXPECT_EQ(count("skill where repo_id = " + std::to_string(archived.id.value)), 0);
    EXPECT_EQ(count("skill where repo_id = " + std::to_string(team_archived.id.value)), 0);
    // Each has one from the post to their own page. Staff's count stays at one as well, because
    // the skill made for the target belongs to the target.
    for (const auto& u : {outsider, member, owner, staff}) EXPECT_EQ(count("skill where user_id = " + id(u)), 1);
    // A visitor is sent to sign in and back to the page asked for.
    std::string next;
    // Encoded as a form value, so the "?" and "=" of the page asked for stay part of next and do
    // not read as parameters of the sign-in page.
    base::url::form_encode_to(next, tb + "?page=2");
    // Reads the header itself, because outcome drops the query, which is the part under test here.
    EXPECT_EQ(Browser(*srv).get(tb + "?page=2").header("location").value_or(""), "/signin?next=" + next);
}

TEST_F(WebSkill, ThePathNamesTheOwner) {
    auto owner = world->user("wp_owner");
    auto plain = world->user("wp_plain");
    auto staff = world->user("wp_staff", {.staff = true});
    auto gone_user = world->user("wp_gone", {.active = false});
    auto team = world->team("wp-team", {{owner, models::TeamMemberRole::Owner}});
    // The same user owns both teams, so when a repository is asked for under the wrong one the 404
    // is about the path and not about rights.
    auto other = world->team("wp-other", {{owner, models::TeamMemberRole::Owner}});
    auto personal = world->repo(owner, "wp-personal");
    auto team_repo = world->repo(owner, "wp-team-repo", {.team = team.id});
    auto sleeping_team = world->team("wp-sleep", {{owner, models::TeamMemberRole::Owner}});
    auto sleeping_repo = world->repo(owner, "wp-sleep-repo", {.team = sleeping_team.id});
    // Only the team is switched off, after its repository was made, and the repository's own row
    // is left alone. The 404 that staff get for its skills therefore comes from the team's state.
    world->exec("update team set is_active = false where id = " + std::to_string(sleeping_team.id.value));
    const std::string own = skill("user", owner.id.value, "own-notes", owner);
    const std::string team_skill = skill("team", team.id.value, "team-notes", owner);
    const std::string dead = skill("team", team.id.value, "dead-notes", owner);
    world->exec("update skill set status = 'deleted' where uuid = '" + dead + "'");
    // Well formed, but no team or user here has it. With "XYZ" beside it, the cases cover both a
    // UUID that reads but finds nothing and one that does not read; both answers repeat the text
    // from the path.
    const std::string nil = "0a1b2c3d-0000-4000-8000-000000000000";
    std::string upper = uuid_of(team);
    // toupper is undefined for negative values, hence the cast through unsigned char. Digits and
    // hyphens pass unchanged.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    auto b = as(owner);
    auto s = as(staff);
    auto p = as(plain);
    const std::string tb = "/profile/teams/" + uuid_of(team) + "/skills";
    struct Case {
        // Points at one of the browsers above, which must outlive the table.
        Browser* who;
        std::string path;
        Expect expect;
    };
    // The 404 texts tell the stages apart: "with uuid ... not found" means the path's UUID gave no
    // row, while plain "repo" or "skill" means that the object does not belong where the path puts
    // it or is no longer in use. A UUID in braces is read like the bare one.
    const std::vector<Case> cases = {
        {&b, "/profile/teams/XYZ/skills", {404, "not found: team with uuid 'XYZ' not found"}},
        {&b, "/profile/teams/" + nil + "/skills", {404, "not found: team with uuid '" + nil + "' not found"}},
        {&b, "/profile/teams/{" + uuid_of(team) + "}/skills", {200, "manage=true"}},
        {&b, "/profile/repos/zz/skills", {404, "not found: repo with uuid 'zz' not found"}},
        {&s, "/staff/users/" + nil + "/skills", {404, "not found: user with uuid '" + nil + "' not found"}},
        {&s, "/staff/users/" + uuid_of(gone_user) + "/skills", {404, "not found: skill"}},
        // The staff gate comes before the path is read.
        {&p, "/staff/teams/not-a-uuid/skills", {403, "forbidden: staff_only"}},
        // A team's repository lives under its own team only; a personal one never under a team.
        {&b, "/profile/repos/" + uuid_of(team_repo) + "/skills", {404, "not found: repo"}},
        {&b, "/profile/teams/" + uuid_of(other) + "/repos/" + uuid_of(team_repo) + "/skills", {404, "not found: repo"}},
        {&b, "/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(personal) + "/skills", {404, "not found: repo"}},
        {&s, "/staff/repos/" + uuid_of(team_repo) + "/skills", {200, "manage=true"}},
        {&s, "/staff/repos/" + uuid_of(sleeping_repo) + "/skills", {404, "not found: skill"}},
        // A skill of the scope only: another owner's, a deleted one and a malformed UUID are not found.
        {&b, tb + "/" + team_skill, {200, "manage=true"}},
        {&b, tb + "/" + own, {404, "not found: skill"}},
        {&s, "/staff/teams/" + uuid_of(team) + "/skills/" + own, {404, "not found: skill"}},
        {&b, tb + "/" + dead, {404, "not found: skill"}},
        {&b, tb + "/abc", {404, "not found: skill_uuid with uuid 'abc' not found"}},
        {&b, "/profile/skills/" + own, {200, "manage=true"}},
        {&s, "/staff/users/" + uuid_of(owner) + "/skills/" + own, {200, "manage=true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = c.who->get(c.path);
        EXPECT_EQ(outcome(r), c.expect) << r.body.substr(0, 300);
    }
    // Links are written with the lower-case hyphenated UUID, whatever form the path used.
    auto r = b.get("/profile/teams/" + upper + "/skills");
    // Stops here on another status, since an error page would pass the check for the absent
    // upper-case link.
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(contains(unescaped(r.body), "href=\"" + tb + "/new\""));
    EXPECT_FALSE(contains(r.body, upper + "/skills/new"));
    // "new" is the form, never a skill named so.
    auto fresh = b.get(tb + "/new");
    EXPECT_TRUE(contains(fresh.body, "data-skill-form"));
    // The form posts to the list's own path, which is where a create goes.
    EXPECT_TRUE(contains(unescaped(fresh.body), "action=\"" + tb + "\""));
    // The same skill through its owner's own page and through staff shows the same form values.
    auto mine = b.get("/profile/skills/" + own);
    auto theirs = s.get("/staff/users/" + uuid_of(owner) + "/skills/" + own);
    for (const char* key : {"name", "description"}) {
        // The part between name and value cannot contain ">", so the value found belongs to the
        // same tag as the name.
        std::regex value_re(std::string("name=\"") + key + "\"[^>]*value=\"([^\"]*)\"");
        std::smatch m1, m2;
        // Must be an assertion that ends the test: after two failed searches both groups would be
        // empty and compare as equal.
        ASSERT_TRUE(std::regex_search(mine.body, m1, value_re)) << key;
        ASSERT_TRUE(std::regex_search(theirs.body, m2, value_re)) << key;
        EXPECT_EQ(m1[1], m2[1]);
    }
    // This is the body of the default document from canonical, so the page shows the instructions
    // without the front matter or the blank line after it.
    EXPECT_TRUE(contains(mine.body, ">Do it.\n</textarea>"));
}

TEST_F(WebSkill, ListShowsOnePageOfTheOwnersActiveSkillsByName) {
    auto u = world->user("wl_user");
    auto team = world->team("wl-team", {{u, models::TeamMemberRole::Owner}});
    auto repo = world->repo(u, "wl-repo", {.team = team.id});
    for (const char* slug : {"gamma", "alpha-notes", "beta"}) skill("team", team.id.value, slug, u);
    skill("repo", repo.id.value, "repo-only", u);
    // Named to sort first, so if deleted skills were listed it would appear at the top of the
    // first page.
    auto hidden = skill("team", team.id.value, "aaa-deleted", u);
    world->exec("update skill set status = 'deleted' where uuid = '" + hidden + "'");
    auto b = as(u);
    const std::string tb = "/profile/teams/" + uuid_of(team) + "/skills";
    const std::string rb = "/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(repo) + "/skills";
    // Collects the slugs in the order they stand on the page, so comparing the lists checks the
    // sorting as well. The rows were stored as gamma, alpha-notes, beta and must come back by
    // name.
    auto slugs = [](const std::string& html) {
        std::vector<std::string> out;
        static const std::regex row_re("data-skill=\"([^\"]*)\"");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), row_re); it != std::sregex_iterator(); ++it) out.push_back((*it)[1]);
        return out;
    };
    // Writes the paging links as one short text, prev before next, each followed by a space; a
    // link that is absent adds nothing. A next link to ".../skills?per_page=2&page=2" becomes
    // "next:?per_page=2&page=2 ".
    auto links = [](const std::string& html) {
        std::string body = unescaped(html);
        std::string out;
        for (const char* rel : {"prev", "next"}) {
            std::smatch m;
            if (std::regex_search(body, m, std::regex("href=\"([^\"]*)\" rel=\"" + std::string(rel) + "\""))) {
                std::string href = m[1];
                // Seven is the length of "/skills", so what remains is the query alone and the
                // expected texts need no team UUID.
                out += std::string(rel) + ":" + href.substr(href.find("/skills") + 7) + " ";
            }
        }
        return out;
    };
    struct Case {
        std::string query;
        std::vector<std::string> rows;
        std::string links;
    };
    // Three active skills at two per page give alpha-notes and beta with a next link, then gamma
    // with a prev link that leaves out page=1. A per_page of 0 shows one row, yet its link keeps
    // the 0 as asked. Page 0 shows the first page. page_num is read as the page too, and page 9 is
    // empty but still links back to page 8.
    const std::vector<Case> cases = {
        {"", {"alpha-notes", "beta", "gamma"}, ""},
        {"?per_page=2", {"alpha-notes", "beta"}, "next:?per_page=2&page=2 "},
        {"?per_page=2&page=2", {"gamma"}, "prev:?per_page=2 "},
        {"?per_page=3", {"alpha-notes", "beta", "gamma"}, ""},
        {"?per_page=0", {"alpha-notes"}, "next:?per_page=0&page=2 "},
        {"?per_page=500", {"alpha-notes", "beta", "gamma"}, ""},
        {"?page=0", {"alpha-notes", "beta", "gamma"}, ""},
        {"?page_num=9", {}, "prev:?page=8 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = b.get(tb + c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(slugs(r.body), c.rows);
        EXPECT_EQ(links(r.body), c.links);
        if (c.rows.empty()) { EXPECT_TRUE(contains(r.body, "data-empty")); }
    }
    // The repository's list holds its own skills, not its team's.
    EXPECT_EQ(slugs(b.get(rb).body), std::vector<std::string>{"repo-only"});
    // A query that does not read is refused before anything else.
    for (const char* q : {"?per_page=abc", "?per_page=1&per_page=2", "?page=-1"}) {
        // The browser is not signed in, so a 400 in place of the redirect to sign in shows that
        // the query is read first.
        auto r = Browser(*srv).get(tb + q);
        EXPECT_EQ(r.status, 400) << q;
        // Only the start is compared, since the rest of the message differs with what is wrong in
        // the query.
        EXPECT_TRUE(error_detail(r.body).starts_with("Failed to deserialize query string")) << r.body;
    }
    // An owner without skills.
    auto empty = b.get("/profile/skills");
    // The user owns a team that has skills but none personally, so an empty page also shows that
    // team skills do not leak into the user's own list.
    EXPECT_TRUE(contains(empty.body, "data-empty"));
    EXPECT_TRUE(slugs(empty.body).empty());
    // The invites entry of the profile navigation follows the site settings; the staff pages have none.
    world->exec("update site_settings set signups_enabled = true, signups_require_invite = true, signup_invite_creators = 'anyone'");
    // The viewer is a plain user, so the entry shows while anyone may create invites and goes once
    // only staff may.
    EXPECT_TRUE(contains(unescaped(b.get(tb).body), "href=\"/profile/invites\""));
    world->exec("update site_settings set signup_invite_creators = 'staff'");
    EXPECT_FALSE(contains(unescaped(b.get(tb).body), "href=\"/profile/invites\""));
    // The settings are shared by the whole world and outlast this test, so the demand for an
    // invite is switched off again for the tests that follow.
    world->exec("update site_settings set signups_require_invite = false, signup_invite_creators = 'anyone'");
}

TEST_F(WebSkill, TheFormBecomesTheCanonicalDocument) {
    auto u = world->user("wf_user");
    auto b = as(u);
    const std::string tok = token(b, true);
    // Takes the fields by value and adds the token to its copy, so the table of cases stays
    // without tokens. One token serves every post of this browser.
    auto post = [&](Fields f) {
        f.emplace_back("csrf_token", tok);
        return b.post_form("/profile/skills", f);
    };
    const std::string name_text = "Skill name must be 1-64 lowercase kebab-case characters";
    const std::string description_text = "Skill description must be 1-1024 characters";
    std::string greek;
    // Each letter takes two bytes in UTF-8, so 1024 of them are 2048 bytes. That this description
    // is stored and one letter more is refused shows that the limit counts characters and not
    // bytes.
    for (int i = 0; i < 1024; ++i) greek += "λ";
    struct Case {
        std::string what;
        Fields fields;
        std::string error;  // empty: stored
        std::string field;  // the id of the field the refusal is said beside
    };
    // Limits are tried from both sides: a name of 64 characters is stored and one of 65 refused.
    // The name of three blanks counts as empty because names are trimmed before they are checked.
    const std::vector<Case> cases = {
        {"upper case", form("Notes"), name_text, "skill-name"},
        {"blank inside", form("my notes"), name_text, "skill-name"},
        {"underscore", form("my_notes"), name_text, "skill-name"},
        {"leading hyphen", form("-notes"), name_text, "skill-name"},
        {"trailing hyphen", form("notes-"), name_text, "skill-name"},
        {"double hyphen", form("my--notes"), name_text, "skill-name"},
        {"empty", form("   "), name_text, "skill-name"},
        {"65 characters", form(std::string(65, 'b')), name_text, "skill-name"},
        {"blank description", form("fine", " \t "), description_text, "skill-description"},
        {"1025 letters of Greek", form("greek", greek + "λ"), description_text, "skill-description"},
        // Two rules broken at once: only the first is told, the name before the description before the size.
        {"bad name, blank description", form("Notes", " "), name_text, "skill-name"},
        {"blank description, content too large", form("big", " ", std::string(262145, 'x')), description_text, "skill-description"},
        {"64 characters", form(std::string(64, 'b')), "", ""},
        {"1024 letters of Greek", form("greek", greek), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = post(c.fields);
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 303) << r.body.substr(0, 300);
        } else {
            // A refused form is answered with 200 and the page shown again, not with an error
            // status.
            EXPECT_EQ(outcome(r), (Expect{200, "error=" + c.error}));
            // The page shown again must carry a token of its own, or the corrected form could not
            // be sent.
            EXPECT_NE(Browser::form_value(r.body, "csrf_token"), "");
            webtest::expect_field_marked(r.body, c.field, c.error);
        }
    }
    // The two are the 64-character name and the description of 1024 letters; the twelve refused
    // forms stored nothing.
    EXPECT_EQ(count("skill where user_id = " + id(u)), 2);

    // Trimmed name and description; instructions as typed, line ends made LF; JSON escapes in the description.
    auto r = post(form("  field-notes \t", "  Say \"hi\" \\ now  ", "\r\nOne\r\nTwo\rThree\n\n"));
    ASSERT_EQ(r.status, 303) << r.body;
    const std::string created = r.header("location").value_or("");
    // The UUID is what follows the fixed path. The next check compares it with the stored row, so
    // the reads after it are known to be of this skill.
    const std::string uuid = created.substr(std::string("/profile/skills/").size());
    EXPECT_EQ(created, "/profile/skills/" + uuid_of_slug("field-notes"));
    // The instructions began with a line end, which is kept: three line ends follow the closing
    // dashes, one ending that line, one for the blank line and one from the form. CRLF and the
    // lone CR before "Three" each became one LF.
    EXPECT_EQ(column(uuid, "content"), "---\nname: field-notes\ndescription: \"Say \\\"hi\\\" \\\\ now\"\n---\n\n\nOne\nTwo\nThree\n\n");
    // The column holds the trimmed text itself; the backslash escapes exist only inside the
    // document.
    EXPECT_EQ(column(uuid, "description"), "Say \"hi\" \\ now");
    // The database computes the hash again from the stored content, so this fails if the server
    // hashed anything else, such as the text before its line ends were changed.
    EXPECT_EQ(column(uuid, "content_sha256 = encode(sha256(convert_to(content, 'UTF8')), 'hex')"), "true");
    EXPECT_EQ(column(uuid, "created_by_id"), id(u));
    // Empty instructions end the document after the front matter.
    ASSERT_EQ(post(form("empty-body", "d", "")).status, 303);
    EXPECT_EQ(column(uuid_of_slug("empty-body"), "content"), "---\nname: empty-body\ndescription: \"d\"\n---\n\n");

    // A form shown again keeps the trimmed name and description and the untrimmed instructions.
    auto again = post(form("  field-notes ", " dup ", "\n  body  \n"));
    // Clashes with the field-notes stored above, and only because the blanks around the name are
    // trimmed before the comparison.
    EXPECT_EQ(outcome(again), (Expect{200, "error=A skill with this name already exists in this scope."}));
    webtest::expect_field_marked(again.body, "skill-name", "A skill with this name already exists in this scope.");
    EXPECT_TRUE(contains(again.body, "value=\"field-notes\""));
    EXPECT_TRUE(contains(again.body, "value=\"dup\""));
    EXPECT_TRUE(contains(again.body, ">\n  body  \n</textarea>"));
    // An empty token is the form's own refusal only after the token check, which refuses it first.
    auto forged =
        b.post_form("/profile/skills", {{"name", "Bad Name"}, {"description", "d"}, {"instructions", ""}, {"csrf_token", "forged"}});
    // "Bad Name" breaks the name rule as well, which alone would give 200 with a form error. The
    // 403 shows that the token is checked first.
    EXPECT_EQ(outcome(forged), (Expect{403, "csrf: Verification Failed."}));
    // A body that lacks a field, repeats one, or is no form is the reader's.
    EXPECT_EQ(b.post_form("/profile/skills", {{"name", "x"}, {"description", "d"}, {"csrf_token", tok}}).status, 422);
    EXPECT_EQ(
        b.post_form("/profile/skills", {{"name", "x"}, {"name", "y"}, {"description", "d"}, {"instructions", ""}, {"csrf_token", tok}})
            .status,
        422);
    // Refused by its content type, before the question of fields or token comes up.
    EXPECT_EQ(b.send("POST", "/profile/skills", "{}", {{"content-type", "application/json"}}).status, 415);
    // The two from the table plus field-notes and empty-body. The duplicate, the forged token and
    // the three unreadable bodies added nothing.
    EXPECT_EQ(count("skill where user_id = " + id(u)), 4);
}

TEST_F(WebSkill, CreateUpdateAndDeleteWriteThroughTheServiceWithOneEventEach) {
    auto owner = world->user("ww_owner");
    auto member = world->user("ww_member");
    auto staff = world->user("ww_staff", {.staff = true});
    auto team = world->team("ww-team", {{owner, models::TeamMemberRole::Owner}, {member, models::TeamMemberRole::Member}});
    // Owned by the same user as the first team, so a refusal of its skill under the first team's
    // path is about the scope and not about rights.
    auto other = world->team("ww-other", {{owner, models::TeamMemberRole::Owner}});
    auto archived = world->alter_repo(world->repo(owner, "ww-arch"), "status = 'archived'");
    const std::string foreign = skill("team", other.id.value, "foreign", owner);
    // Stored straight in the database after the repository was archived, since the server refuses
    // to create a skill there.
    const std::string kept = skill("repo", archived.id.value, "kept", owner);
    const std::string tb = "/profile/teams/" + uuid_of(team) + "/skills";
    // Counted by the UUID inside the event's summary, so events of other skills and other tests do
    // not matter.
    auto events = [](const std::string& kind, const std::string& uuid) {
        return count("event where kind = '" + kind + "' and summary->>'skill_uuid' = '" + uuid + "'");
    };
    auto b = as(owner);
    const std::string tok = token(b, true);
    // The token is a parameter because each of the three browsers posts with its own.
    auto with_token = [&](Fields f, const std::string& t) {
        f.emplace_back("csrf_token", t);
        return f;
    };

    // Create: the edit page of the new skill with its notice, once.
    auto created = b.post_form(tb, with_token(form("release-notes", "Write them", "Steps."), tok), {{"hx-request", "true"}});
    // The request carried the hx-request header, and the answer is still an ordinary 303 with a
    // location.
    ASSERT_EQ(created.status, 303) << created.body;
    const std::string uuid = uuid_of_slug("release-notes");
    EXPECT_EQ(created.header("location").value_or(""), tb + "/" + uuid);
    EXPECT_EQ(events("skill-created", uuid), 1);
    EXPECT_EQ(column(uuid, "team_id"), std::to_string(team.id.value));
    auto edit = b.get(tb + "/" + uuid);
    EXPECT_TRUE(contains(edit.body, "Skill created."));
    EXPECT_TRUE(contains(edit.body, "value=\"release-notes\""));
    // The read above used up the notice, so a second read of the same page must no longer show it.
    EXPECT_FALSE(contains(b.get(tb + "/" + uuid).body, "Skill created."));

    // Update: a rename moves the slug; an unchanged form still writes and records its event.
    const std::string first_update = column(uuid, "updated_at");
    // The rename goes to the skill's UUID, so the location afterwards is the same even though the
    // slug has changed.
    auto renamed = b.post_form(tb + "/" + uuid, with_token(form("release-guide", "Write them", "Steps."), tok));
    ASSERT_EQ(renamed.status, 303) << renamed.body;
    EXPECT_EQ(renamed.header("location").value_or(""), tb + "/" + uuid);
    EXPECT_EQ(column(uuid, "slug"), "release-guide");
    auto same = b.post_form(tb + "/" + uuid, with_token(form("release-guide", "Write them", "Steps."), tok));
    ASSERT_EQ(same.status, 303);
    EXPECT_NE(column(uuid, "updated_at"), first_update);
    // One for the rename and one for the form that changed nothing.
    EXPECT_EQ(events("skill-updated", uuid), 2);
    EXPECT_TRUE(contains(b.get(tb + "/" + uuid).body, "Skill updated."));
    // Renaming onto another active skill of the owner shows the form again; the stored values stay in the page.
    skill("team", team.id.value, "taken", owner);
    auto clash = b.post_form(tb + "/" + uuid, with_token(form("taken", "New words", "Steps."), tok));
    // The same text as for a clash on create, though here the skill being edited exists under
    // another name.
    EXPECT_EQ(outcome(clash), (Expect{200, "error=A skill with this name already exists in this scope."}));
    EXPECT_TRUE(contains(clash.body, "value=\"taken\""));
    // The heading comes from the stored skill and the field from the form, so the page shows both
    // release-guide and taken.
    EXPECT_TRUE(contains(clash.body, "Skill <span class=\"font-monospace\">release-guide</span>"));
    // Still two: the refused rename recorded no event.
    EXPECT_EQ(events("skill-updated", uuid), 2);

    // Refusals, each leaving everything as it was.
    auto m = as(member);
    auto s = as(staff);
    struct Case {
        std::string what;
        Browser* who;
        std::string path;
        Fields fields;
        Expect expect;
    };
    // Fetched once before the table is built, because the cases below hold the finished fields.
    const std::string mtok = token(m, true), stok = token(s, true);
    const std::string ab = "/profile/repos/" + uuid_of(archived) + "/skills";
    const std::string sab = "/staff/repos/" + uuid_of(archived) + "/skills";
    // The order of the checks can be read from the cases. A skill that does not belong to an
    // archived repository is refused for the archive and not as missing, so the archive is checked
    // before the skill is looked up. A forged token is a 403, while a form without the token field
    // does not read at all and is a 422.
    const std::vector<Case> cases = {
        {"a member updates", &m, tb + "/" + uuid, with_token(form("x"), mtok), {403, "forbidden: skill_access"}},
        {"a member deletes", &m, tb + "/" + uuid + "/delete", {{"csrf_token", mtok}}, {403, "forbidden: skill_access"}},
        {"another owner's skill, by staff",
         &s,
         "/staff/teams/" + uuid_of(team) + "/skills/" + foreign,
         with_token(form("x"), stok),
         {404, "not found: skill"}},
        {"another owner's skill deleted", &b, tb + "/" + foreign + "/delete", {{"csrf_token", tok}}, {404, "not found: skill"}},
        {"an archived repository's skill", &b, ab + "/" + kept, with_token(form("x"), tok), {403, "forbidden: repo_archived"}},
        {"an archived repository, no such skill", &s, sab + "/" + foreign, with_token(form("x"), stok), {403, "forbidden: repo_archived"}},
        {"an archived repository's delete", &s, sab + "/" + kept + "/delete", {{"csrf_token", stok}}, {403, "forbidden: repo_archived"}},
        {"a forged token", &b, tb + "/" + uuid + "/delete", {{"csrf_token", "forged"}}, {403, "csrf: Verification Failed."}},
        {"no token", &b, tb + "/" + uuid + "/delete", {{"other", "x"}}, {422, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = c.who->post_form(c.path, c.fields);
        EXPECT_EQ(outcome(r), c.expect) << r.body.substr(0, 300);
    }
    // Checked after all refusals together: none of the deletes went through, and the other team's
    // skill kept its slug although staff posted a new name for it.
    EXPECT_EQ(column(uuid, "status"), "active");
    EXPECT_EQ(column(kept, "status"), "active");
    EXPECT_EQ(column(foreign, "slug"), "foreign");

    // Delete: the row stays, deleted; the list no longer shows it, the slug is free, a second delete is not found.
    auto removed = b.post_form(tb + "/" + uuid + "/delete", {{"csrf_token", tok}}, {{"hx-request", "true"}});
    ASSERT_EQ(removed.status, 303) << removed.body;
    // Back to the list and not to the skill's page, which no longer exists for the server.
    EXPECT_EQ(removed.header("location").value_or(""), tb);
    EXPECT_EQ(column(uuid, "status"), "deleted");
    EXPECT_EQ(column(uuid, "slug"), "release-guide");
    EXPECT_EQ(events("skill-deleted", uuid), 1);
    // The same event once more, now with its actor: it must name the user who deleted the skill.
    EXPECT_EQ(count("event where kind = 'skill-deleted' and summary->>'skill_uuid' = '" + uuid + "' and actor_user_id = " + id(owner)), 1);
    auto list = b.get(tb);
    EXPECT_TRUE(contains(list.body, "Skill permanently deleted."));
    EXPECT_FALSE(contains(list.body, "data-skill=\"release-guide\""));
    // The row is still in the table, so this 404 comes from its status. The update below is
    // refused in the same way.
    EXPECT_EQ(outcome(b.post_form(tb + "/" + uuid + "/delete", {{"csrf_token", tok}})), (Expect{404, "not found: skill"}));
    EXPECT_EQ(outcome(b.post_form(tb + "/" + uuid, with_token(form("again"), tok))), (Expect{404, "not found: skill"}));
    EXPECT_EQ(events("skill-deleted", uuid), 1);
    ASSERT_EQ(b.post_form(tb, with_token(form("release-guide"), tok)).status, 303);
    // The deleted row and the new one share the slug, so only active skills compete for a name.
    EXPECT_EQ(count("skill where team_id = " + std::to_string(team.id.value) + " and slug = 'release-guide'"), 2);
}

TEST_F(WebSkill, AStoredDocumentThatNoLongerReadsIsAnInternalError) {
    auto u = world->user("wb_user");
    const std::string broken = skill("user", u.id.value, "broken", u, "no front matter at all");
    // The content passed above is not empty, so skill stored it as given. The row is sound, with a
    // matching hash, and only reading the document fails.
    auto r = as(u).get("/profile/skills/" + broken);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(contains(r.body, "skill_document")) << r.body.substr(0, 400);
    // Searches all the server has written so far, not just the lines of this request.
    EXPECT_TRUE(contains(srv->output(), "skills.edit.parse")) << "the failure is logged with its context";
}

// A skill write the store refuses is no write: its event refused fails it as the statement refused does, with
// a logged 500 and nothing changed; a delete whose row is no longer active is the skill not found.
TEST_F(WebSkill, AWriteTheStoreRefusesChangesNothing) {
    auto owner = world->user("sr_owner");
    auto b = as(owner);
    const std::string tok = token(b, true);
    const std::string base = "/profile/skills";
    const std::string kept = skill("user", owner.id.value, "kept-skill", owner);
    // Taken before any trigger is in place, as the state every case must leave behind.
    const std::string kept_content = column(kept, "content");
    struct Case {
        std::string what, table, when, body;  // the trigger: before `when` on `table`, its function's body
        std::string path;
        Fields fields;
        Expect expect;
        // Whether the refusal counts as a failure to be logged; a skill that is not found does
        // not.
        bool logged;
    };
    auto with_token = [&](Fields f) {
        f.emplace_back("csrf_token", tok);
        return f;
    };
    const std::string raise = "raise exception 'refused by the test';";
    const std::string event_refused = "raise exception 'event refused by the test';";
    // Where the event is refused, the skill's own statement was not the one that failed, so
    // unchanged rows show that both are undone together. The last case differs: a PostgreSQL
    // trigger before update that returns null skips the row without an error, so the delete
    // changes no row and is answered as not found. A delete sets the status, which is why that
    // trigger is on update.
    const std::vector<Case> cases = {
        {"a create whose event is refused",
         "event",
         "insert",
         event_refused,
         base,
         with_token(form("never-made", "d", "Steps.")),
         {500, "internal server error: db_error"},
         true},
        {"a create the store refuses",
         "skill",
         "insert",
         raise,
         base,
         with_token(form("never-made", "d", "Steps.")),
         {500, "internal server error: db_error"},
         true},
        {"an update whose event is refused",
         "event",
         "insert",
         event_refused,
         base + "/" + kept,
         with_token(form("kept-skill", "changed", "Changed.")),
         {500, "internal server error: db_error"},
         true},
        {"a delete whose event is refused",
         "event",
         "insert",
         event_refused,
         base + "/" + kept + "/delete",
         with_token({}),
         {500, "internal server error: db_error"},
         true},
        {"a delete that finds no active row",
         "skill",
         "update",
         "return null;",
         base + "/" + kept + "/delete",
         with_token({}),
         {404, "not found: skill"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted again for each case and over the whole tables, so a row stored under any owner
        // would be noticed.
        const auto skills = count("skill"), stored_events = count("event");
        world->exec(webtest::refusal_sql("refuse_write", "before " + c.when + " on " + c.table, c.body));
        // Marks the end of the log before the request, so that tail holds only what was written
        // from here on.
        const std::size_t logged = srv->output().size();
        auto r = b.post_form(c.path, c.fields);
        const std::string tail = srv->output().substr(logged);
        // Dropped before the first check and not at the end of the loop. Left in place, the
        // trigger would refuse the writes of the next case and of later tests.
        world->exec(webtest::drop_refusal("refuse_write"));
        EXPECT_EQ(outcome(r), c.expect) << r.body.substr(0, 300);
        EXPECT_EQ(count("skill"), skills);
        EXPECT_EQ(count("event"), stored_events);
        // Status and content in one comparison, so neither a delete nor an update that went
        // halfway passes.
        EXPECT_EQ(column(kept, "status || ' ' || content"), "active " + kept_content);
        std::size_t lines = 0;
        // Adds the comparison's result as 0 or 1, so lines ends up as the number of warnings and
        // errors.
        for (const auto& l : vtest::log_lines(tail)) lines += l.level == "ERROR" || l.level == "WARN";
        // A refused write logs two such lines, and the skill that is not found logs none; an extra
        // line fails the case as well.
        EXPECT_EQ(lines, c.logged ? 2u : 0u) << tail;
        if (c.logged) { EXPECT_TRUE(contains(tail, "web internal error")) << tail; }
    }
}

// The skill list and a skill's page while the store cannot give the skills: the logged 500 "db_error" of a
// driver failure, as every page's store failure.
TEST_F(WebSkill, ASkillPageWhoseSkillsTheStoreCannotGiveIsA500) {
    auto u = world->user("wr_reader");
    // Stored while the table can still be read, so the second page asks for a skill that does
    // exist and its failure is the store's.
    const std::string one = skill("user", u.id.value, "unread", u);
    auto b = as(u);
    // The first page is spelled out as a std::string because a braced list needs one type for all
    // its elements; the second already is one through the addition.
    for (const std::string& page : {std::string("/profile/skills"), "/profile/skills/" + one}) {
        SCOPED_TRACE(page);
        // The helper gets the means to run SQL, the browser, the page and the name of the table.
        // The log it needs comes with the server, passed first.
        webtest::expect_unreadable(
            *srv, [](const std::string& sql) { world->exec(sql); }, b, page, "skill");
    }
}

}  // namespace
