// Timer pages over HTTP against the real server: who reaches the timers of which team or repository on each of
// the five surfaces, the owner a path names, the form's refusals and what a create or an update stores, the
// reactivation rule judged on the locked row, deletes, paging; and a person's own timers under /profile/timers.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vtest/server_log.hpp"
#include "vtest/world.hpp"
#include "page_fixture.hpp"
#include "../shared/web_support.hpp"

namespace {

using webtest::Browser;
using webtest::error_detail;
using webtest::unescaped;

// Plain substring test on the text as given; callers pass a page through `unescaped` first when
// the part they look for holds characters the page may have escaped.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// Counts matches that do not overlap: after a hit the search resumes behind it, so "aa" is found
// once in "aaa". `part` must not be empty, since the search moves on by its length.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

using Fields = std::vector<std::pair<std::string, std::string>>;
using Expect = std::pair<int, std::string>;  // status, and an error page's detail or a re-rendered form's error

// A named array rather than a literal, because a string literal cannot be a template argument
// while an array with static storage can.
constexpr char kTag[] = "webtimer";
// The helpers fall in three groups: `seed`, `text` and `row_of` go straight to the database,
// `outcome` reduces an answer to a comparable pair, and `after_form`, `with`, `plus` and `form_of`
// build the fields to post. Tests therefore check stored rows without relying on the pages they
// are testing.
class WebTimer : public webtest::PageSuite<kTag> {
protected:
    static std::string uuid_of(const models::Repo& r) { return r.uuid.to_string(); }
    // A team's uuid sits one wrapper deeper than a repository's, hence the two overloads under one
    // name.
    static std::string uuid_of(const models::Team& t) { return t.uuid.value.to_string(); }

    // `sql` is taken by value so that the coroutine frame owns it while the query is suspended.
    // The statement must name its text column `t`.
    static boost::asio::awaitable<std::string> text_query(std::string sql) {
        auto db = world->db();
        auto row = co_await db.query_opt(sql);
        if (!row || !*row) co_return std::string("<none>");
        co_return (*row)->get<std::string>("t");
    }
    // Runs the coroutine to its end, so that synchronous test code can use the answer at once.
    static std::string text(const std::string& sql) { return world->run(text_query(sql)); }

    // A stored timer; `owner` is "team_id = ..", "repo_id = .." or "" for a personal one.
    static std::string seed(const models::User& creator, const std::string& owner_column, std::int64_t owner_id, const std::string& message,
                            const std::string& status = "active", const std::string& next_run = "now() + interval '1 hour'") {
        // `owner_column` is "team" or "repo"; with any other value both columns stay null,
        // `owner_id` is ignored and the timer is a personal one.
        std::string team = owner_column == "team" ? std::to_string(owner_id) : "null";
        std::string repo = owner_column == "repo" ? std::to_string(owner_id) : "null";
        // The texts are spliced in unescaped, so a message must hold no single quote. `next_run`
        // goes in without quotes as an SQL expression: "null" stores a real null and "now() + ..."
        // is evaluated by the database. The schedule is always an interval of 3600 seconds, and
        // the new row's uuid comes back for use in paths.
        return text(
            "insert into timer (created_by_id, team_id, repo_id, message, schedule_kind, every_seconds, status, next_run_at) values (" +
            std::to_string(creator.id.value) + ", " + team + ", " + repo + ", '" + message + "', 'interval', 3600, '" + status + "', " +
            next_run + ") returning uuid::text as t");
    }
    // `concat_ws` leaves nulls out, which would shift later fields, so each nullable column is
    // replaced by '-' to hold its place. The message comes first, which lets a test cut it off at
    // the first '|' and compare the rest.
    static std::string row_of(const std::string& uuid) {
        return text(
            "select concat_ws('|', message, status, schedule_kind, coalesce(run_at::text, '-'), coalesce(every_seconds::text, '-'), "
            "coalesce(time_of_day::text, '-'), coalesce(days_of_week::text, '-'), timezone, coalesce(next_run_at::text, '-')) as t "
            "from timer where uuid = '" +
            uuid + "'");
    }

    // The status and the text that matters of an answer: a 200 form's error, an error page's detail, a
    // redirect's target.
    static Expect outcome(const vtest::HttpResponse& r) {
        // A refused form is answered with 200 as well, so the status alone cannot tell success
        // from refusal. The error text is what separates them, and an empty one means a page
        // without a form error.
        if (r.status == 200) {
            std::smatch m;
            // The unescaped text needs a name: the match refers into the string it searched, so
            // that string must live until the match has been read.
            std::string body = unescaped(r.body);
            static const std::regex error_re("data-page-error>([^<]*)<");
            if (std::regex_search(body, m, error_re)) return {200, m[1]};
            return {200, ""};
        }
        // Redirects to sign-in are reduced to "signin", whatever follows "/signin" in their
        // target; any other target is compared in full.
        if (r.status == 303) {
            auto loc = r.header("location").value_or("");
            return {303, loc.starts_with("/signin") ? "signin" : loc};
        }
        // 422 and 415 are reported by status alone, with no detail read from their bodies. Other
        // answers from 400 up, the 5xx ones included, are compared together with the error page's
        // detail.
        if (r.status >= 400 && r.status != 422 && r.status != 415) return {r.status, error_detail(r.body)};
        return {r.status, ""};
    }

    // A complete one-off form that is accepted as it stands when message, duration and token are
    // good. Refusal cases start from it and spoil single fields, so that the spoiled field is what
    // gets refused.
    static Fields after_form(const std::string& token, const std::string& message, const std::string& run_in = "5m") {
        return {{"message", message}, {"schedule_kind", "once"}, {"once_kind", "after"}, {"run_in", run_in},
                {"timezone", "UTC"},  {"status", "active"},      {"csrf_token", token}};
    }
    // Appends without looking for the name, which is how a field such as `days_of_week` gets
    // posted several times.
    static Fields plus(Fields f, const Fields& more) {
        f.insert(f.end(), more.begin(), more.end());
        return f;
    }
    // Overwrites each field of a given name and appends it when absent. `f` is a copy, so the base
    // form stays usable for the next case. A name listed twice in `more` ends up once, with its
    // last value, because the second pass finds the field the first one added; repeated fields
    // need `plus`.
    static Fields with(Fields f, const Fields& more) {
        for (const auto& [k, v] : more) {
            bool replaced = false;
            for (auto& [fk, fv] : f)
                if (fk == k) fv = v, replaced = true;
            if (!replaced) f.emplace_back(k, v);
        }
        return f;
    }
    // The form a page shows, as it would be posted back unchanged.
    static Fields form_of(const std::string& html) {
        // Takes the current values from the page's markup, so posting the result back is what a
        // user does who opens a timer and saves it untouched.
        Fields f;
        std::string body = unescaped(html);
        // Returns the value of the first input with this name, or an empty string when there is
        // none. The pattern excludes '>' between name and value, so it cannot run on into a later
        // tag.
        auto value = [&](const std::string& name) {
            std::smatch vm;
            if (std::regex_search(body, vm, std::regex("name=\"" + name + "\"[^>]*? value=\"([^\"]*)\""))) return std::string(vm[1]);
            return std::string();
        };
        // Text inputs are posted even when empty, as a browser does, so fields belonging to a
        // schedule kind that was not chosen are in the form too.
        for (const char* name : {"run_in", "run_at", "every", "time_of_day", "timezone"}) f.emplace_back(name, value(name));
        std::smatch m;
        // The text is matched up to the next '<' in the already unescaped page, so this works for
        // messages without that character.
        if (std::regex_search(body, m, std::regex("<textarea[^>]*name=\"message\"[^>]*>([^<]*)</textarea>")))
            f.emplace_back("message", m[1]);
        // Only the checked radio of each group is sent. A group with nothing checked adds no field
        // at all, again as a browser behaves.
        for (const char* radio : {"schedule_kind", "once_kind", "repeat_kind"}) {
            if (std::regex_search(body, m, std::regex(std::string("name=\"") + radio + "\" id=\"[^\"]*\" value=\"([^\"]*)\" checked")))
                f.emplace_back(radio, m[1]);
        }
        // The pattern relies on the order name, id, value, checked in the markup. Each checked day
        // becomes a field of its own, in page order.
        static const std::regex day_re("name=\"days_of_week\" id=\"[^\"]*\" value=\"([^\"]*)\" checked");
        for (auto it = std::sregex_iterator(body.begin(), body.end(), day_re); it != std::sregex_iterator(); ++it)
            f.emplace_back("days_of_week", (*it)[1]);
        // Takes the first selected option of the whole page as the status. For a finished timer
        // this gives "completed", a value the form shows but does not accept back.
        if (std::regex_search(body, m, std::regex("<option value=\"([^\"]*)\" selected>"))) f.emplace_back("status", m[1]);
        f.emplace_back("csrf_token", Browser::form_value(body, "csrf_token"));
        return f;
    }
};

// Walks a table of paths against six viewers. For each pair it opens the list and the new-timer
// form, and where the form is refused it also posts, to show that the refusal holds for writes.
TEST_F(WebTimer, ScopeAccessFollowsTheTimerRightsOfEachOwner) {
    auto creator = world->user("tm-creator");
    auto outsider = world->user("tm-outsider");
    auto member = world->user("tm-member");
    auto owner = world->user("tm-owner");
    auto staff = world->user("tm-staff", {.staff = true});
    // `creator` is no member of the team and `owner` owns none of the personal repositories, so a
    // right on one kind of owner cannot be mistaken for a right on the other.
    auto team = world->team("tm-crew", {{owner, models::TeamMemberRole::Owner}, {member, models::TeamMemberRole::Member}});
    auto pub = world->repo(creator, "tm-pub");
    auto priv = world->repo(creator, "tm-priv", {.visibility = models::RepoVisibility::Private});
    auto arch = world->alter_repo(world->repo(creator, "tm-arch"), "status = 'archived'");
    auto gone = world->alter_repo(world->repo(creator, "tm-gone"), "status = 'deleted'");
    auto tpub = world->repo(owner, "tm-tpub", {.team = team.id});
    auto tpriv = world->repo(owner, "tm-tpriv", {.team = team.id, .visibility = models::RepoVisibility::Private});
    auto tarch = world->alter_repo(world->repo(owner, "tm-tarch", {.team = team.id}), "status = 'archived'");
    // Only the active flag is cleared here, the status being left alone. The table expects the
    // same 404 as for a deleted repository.
    auto tidle = world->alter_repo(world->repo(owner, "tm-tidle", {.team = team.id}), "is_active = false");

    // The position in this list is the column in every row of the table below: 0 is not signed in,
    // 1 the outsider, 2 the team member, 3 the team owner, 4 the creator of the personal
    // repositories, 5 staff. Reordering it means reordering all rows.
    const std::vector<std::optional<models::User>> viewers = {std::nullopt, outsider, member, owner, creator, staff};
    // An `Expect` with status 200 and no text stands for a page that opened without a form error.
    const Expect in{200, ""}, signin{303, "signin"}, gone404{404, "not found: repo"};
    const Expect repo_owner{403, "forbidden: repo_owner"}, team_member{403, "forbidden: team_member"};
    const Expect team_owner{403, "forbidden: team_owner"}, staff_only{403, "forbidden: staff_only"};
    const Expect archived{403, "forbidden: repo_archived"};
    auto personal = [](const models::Repo& r) { return "/profile/repos/" + uuid_of(r) + "/timers"; };
    auto team_repo = [&](const models::Repo& r) { return "/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(r) + "/timers"; };
    auto staff_repo = [](const models::Repo& r) { return "/staff/repos/" + uuid_of(r) + "/timers"; };
    // The two vectors need one entry per viewer, since the loop indexes them by viewer without
    // checking their size.
    struct Row {
        std::string path;
        std::vector<Expect> list, change;  // per viewer: the list page, and the new-timer form
    };
    // The expectations also fix the order of the checks. Sign-in comes before everything. A right
    // is judged before the archive state: on the archived personal repository the outsider's form
    // gets "repo_owner", the creator's "repo_archived". A deleted or inactive repository is a 404
    // to any signed-in viewer on the profile pages, but on the staff pages others are told
    // "staff_only" first and only staff see the 404.
    const std::vector<Row> rows = {
        // Those who stand in a repository see its timers (the creator of a personal one, any member of the
        // owning team, staff), its writers change them; a private one a viewer cannot read refuses them alike.
        {personal(pub), {signin, repo_owner, repo_owner, repo_owner, in, in}, {signin, repo_owner, repo_owner, repo_owner, in, in}},
        {personal(priv), {signin, repo_owner, repo_owner, repo_owner, in, in}, {signin, repo_owner, repo_owner, repo_owner, in, in}},
        {personal(arch),
         {signin, repo_owner, repo_owner, repo_owner, in, in},
         {signin, repo_owner, repo_owner, repo_owner, archived, archived}},
        {personal(gone), {signin, gone404, gone404, gone404, gone404, gone404}, {signin, gone404, gone404, gone404, gone404, gone404}},
        {team_repo(tpub), {signin, team_member, in, in, team_member, in}, {signin, team_member, in, in, team_member, in}},
        {team_repo(tpriv), {signin, team_member, in, in, team_member, in}, {signin, team_member, in, in, team_member, in}},
        {team_repo(tarch),
         {signin, team_member, in, in, team_member, in},
         {signin, team_member, archived, archived, team_member, archived}},
        {team_repo(tidle), {signin, gone404, gone404, gone404, gone404, gone404}, {signin, gone404, gone404, gone404, gone404, gone404}},
        // A team's timers are its owners' and staff's, on the profile pages as on the staff pages.
        {"/profile/teams/" + uuid_of(team) + "/timers",
         {signin, team_owner, team_owner, in, team_owner, in},
         {signin, team_owner, team_owner, in, team_owner, in}},
        {"/staff/teams/" + uuid_of(team) + "/timers",
         {signin, staff_only, staff_only, staff_only, staff_only, in},
         {signin, staff_only, staff_only, staff_only, staff_only, in}},
        {staff_repo(tpriv),
         {signin, staff_only, staff_only, staff_only, staff_only, in},
         {signin, staff_only, staff_only, staff_only, staff_only, in}},
        {staff_repo(arch),
         {signin, staff_only, staff_only, staff_only, staff_only, in},
         {signin, staff_only, staff_only, staff_only, staff_only, archived}},
        {staff_repo(gone),
         {signin, staff_only, staff_only, staff_only, staff_only, gone404},
         {signin, staff_only, staff_only, staff_only, staff_only, gone404}},
    };
    for (const auto& row : rows) {
        for (std::size_t who = 0; who < viewers.size(); ++who) {
            SCOPED_TRACE(row.path + " as viewer " + std::to_string(who));
            // A new browser for each pair, so that no session or pending notice carries over from
            // one viewer to the next.
            Browser b = viewers[who] ? as(*viewers[who]) : Browser(*srv);
            auto list = b.get(row.path);
            EXPECT_EQ(outcome(list), row.list[who]);
            EXPECT_EQ(outcome(b.get(row.path + "/new")), row.change[who]);
            // The list offers the form exactly to those the form admits.
            if (list.status == 200) { EXPECT_EQ(contains(list.body, "New timer"), row.change[who] == in); }
            // A post is refused alike, and stores nothing.
            if (viewers[who] && row.change[who] != in) {
                // The count is taken just before the post, so the check below covers this one
                // request. The token is a valid one taken from /profile, a page the viewer can
                // open, which leaves the missing right or the archive state as the reason for the
                // refusal.
                auto before = count("timer");
                auto posted = b.post_form(row.path, after_form(b.csrf_token("/profile"), "nope"));
                EXPECT_EQ(outcome(posted), row.change[who]);
                EXPECT_EQ(count("timer"), before);
            }
        }
    }
}

TEST_F(WebTimer, PathsNameTheirOwnerOrNothing) {
    auto lead = world->user("tp-lead");
    auto staff = world->user("tp-staff", {.staff = true});
    auto team = world->team("tp-crew", {{lead, models::TeamMemberRole::Owner}});
    auto other = world->team("tp-other", {{lead, models::TeamMemberRole::Owner}});
    // One person holds the rights to all three repositories and both teams. A 404 below therefore
    // comes from the path naming the wrong owner, not from a lack of access.
    auto mine = world->repo(lead, "tp-mine");
    auto theirs = world->repo(lead, "tp-theirs", {.team = team.id});
    auto elsewhere = world->repo(lead, "tp-elsewhere", {.team = other.id});
    // One timer for each kind of owner, so that each can be tried on a surface that belongs to
    // another kind.
    const auto team_timer = seed(lead, "team", team.id.value, "team timer");
    const auto repo_timer = seed(lead, "repo", theirs.id.value, "repo timer");
    const auto personal_timer = seed(lead, "", 0, "personal timer");
    Browser b = as(lead);
    const std::string T = uuid_of(team);
    // A repository of the wrong owner reads as plain "repo" not found, while an id that matches
    // nothing is quoted in the message. With both ids bad, as in "zz" and "yy", the repository is
    // the one reported. For timers a malformed id is quoted, and a well-formed but unknown one
    // gives "not_found".
    const std::vector<std::pair<std::string, Expect>> cases = {
        {"/profile/repos/" + uuid_of(theirs) + "/timers", {404, "not found: repo"}},
        {"/profile/teams/" + T + "/repos/" + uuid_of(mine) + "/timers", {404, "not found: repo"}},
        {"/profile/teams/" + T + "/repos/" + uuid_of(elsewhere) + "/timers", {404, "not found: repo"}},
        {"/profile/repos/not-a-uuid/timers", {404, "not found: repo with uuid 'not-a-uuid' not found"}},
        {"/profile/repos/00000000-0000-0000-0000-000000000001/timers",
         {404, "not found: repo with uuid '00000000-0000-0000-0000-000000000001' not found"}},
        {"/profile/teams/zz/repos/" + uuid_of(theirs) + "/timers", {404, "not found: team with uuid 'zz' not found"}},
        {"/profile/teams/zz/repos/yy/timers", {404, "not found: repo with uuid 'yy' not found"}},
        {"/profile/teams/00000000-0000-0000-0000-000000000002/timers",
         {404, "not found: team with uuid '00000000-0000-0000-0000-000000000002' not found"}},
        // A timer opens only on a surface of its own owner.
        {"/profile/teams/" + T + "/timers/" + team_timer, {200, ""}},
        {"/profile/teams/" + T + "/timers/" + repo_timer, {404, "not found: timer"}},
        {"/profile/teams/" + T + "/timers/" + personal_timer, {404, "not found: timer"}},
        {"/profile/teams/" + T + "/repos/" + uuid_of(theirs) + "/timers/" + repo_timer, {200, ""}},
        {"/profile/teams/" + T + "/repos/" + uuid_of(theirs) + "/timers/" + team_timer, {404, "not found: timer"}},
        {"/profile/teams/" + T + "/timers/nope", {404, "not found: timer with uuid 'nope' not found"}},
        {"/profile/teams/" + T + "/timers/00000000-0000-0000-0000-000000000003", {404, "not found: not_found"}},
    };
    for (const auto& [path, expect] : cases) EXPECT_EQ(outcome(b.get(path)), expect) << path;
    // Staff: any repository on the staff surface, which holds no team for it.
    auto staff_page = as(staff).get("/staff/repos/" + uuid_of(theirs) + "/timers");
    // This staff user is not in the team, yet the page opens through the staff path.
    EXPECT_EQ(staff_page.status, 200);
    // The link back must stay on the staff surface and not lead to the team's profile pages.
    EXPECT_TRUE(contains(unescaped(staff_page.body), "href=\"/staff/repos/" + uuid_of(theirs) + "\""));
    EXPECT_TRUE(contains(staff_page.body, "repo timer"));

    // An upper-case UUID resolves, and what the page links and redirects to is the canonical path.
    std::string upper = T;
    // `std::toupper` is undefined for negative values, so the character is made unsigned before
    // the call.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto page = b.get("/profile/teams/" + upper + "/timers");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(unescaped(page.body), "href=\"/profile/teams/" + T + "/timers/new\""));
    auto created = b.post_form("/profile/teams/" + upper + "/timers", after_form(b.csrf_token("/profile"), "canonical"));
    // The post goes to the upper-case path, yet the redirect names the lower-case one: the path is
    // rebuilt from the team found and not copied from the request.
    EXPECT_EQ(outcome(created), (Expect{303, "/profile/teams/" + T + "/timers"}));
    // The trail of a team repository's timers, down to the form.
    auto form = unescaped(b.get("/profile/teams/" + T + "/repos/" + uuid_of(theirs) + "/timers/" + repo_timer).body);
    // Each crumb is recorded as "text@target", so labels, links and their order are compared in
    // one go.
    std::vector<std::string> crumbs;
    // The link part is optional. The last crumb has none, its first group stays empty, and it is
    // recorded as "Edit@".
    static const std::regex crumb_re("class=\"breadcrumb-item[^\"]*\"[^>]*>(?:<a href=\"([^\"]*)\">)?([^<]*)");
    // The iterators point into `form`, which is why the page was stored in a variable before the
    // search.
    for (auto it = std::sregex_iterator(form.begin(), form.end(), crumb_re); it != std::sregex_iterator(); ++it)
        crumbs.push_back(std::string((*it)[2]) + "@" + std::string((*it)[1]));
    EXPECT_EQ(crumbs, (std::vector<std::string>{"tp-lead@/profile", "Teams@/profile/teams", team.name + "@/profile/teams/" + T,
                                                "tp-theirs@/profile/teams/" + T + "/repos/" + uuid_of(theirs),
                                                "Timers@/profile/teams/" + T + "/repos/" + uuid_of(theirs) + "/timers", "Edit@"}));
}

// Each refusal comes back over the form and beside the one field it is about (its control marked invalid and
// described by the text), what was typed kept: on a team's timers and on a person's own, created or updated.
TEST_F(WebTimer, RefusedFormsComeBackWithTheirMessageAndStoreNothing) {
    auto lead = world->user("tf-lead");
    auto team = world->team("tf-crew", {{lead, models::TeamMemberRole::Owner}});
    const std::string base = "/profile/teams/" + uuid_of(team) + "/timers";
    Browser b = as(lead);
    // The same token serves every post of this test, so a used token must remain valid for the
    // session.
    const std::string token = b.csrf_token("/profile");
    // Has neither `run_at` nor `timezone`; each case that uses it adds what it wants judged.
    const Fields once_at = {{"message", "m"}, {"schedule_kind", "once"}, {"once_kind", "at"}, {"status", "active"}, {"csrf_token", token}};
    // Has no day on purpose, so posted as it is it meets the rule that at least one day is needed.
    // The case with eight days names Monday twice: it is refused although only seven different
    // days were chosen, so the limit counts the posted fields.
    const Fields calendar = {{"message", "m"},         {"schedule_kind", "interval"}, {"repeat_kind", "calendar"},
                             {"time_of_day", "07:30"}, {"timezone", "Europe/Berlin"}, {"status", "active"},
                             {"csrf_token", token}};
    struct Case {
        Fields fields;
        std::string message;
        // Ties the message to its place on the page: the right text beside the wrong field fails
        // the test.
        std::string marked;  // the id of the text beside the field
    };
    // The two clock-change cases rest on real dates. On 2030-03-31 Berlin jumps from 02:00 to
    // 03:00, so 02:30 does not exist; on 2030-11-03 New York falls back from 02:00 to 01:00, so
    // 01:30 comes twice. The 4001 characters are one past the limit, and a message of blanks
    // counts as missing, which shows that it is trimmed before it is judged.
    const std::vector<Case> cases = {
        {with(after_form(token, "   "), {}), "A timer message is required.", "timer-message-error"},
        {with(after_form(token, std::string(4001, 'x')), {}), "A timer message must be 4000 characters or fewer.", "timer-message-error"},
        {with(after_form(token, "m"), {{"status", "Active"}}),
         "'Active' is not a valid timer status; use 'active', 'paused', or 'cancelled'.", "timer-status-error"},
        {with(after_form(token, "m"), {{"status", "completed"}}),
         "'completed' is not a valid timer status; use 'active', 'paused', or 'cancelled'.", "timer-status-error"},
        {with(after_form(token, "m"), {{"status", ""}}), "'' is not a valid timer status; use 'active', 'paused', or 'cancelled'.",
         "timer-status-error"},
        {with(after_form(token, " "), {{"run_in", "soon"}}), "A timer message is required.", "timer-message-error"},
        // Two faults at once: the message, then the status, then the schedule.
        {with(after_form(token, " "), {{"status", "Active"}}), "A timer message is required.", "timer-message-error"},
        {with(after_form(token, "m"), {{"status", "completed"}, {"run_in", "soon"}}),
         "'completed' is not a valid timer status; use 'active', 'paused', or 'cancelled'.", "timer-status-error"},
        {with(after_form(token, "m"), {{"run_in", "soon"}}), "'soon' is not a valid duration; use a form like '5m', '2h', or '1d'.",
         "timer-run-in-error"},
        {with(after_form(token, "m"), {{"run_in", ""}}), "A 'once' timer requires 'run_at'.", "timer-run-in-error"},
        {with(once_at, {{"run_at", "2001-01-01T10:00"}, {"timezone", "Europe/Berlin"}}),
         "'run_at' must be in the future for a 'once' timer.", "timer-run-at-error"},
        {with(once_at, {{"run_at", "tomorrow"}, {"timezone", "Europe/Berlin"}}), "Enter a valid date and time for the timer to fire.",
         "timer-run-at-error"},
        {with(once_at, {{"run_at", "2030-03-31T02:30"}, {"timezone", "Europe/Berlin"}}),
         "'2030-03-31T02:30' does not exist in Europe/Berlin because the clocks change; choose another time.", "timer-run-at-error"},
        {with(once_at, {{"run_at", "2030-11-03T01:30"}, {"timezone", "America/New_York"}}),
         "'2030-11-03T01:30' occurs twice in America/New_York because the clocks change; choose another time.", "timer-run-at-error"},
        {with(once_at, {{"run_at", "2040-01-01T10:00"}, {"timezone", ""}}), "'' is not a known IANA timezone name.",
         "timer-timezone-error"},
        {with(calendar, {{"timezone", "Mars/Olympus"}, {"days_of_week", "Mon"}}), "'Mars/Olympus' is not a known IANA timezone name.",
         "timer-timezone-error"},
        {with(calendar, {}), "'days_of_week' must contain at least one day; use 'all' for every day.", "timer-days-error"},
        {plus(calendar, {{"days_of_week", "Mon"},
                         {"days_of_week", "Tue"},
                         {"days_of_week", "Wed"},
                         {"days_of_week", "Thu"},
                         {"days_of_week", "Fri"},
                         {"days_of_week", "Sat"},
                         {"days_of_week", "Sun"},
                         {"days_of_week", "Mon"}}),
         "Choose at most seven days of the week.", "timer-days-error"},
        {with(calendar, {{"time_of_day", "25:00"}, {"days_of_week", "Mon"}}), "Enter a valid time of day for the timer to repeat.",
         "timer-time-of-day-error"},
        // Faults in two fields: the form's own reading comes first (the date and time before the zone, the time of
        // day before the zone and the days), then the zone before the schedule's own rules (a past time).
        {with(once_at, {{"run_at", "tomorrow"}, {"timezone", "Mars/Olympus"}}), "Enter a valid date and time for the timer to fire.",
         "timer-run-at-error"},
        {with(once_at, {{"run_at", "2001-01-01T10:00"}, {"timezone", "Mars/Olympus"}}), "'Mars/Olympus' is not a known IANA timezone name.",
         "timer-timezone-error"},
        {with(calendar, {{"time_of_day", "25:00"}, {"timezone", "Mars/Olympus"}}), "Enter a valid time of day for the timer to repeat.",
         "timer-time-of-day-error"},
        {with(calendar, {{"repeat_kind", "every"}, {"every", "0s"}}), "The repeating duration must be at least one second.",
         "timer-every-error"},
        {with(calendar, {{"repeat_kind", "hourly"}}), "Choose whether the timer should repeat every duration or at a time of day.",
         "timer-repeat-kind-error"},
        {with(once_at, {{"once_kind", "later"}}), "Choose whether the timer should fire after a duration or at a specific time.",
         "timer-once-kind-error"},
        {with(after_form(token, "m"), {{"schedule_kind", "weekly"}}), "'weekly' is not a valid schedule kind; use 'once' or 'interval'.",
         "timer-schedule-kind-error"},
    };
    // Seeded before the count is taken, so the count includes it and any change afterwards comes
    // from the posts.
    const std::string stored = seed(lead, "team", team.id.value, "kept");
    const auto before = count("timer");
    // A team's new timer and its stored one, and a person's own new timer.
    for (const std::string& target : {base, base + "/" + stored, std::string("/profile/timers")}) {
        // The same cases run against a create and an update and on two kinds of surface, so all of
        // them must agree on wording, field and order of checks.
        for (const auto& c : cases) {
            SCOPED_TRACE(target + ": " + c.message);
            auto r = b.post_form(target, c.fields);
            EXPECT_EQ(outcome(r), (Expect{200, c.message}));
            const std::string page = unescaped(r.body);
            // The id, the text and the closing tag are matched as one string, so the element must
            // hold exactly this message. On failure the form's markup is printed, cut to 3000
            // characters.
            EXPECT_TRUE(contains(page, "id=\"" + c.marked + "\">" + c.message + "</div>")) << page.substr(page.find("<form"), 3000);
            // Counting the class catches a second field marked along with the right one, which the
            // check above would miss.
            EXPECT_EQ(occurrences(page, "class=\"invalid-feedback"), 1u) << "one field is marked";
            // Other ids may come before it in the attribute, such as that of a hint, but the
            // refusal's id has to be the last. The ids hold only letters and hyphens, so they can
            // go into the pattern unescaped.
            EXPECT_TRUE(std::regex_search(page, std::regex("aria-describedby=\"[^\"]*" + c.marked + "\""))) << "described by its refusal";
            EXPECT_TRUE(contains(page, "is-invalid"));
            // The form keeps what was typed, the zone included.
            for (const auto& [k, v] : c.fields)
                if ((k == "timezone" || k == "run_in" || k == "run_at") && !v.empty()) {
                    // Empty values are passed over, because `value=""` could belong to any blank
                    // input and would prove nothing.
                    EXPECT_TRUE(contains(page, "value=\"" + v + "\"")) << k;
                }
        }
    }
    EXPECT_EQ(count("timer"), before);
    // An update would not change the count, so the stored row is read as well: message, status and
    // kind are still those it was seeded with.
    EXPECT_TRUE(contains(row_of(stored), "kept|active|interval"));
    // A token that does not verify is refused before the form is judged.
    EXPECT_EQ(outcome(b.post_form(base, after_form("forged", "m"))), (Expect{403, "csrf: Verification Failed."}));
    EXPECT_EQ(count("timer"), before);
}

TEST_F(WebTimer, CreatedTimersBelongToTheSurfacesOwner) {
    auto lead = world->user("tc-lead");
    auto staff = world->user("tc-staff", {.staff = true});
    auto team = world->team("tc-crew", {{lead, models::TeamMemberRole::Owner}});
    auto repo = world->repo(lead, "tc-repo", {.team = team.id});
    Browser b = as(lead);
    const std::string team_base = "/profile/teams/" + uuid_of(team) + "/timers";
    const std::string repo_base = "/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(repo) + "/timers";

    // Message and duration are posted with blanks around them; the query below finds "deploy
    // window" and a run five minutes away, so both were trimmed.
    auto r = b.post_form(repo_base, after_form(b.csrf_token("/profile"), "  deploy window  ", " 5m "));
    ASSERT_EQ(outcome(r), (Expect{303, repo_base}));
    // `count` takes what follows "from", here the table with its conditions. The run time is
    // checked within a minute either side of the expected five, to leave room for the time between
    // the post and the query.
    EXPECT_EQ(count("timer where message = 'deploy window' and repo_id = " + std::to_string(repo.id.value) +
                    " and team_id is null and timezone = 'UTC' and status = 'active'"
                    " and next_run_at between now() + interval '4 minutes' and now() + interval '6 minutes'"),
              1);
    // This must be the first page opened after the create, because showing the notice uses it up;
    // the second request below relies on that.
    auto list = b.get(repo_base);
    EXPECT_EQ(occurrences(list.body, "Timer created."), 1u);
    EXPECT_TRUE(contains(list.body, "deploy window"));
    EXPECT_FALSE(contains(b.get(repo_base).body, "Timer created.")) << "the notice shows once";
    EXPECT_FALSE(contains(b.get(team_base).body, "deploy window")) << "a repository's timer is not its team's";
    // The staff page of the repository lists the timer and the staff page of its team does not,
    // the same split as on the profile pages.
    EXPECT_TRUE(contains(as(staff).get("/staff/repos/" + uuid_of(repo) + "/timers").body, "deploy window"));
    EXPECT_FALSE(contains(as(staff).get("/staff/teams/" + uuid_of(team) + "/timers").body, "deploy window"));

    // A calendar timer in a zone of its own; the same form twice stores two.
    const Fields calendar = {{"message", "standup"},
                             {"schedule_kind", "interval"},
                             {"repeat_kind", "calendar"},
                             {"time_of_day", "09:15"},
                             {"timezone", "Australia/Lord_Howe"},
                             {"days_of_week", "Mon"},
                             {"days_of_week", "Fri"},
                             {"status", "paused"},
                             {"csrf_token", b.csrf_token("/profile")}};
    EXPECT_EQ(b.post_form(team_base, calendar).status, 303);
    EXPECT_EQ(b.post_form(team_base, calendar).status, 303);
    // Days are stored as numbers with Monday as 1, so Mon and Fri become {1,5}. Both identical
    // posts leave a row: nothing treats the second as a repeat of the first.
    EXPECT_EQ(count("timer where message = 'standup' and team_id = " + std::to_string(team.id.value) +
                    " and time_of_day = '09:15' and days_of_week = '{1,5}' and timezone = 'Australia/Lord_Howe' and status = 'paused'"),
              2);
    auto team_list = unescaped(b.get(team_base).body);
    // Paused timers are listed too, and the time is shown in the timer's own zone instead of being
    // converted.
    EXPECT_EQ(occurrences(team_list, "Mon, Fri at 09:15 (Australia/Lord_Howe)"), 2u);
}

// The lead has every right on this repository, so each 403 here is due to the archive state alone.
// Reading the list is still allowed.
TEST_F(WebTimer, ArchivedRepositoryTimersAreReadOnly) {
    auto lead = world->user("ta-lead");
    auto repo = world->repo(lead, "ta-repo");
    const auto timer = seed(lead, "repo", repo.id.value, "frozen");
    world->alter_repo(repo, "status = 'archived'");
    const std::string base = "/profile/repos/" + uuid_of(repo) + "/timers";
    Browser b = as(lead);
    auto list = b.get(base);
    ASSERT_EQ(list.status, 200);
    EXPECT_TRUE(contains(list.body, "frozen"));
    EXPECT_FALSE(contains(unescaped(list.body), "href=\"" + base + "/" + timer + "\"")) << "no form to open";
    const Expect archived{403, "forbidden: repo_archived"};
    // Taken from the profile page, since the timer form, the usual source of a token, is itself
    // refused here.
    const std::string token = b.csrf_token("/profile");
    EXPECT_EQ(outcome(b.get(base + "/new")), archived);
    EXPECT_EQ(outcome(b.get(base + "/" + timer)), archived);
    EXPECT_EQ(outcome(b.post_form(base, after_form(token, "x"))), archived);
    EXPECT_EQ(outcome(b.post_form(base + "/" + timer, after_form(token, "x"))), archived);
    EXPECT_EQ(outcome(b.post_form(base + "/" + timer + "/delete", {{"csrf_token", token}})), archived);
    // The message is checked along with the uuid, so the row must have survived both the update
    // and the delete.
    EXPECT_EQ(count("timer where uuid = '" + timer + "' and message = 'frozen'"), 1);
}

TEST_F(WebTimer, UpdateKeepsTheScheduleUnlessTheFormChangesIt) {
    auto lead = world->user("tu-lead");
    auto team = world->team("tu-crew", {{lead, models::TeamMemberRole::Owner}});
    const std::string base = "/profile/teams/" + uuid_of(team) + "/timers";
    Browser b = as(lead);
    // A one-off timer at a time with seconds, in Berlin.
    const auto once =
        text("insert into timer (created_by_id, team_id, message, schedule_kind, run_at, timezone, next_run_at) values (" +
             std::to_string(lead.id.value) + ", " + std::to_string(team.id.value) +
             ", 'ship', 'once', '2035-06-01 08:00:30+00', 'Europe/Berlin', '2035-06-01 08:00:30+00') returning uuid::text as t");
    // The whole row as it was before the first update, kept to compare everything but the message
    // with it later.
    const std::string stored = row_of(once);
    auto page = b.get(base + "/" + once);
    ASSERT_EQ(page.status, 200);
    auto form = form_of(page.body);
    // 08:00:30 UTC is 10:00:30 in Berlin's summer time, and the input shows it to the minute. The
    // seconds are therefore not part of what the form posts back.
    EXPECT_TRUE(contains(unescaped(page.body), "value=\"2035-06-01T10:00\""));
    // Unchanged but for the message: the schedule stays to the second.
    auto r = b.post_form(base + "/" + once, with(form, {{"message", "  ship it  "}}));
    // The form posts 10:00 without the 30 seconds. Reading that as a new schedule would move the
    // run to 08:00:00, so an unchanged local time has to be recognised and the stored one kept.
    ASSERT_EQ(outcome(r), (Expect{303, base}));
    // `stored` from its first '|' on is everything after the message. Equality means that status,
    // schedule, zone and next run are all unchanged, while the new message was trimmed.
    EXPECT_EQ(row_of(once), "ship it" + stored.substr(stored.find('|')));
    EXPECT_TRUE(contains(b.get(base).body, "Timer updated."));
    // A blank kind keeps the schedule whatever else was typed.
    EXPECT_EQ(b.post_form(base + "/" + once, with(form, {{"schedule_kind", ""}, {"run_at", "2036-01-01T00:00"}})).status, 303);
    EXPECT_EQ(count("timer where uuid = '" + once + "' and run_at = '2035-06-01 08:00:30+00'"), 1);
    // A new local time is a new schedule, in the zone of the form.
    EXPECT_EQ(b.post_form(base + "/" + once, with(form, {{"run_at", "2036-01-01T09:00"}})).status, 303);
    // 09:00 in Berlin in January is one hour ahead of UTC, hence 08:00 UTC. The next run has to
    // move together with the new time.
    EXPECT_EQ(count("timer where uuid = '" + once + "' and run_at = '2036-01-01 08:00:00+00' and next_run_at = run_at"), 1);
    EXPECT_EQ(outcome(b.post_form(base + "/" + once, with(form, {{"run_at", "2001-01-01T09:00"}}))),
              (Expect{200, "'run_at' must be in the future for a 'once' timer."}));

    // A finished timer: its own status is refused, active needs a new schedule, paused or cancelled keep none.
    const auto done = seed(lead, "team", team.id.value, "done", "completed", "null");
    auto done_form = form_of(b.get(base + "/" + done).body);
    // Posting the page back untouched is refused, because the selected status is "completed". Each
    // later case has to replace the status to get past this check.
    EXPECT_EQ(outcome(b.post_form(base + "/" + done, done_form)),
              (Expect{200, "'completed' is not a valid timer status; use 'active', 'paused', or 'cancelled'."}));
    // The schedule the form already shows does not count as a new one, so choosing "active" alone
    // is not enough.
    EXPECT_EQ(outcome(b.post_form(base + "/" + done, with(done_form, {{"status", "active"}}))),
              (Expect{200, "This timer has already finished, so reactivating it requires a new schedule."}));
    // Two faults at once: the message, then the status, then the schedule, then the next run.
    EXPECT_EQ(outcome(b.post_form(base + "/" + done, with(done_form, {{"message", "  "}}))), (Expect{200, "A timer message is required."}));
    // The duration is bad as well, but the status is what gets reported: the schedule is not
    // judged until the status is accepted.
    EXPECT_EQ(
        outcome(b.post_form(base + "/" + done, with(done_form, {{"schedule_kind", "once"}, {"once_kind", "after"}, {"run_in", "soon"}}))),
        (Expect{200, "'completed' is not a valid timer status; use 'active', 'paused', or 'cancelled'."}));
    // With an acceptable status the same bad duration is now reported, and it comes before the
    // rule about finished timers.
    EXPECT_EQ(outcome(b.post_form(
                  base + "/" + done,
                  with(done_form, {{"status", "active"}, {"schedule_kind", "once"}, {"once_kind", "after"}, {"run_in", "soon"}}))),
              (Expect{200, "'soon' is not a valid duration; use a form like '5m', '2h', or '1d'."}));
    EXPECT_EQ(b.post_form(base + "/" + done, with(done_form, {{"status", "paused"}})).status, 303);
    // Pausing is accepted without a schedule and must not invent a next run.
    EXPECT_EQ(count("timer where uuid = '" + done + "' and status = 'paused' and next_run_at is null"), 1);
    // The timer is paused by now but still has no next run. A new one-off schedule makes it active
    // and replaces the interval it had before.
    EXPECT_EQ(b.post_form(base + "/" + done,
                          with(done_form, {{"status", "active"}, {"schedule_kind", "once"}, {"once_kind", "after"}, {"run_in", "5m"}}))
                  .status,
              303);
    EXPECT_EQ(count("timer where uuid = '" + done + "' and status = 'active' and schedule_kind = 'once' and next_run_at > now()"), 1);
    // A page shown before a delete: the update finds nothing.
    const auto gone = seed(lead, "team", team.id.value, "gone");
    // The form is read while the row exists and the row is then deleted behind the page's back, so
    // only the update itself can notice.
    auto gone_form = form_of(b.get(base + "/" + gone).body);
    world->exec("delete from timer where uuid = '" + gone + "'");
    EXPECT_EQ(outcome(b.post_form(base + "/" + gone, gone_form)), (Expect{404, "not found: not_found"}));
}

// The scheduler finishes a timer while an update that would make it active again waits for the row: the update
// judges the row as it finds it locked, not as it read it before.
TEST_F(WebTimer, ReactivationIsJudgedOnTheLockedRow) {
    auto lead = world->user("tl-lead");
    auto team = world->team("tl-crew", {{lead, models::TeamMemberRole::Owner}});
    const std::string base = "/profile/teams/" + uuid_of(team) + "/timers";
    // Paused but with a next run still set: as the form is loaded, making it active needs no new
    // schedule. Only the change made below while the update waits turns that into a refusal.
    const auto timer = seed(lead, "team", team.id.value, "last run", "paused");
    Browser b = as(lead);
    // Loaded before the lock is taken, so that the form describes the row as it was.
    auto form = with(form_of(b.get(base + "/" + timer).body), {{"status", "active"}});

    // A pool of its own with a single connection; its transaction holds the row lock until the
    // commit further down.
    auto pool = world->new_pool(1);
    pg::Executor db(pool);
    auto tx = world->run(db.begin());
    ASSERT_TRUE(tx.has_value());
    pg::Executor held(*tx);
    // Takes the row lock that the server's own "for update" will have to wait for.
    ASSERT_TRUE(world->run(held.execute("select 1 from timer where uuid = $1::uuid for update", timer)).has_value());
    // Posted from another thread, because the answer cannot arrive before this thread commits. `b`
    // is captured by reference and is not touched here until `get` has returned.
    auto pending = std::async(std::launch::async, [&] { return b.post_form(base + "/" + timer, form); });
    // Waits up to 500 times 10 ms, about five seconds, for the update to be blocked. The polling
    // query contains "for update" in its own text but is not waiting for a lock, so the condition
    // on the wait event keeps it from counting itself.
    for (int i = 0;
         i < 500 &&
         count("pg_stat_activity where datname = current_database() and wait_event_type = 'Lock' and query like '%for update%'") == 0;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Separates a timeout from success: the test goes on only when exactly one session is waiting,
    // otherwise the change below might come before the update's read.
    ASSERT_EQ(count("pg_stat_activity where datname = current_database() and wait_event_type = 'Lock' and query like '%for update%'"), 1);
    // Stands in for the scheduler finishing the timer, written through the connection that holds
    // the lock.
    ASSERT_TRUE(
        world->run(held.execute("update timer set status = 'completed', next_run_at = null, run_count = 1 where uuid = $1::uuid", timer))
            .has_value());
    // Releases the lock; the waiting update then sees the row as completed.
    ASSERT_TRUE(world->run(tx->commit()).has_value());
    auto answer = pending.get();
    EXPECT_EQ(outcome(answer), (Expect{200, "This timer has already finished, so reactivating it requires a new schedule."}));
    // The refused update must not have brought back the active status or the old next run.
    EXPECT_EQ(count("timer where uuid = '" + timer + "' and status = 'completed' and next_run_at is null"), 1);
}

TEST_F(WebTimer, DeleteNeedsItsTokenAndRemovesTheRow) {
    auto lead = world->user("td-lead");
    auto staff = world->user("td-staff", {.staff = true});
    auto team = world->team("td-crew", {{lead, models::TeamMemberRole::Owner}});
    const auto timer = seed(lead, "team", team.id.value, "to delete");
    const std::string base = "/staff/teams/" + uuid_of(team) + "/timers";
    Browser b = as(staff);
    // A token that is present but wrong gives 403 and a missing field gives 422; both leave the
    // row, which is counted after the two.
    EXPECT_EQ(outcome(b.post_form(base + "/" + timer + "/delete", {{"csrf_token", "forged"}})),
              (Expect{403, "csrf: Verification Failed."}));
    EXPECT_EQ(b.post_form(base + "/" + timer + "/delete", {}).status, 422);
    EXPECT_EQ(count("timer where uuid = '" + timer + "'"), 1);
    // The request is marked as coming from htmx and is still answered with an ordinary 303 to the
    // list.
    auto r = b.post_form(base + "/" + timer + "/delete", {{"csrf_token", b.csrf_token("/profile")}}, {{"hx-request", "true"}});
    EXPECT_EQ(outcome(r), (Expect{303, base}));
    EXPECT_EQ(count("timer where uuid = '" + timer + "'"), 0);
    EXPECT_TRUE(contains(b.get(base).body, "Timer deleted."));
    // A valid token on a row already gone gives 404, so repeating a delete is reported and not
    // passed off as a success.
    EXPECT_EQ(outcome(b.post_form(base + "/" + timer + "/delete", {{"csrf_token", b.csrf_token("/profile")}})),
              (Expect{404, "not found: not_found"}));
}

TEST_F(WebTimer, ListPagesSoonestFirst) {
    auto lead = world->user("tg-lead");
    auto team = world->team("tg-crew", {{lead, models::TeamMemberRole::Owner}});
    const std::string base = "/profile/teams/" + uuid_of(team) + "/timers";
    Browser b = as(lead);
    EXPECT_TRUE(contains(b.get(base).body, "data-empty")) << "no timers yet";
    // Row n is due in n minutes, so the number in the message is also the expected position. The
    // 102 rows and the one without a next run make 103, enough to pass the largest page size of
    // 100.
    world->exec("insert into timer (created_by_id, team_id, message, schedule_kind, every_seconds, next_run_at) select " +
                std::to_string(lead.id.value) + ", " + std::to_string(team.id.value) +
                ", 'row ' || n, 'interval', 60, now() + n * interval '1 minute' from generate_series(1, 102) n");
    // Has no next run; it is expected at the very end of the list, behind all timed rows.
    world->exec("insert into timer (created_by_id, team_id, message, schedule_kind, every_seconds, status, next_run_at) values (" +
                std::to_string(lead.id.value) + ", " + std::to_string(team.id.value) + ", 'no next', 'interval', 60, 'paused', null)");
    // Returns the messages of one page in display order together with its body, so order and
    // paging links are checked on the same answer.
    auto rows = [&](const std::string& query) {
        auto body = unescaped(b.get(base + query).body);
        std::vector<std::string> out;
        // Reads the link text in the first cell of each row, which is the timer's message.
        static const std::regex row_re("<tr data-timer=\"[^\"]*\">\\s*<td[^>]*><a[^>]*>([^<]*)<");
        for (auto it = std::sregex_iterator(body.begin(), body.end(), row_re); it != std::sregex_iterator(); ++it) out.push_back((*it)[1]);
        return std::make_pair(out, body);
    };
    auto [first, first_body] = rows("");
    // Without parameters a page holds 20 rows. This is an assertion that stops the test, because
    // `front` below needs a row.
    ASSERT_EQ(first.size(), 20u);
    EXPECT_EQ(first.front(), "row 1");
    EXPECT_TRUE(contains(first_body, "href=\"http://127.0.0.1" + base + "?page=2\" rel=\"next\""));
    EXPECT_FALSE(contains(first_body, "rel=\"prev\""));
    // Sizes out of range are pulled to the nearest limit and not refused: 0 becomes 1, and 500
    // becomes 100.
    EXPECT_EQ(rows("?per_page=0").first, std::vector<std::string>{"row 1"});
    EXPECT_EQ(rows("?per_page=500").first.size(), 100u);
    // With 100 rows to a page, 103 rows leave three for page 2, which is also the last one.
    auto [last, last_body] = rows("?per_page=100&page=2");
    EXPECT_EQ(last, (std::vector<std::string>{"row 101", "row 102", "no next"}));
    EXPECT_FALSE(contains(last_body, "rel=\"next\""));
    EXPECT_TRUE(contains(last_body, "rel=\"prev\""));
    // Page 0 is treated as the first page.
    EXPECT_EQ(rows("?page=0").first, first);
    // At 50 a page, 103 rows fill three pages. Page 9 is thus empty but still a valid request, and
    // it links back to page 8, the number before it, not to the last page with rows.
    auto [beyond, beyond_body] = rows("?page=9&per_page=50");
    EXPECT_TRUE(beyond.empty());
    EXPECT_TRUE(contains(beyond_body, "page=8"));
    // Unlike a number out of range, a value that is no number, or a parameter given twice, is
    // refused with 400.
    EXPECT_EQ(b.get(base + "?per_page=abc").status, 400);
    EXPECT_EQ(b.get(base + "?per_page=1&per_page=2").status, 400);
}

// A person's own timers.
// Every surface's timer form is titled alike: "New Timer" without a timer, "Edit Timer" with one, a refused
// form keeping its title.
TEST_F(WebTimer, FormPagesAreTitledNewOrEditTimerOnEverySurface) {
    auto lead = world->user("tt-lead");
    auto staff = world->user("tt-staff", {.staff = true});
    auto team = world->team("tt-crew", {{lead, models::TeamMemberRole::Owner}});
    auto repo = world->repo(lead, "tt-repo", {.team = team.id});
    auto own_repo = world->repo(lead, "tt-own");
    struct Case {
        std::string base;
        // Points to the users declared above, which outlive the table.
        const models::User* who;
        std::string timer;
    };
    // One entry for each kind of surface, each with a timer belonging to that surface's owner,
    // since a timer opens nowhere else. On the staff pages the viewer is not the timer's creator.
    const std::vector<Case> cases = {
        {"/profile/timers", &lead, seed(lead, "", 0, "own")},
        {"/profile/teams/" + uuid_of(team) + "/timers", &lead, seed(lead, "team", team.id.value, "crew")},
        {"/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(repo) + "/timers", &lead, seed(lead, "repo", repo.id.value, "repo")},
        {"/profile/repos/" + uuid_of(own_repo) + "/timers", &lead, seed(lead, "repo", own_repo.id.value, "personal repo")},
        {"/staff/teams/" + uuid_of(team) + "/timers", &staff, seed(lead, "team", team.id.value, "staff team")},
        {"/staff/repos/" + uuid_of(repo) + "/timers", &staff, seed(lead, "repo", repo.id.value, "staff repo")},
    };
    // When no title matches, the status in angle brackets is returned, so a failure shows what
    // kind of answer came instead.
    auto title = [](const vtest::HttpResponse& r) {
        std::smatch m;
        static const std::regex re("<title>([^<]*) · Voskarn</title>");
        return std::regex_search(r.body, m, re) ? std::string(m[1]) : "<" + std::to_string(r.status) + ">";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        Browser b = as(*c.who);
        EXPECT_EQ(title(b.get(c.base + "/new")), "New Timer");
        EXPECT_EQ(title(b.get(c.base + "/" + c.timer)), "Edit Timer");
        // Taken from the form page itself, as a user's post would have it.
        const std::string token = b.csrf_token(c.base + "/new");
        // An empty message makes the post fail, so the answer is the form again and no timer is
        // added or changed.
        EXPECT_EQ(title(b.post_form(c.base, after_form(token, ""))), "New Timer");
        EXPECT_EQ(title(b.post_form(c.base + "/" + c.timer, after_form(token, ""))), "Edit Timer");
    }
}

TEST_F(WebTimer, OwnTimersAreTheirCreatorsAlone) {
    auto pia = world->user("to-pia");
    auto bo = world->user("to-bo");
    auto team = world->team("to-crew", {{pia, models::TeamMemberRole::Owner}});
    const auto mine = seed(pia, "", 0, "water plants");
    const auto theirs = seed(bo, "", 0, "feed cat");
    // This timer and the repository one below were created by the same person but have an owner of
    // their own. Having created a timer is not enough to find it under /profile/timers.
    const auto team_timer = seed(pia, "team", team.id.value, "crew timer");
    const auto repo = world->repo(pia, "to-garden");
    const auto repo_timer = seed(pia, "repo", repo.id.value, "garden timer");
    // Every status is listed, finished and cancelled ones too.
    seed(pia, "", 0, "paused one", "paused");
    seed(pia, "", 0, "done one", "completed", "null");
    seed(pia, "", 0, "dropped one", "cancelled", "null");
    Browser b = as(pia);
    // The four personal timers fit on a page of five, so a missing one is not due to paging. The
    // unknown parameter `x` must be ignored.
    auto list = b.get("/profile/timers?per_page=5&x=y");
    ASSERT_EQ(list.status, 200);
    for (const char* shown : {"water plants", "paused one", "done one", "dropped one"}) EXPECT_TRUE(contains(list.body, shown)) << shown;
    EXPECT_FALSE(contains(list.body, "feed cat"));
    EXPECT_FALSE(contains(list.body, "crew timer"));
    EXPECT_FALSE(contains(list.body, "garden timer"));
    EXPECT_EQ(outcome(Browser(*srv).get("/profile/timers")), (Expect{303, "signin"}));
    const std::string token = b.csrf_token("/profile");
    // Somebody else's timer and one's own team or repository timer get the same answer for
    // reading, updating and deleting, so the reply does not tell which case it was.
    for (const auto& other : {theirs, team_timer, repo_timer}) {
        EXPECT_EQ(outcome(b.get("/profile/timers/" + other)), (Expect{404, "not found: Timer not found."}));
        EXPECT_EQ(outcome(b.post_form("/profile/timers/" + other, after_form(token, "taken"))),
                  (Expect{404, "not found: Timer not found."}));
        EXPECT_EQ(outcome(b.post_form("/profile/timers/" + other + "/delete", {{"csrf_token", token}})),
                  (Expect{404, "not found: Timer not found."}));
    }
    // The message "taken" is used only by the posts just refused, so one count covers all three
    // targets.
    EXPECT_EQ(count("timer where message = 'taken'"), 0);
    // A malformed id is a 400 on these pages, whereas the team pages answer it with 404. A
    // well-formed id that matches nothing is a 404 with a different detail from that of a timer
    // which exists but belongs elsewhere.
    EXPECT_EQ(b.get("/profile/timers/not-a-uuid").status, 400);
    EXPECT_EQ(outcome(b.get("/profile/timers/00000000-0000-0000-0000-000000000009")), (Expect{404, "not found: not_found"}));

    // Create: refused forms come back as the new form; a valid one lands on the list with its notice.
    auto refused = b.post_form("/profile/timers", after_form(token, ""));
    EXPECT_EQ(outcome(refused), (Expect{200, "A timer message is required."}));
    EXPECT_TRUE(contains(refused.body, "<h1 class=\"h3 mb-3\">New Timer</h1>"));
    // The form shown again must still post to the list's address, so that a corrected second try
    // creates the timer.
    EXPECT_TRUE(contains(unescaped(refused.body), "action=\"/profile/timers\""));
    EXPECT_EQ(outcome(b.post_form("/profile/timers", after_form("forged", "x"))), (Expect{403, "csrf: Verification Failed."}));
    EXPECT_EQ(outcome(b.post_form("/profile/timers", after_form(token, "stretch", "2h"))), (Expect{303, "/profile/timers"}));
    // Both owner columns stay null and the creator is recorded; together these make the timer a
    // personal one.
    EXPECT_EQ(count("timer where message = 'stretch' and team_id is null and repo_id is null and created_by_id = " +
                    std::to_string(pia.id.value)),
              1);
    EXPECT_TRUE(contains(b.get("/profile/timers").body, "Timer created."));

    // Update and delete of one's own.
    auto edit = b.get("/profile/timers/" + mine);
    ASSERT_EQ(edit.status, 200);
    EXPECT_TRUE(contains(edit.body, "<h1 class=\"h3 mb-3\">Edit Timer</h1>"));
    auto form = form_of(edit.body);
    auto bad = b.post_form("/profile/timers/" + mine, with(form, {{"status", "completed"}}));
    EXPECT_EQ(outcome(bad), (Expect{200, "'completed' is not a valid timer status; use 'active', 'paused', or 'cancelled'."}));
    // A refused edit keeps the timer's own address as its target; posting to the list instead
    // would create a second timer.
    EXPECT_TRUE(contains(unescaped(bad.body), "action=\"/profile/timers/" + mine + "\""));
    EXPECT_EQ(outcome(b.post_form("/profile/timers/" + mine, with(form, {{"message", "water the plants"}}))),
              (Expect{303, "/profile/timers"}));
    // The interval went through the form and back as text and must still be 3600 seconds.
    EXPECT_EQ(count("timer where uuid = '" + mine + "' and message = 'water the plants' and every_seconds = 3600"), 1);
    EXPECT_TRUE(contains(b.get("/profile/timers").body, "Timer updated."));
    EXPECT_EQ(outcome(b.post_form("/profile/timers/" + mine + "/delete", {{"csrf_token", token}})), (Expect{303, "/profile/timers"}));
    EXPECT_EQ(count("timer where uuid = '" + mine + "'"), 0);
    EXPECT_TRUE(contains(b.get("/profile/timers").body, "Timer deleted."));
}

// A timer write the store refuses: a check of the table refusing the values is a conflict (409) with the
// check's name, any other failure a 500 "db_error" with its lines, a row the delete no longer finds 404; nothing
// is stored or removed.
TEST_F(WebTimer, AWriteTheStoreRefusesIsAnsweredAsItsFailure) {
    auto lead = world->user("tf-refused-lead");
    auto team = world->team("tf-refused-crew", {{lead, models::TeamMemberRole::Owner}});
    const std::string base = "/profile/teams/" + uuid_of(team) + "/timers";
    Browser b = as(lead);
    // Every update and delete case aims at this one row, so it has to survive all of them
    // unchanged.
    const auto kept = seed(lead, "team", team.id.value, "kept");
    const std::string stored = row_of(kept);
    const std::string tok = b.csrf_token("/profile");
    struct Case {
        // `when` is the statement the trigger fires on, "insert", "update" or "delete", and must
        // fit what the post to `path` makes the server do.
        std::string what, when, body;  // the trigger on timer: before `when`, its function's body
        std::string path;
        Fields fields;
        Expect expect;
        bool internal;  // an internal error line and the frame's 5xx line
    };
    // Raises the error a table check would raise, constraint name included, without needing values
    // that get past the form and still break the check.
    const std::string check = "raise exception using errcode = 'check_violation', constraint = 'timer_days_of_week_valid';";
    // A plain exception carries no check violation, so it stands for any other database failure.
    const std::string driver = "raise exception 'refused by the test';";
    // In the case that finds no row, a trigger returning null before a delete makes PostgreSQL
    // skip the row without an error. The statement succeeds with nothing deleted, as if somebody
    // else had removed the row first.
    const std::vector<Case> cases = {
        {"a create a check refuses", "insert", check, base, after_form(tok, "never"), {409, "conflict: timer_days_of_week_valid"}, false},
        {"a create the store refuses", "insert", driver, base, after_form(tok, "never"), {500, "internal server error: db_error"}, true},
        {"an update a check refuses",
         "update",
         check,
         base + "/" + kept,
         after_form(tok, "changed"),
         {409, "conflict: timer_days_of_week_valid"},
         false},
        {"an update the store refuses",
         "update",
         driver,
         base + "/" + kept,
         after_form(tok, "changed"),
         {500, "internal server error: db_error"},
         true},
        {"a delete that finds no row",
         "delete",
         "return null;",
         base + "/" + kept + "/delete",
         {{"csrf_token", tok}},
         {404, "not found: not_found"},
         false},
        {"a delete the store refuses",
         "delete",
         driver,
         base + "/" + kept + "/delete",
         {{"csrf_token", tok}},
         {500, "internal server error: db_error"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto timers = count("timer");
        world->exec(webtest::refusal_sql("refuse_timer", "before " + c.when + " on timer", c.body));
        // Remembers how much the server had logged, so that only lines written from here on are
        // examined.
        const std::size_t logged = srv->output().size();
        auto r = b.post_form(c.path, c.fields);
        const std::string tail = srv->output().substr(logged);
        // Removed right after the request and ahead of the checks, so the next case can install
        // its own trigger under the same name.
        world->exec(webtest::drop_refusal("refuse_timer"));
        EXPECT_EQ(outcome(r), c.expect) << r.body.substr(0, 300);
        EXPECT_EQ(count("timer"), timers);
        // The count alone would miss a changed row, so the kept timer is compared field by field
        // with its state at the start.
        EXPECT_EQ(row_of(kept), stored);
        std::size_t lines = 0;
        for (const auto& l : vtest::log_lines(tail)) lines += l.level == "ERROR" || l.level == "WARN";
        // An internal failure logs two lines, the error itself and the one about the 5xx answer. A
        // conflict or a missing row is an ordinary answer and must log no warning or error.
        EXPECT_EQ(lines, c.internal ? 2u : 0u) << tail;
        if (c.internal) {
            EXPECT_TRUE(contains(tail, "web internal error")) << tail;
            EXPECT_TRUE(contains(tail, "request returned server error method=POST uri=" + c.path + " status=500 Internal Server Error"))
                << tail;
        }
    }
}

}  // namespace
