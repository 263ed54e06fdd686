// The staff team pages over HTTP against the real server: who reaches them, the team list, creating a team
// (nobody joins it) and changing it, its members (added by UUID, e-mail address or username, their roles, the
// last owner kept, removal) with their events, and its repositories, listed and created on disk.
#include "staff_fixture.hpp"
#include "vtest/server_log.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace webstaff;

// The text as the pages trim it (ASCII blanks are all these tests type).
std::string forms_trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // Text of blanks alone has no first character to start from, and substr would throw when given
    // npos, so the empty string is returned early.
    if (first == std::string::npos) return {};
    // Both ends are positions, so the length is their difference plus one: " TM_BOB " starts at 1
    // and ends at 6, which gives 6 characters. Blanks inside the text stay.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string read_file(const std::filesystem::path& file) {
    // A file that cannot be opened gives an empty string and no error, so a caller looking for
    // text in it sees a failed check.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr char kTag[] = "webstaffteam";
// The ids and roles are read straight from the database, so what a page claims is checked against
// what was stored. Test names again carry a prefix for each test (tg, tl, tc, tm, tr, te, tn).
class WebStaffTeam : public StaffSuite<kTag> {
protected:
    static std::string path(const models::Team& t) { return "/staff/teams/" + t.uuid.value.to_string(); }
    static std::string tid(const models::Team& t) { return std::to_string(t.id.value); }
    // The data-<kind> values of a page's rows, in page order, for rows whose value starts with `prefix`.
    static std::vector<std::string> rows(Browser& b, const std::string& target, const std::string& kind, const std::string& prefix) {
        auto r = b.get(target);
        // Not fatal, because the function returns a value. The message carries the address and the
        // body, as many callers share this line.
        EXPECT_EQ(r.status, 200) << target << " " << r.body;
        std::vector<std::string> out;
        // The kind and the prefix go into the pattern as they are, so a prefix must hold no
        // character that is special in a regular expression. The value itself runs up to the
        // closing quote and may hold anything else, such as the underscore in tl-wide_50.
        std::regex row("data-" + kind + "=\"(" + prefix + "[^\"]*)\"");
        for (std::sregex_iterator it(r.body.begin(), r.body.end(), row), end; it != end; ++it) out.push_back((*it)[1]);
        return out;
    }
    // Counts by kind and by the team's scope, so a member event of another team does not disturb
    // the totals a test expects.
    static std::int64_t events(const std::string& kind, const models::Team& t) {
        return count("event where kind = '" + kind + "' and 'team:" + tid(t) + "' = any(scopes)");
    }
    // Asks for an owner row first and then for any row, so a membership with a role other than
    // owner reads as "member". Without a row the answer is "none", which lets a test tell a
    // removal from a change of role.
    static std::string role_of(const models::Team& t, const models::User& u) {
        if (count("team_member where team_id = " + tid(t) + " and user_id = " + id(u) + " and role = 'owner'")) return "owner";
        if (count("team_member where team_id = " + tid(t) + " and user_id = " + id(u))) return "member";
        return "none";
    }
};

// The same table drives the refusals and the staff's own visits, and the checks after it look at
// what the staff posts left behind.
TEST_F(WebStaffTeam, EveryTeamPageRefusesAnyoneButStaff) {
    auto plain = world->user("tg_plain");
    auto staff = world->user("tg_staff", {.staff = true});
    auto asleep = world->user("tg_asleep", {.active = false});
    auto owner = world->user("tg_owner");
    auto team = world->team("tg-team", false);
    // With this owner in the team, the inactive user can be made owner and then removed without
    // leaving the team ownerless, which the member pages refuse.
    world->member(team, owner, models::TeamMemberRole::Owner);
    world->member(team, asleep, models::TeamMemberRole::Member);
    const std::string t = path(team);
    const std::string m = t + "/members/" + uuid(asleep);
    // The status given is the one staff get. The posts depend on their order: the inactive user is
    // made owner before the removal, so the removal must come last of the two. The edit sends no
    // is_active, which a form does when the box is unticked.
    const std::vector<GateCase> cases = {
        {"GET", "/staff/teams", {}, 200},
        {"GET", "/staff/teams/new", {}, 200},
        {"POST", "/staff/teams/new", {{"name", "Gate"}, {"slug", "tg-made"}}, 303},
        {"GET", t, {}, 200},
        {"POST", t, {{"name", "Gate team"}, {"slug", "tg-team"}}, 303},
        {"GET", t + "/members", {}, 200},
        {"GET", t + "/members/new", {}, 200},
        {"POST", t + "/members/new", {{"user_ref", "tg_plain"}, {"role", "member"}}, 303},
        {"POST", m, {{"role", "owner"}}, 303},
        {"POST", m + "/remove", {}, 303},
        {"GET", t + "/repos", {}, 200},
        {"GET", t + "/repos/new", {}, 200},
        {"POST",
         t + "/repos/new",
         {{"name", "Gate"}, {"description", ""}, {"about", ""}, {"slug", "tg-repo"}, {"visibility", "private"}, {"default_branch", "main"}},
         303},
    };
    auto sb = as(staff);
    // The posts in the table must have worked for staff alone, which the counts of exactly one
    // below bear out.
    check_gates(cases, plain, sb);
    // What the staff posts did, once each, to an inactive team and an inactive user.
    EXPECT_EQ(count("team where slug = 'tg-made'"), 1);
    EXPECT_EQ(role_of(team, plain), "member");
    EXPECT_EQ(role_of(team, asleep), "none") << "made owner, then removed";
    EXPECT_EQ(count("repo where slug = 'tg-repo' and team_id = " + tid(team)), 1);
    EXPECT_EQ(count("team where id = " + tid(team) + " and not is_active"), 1) << "the edit posted no box";

    Browser anon(*srv);
    // A path whose UUID cannot be read is a 400 even for a visitor, and so is a repeated query
    // parameter; a readable path would have led to the 401 seen further down.
    EXPECT_EQ(anon.get("/staff/teams/not-a-uuid").status, 400) << "the path reader runs before the gate";
    EXPECT_EQ(anon.get("/staff/teams/not-a-uuid/members").status, 400);
    EXPECT_EQ(anon.get("/staff/teams?search=a&search=b").status, 400);
    // The gate comes before the form: nobody is refused whatever the form holds; staff get the reader's answer.
    EXPECT_EQ(anon.post_form("/staff/teams/new", {{"name", "x"}, {"slug", "y"}, {"csrf_token", "t"}, {"is_active", "on"}}).status, 401);
    EXPECT_EQ(anon.post_form(t + "/members/new", {{"role", "member"}, {"csrf_token", "t"}}).status, 401);
    EXPECT_EQ(anon.post_form(m, {{"csrf_token", "t"}}).status, 401);
    EXPECT_EQ(anon.post_form(m + "/remove", {}).status, 401);
    EXPECT_EQ(anon.post_form(t + "/repos/new", {{"name", "x"}}).status, 401);
    EXPECT_EQ(anon.send("POST", "/staff/teams/new", "name=x").status, 401);
    // The same form as the visitor's. Its token is wrong too, yet the answer is 422 for the value
    // "on", so the form is read before the token is compared.
    EXPECT_EQ(sb.post_form("/staff/teams/new", {{"name", "x"}, {"slug", "y"}, {"csrf_token", "t"}, {"is_active", "on"}}).status, 422);
    // The form lacks its csrf_token field altogether. That is a form that cannot be read, 422, and
    // not a token that does not match, 403.
    EXPECT_EQ(sb.post_form(m + "/remove", {}).status, 422);
    // The body looks like a form but is not sent as one, so staff hear of the media type, while
    // the visitor's identical request above stopped at the gate.
    EXPECT_EQ(sb.send("POST", "/staff/teams/new", "name=x").status, 415);
    // The header's value is matched whatever its letter case. The address to return to is
    // percent-encoded as a whole, with its own query inside, so that the ? and = are not taken for
    // part of the sign-in address.
    auto htmx = anon.get("/staff/teams?search=a", {{"hx-request", "TRUE"}});
    EXPECT_EQ(htmx.header("hx-redirect").value_or(""), "/signin?next=%2Fstaff%2Fteams%3Fsearch%3Da");
    auto staff_b = as(staff);
    // Written in capitals on purpose: the message below shows it in small letters, so the page
    // prints the UUID it parsed and not the text of the path.
    const std::string nobody = "0A1B2C3D-0000-4000-8000-000000000000";
    // The tails cover each page below a team, as an unknown team must be a 404 on all of them and
    // not an empty list or a blank form.
    for (std::string tail : {"", "/members", "/members/new", "/repos", "/repos/new"}) {
        auto r = staff_b.get("/staff/teams/" + nobody + tail);
        EXPECT_EQ(r.status, 404) << tail;
        EXPECT_EQ(error_detail(r.body), "not found: team with uuid '0a1b2c3d-0000-4000-8000-000000000000' not found") << tail;
    }
    EXPECT_EQ(post(staff_b, "/staff/teams/" + nobody + "/members/new", {{"user_ref", "tg_plain"}, {"role", "member"}}).status, 404);
    EXPECT_TRUE(contains(staff_b.get("/staff/site-settings").body, "href=\"/staff/teams\"")) << "the staff navigation names the teams";
}

TEST_F(WebStaffTeam, ListSearchesFiltersOrdersAndPages) {
    auto staff = world->user("tl_staff", {.staff = true});
    auto ann = world->user("tl_ann");
    auto bob = world->user("tl_bob");
    auto loner = world->user("tl_loner");
    // The numbers of members all differ: alpha has 2, core 1, idle 0 and wide 3. An order by
    // member count therefore has one right answer.
    auto alpha = world->team("tl-alpha", {{ann, models::TeamMemberRole::Owner}, {bob, models::TeamMemberRole::Member}});
    auto core = world->team("tl-core", {{ann, models::TeamMemberRole::Member}});
    auto idle = world->team("tl-idle", false);
    auto wide =
        world->team("tl-wide_50",
                    {{ann, models::TeamMemberRole::Owner}, {bob, models::TeamMemberRole::Owner}, {staff, models::TeamMemberRole::Member}});
    // The new name shares no prefix with the slug, so a search for "people" can match the name
    // alone. It would also sort first by name, which one of the cases makes use of.
    world->exec("update team set name = 'Core People' where id = " + tid(core));
    world->repo(ann, "tl-r1", {.team = core.id});
    world->repo(ann, "tl-r2", {.team = core.id});
    world->repo(ann, "tl-r3", {.team = idle.id});
    // One of idle's three repositories is deleted, to tell a count of all repositories from a
    // count of the active ones.
    world->alter_repo(world->repo(ann, "tl-r4", {.team = idle.id}), "status = 'deleted', is_active = false");
    world->repo(ann, "tl-r5", {.team = idle.id});
    auto b = as(staff);
    auto slugs = [&](const std::string& query) { return rows(b, "/staff/teams?" + query, "team", "tl-"); };
    using V = std::vector<std::string>;
    // By repositories the order is idle with 3, core with 2, then alpha and wide with none.
    // "order=name" lists like created_at; by name, Core People would come first. A member_uuid
    // that is no UUID filters nothing, while that of a user in no team gives an empty list. A page
    // size of 0 counts as 1, page_num works like page, and a page past the end is empty.
    const std::vector<std::pair<std::string, V>> cases = {
        {"search=tl-", {"tl-wide_50", "tl-idle", "tl-core", "tl-alpha"}},
        {"search=tl-&order=created_at", {"tl-alpha", "tl-core", "tl-idle", "tl-wide_50"}},
        {"search=tl-&order=name", {"tl-alpha", "tl-core", "tl-idle", "tl-wide_50"}},
        {"search=tl-&order=-member_count", {"tl-wide_50", "tl-alpha", "tl-core", "tl-idle"}},
        {"search=tl-&order=member_count", {"tl-idle", "tl-core", "tl-alpha", "tl-wide_50"}},
        {"search=tl-&order=-repo_count", {"tl-idle", "tl-core", "tl-alpha", "tl-wide_50"}},
        {"search=+CORE+people+", {"tl-core"}},
        {"search=core%5C", {}},
        {"search=+core+", {"tl-core"}},
        {"search=PEOPLE", {"tl-core"}},
        {"search=%20%20", {"tl-wide_50", "tl-idle", "tl-core", "tl-alpha"}},
        {"search=" + alpha.uuid.value.to_string(), {"tl-alpha"}},
        {"search=%7B" + alpha.uuid.value.to_string() + "%7D", {"tl-alpha"}},
        {"search=0a1b2c3d-0000-4000-8000-000000000000", {}},
        {"search=tl-&is_active=false", {"tl-idle"}},
        {"search=tl-&is_active=TRUE", {"tl-wide_50", "tl-idle", "tl-core", "tl-alpha"}},
        {"search=tl-&member_uuid=" + uuid(bob), {"tl-wide_50", "tl-alpha"}},
        {"search=tl-&member_uuid=+" + uuid(ann) + "+&order=created_at", {"tl-alpha", "tl-core", "tl-wide_50"}},
        {"search=tl-&member_uuid=" + uuid(loner), {}},
        {"search=tl-&member_uuid=nope", {"tl-wide_50", "tl-idle", "tl-core", "tl-alpha"}},
        {"search=tl-&per_page=0", {"tl-wide_50"}},
        {"search=tl-&per_page=3&page=2", {"tl-alpha"}},
        {"search=tl-&per_page=2&page_num=2", {"tl-core", "tl-alpha"}},
        {"search=tl-&per_page=2&page=9", {}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(slugs(query), expected) << query;

    // The link lists its parameters in a fixed order, with the page last, and not in the order the
    // request gave them.
    auto first = unescaped(b.get("/staff/teams?search=tl-&per_page=2&order=created_at").body);
    EXPECT_TRUE(contains(first, "/staff/teams?order=created_at&per_page=2&search=tl-&page=2\"")) << first;
    EXPECT_FALSE(contains(first, "rel=\"prev\""));
    // Four teams at two a page fill page 2 exactly. A test of "the page is full, so there is more"
    // would offer a third, empty page here.
    auto last = unescaped(b.get("/staff/teams?search=tl-&per_page=2&page=2").body);
    EXPECT_FALSE(contains(last, "rel=\"next\"")) << "exactly a page left: no next page";
    EXPECT_TRUE(contains(last, "/staff/teams?per_page=2&search=tl-\" rel=\"prev\"")) << "page 1 carries no page";
    // Three repositories belong to this team and one of them is deleted, which gives 3 in all and
    // 2 active.
    auto row = unescaped(b.get("/staff/teams?search=tl-idle").body);
    EXPECT_TRUE(contains(row, ">3</a> <small class=\"text-body-secondary\">(2 active)")) << "every repository counts, deleted ones too";
    EXPECT_TRUE(contains(row, "Inactive"));
    EXPECT_TRUE(contains(unescaped(b.get("/staff/teams?search=nothing-like-it").body), "No teams match."));
    // A negative or empty page size cannot be read as a number, hence 400; the 0 in the table
    // above can be read and is raised to 1.
    EXPECT_EQ(b.get("/staff/teams?per_page=-1").status, 400);
    EXPECT_EQ(b.get("/staff/teams?per_page=").status, 400);
    EXPECT_EQ(b.get("/staff/teams?order=a&order=b").status, 400);
    // In the query + is a blank and %25 a percent sign. The search itself ignores the outer
    // blanks, but the box must show them.
    auto echo = b.get("/staff/teams?search=+%25x+&member_uuid=nope");
    EXPECT_EQ(field(echo.body, "search"), " %x ") << "the query comes back as typed";
    EXPECT_EQ(field(echo.body, "member_uuid"), "nope");
}

TEST_F(WebStaffTeam, CreateAndEditKeepTheFormOrRefuse) {
    auto staff = world->user("tc_staff", {.staff = true});
    auto taken = world->team("tc-taken");
    auto b = as(staff);
    // Used for both creating and editing. The loops read the name from the first field and the
    // slug from the second by position, so the cases must keep that order.
    struct Case {
        std::string name;
        Fields fields;
        int status;
        std::string error;       // the form's message, or the error page's detail
        std::string field = "";  // the control a refused slug is said beside
    };
    // The names and slugs are trimmed before they are checked, so blanks count as missing.
    // Reserved words are compared whatever their case, as "Admin" shows. The reserved ending wins
    // over the rule on characters: "tc-x.git" has a dot the rule would refuse, yet the answer is
    // the 409 page and not the form.
    const std::vector<Case> creates = {
        {"name of spaces", {{"name", "   "}, {"slug", "tc-x"}, {"is_active", "true"}}, 200, "Name and slug are required."},
        {"slug of spaces", {{"name", "X"}, {"slug", " \t"}, {"is_active", "true"}}, 200, "Name and slug are required."},
        {"slug taken in other letter case",
         {{"name", "X"}, {"slug", "TC-Taken"}, {"is_active", "true"}},
         200,
         "That slug is already in use.",
         "team-slug"},
        {"slug with a slash",
         {{"name", "X"}, {"slug", "tc/x"}, {"is_active", "true"}},
         200,
         "Team slugs must be 2-40 characters of letters, numbers, '_' or '-'.",
         "team-slug"},
        {"one-character slug",
         {{"name", "X"}, {"slug", "t"}},
         200,
         "Team slugs must be 2-40 characters of letters, numbers, '_' or '-'.",
         "team-slug"},
        {"reserved slug", {{"name", "X"}, {"slug", "Admin"}, {"is_active", "true"}}, 409, "conflict: reserved_team_slug"},
        {"reserved ending", {{"name", "X"}, {"slug", "tc-x.git"}, {"is_active", "true"}}, 409, "conflict: reserved_team_slug"},
    };
    for (const auto& c : creates) {
        SCOPED_TRACE(c.name);
        auto r = post(b, "/staff/teams/new", c.fields, "/staff/teams/new");
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_TRUE(contains(unescaped(r.body), c.error)) << r.body;
            EXPECT_EQ(field(r.body, "name"), forms_trim(c.fields[0].second));
            EXPECT_EQ(field(r.body, "slug"), forms_trim(c.fields[1].second)) << "the typed slug is kept, trimmed";
            // The form that comes back needs a token of its own, or the corrected entry could not
            // be sent.
            EXPECT_FALSE(field(r.body, "csrf_token").empty());
            if (!c.field.empty()) webtest::expect_field_marked(r.body, c.field, c.error);
        } else {
            EXPECT_EQ(error_detail(r.body), c.error);
        }
    }
    // The one team left is tc-taken, made at the start. The pattern ignores case, so a team stored
    // under a slug in other letters would be counted too.
    EXPECT_EQ(count("team where slug ilike 'tc-%' or slug = 't'"), 1) << "no refused form stored a team";

    // Made unticked: inactive, nobody in it, its event stored and the notice shown once.
    auto made = post(b, "/staff/teams/new", {{"name", " Core  "}, {"slug", " tc-core "}}, "/staff/teams/new");
    // Fatal on failure, because the steps below work on the address this answer gives.
    ASSERT_EQ(made.status, 303) << made.body;
    const std::string at = made.header("location").value_or("");
    // The whole address must match, so nothing may follow the UUID of 36 small hexadecimal digits
    // and hyphens.
    EXPECT_TRUE(std::regex_match(at, std::regex("/staff/teams/[0-9a-f-]{36}"))) << at;
    EXPECT_EQ(count("team where slug = 'tc-core' and name = 'Core' and not is_active"), 1);
    EXPECT_EQ(count("team_member m join team t on t.id = m.team_id where t.slug = 'tc-core'"), 0) << "staff do not join the team they make";
    // The scope holds the team's numeric id, which the address does not show, so the event is
    // reached by joining on the text 'team:' followed by the id.
    EXPECT_EQ(
        count(
            "event e join team t on 'team:' || t.id = any(e.scopes) where t.slug = 'tc-core' and e.kind = 'team-created' and e.actor_user_id = " +
            id(staff)),
        1);
    // The checks share this one response: asking again would no longer show the notice, as the
    // second request below proves.
    auto shown = b.get(at);
    EXPECT_TRUE(contains(shown.body, "Team created."));
    EXPECT_TRUE(contains(shown.body, "Inactive"));
    EXPECT_TRUE(contains(shown.body, "0 (0 owners, 0 active)"));
    EXPECT_FALSE(contains(b.get(at).body, "Team created.")) << "a notice is shown once";
    EXPECT_EQ(post(b, "/staff/teams/new", {{"name", "Core"}, {"slug", "tc-core2"}, {"is_active", "true"}}, "/staff/teams/new").status, 303)
        << "names need not be unique";

    // Edits: the form comes back, or every field is written and "team-updated" stored.
    const auto core = world->count("select id as n from team where slug = 'tc-core'");
    const std::string core_id = std::to_string(core);
    // A team may keep its own slug in another letter case, since the search for a clash must leave
    // out the team itself. Saving the same values again is still an update with its event. The
    // edits run in order, the refused ones before those that change the row.
    const std::vector<Case> edits = {
        {"empty name", {{"name", ""}, {"slug", "tc-core"}, {"is_active", "true"}}, 200, "Name and slug are required."},
        {"another team's slug",
         {{"name", "Core"}, {"slug", "tc-TAKEN"}, {"is_active", "true"}},
         200,
         "That slug is already in use.",
         "team-slug"},
        {"bad slug",
         {{"name", "Core"}, {"slug", "tc core"}, {"is_active", "true"}},
         200,
         "Team slugs must be 2-40 characters of letters, numbers, '_' or '-'.",
         "team-slug"},
        {"reserved slug", {{"name", "Core"}, {"slug", "teams"}, {"is_active", "true"}}, 409, "conflict: reserved_team_slug"},
        {"own slug in capitals, ticked", {{"name", "Core Two"}, {"slug", "TC-Core"}, {"is_active", "true"}}, 303, ""},
        {"unchanged", {{"name", "Core Two"}, {"slug", "TC-Core"}, {"is_active", "true"}}, 303, ""},
        {"unticked", {{"name", "Core Two"}, {"slug", "tc-core"}}, 303, ""},
    };
    // Grows with each accepted edit and is compared after every case, so a refused edit that
    // stored an event is caught at that case and not at the end.
    std::int64_t updates = 0;
    for (const auto& c : edits) {
        SCOPED_TRACE(c.name);
        auto r = post(b, at, c.fields, at);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 303) {
            ++updates;
            EXPECT_EQ(r.header("location").value_or(""), at);
            // Three fields mean that is_active was sent, two that it was not. A new case with
            // other fields would need another way to tell.
            const bool active = c.fields.size() == 3;
            // The slug is compared exactly, so TC-Core must be stored in the letters typed
            // although clashes ignore case.
            EXPECT_EQ(count("team where id = " + core_id + " and slug = '" + c.fields[1].second +
                            "' and name = 'Core Two' and is_active = " + (active ? "true" : "false")),
                      1);
            EXPECT_TRUE(contains(b.get(at).body, "Team updated."));
        } else if (c.status == 200) {
            EXPECT_TRUE(contains(unescaped(r.body), c.error)) << r.body;
            // The typed slugs in the edits have no blanks at their ends, so they are compared
            // without trimming.
            EXPECT_EQ(field(r.body, "slug"), c.fields[1].second);
            if (!c.field.empty()) webtest::expect_field_marked(r.body, c.field, c.error);
        } else {
            EXPECT_EQ(error_detail(r.body), c.error);
        }
        EXPECT_EQ(count("event where kind = 'team-updated' and 'team:" + core_id + "' = any(scopes)"), updates);
    }
    EXPECT_EQ(count("team where id = " + tid(taken) + " and slug = 'tc-taken'"), 1);
}

// One team goes through the whole test: the additions set up the members that the lists show, and
// the lists come before the changes of role.
TEST_F(WebStaffTeam, MembersAreListedAddedByAnyReferenceAndKeepAnOwner) {
    auto staff = world->user("tm_staff", {.staff = true});
    // The capitals in the address let the test check two things: that it is found in any letter
    // case and that it is shown as stored.
    auto ann = world->user("tm_ann", {.name = "Ann Arbor", .email = "Ann.Mail@Example.com"});
    auto bob = world->user("tm_bob", {.active = false, .name = "Bob"});
    // The name's percent sign is for the list's search; as a wildcard alone it is sent encoded
    // further down.
    auto cyd = world->user("tm_cyd", {.staff = true, .name = "Cyd 50%"});
    auto dee = world->user("tm_dee");
    auto team = world->team("tm-team", {{ann, models::TeamMemberRole::Owner}});
    auto b = as(staff);
    const std::string members = path(team) + "/members";
    const std::string add = members + "/new";

    struct Add {
        std::string user_ref, role;
        std::string error;       // empty: added
        std::string field = "";  // the id of the field the error is said beside
    };
    const std::string ref = "member-user-ref";
    // The faults are judged in a fixed order: something missing, then the form of the identifier,
    // then the role, then whether the user exists and is a member. So "tm.bob" with "boss" hears
    // of the identifier, "tm_bob" with "Owner" of the role. A lone "@" passes as an e-mail address
    // and is simply not found. The urn prefix is taken in small letters and refused in capitals.
    // Bob is added after the case that gives him a bad role.
    const std::vector<Add> adds = {
        {" ", "member", "User identifier and role are required.", ref},
        {"tm_bob", "  ", "User identifier and role are required.", "member-role"},
        {"", "boss", "User identifier and role are required.", ref},
        {"tm.bob", "boss", "User identifier must be a UUID, username, or email address.", ref},
        {"t", "member", "User identifier must be a UUID, username, or email address.", ref},
        {"tm_bob_with_21_charsx", "member", "User identifier must be a UUID, username, or email address.", ref},
        {"URN:UUID:" + uuid(bob), "member", "User identifier must be a UUID, username, or email address.", ref},
        {"tm_bob", "Owner", "Role must be owner or member.", "member-role"},
        {"@", "member", "User not found.", ref},
        {"0a1b2c3d-0000-4000-8000-000000000000", "member", "User not found.", ref},
        {"tm_nobody", "member", "User not found.", ref},
        {"TM_ANN", "member", "User is already a member.", ref},
        {" TM_BOB ", " owner ", ""},
        {"ann.mail@example.COM", "owner", "User is already a member.", ref},
        {"{" + uuid(cyd) + "}", "member", ""},
        {"urn:uuid:" + uuid(staff), "member", ""},
    };
    for (const auto& a : adds) {
        SCOPED_TRACE(a.user_ref + " / " + a.role);
        auto r = post(b, add, {{"user_ref", a.user_ref}, {"role", a.role}}, add);
        // An empty error marks an addition that works. Such a case ends here, as the checks below
        // are for a form shown again.
        if (a.error.empty()) {
            EXPECT_EQ(r.status, 303) << r.body;
            EXPECT_EQ(r.header("location").value_or(""), members);
            EXPECT_TRUE(contains(b.get(members).body, "Member added."));
            continue;
        }
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(contains(unescaped(r.body), a.error)) << r.body;
        // With both entries missing, the user field is the one marked; with just the role missing,
        // it is the role field.
        webtest::expect_field_marked(r.body, a.field, a.error);
        EXPECT_EQ(field(r.body, "user_ref"), forms_trim(a.user_ref)) << "the entry comes back trimmed";
    }
    EXPECT_EQ(role_of(team, bob), "owner") << "an inactive user is added like any other";
    EXPECT_EQ(role_of(team, ann), "owner") << "a second add changes nothing";
    // The three are bob, cyd and the staff user. Ann came with the team, and her refused additions
    // stored no event.
    EXPECT_EQ(events("member-added", team), 3);
    // The array is compared as a whole, so its length and order count: when the actor and the new
    // member are the same person, the user's scope appears once.
    EXPECT_EQ(count("event where kind = 'member-added' and scopes = array['team:" + tid(team) + "', 'user:" + id(staff) + "']"), 1)
        << "adding oneself stores two scopes";
    // Here the two differ, so both users' scopes must be present, and the summary names the person
    // added and not the one who added them.
    EXPECT_EQ(count("event where kind = 'member-added' and 'user:" + id(bob) + "' = any(scopes) and 'user:" + id(staff) +
                    "' = any(scopes)"
                    " and summary->>'role' = 'owner' and summary->>'target_username' = 'tm_bob'"),
              1);
    // A new visit starts from an empty entry with the role member chosen; what the last refused
    // form held does not carry over.
    auto fresh = b.get(add);
    EXPECT_EQ(field(fresh.body, "user_ref"), "");
    EXPECT_TRUE(contains(fresh.body, "<option value=\"member\" selected>"));

    // The list: staff see and search e-mail addresses.
    auto names = [&](const std::string& query) { return rows(b, members + "?" + query, "member", "tm_"); };
    using V = std::vector<std::string>;
    // Ann joined with the team and the others in the order they were added, so the newest comes
    // first by default. The role is trimmed, but the status is not: " true" filters nothing and
    // still lists the inactive bob. A role in capitals filters nothing either. With one member a
    // page, page 4 holds the first who joined.
    const std::vector<std::pair<std::string, V>> lists = {
        {"", {"tm_staff", "tm_cyd", "tm_bob", "tm_ann"}},
        {"order=joined", {"tm_ann", "tm_bob", "tm_cyd", "tm_staff"}},
        {"order=-joined", {"tm_staff", "tm_cyd", "tm_bob", "tm_ann"}},
        {"order=name", {"tm_staff", "tm_ann", "tm_bob", "tm_cyd"}},
        {"role=+owner+", {"tm_bob", "tm_ann"}},
        {"role=Owner", {"tm_staff", "tm_cyd", "tm_bob", "tm_ann"}},
        {"status=false", {"tm_bob"}},
        {"status=+true", {"tm_staff", "tm_cyd", "tm_bob", "tm_ann"}},
        {"search=MAIL%40example", {"tm_ann"}},
        {"search=" + uuid(cyd), {"tm_cyd"}},
        {"search=50%25", {"tm_cyd"}},
        {"per_page=1&page=4", {"tm_ann"}},
    };
    for (const auto& [query, expected] : lists) EXPECT_EQ(names(query), expected) << query;
    EXPECT_TRUE(contains(b.get(members).body, "Ann.Mail@Example.com"));
    EXPECT_EQ(b.get(members + "?role=a&role=b").status, 400);

    // Roles and removal: every refusal comes back to the list with its message; the last owner stays.
    struct Change {
        std::string what;
        const models::User* user;
        std::string role;  // "-" removes
        std::string flash;
    };
    const std::string nobody = "0a1b2c3d-0000-4000-8000-000000000000";
    // Each line depends on those before it. Ann and bob start as owners; once ann is a member, bob
    // can be neither demoted nor removed. He can go after the staff user becomes owner. The staff
    // user is then the last owner in turn, and can leave once cyd is made owner.
    const std::vector<Change> changes = {
        {"role of spaces", &bob, "  ", "Role is required."},
        {"capital role", &bob, "Owner", "Role must be owner or member."},
        {"ann made member", &ann, " member ", "Member role updated."},
        {"bob, the last owner, made member", &bob, "member", "A team must keep at least one owner."},
        {"bob, the last owner, removed", &bob, "-", "A team must keep at least one owner."},
        {"same role again", &bob, "owner", "Member role updated."},
        {"staff made owner", &staff, "owner", "Member role updated."},
        {"bob removed", &bob, "-", "Member removed."},
        {"staff removes themself", &staff, "-", "A team must keep at least one owner."},
        {"cyd made owner", &cyd, "owner", "Member role updated."},
        {"staff removes themself", &staff, "-", "Member removed."},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        const std::string target = members + "/" + uuid(*c.user);
        // A removal posts to its own address with no fields; a change of role posts to the
        // member's address.
        auto r = c.role == "-" ? post(b, target + "/remove", {}, members) : post(b, target, {{"role", c.role}}, members);
        EXPECT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.header("location").value_or(""), members);
        EXPECT_TRUE(contains(b.get(members).body, c.flash));
    }
    EXPECT_EQ(role_of(team, ann), "member");
    EXPECT_EQ(role_of(team, bob), "none");
    EXPECT_EQ(role_of(team, cyd), "owner");
    // The four are ann to member, bob to the role he already had, the staff user to owner and cyd
    // to owner. Setting the same role again therefore counts as an update.
    EXPECT_EQ(events("member-role-updated", team), 4);
    EXPECT_EQ(events("member-removed", team), 2);
    // Removing oneself stores the user's scope once, as adding oneself did.
    EXPECT_EQ(count("event where kind = 'member-removed' and scopes = array['team:" + tid(team) + "', 'user:" + id(staff) + "']"), 1);
    EXPECT_EQ(count("event where kind = 'member-role-updated' and summary->>'role' = 'member' and summary->>'target_username' = 'tm_ann'"),
              1);

    // A UUID that belongs to no user comes back as a message on the list. A user who exists but is
    // not in the team gets a 404 page instead, as the loop further down checks.
    auto unknown = post(b, members + "/" + nobody, {{"role", "owner"}}, members);
    EXPECT_EQ(unknown.status, 303);
    EXPECT_TRUE(contains(b.get(members).body, "User not found."));
    // The role is judged before the user is looked up, and before the membership: a change that meets both
    // hears of the role.
    struct Both {
        std::string what, user_uuid, role, flash;
    };
    // Two of the cases name a user who does not exist and two a user outside the team, so each of
    // the two later faults is paired with a blank role and with a bad one.
    const std::vector<Both> both = {
        {"bad role, no such user", nobody, "boss", "Role must be owner or member."},
        {"blank role, no such user", nobody, "  ", "Role is required."},
        {"bad role, not a member", uuid(dee), "Owner", "Role must be owner or member."},
        {"blank role, not a member", uuid(dee), "", "Role is required."},
    };
    for (const auto& c : both) {
        SCOPED_TRACE(c.what);
        auto r = post(b, members + "/" + c.user_uuid, {{"role", c.role}}, members);
        EXPECT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.header("location").value_or(""), members);
        // The list is fetched once and kept, because both checks need the same response: the
        // notice would be missing from a second one.
        const std::string list = b.get(members).body;
        EXPECT_TRUE(contains(list, c.flash)) << list;
        EXPECT_FALSE(contains(list, "User not found."));
    }
    EXPECT_EQ(role_of(team, dee), "none");
    // The role sent here is a good one, so nothing stands before the membership and the 404 can
    // show. Removal has no role to judge and gives the same answer.
    for (std::string tail : {"", "/remove"}) {
        auto outsider = tail.empty() ? post(b, members + "/" + uuid(dee), {{"role", "owner"}}, members)
                                     : post(b, members + "/" + uuid(dee) + "/remove", {}, members);
        EXPECT_EQ(outsider.status, 404) << tail;
        EXPECT_EQ(error_detail(outsider.body), "not found: user with uuid '" + uuid(dee) + "' not found");
    }
    auto empty = world->team("tm-empty");
    const std::string empty_list = unescaped(b.get(path(empty) + "/members").body);
    EXPECT_TRUE(contains(empty_list, "The team has no members yet."));
    // The list's filters post back to the list itself.
    EXPECT_TRUE(contains(empty_list, "action=\"" + path(empty) + "/members\"")) << empty_list;
    EXPECT_TRUE(contains(empty_list, "Username, name, e-mail or UUID"));
}

TEST_F(WebStaffTeam, RepositoriesAreListedAndCreatedOnDisk) {
    auto staff = world->user("tr_staff", {.staff = true});
    auto ann = world->user("tr_ann");
    // The team is inactive, and repositories can be listed and created in it all the same.
    auto team = world->team("tr-team", false);
    auto other = world->team("tr-other", {{ann, models::TeamMemberRole::Owner}});
    auto api = world->repo(ann, "tr-api", {.team = team.id, .name = "API 100%"});
    // Each repository stands for one filter: tr-old is the archived and private one, tr-gone the
    // deleted one. tr-theirs and tr-mine, in another team and in none, must not show up at all.
    world->alter_repo(world->repo(ann, "tr-old", {.team = team.id, .visibility = models::RepoVisibility::Private}), "status = 'archived'");
    world->alter_repo(world->repo(ann, "tr-gone", {.team = team.id}), "status = 'deleted', is_active = false");
    auto theirs = world->repo(ann, "tr-theirs", {.team = other.id});
    world->repo(ann, "tr-mine");
    auto b = as(staff);
    const std::string repos = path(team) + "/repos";
    auto slugs = [&](const std::string& query) { return rows(b, repos + "?" + query, "repo", "tr-"); };
    using V = std::vector<std::string>;
    // Without an order the newest comes first. "order=slug" lists like created_at; by slug,
    // tr-gone would come before tr-old. A status with a capital letter filters nothing. The UUID
    // of another team's repository finds nothing, so the search stays within this team. At two a
    // page, the second page holds the oldest.
    const std::vector<std::pair<std::string, V>> lists = {
        {"", {"tr-gone", "tr-old", "tr-api"}},
        {"order=created_at", {"tr-api", "tr-old", "tr-gone"}},
        {"order=slug", {"tr-api", "tr-old", "tr-gone"}},
        {"status=+archived+", {"tr-old"}},
        {"status=Archived", {"tr-gone", "tr-old", "tr-api"}},
        {"visibility=private", {"tr-old"}},
        {"search=" + api.uuid.to_string(), {"tr-api"}},
        {"search=" + theirs.uuid.to_string(), {}},
        {"search=API", {"tr-api"}},
        {"search=100%25", {"tr-api"}},
        {"per_page=2&page=2", {"tr-api"}},
    };
    for (const auto& [query, expected] : lists) EXPECT_EQ(slugs(query), expected) << query;
    EXPECT_EQ(b.get(repos + "?status=a&status=b").status, 400);

    const std::string add = repos + "/new";
    auto fresh = b.get(add).body;
    // The blank form offers private visibility, the branch main and the pull policy any, so
    // sending it with just a name and a slug gives a private repository.
    EXPECT_TRUE(contains(fresh, "<option value=\"private\" selected>"));
    EXPECT_EQ(field(fresh, "default_branch"), "main");
    EXPECT_TRUE(contains(fresh, "<option value=\"any\" selected>"));
    EXPECT_FALSE(contains(fresh, "name=\"require_private_pulls\" type=\"checkbox\" value=\"true\" checked"));

    // Builds the fields in the order a later loop relies on: the slug is at index 3 and the branch
    // at 5. The description has blanks around it so each returned form can show that it was
    // trimmed. An empty policy leaves the field out, which differs from sending a blank one.
    auto form = [](std::string name, std::string slug, std::string visibility, std::string branch, std::string policy = "") {
        Fields f{{"name", name}, {"description", " d "},     {"about", ""},
                 {"slug", slug}, {"visibility", visibility}, {"default_branch", branch}};
        if (!policy.empty()) f.emplace_back("public_repo_pull_policy", policy);
        return f;
    };
    struct Case {
        std::string what;
        Fields fields;
        int status;
        std::string error;
        std::string field = "";  // the id of the field a shown error is said beside
    };
    // The name and the other required texts come first, so a blank branch is reported before a
    // capital in the visibility. A bad branch name is reported before a taken slug, since the
    // store is asked last. The reserved slug "settings" gives the form again with status 409, and
    // "tr-new.git" is refused by the rule on characters, unlike a team's slug with that ending.
    const std::vector<Case> refused = {
        {"name of spaces", form("  ", "tr-new", "private", "main"), 200, "Name, slug, visibility, and default branch are required.",
         "repo-name"},
        {"blank branch", form("New", "tr-new", "private", " "), 200, "Name, slug, visibility, and default branch are required.",
         "repo-default-branch"},
        {"capital visibility", form("New", "tr-new", "Public", "main"), 200, "Visibility must be public or private.", "repo-visibility"},
        {"unknown policy", form("New", "tr-new", "public", "main", "all"), 200, "Pull policy must be any, team, or owner.",
         "repo-pull-policy"},
        {"two dots in the branch", form("New", "tr-new", "public", "a..b"), 400, "default branch is not a valid Git branch name",
         "repo-default-branch"},
        // Two faults at once: required, visibility, policy, branch, then the store's slug rules.
        {"blank branch and capital visibility", form("New", "tr-new", "Public", " "), 200,
         "Name, slug, visibility, and default branch are required.", "repo-default-branch"},
        {"capital visibility and unknown policy", form("New", "tr-new", "Public", "main", "all"), 200,
         "Visibility must be public or private.", "repo-visibility"},
        {"unknown policy and two dots in the branch", form("New", "tr-new", "public", "a..b", "all"), 200,
         "Pull policy must be any, team, or owner.", "repo-pull-policy"},
        {"two dots in the branch and a taken slug", form("New", "TR-API", "public", "a..b"), 400,
         "default branch is not a valid Git branch name", "repo-default-branch"},
        {"slug of the team in capitals", form("New", "TR-API", "public", "main"), 200, "That slug is already in use.", "repo-slug"},
        {"slug with a slash", form("New", "tr/new", "public", "main"), 200,
         "Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'.", "repo-slug"},
        {"reserved slug", form("New", "settings", "public", "main"), 409, "reserved_repo_slug", "repo-slug"},
        // A reserved ending on a slug the rule refuses is the rule's to word, as the operation judges it.
        {"reserved ending with a dot", form("New", "tr-new.git", "public", "main"), 200,
         "Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
        {"name over its bound", form(std::string(201, 'n'), "tr-new", "public", "main"), 200,
         "id=\"repo-field-error\">Name must be at most 200 characters.</div>"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto r = post(b, add, c.fields, add);
        EXPECT_EQ(r.status, c.status) << r.body;
        // A form shown again, whatever its status, says it beside the field and keeps what was typed.
        if (c.status == 200 || !c.field.empty()) {
            // For the over-long name the expected text is a piece of the markup, which ties the
            // message to the element that holds it.
            EXPECT_TRUE(contains(unescaped(r.body), c.error)) << r.body;
            if (!c.field.empty()) webtest::expect_field_marked(r.body, c.field, c.error);
            EXPECT_EQ(field(r.body, "slug"), c.fields[3].second);
            // The branch is compared just for the 400 answers, whose fault is the branch itself.
            if (c.status == 400) { EXPECT_EQ(field(r.body, "default_branch"), c.fields[5].second); }
            EXPECT_EQ(field(r.body, "description"), "d") << "the entries come back trimmed";
        } else {
            EXPECT_EQ(error_detail(r.body), c.error);
        }
    }
    // The checkbox sends "true" when ticked. Any other word, here "on", makes the form unreadable,
    // so no form comes back to correct.
    auto on = form("New", "tr-new", "public", "main");
    on.emplace_back("require_private_pulls", "on");
    EXPECT_EQ(post(b, add, on, add).status, 422);
    EXPECT_EQ(count("repo where slug in ('tr-new', 'tr/new', 'settings')"), 0) << "no refused form stored a repository";

    // The texts come with blanks to be trimmed, and the policy is a lone blank, which must be
    // taken as not chosen and stored as any.
    auto made_fields = form(" Fresh ", " tr-fresh ", "public", "trunk", " ");
    made_fields.emplace_back("require_private_pulls", "true");
    auto made = post(b, add, made_fields, add);
    // Fatal on failure: the UUID cut from the address below would be meaningless, and substr would
    // throw on an empty one.
    ASSERT_EQ(made.status, 303) << made.body;
    const std::string at = made.header("location").value_or("");
    const auto fresh_uuid = at.substr(std::string("/staff/repos/").size());
    // The repository belongs to the team while the staff user is recorded as its creator.
    // Fast-forward is required although the form did not mention it.
    EXPECT_EQ(count("repo where uuid = '" + fresh_uuid + "' and team_id = " + tid(team) + " and created_by_id = " + id(staff) +
                    " and name = 'Fresh' and description = 'd' and slug = 'tr-fresh' and public_repo_pull_policy = 'any'"
                    " and require_fastforward and require_private_pulls and default_branch = 'trunk'"),
              1);
    EXPECT_EQ(count("team_member where team_id = " + tid(team) + " and user_id = " + id(staff)), 0)
        << "the creator need not belong to the team";
    EXPECT_EQ(count("event where kind = 'repo-created' and 'team:" + tid(team) + "' = any(scopes) and summary->>'repo_slug' = 'tr-fresh'"),
              1);
    // Each repository lies in a directory named by its UUID, below one named by the UUID's first
    // three characters.
    const auto dir = std::filesystem::path(srv->repos_dir()) / fresh_uuid.substr(0, 3) / fresh_uuid;
    EXPECT_TRUE(std::filesystem::exists(dir / "HEAD")) << dir;
    // A bare repository keeps HEAD as a small text file that names the branch, so the chosen
    // default branch can be read from it without running Git.
    EXPECT_TRUE(contains(read_file(dir / "HEAD"), "refs/heads/trunk"));
    EXPECT_TRUE(contains(b.get(at).body, "Repo created."));
    // The second request must no longer show the notice, so this line has to follow the one that
    // used it up.
    EXPECT_FALSE(contains(b.get(at).body, "Repo created."));
    // The token is taken from the first team's form and accepted for the other team, as it is not
    // bound to the page it came from.
    EXPECT_EQ(post(b, path(other) + "/repos/new", form("Fresh", "tr-fresh", "private", "main"), add).status, 303)
        << "the same slug in another team is free";
    EXPECT_TRUE(contains(b.get(path(world->team("tr-none")) + "/repos").body, "The team has no repositories yet."));
}

// The staff team writes whose event the store refuses: the change is made, its answer is as ever, and the lost
// event is told at warn with its kind; a write the store itself refuses is a logged 500 and changes nothing.
TEST_F(WebStaffTeam, AnEventOrAWriteTheStoreRefusesIsToldAsItsKindGives) {
    auto staff = world->user("te_staff", {.staff = true});
    auto ann = world->user("te_ann");
    auto bea = world->user("te_bea");
    auto team = world->team("te-team", {{ann, models::TeamMemberRole::Owner}});
    auto b = as(staff);
    const std::string members = path(team) + "/members";
    // Describes a trigger to put in the way, the post to make meanwhile, and what must hold
    // afterwards.
    struct Case {
        std::string what, table, when, body;  // the trigger: before `when` on `table`, its function's body
        std::string target;
        Fields fields;
        std::string page;  // the page the post's token comes from
        int status;
        std::string check;  // a count that must be 1 afterwards
        std::vector<std::pair<std::string, std::string>> lines;
    };
    // The cases follow one user through the team: added, made owner, removed, and then a new
    // addition that the store refuses. The last check can ask that she is no member because the
    // removal before it went through. Ann stays owner throughout, so removing bea meets no rule
    // about the last owner.
    const std::vector<Case> cases = {
        {"a team whose event is refused",
         "event",
         "insert",
         webtest::refuse_event_body("team-created"),
         "/staff/teams/new",
         {{"name", "Made"}, {"slug", "te-made"}},
         "/staff/teams/new",
         303,
         "team where slug = 'te-made'",
         webtest::event_lost_lines("team-created")},
        {"a member whose event is refused",
         "event",
         "insert",
         webtest::refuse_event_body("member-added"),
         members + "/new",
         {{"user_ref", "te_bea"}, {"role", "member"}},
         members + "/new",
         303,
         "team_member where user_id = " + id(bea) + " and role = 'member'",
         webtest::event_lost_lines("member-added")},
        {"a role change whose event is refused",
         "event",
         "insert",
         webtest::refuse_event_body("member-role-updated"),
         members + "/" + uuid(bea),
         {{"role", "owner"}},
         members,
         303,
         "team_member where user_id = " + id(bea) + " and role = 'owner'",
         webtest::event_lost_lines("member-role-updated")},
        {"a removal whose event is refused",
         "event",
         "insert",
         webtest::refuse_event_body("member-removed"),
         members + "/" + uuid(bea) + "/remove",
         {},
         members,
         303,
         "team t where slug = 'te-team' and not exists (select 1 from team_member m where m.team_id = t.id and m.user_id = " + id(bea) +
             ")",
         webtest::event_lost_lines("member-removed")},
        {"a member the store refuses",
         "team_member",
         "insert",
         "raise exception 'refused by the test';",
         members + "/new",
         {{"user_ref", "te_bea"}, {"role", "member"}},
         members + "/new",
         500,
         "team t where slug = 'te-team' and not exists (select 1 from team_member m where m.team_id = t.id and m.user_id = " + id(bea) +
             ")",
         webtest::internal_lines(members + "/new")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the trigger exists, so loading the page cannot be what fails.
        const std::string form_token = token(b, c.page);
        // The SQL is run through a small function that captures nothing, which works because
        // `world` is a static of the suite. The call gives back the answer together with the
        // server's output for that post.
        const auto [r, tail] = webtest::post_while_refused(
            *srv, [](const std::string& sql) { world->exec(sql); }, b, c.target, c.fields, form_token, "refuse_write",
            webtest::refusal_sql("refuse_write", "before " + c.when + " on " + c.table, c.body));
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
        // Each check is worded so that success is a count of one. Where a membership must be
        // absent, the team is counted on condition that no such row exists, since counting the
        // membership itself would give 0.
        EXPECT_EQ(count(c.check), 1);
        // A lost event must be told though the user saw a normal redirect; without the log line
        // nobody would learn of it.
        webtest::expect_told(tail, c.lines);
    }
}

// A team write whose row a rule of the store refuses: only the slug index is said on the form, a reserved slug
// is its 409 page whatever let it through, and any other rule named is its own 409 page; nothing is stored.
TEST_F(WebStaffTeam, ARuleTheStoreNamesIsAnsweredAsThatRule) {
    auto staff = world->user("tn_staff", {.staff = true});
    auto team = world->team("tn-team");
    auto b = as(staff);
    // Builds a trigger body that raises an error with the code and constraint name a real index or
    // check would report. The server can't tell it from the real thing, so rules can be tried that
    // its own checks would otherwise catch first.
    const auto raising = [](const std::string& errcode, const std::string& constraint) {
        return "raise exception using errcode = '" + errcode + "', constraint = '" + constraint + "';";
    };
    struct Case {
        std::string what, when, body;  // the trigger on team: before `when`, its function's body
        std::string target;
        int status;
        std::string text;  // the form's message (200), or the error page's detail
    };
    // The name of the constraint decides the answer, not the kind of statement: each rule is tried
    // on an insert and on an update with the same result. The made-up rule at the end shows that a
    // name the server has no special case for is still passed on in the 409 page.
    const std::vector<Case> cases = {
        {"a creation the slug index refuses", "insert", raising("unique_violation", "unique_team_slug"), "/staff/teams/new", 200,
         "That slug is already in use."},
        {"a creation the slug check refuses", "insert", raising("check_violation", "valid_team_slug"), "/staff/teams/new", 409,
         "conflict: valid_team_slug"},
        {"a creation the reserved check refuses", "insert", raising("check_violation", "reserved_team_slug"), "/staff/teams/new", 409,
         "conflict: reserved_team_slug"},
        {"a creation another rule refuses", "insert", raising("check_violation", "team_rule_by_test"), "/staff/teams/new", 409,
         "conflict: team_rule_by_test"},
        {"a change the slug index refuses", "update", raising("unique_violation", "unique_team_slug"), path(team), 200,
         "That slug is already in use."},
        {"a change the slug check refuses", "update", raising("check_violation", "valid_team_slug"), path(team), 409,
         "conflict: valid_team_slug"},
        {"a change the reserved check refuses", "update", raising("check_violation", "reserved_team_slug"), path(team), 409,
         "conflict: reserved_team_slug"},
        {"a change another rule refuses", "update", raising("check_violation", "team_rule_by_test"), path(team), 409,
         "conflict: team_rule_by_test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The page and the post share one address here, so the target also serves as the source of
        // the token.
        const std::string form_token = token(b, c.target);
        // The fields are in good order and the slug is free, so the trigger is the one thing that
        // can refuse the write.
        const auto [r, tail] = webtest::post_while_refused(
            *srv, [](const std::string& sql) { world->exec(sql); }, b, c.target,
            {{"name", "Renamed"}, {"slug", "tn-new"}, {"is_active", "true"}}, form_token, "refuse_write",
            webtest::refusal_sql("refuse_write", "before " + c.when + " on team", c.body));
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
        if (c.status == 200) {
            EXPECT_TRUE(contains(unescaped(r.body), c.text)) << r.body;
            // The entry must survive although the refusal came from the store and not from the
            // server's own check of the form.
            EXPECT_EQ(field(r.body, "slug"), "tn-new") << "the typed slug is kept";
            webtest::expect_field_marked(r.body, "team-slug", c.text);
        } else {
            EXPECT_EQ(error_detail(r.body), c.text);
        }
        // Checked for both kinds of case: after a refused creation there is no new team, and after
        // a refused change the old row has both its slug and its name.
        EXPECT_EQ(count("team where slug = 'tn-new'"), 0);
        EXPECT_EQ(count("team where id = " + tid(team) + " and slug = 'tn-team' and name = 'tn-team team'"), 1);
        // The list is empty: a rule named by the store is an answer for the user, not a failure of
        // the server, so no log line is expected as in the test above.
        webtest::expect_told(tail, {});
    }
}

}  // namespace
