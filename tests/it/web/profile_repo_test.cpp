// Repositories in a person's own area over HTTP against the real server: who reaches which page of a personal
// or team repository, the lists with their filters and paging, creation (the row, the bare repository and its
// HEAD, the event), the settings update moving HEAD, and archiving, unarchiving and deleting.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vtest/server_log.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"
#include "page_fixture.hpp"
#include "../shared/web_support.hpp"

namespace {

using webtest::Browser;
using webtest::error_detail;
using webtest::unescaped;

// Matches letter case and markup exactly, so a change in attribute order or spacing on a page
// makes a check fail. An empty part is found in every text: an expectation built from an empty
// value would pass without proving anything.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using Fields = std::vector<std::pair<std::string, std::string>>;
using Expect = std::pair<int, std::string>;  // status, and an error page's detail or a re-rendered form's error

// A named array at namespace scope, because it is a template argument of the suite's base: a
// pointer parameter must refer to an object with static storage, and a string literal cannot be
// given there directly.
constexpr char kTag[] = "webprofilerepo";
// The helpers are static and reach the server and the database through the suite's srv and world,
// so lambdas and coroutines can use them without a fixture object. Tests give their users, teams
// and slugs prefixes such as "acr", "ps-" or "wf-"; a new test should take names of its own,
// because many counts look rows up by slug alone.
class WebProfileRepo : public webtest::PageSuite<kTag> {
protected:
    // The two overloads hide that a repository holds its uuid directly while a team wraps it in a
    // value. The text they give serves both as a URL segment and, for a repository, as the
    // directory name in repo_dir().
    static std::string uuid_of(const models::Repo& r) { return r.uuid.to_string(); }
    static std::string uuid_of(const models::Team& t) { return t.uuid.value.to_string(); }
    // Reads the status from the database and not from the model passed in, whose own fields are as
    // old as the moment it was made. It asks one count per known word. The is_active flag is not
    // looked at, so an inactive repository still reads as "active".
    static std::string status_of(const models::Repo& r) {
        for (const char* s : {"active", "archived", "deleted"})
            if (count("repo where id = " + std::to_string(r.id.value) + " and status = '" + s + "'") == 1) return s;
        // Reached when the row is gone or holds another word; the caller's comparison then fails
        // and shows "?".
        return "?";
    }
    // Follows the server's layout on disk, a bucket named by the first three characters and the
    // full uuid inside it: 0a1b2c3d-0000-4000-8000-000000000000 lies in
    // 0a1/0a1b2c3d-0000-4000-8000-000000000000. The checks of HEAD and the counting of directories
    // both rest on these two levels.
    static std::filesystem::path repo_dir(const std::string& uuid) {
        return std::filesystem::path(srv->repos_dir()) / uuid.substr(0, 3) / uuid;
    }
    // Gives the first line without its newline, such as "ref: refs/heads/main". A missing file
    // throws nothing: the stream fails, the line stays empty and the comparison in the test fails
    // instead.
    static std::string head_of(const std::string& uuid) {
        std::ifstream in(repo_dir(uuid) / "HEAD");
        std::string line;
        std::getline(in, line);
        return line;
    }
    // The repository form with these values; `more` replaces or adds fields.
    static Fields repo_form(const std::string& token, const std::string& slug, Fields more = {}) {
        // The slug is used as given, also inside the name, so " cr-mine " keeps its blanks and the
        // trimming is left to the server. Neither public_repo_pull_policy nor
        // require_private_pulls is among the defaults; a test that wants them passes them in
        // `more`.
        Fields f = {{"name", "Repo " + slug}, {"description", ""},        {"about", ""},        {"slug", slug},
                    {"visibility", "public"}, {"default_branch", "main"}, {"csrf_token", token}};
        // A field already in the form has its value overwritten where it stands, and an unknown
        // one is appended. Later entries also search the appended ones, so a name given twice in
        // `more` leaves a single field with the last value. A form that must send a field twice
        // has to be built by hand, as the rule forms do.
        for (auto& [k, v] : more) {
            bool replaced = false;
            for (auto& [fk, fv] : f)
                if (fk == k) fv = v, replaced = true;
            if (!replaced) f.emplace_back(k, v);
        }
        return f;
    }
    // The status and the text that matters of an answer: a form's error (a form shown again with any status),
    // an error page's detail.
    static Expect outcome(const vtest::HttpResponse& r) {
        std::smatch m;
        // Kept in a named string because the match holds iterators into it: searching a temporary
        // would leave m[1] pointing at freed text.
        const std::string body = unescaped(r.body);
        static const std::regex error_re("data-page-error>([^<]*)<");
        // Looked for before the status is, so that a form shown again is told apart from an error
        // page with the same status. A reserved slug on the creation form gives {409,
        // "reserved_repo_slug"}, while the settings save, which answers with an error page, gives
        // {409, "conflict: reserved_repo_slug"}.
        if (std::regex_search(body, m, error_re)) return {r.status, m[1]};
        if (r.status == 200) return {200, ""};
        // For 422 and 415 no text is compared: rows expecting them carry an empty string and prove
        // the status alone. Redirects end with an empty text too, so a test that cares where a 303
        // leads has to check the location header itself.
        if (r.status >= 400 && r.status != 422 && r.status != 415) return {r.status, error_detail(r.body)};
        return {r.status, ""};
    }
    // Finds the created repository of an owner by slug.
    static std::string created_uuid(const std::string& slug) {
        // The lookup carries no owner, while a slug may be used once under each owner. It must
        // therefore run while a single row has the slug: in the creation test "cr-ours" is looked
        // up for the team before the same slug is made for a person. The count is an EXPECT, so
        // the test goes on after a mismatch and reports what follows as well.
        auto n = count("repo where slug = '" + slug + "'");
        EXPECT_EQ(n, 1) << slug;
        return world->run(uuid_for(slug));
    }
    // The uuid of the one row of `table` whose repo_id is `repo_id`.
    static boost::asio::awaitable<std::string> uuid_of_row(const std::string& table, const std::string& repo_id) {
        // The arguments are held by reference, so the awaitable has to be run to its end inside
        // the expression that makes it, as world->run(uuid_of_row(...)) does; stored and run later
        // it would read dead strings. The table name is joined into the text because SQL takes no
        // parameter in that place.
        auto db = world->db();
        auto row = co_await db.query_opt("select uuid::text as u from " + table + " where repo_id = " + repo_id);
        // Two things are tested: that the query succeeded, and that it found a row. In both
        // failures an empty string comes back, and a path built from it then names no rule or
        // timer.
        if (!row || !*row) co_return std::string();
        co_return (*row)->get<std::string>("u");
    }
    // Meant for a repository with one rule; the tests that use it insert a single one per
    // repository first. Here the id can be bound as a parameter, as the table is fixed.
    static boost::asio::awaitable<std::string> rule_uuid(std::int64_t repo_id) {
        auto db = world->db();
        auto row = co_await db.query_opt("select uuid::text as u from branch_protection where repo_id = $1::int8", repo_id);
        if (!row || !*row) co_return std::string();
        co_return (*row)->get<std::string>("u");
    }
    static boost::asio::awaitable<std::string> uuid_for(const std::string& slug) {
        auto db = world->db();
        auto row = co_await db.query_opt("select uuid::text as u from repo where slug = $1::text", slug);
        if (!row || !*row) co_return std::string();
        co_return (*row)->get<std::string>("u");
    }

    // Each page or post as each viewer (none: a visitor); a post carries the viewer's own form token, so only
    // a refusal before the token check, or the page's own answer, can come back.
    struct Visit {
        std::string method, path;
        Fields fields;
        // Read by the viewer's index without a bounds check, so each row must hold as many entries
        // as the viewers list passed to check_visits(), in the same order.
        std::vector<Expect> expect;  // per viewer
    };
    // A GET, or a post of `fields` with the browser's own form token (taken from `token_page`).
    static vtest::HttpResponse send(Browser& b, const std::string& method, const std::string& path, Fields fields,
                                    const std::string& token_page = "/profile") {
        if (method == "GET") return b.get(path);
        // The token comes from a page load of its own, so each post sent this way costs a GET
        // first. It is appended at the end: fields that already held a csrf_token would send two
        // of them. Tests that forge a token call post_form() directly.
        fields.emplace_back("csrf_token", b.csrf_token(token_page));
        return b.post_form(path, fields);
    }
    // Runs the rows from top to bottom and each row for every viewer, as real requests: a post
    // that goes through changes what later rows see. The tables are therefore made of posts that
    // are refused or that change nothing, such as archiving what is archived already.
    static void check_visits(const std::vector<Visit>& visits, const std::vector<std::optional<models::User>>& viewers) {
        for (const auto& v : visits) {
            for (std::size_t who = 0; who < viewers.size(); ++who) {
                SCOPED_TRACE(v.method + " " + v.path + " as viewer " + std::to_string(who));
                // A new browser for each viewer and row, so no cookie or waiting notice is carried
                // from one visit into the next.
                Browser b = viewers[who] ? as(*viewers[who]) : Browser(*srv);
                // A visitor cannot read /profile, which sends them to sign in, so their form token
                // is taken from the sign-in page. The 401 they then get is about the missing
                // session and not about a missing token.
                auto r = send(b, v.method, v.path, v.fields, viewers[who] ? "/profile" : "/signin");
                EXPECT_EQ(outcome(r), v.expect[who]) << r.body.substr(0, 400);
            }
        }
    }
};

// One table covers six viewers against personal and team repositories in several states; after it
// come the spot checks that need more than a status: who sees the creator's address, a forged
// token, and an unknown or malformed uuid.
TEST_F(WebProfileRepo, WhoReachesWhichRepositoryPage) {
    auto creator = world->user("acr_creator");
    auto outsider = world->user("acr_out");
    auto member = world->user("acr_member");
    auto owner = world->user("acr_owner");
    auto staff = world->user("acr_staff", {.staff = true});
    auto team = world->team("acr-team", {{owner, models::TeamMemberRole::Owner}, {member, models::TeamMemberRole::Member}});
    auto pub = world->repo(creator, "acr-pub");
    auto priv = world->repo(creator, "acr-priv", {.visibility = models::RepoVisibility::Private});
    // The states are written to the row by SQL and not through the pages, so this table does not
    // depend on archiving and deleting working.
    auto archived = world->alter_repo(world->repo(creator, "acr-arch"), "status = 'archived'");
    auto deleted = world->alter_repo(world->repo(creator, "acr-del"), "status = 'deleted'");
    auto inactive = world->alter_repo(world->repo(creator, "acr-inact"), "is_active = false");
    auto tpriv = world->repo(owner, "acr-tpriv", {.team = team.id, .visibility = models::RepoVisibility::Private});
    auto tarch = world->alter_repo(world->repo(owner, "acr-tarch", {.team = team.id}), "status = 'archived'");
    auto tdel = world->alter_repo(world->repo(owner, "acr-tdel", {.team = team.id}), "status = 'deleted'");
    // The same person owns both teams. When "acr-foreign" is asked for under the first team's
    // path, the owner's 404 comes from the wrong team in the path and cannot come from missing
    // rights.
    auto other_team = world->team("acr-other", {{owner, models::TeamMemberRole::Owner}});
    auto foreign = world->repo(owner, "acr-foreign", {.team = other_team.id});

    const std::string p = "/profile/repos/";
    const std::string t = "/profile/teams/" + uuid_of(team) + "/repos/";
    // outcome() keeps no location, so signin and done are the same value; the two names tell the
    // reader which redirect a row means. A visitor is redirected on a GET but answered 401 on a
    // post, which is why the table has both signin and session.
    const Expect signin{303, ""}, ok{200, ""}, done{303, ""}, session{401, "unauthorized: session"};
    const Expect not_owner{403, "forbidden: repo_owner"}, archived_refusal{403, "forbidden: repo_archived"};
    const Expect gone{404, "not found: repo"}, not_member{403, "forbidden: team_member"};
    // A settings post asking for another slug: past the gates it is the slug refusal, so nothing is written.
    // Viewers: anonymous, outsider, team member, team owner, creator, staff.
    auto settings = [](const models::Repo& r) {
        return Fields{{"name", r.name},        {"description", ""},      {"about", ""},
                      {"slug", r.slug + "-x"}, {"visibility", "public"}, {"default_branch", "main"}};
    };
    const Expect slug_refused{403, "forbidden: repo slug changes are only available in /staff"};
    const Expect unread{422, ""};
    // Starts from the settings form, which would otherwise be read, and adds one flag whose word
    // is neither true nor false. The 422 can then come from that field alone.
    auto unreadable = [&](const models::Repo& r) {
        auto f = settings(r);
        f.emplace_back("require_private_pulls", "maybe");
        return f;
    };
    // Well formed, so it passes the parsing of the path and reaches the lookup, which names it
    // back in the 404. A malformed one is already refused with 400, as the last check of this test
    // shows.
    const std::string nil = "0a1b2c3d-0000-4000-8000-000000000000";
    const std::string no_team = "/profile/teams/" + nil + "/repos/";
    const Expect team_gone{404, "not found: team with uuid '" + nil + "' not found"};
    const Expect repo_gone{404, "not found: repo with uuid '" + nil + "' not found"};
    // Reading across a row gives the order of the gates. On the archived personal repository an
    // outsider hears repo_owner while the creator and staff hear repo_archived, so ownership is
    // judged before the archived state. The status route lets the same repository through, without
    // which nothing could be unarchived. A team repository under the personal path is not found,
    // even for staff and for the team's owner.
    const std::vector<Visit> visits = {
        {"GET", "/profile/repos", {}, {signin, ok, ok, ok, ok, ok}},
        {"GET", p + uuid_of(pub), {}, {signin, ok, ok, ok, ok, ok}},
        {"GET", p + uuid_of(priv), {}, {signin, gone, gone, gone, ok, ok}},
        {"GET", p + uuid_of(archived), {}, {signin, ok, ok, ok, ok, ok}},
        {"GET", p + uuid_of(deleted), {}, {signin, gone, gone, gone, gone, gone}},
        {"GET", p + uuid_of(inactive), {}, {signin, gone, gone, gone, gone, gone}},
        {"GET", p + uuid_of(tpriv), {}, {signin, gone, gone, gone, gone, gone}},
        {"POST", p + uuid_of(pub), settings(pub), {session, not_owner, not_owner, not_owner, slug_refused, slug_refused}},
        // A body the settings form cannot be read from is refused by its reader before the repository's access.
        {"POST", p + uuid_of(pub), unreadable(pub), {session, unread, unread, unread, unread, unread}},
        {"POST", p + uuid_of(priv), unreadable(priv), {session, unread, unread, unread, unread, unread}},
        {"POST", p + uuid_of(archived), settings(archived), {session, not_owner, not_owner, not_owner, archived_refusal, archived_refusal}},
        {"POST", p + uuid_of(archived) + "/status", {{"status", "archived"}}, {session, not_owner, not_owner, not_owner, done, done}},
        {"POST", p + uuid_of(deleted) + "/delete", {}, {session, gone, gone, gone, gone, gone}},
        {"GET", "/profile/teams/" + uuid_of(team) + "/repos", {}, {signin, not_member, ok, ok, not_member, ok}},
        {"GET", t + "new", {}, {signin, not_member, ok, ok, not_member, ok}},
        {"GET", t + uuid_of(tpriv), {}, {signin, not_member, ok, ok, not_member, ok}},
        {"GET", t + uuid_of(tdel), {}, {signin, gone, gone, gone, gone, gone}},
        {"GET", t + uuid_of(foreign), {}, {signin, gone, gone, gone, gone, gone}},
        {"GET", t + uuid_of(pub), {}, {signin, gone, gone, gone, gone, gone}},
        {"POST", t + uuid_of(tarch), settings(tarch), {session, not_member, not_owner, archived_refusal, not_member, archived_refusal}},
        {"POST", t + uuid_of(tarch) + "/status", {{"status", " archived "}}, {session, not_member, not_owner, done, not_member, done}},
        {"POST", t + uuid_of(tdel) + "/delete", {}, {session, gone, gone, gone, gone, gone}},
        // The team is looked up first, then the repository, and only then who the viewer is to the team.
        {"GET", no_team + uuid_of(tpriv), {}, {signin, team_gone, team_gone, team_gone, team_gone, team_gone}},
        {"POST",
         no_team + uuid_of(tarch) + "/protections",
         {{"branch_pattern", " "}},
         {session, team_gone, team_gone, team_gone, team_gone, team_gone}},
        {"GET", t + nil, {}, {signin, repo_gone, repo_gone, repo_gone, repo_gone, repo_gone}},
        {"POST", t + nil + "/protections", {{"branch_pattern", " "}}, {session, repo_gone, repo_gone, repo_gone, repo_gone, repo_gone}},
    };
    // This order is the column order of every row above; adding or moving a viewer means changing
    // each row with it.
    check_visits(visits, {std::nullopt, outsider, member, owner, creator, staff});
    // The status posts above changed nothing: both repositories were archived already.
    EXPECT_EQ(status_of(archived), "archived");
    EXPECT_EQ(status_of(tarch), "archived");
    // The creator's e-mail address is theirs and staff's to see.
    EXPECT_FALSE(contains(as(outsider).get(p + uuid_of(pub)).body, "acr_creator@example.com"));
    EXPECT_TRUE(contains(as(staff).get(p + uuid_of(pub)).body, "acr_creator@example.com"));
    // A forged token on one's own repository is the CSRF refusal, after the gates.
    auto b = as(creator);
    b.get("/profile");
    // Sent by the creator, who could archive the repository with a good token, so the refusal can
    // only be about the token. The status read afterwards shows that nothing was archived.
    auto forged = b.post_form(p + uuid_of(pub) + "/status", {{"status", "archived"}, {"csrf_token", "forged"}});
    EXPECT_EQ(forged.status, 403);
    EXPECT_EQ(status_of(pub), "active");
    // A repository UUID of no row is named back; a malformed one never reaches a page.
    EXPECT_EQ(outcome(b.get(p + "0a1b2c3d-0000-4000-8000-000000000000")),
              (Expect{404, "not found: repo with uuid '0a1b2c3d-0000-4000-8000-000000000000' not found"}));
    EXPECT_EQ(b.get(p + "not-a-uuid").status, 400);
}

// Every page and post reached by a private repository's UUID, personal or of a team, in each of its four
// states: who may not read it hears in every state what they hear of the live one (the personal settings
// page's not-found, "repo_owner", "team_member"), so its state is never told to them; who may read it hears
// that a deleted or inactive one is not found, managers and staff too. Nothing any of them sends changes a row.
TEST_F(WebProfileRepo, APrivateRepositorysStateIsToldOnlyToWhoMayReadIt) {
    auto creator = world->user("ps_creator");
    auto outsider = world->user("ps_out");
    auto elsewhere = world->user("ps_elsewhere");
    auto member = world->user("ps_member");
    auto owner = world->user("ps_owner");
    auto staff = world->user("ps_staff", {.staff = true});
    auto team = world->team("ps-team", {{owner, models::TeamMemberRole::Owner}, {member, models::TeamMemberRole::Member}});
    // This viewer owns a team, just not the one under test, so the table also shows that being an
    // owner somewhere opens nothing here.
    world->team("ps-other", {{elsewhere, models::TeamMemberRole::Owner}});
    // Viewers: outsider, owner of another team, team member, team owner, the personal repositories' creator,
    // staff. Who reads the personal repositories: the creator and staff; the team's: its members and staff.
    const std::vector<std::optional<models::User>> viewers = {outsider, elsewhere, member, owner, creator, staff};
    // Indexed by the same `who` as viewers and reads_team. A new viewer needs an entry in all
    // three lists.
    const std::vector<bool> reads_personal = {false, false, false, false, true, true};
    const std::vector<bool> reads_team = {false, false, true, true, false, true};

    const Expect gone{404, "not found: repo"}, not_owner{403, "forbidden: repo_owner"}, not_member{403, "forbidden: team_member"};
    // `change` is the SET part of an SQL update; empty means the row is left live and no update is
    // sent.
    struct State {
        std::string name, change;
    };
    const std::vector<State> states = {
        {"live", ""}, {"archived", "status = 'archived'"}, {"deleted", "status = 'deleted'"}, {"inactive", "is_active = false"}};
    struct Route {
        std::string method, suffix;  // after the repository's path; "{p}", "{t}", "{u}" name its rule, timer, approver
        Fields fields;
        Expect personal, team;                             // what whoever may not read the repository hears
        // Set for the skill routes alone. Once the repository is deleted, its creator hears "not
        // found: skill" on /skills, but "not found: repo" on /timers, where the empty optional
        // falls back to `gone`. The default lets the other rows stop after their two refusals.
        std::optional<Expect> gone_answer = std::nullopt;  // what its readers hear once it is gone, if not "repo"
    };
    // A pattern of blanks is refused by the rule form itself. Should a gate let the post through,
    // the row shows a different answer and still no rule is stored.
    const Fields blank_rule = {{"branch_pattern", " "}};
    const Expect skill_access{403, "forbidden: skill_access"}, skill_gone{404, "not found: skill"};
    // Suffixes are joined to the personal and to the team path alike, so each route is asked for
    // both kinds of repository. The slug, message and words in the posts matter little: they are
    // never to be judged, since the repository's gate answers first for whoever is asked here.
    const std::vector<Route> routes = {
        {"GET", "", {}, gone, not_member},
        {"POST",
         "",
         {{"name", "x"}, {"description", ""}, {"about", ""}, {"slug", "x-other"}, {"visibility", "public"}, {"default_branch", "main"}},
         not_owner,
         not_member},
        {"POST", "/status", {{"status", "active"}}, not_owner, not_member},
        {"POST", "/delete", {}, not_owner, not_member},
        {"GET", "/protections", {}, not_owner, not_member},
        {"GET", "/protections/new", {}, not_owner, not_member},
        {"POST", "/protections", blank_rule, not_owner, not_member},
        {"GET", "/protections/{p}", {}, not_owner, not_member},
        {"POST", "/protections/{p}", blank_rule, not_owner, not_member},
        {"POST", "/protections/{p}/delete", {}, not_owner, not_member},
        {"POST", "/protections/{p}/approvers", {{"user_ref", "ps_out"}}, not_owner, not_member},
        {"POST", "/protections/{p}/approvers/{u}/delete", {}, not_owner, not_member},
        {"GET", "/timers", {}, not_owner, not_member},
        {"GET", "/timers/new", {}, not_owner, not_member},
        {"POST", "/timers", {{"message", "m"}}, not_owner, not_member},
        {"GET", "/timers/{t}", {}, not_owner, not_member},
        {"POST", "/timers/{t}", {{"message", "m"}}, not_owner, not_member},
        {"POST", "/timers/{t}/delete", {}, not_owner, not_member},
        // The skill pages word their refusals their own way, the state alike untold.
        {"GET", "/skills", {}, skill_access, skill_access, skill_gone},
        {"GET", "/skills/new", {}, skill_access, skill_access, skill_gone},
        {"POST", "/skills", {{"name", "s"}, {"description", "d"}, {"instructions", "i"}}, skill_access, skill_access, skill_gone},
    };
    // What a reader hears of a live or archived repository is the other suites' (the pages' own tables); here
    // only a deleted or inactive one is asked of them.
    const std::string id = std::to_string(member.id.value);
    // Counts what the test itself made, for the comparison after the loops.
    std::int64_t repos = 0;
    for (const auto& st : states) {
        for (bool is_team : {false, true}) {
            SCOPED_TRACE(st.name + (is_team ? " team" : " personal"));
            // Gives slugs such as "ps-live-p" and "ps-deleted-t". They share the prefix that the
            // closing count looks for.
            const std::string slug = "ps-" + st.name + (is_team ? "-t" : "-p");
            auto repo = is_team ? world->repo(owner, slug, {.team = team.id, .visibility = models::RepoVisibility::Private})
                                : world->repo(creator, slug, {.visibility = models::RepoVisibility::Private});
            ++repos;
            const std::string rid = std::to_string(repo.id.value);
            // The rule, its approver and the timer are inserted as rows, and before the state
            // changes, so that the marks in the routes name things that exist. A refusal then has
            // to come from the repository's gate; with a missing rule, a 404 could hide a gate
            // that let the viewer through.
            world->exec("insert into branch_protection (repo_id, branch_pattern) values (" + rid + ", 'main')");
            world->exec("insert into branch_protection_approver (branch_protection_id, user_id) select id, " + id +
                        " from branch_protection where repo_id = " + rid);
            // The next run lies an hour ahead, so the timer does not fall due while the table
            // runs. Its message and its active status are compared after the routes.
            world->exec("insert into timer (created_by_id, repo_id, message, schedule_kind, every_seconds, next_run_at) values (" +
                        std::to_string((is_team ? owner : creator).id.value) + ", " + rid +
                        ", 'tick', 'interval', 3600, now() + interval '1 hour')");
            // Takes the returned model in place of the old one; the uuid and the id used below
            // stay the same.
            if (!st.change.empty()) repo = world->alter_repo(repo, st.change);
            const std::string rule = world->run(uuid_of_row("branch_protection", rid));
            const std::string timer = world->run(uuid_of_row("timer", rid));
            const std::string base = (is_team ? "/profile/teams/" + uuid_of(team) + "/repos/" : "/profile/repos/") + uuid_of(repo);
            const bool gone_state = st.name == "deleted" || st.name == "inactive";
            for (const auto& route : routes) {
                std::string path = base + route.suffix;
                // Puts the uuids in place of the marks. "/protections/{p}/approvers/{u}/delete"
                // loses both marks in turn, a suffix without a mark stays as it is. Each mark is
                // replaced once, so a route must not repeat one.
                for (const auto& [mark, value] :
                     {std::pair<std::string, std::string>{"{p}", rule}, {"{t}", timer}, {"{u}", member.uuid.value.to_string()}})
                    if (auto at = path.find(mark); at != std::string::npos) path.replace(at, mark.size(), value);
                for (std::size_t who = 0; who < viewers.size(); ++who) {
                    const bool reads = (is_team ? reads_team : reads_personal)[who];
                    // Skips live and archived repositories for those who may read them. It also
                    // keeps the table free of changes: these are the viewers whose posts, such as
                    // the delete, would go through.
                    if (reads && !gone_state) continue;
                    SCOPED_TRACE(route.method + " " + path + " as viewer " + std::to_string(who));
                    // For the deleted personal repository the creator, a reader, expects the 404.
                    // The outsider expects route.personal, the same answer as for the live one,
                    // for instance repo_owner on /timers. If the outsider's answer changed with
                    // the state, it would give the state away.
                    const Expect expect = reads ? route.gone_answer.value_or(gone) : (is_team ? route.team : route.personal);
                    Browser b = as(*viewers[who]);
                    auto r = send(b, route.method, path, route.fields);
                    EXPECT_EQ(outcome(r), expect) << r.body.substr(0, 400);
                }
            }
            // Inactivity is a flag beside the status, so the inactive repository still has the
            // status "active"; the flag is checked by the next count.
            const std::string expected_state = st.name == "live" || st.name == "inactive" ? "active" : st.name;
            EXPECT_EQ(status_of(repo), expected_state);
            EXPECT_EQ(count("repo where id = " + rid + " and is_active = " + (st.name == "inactive" ? "false" : "true")), 1);
            // The rule was inserted without naming require_pull, so this also holds the column's
            // default against an update that got through.
            EXPECT_EQ(count("branch_protection where repo_id = " + rid + " and branch_pattern = 'main' and not require_pull"), 1);
            EXPECT_EQ(
                count("branch_protection_approver a join branch_protection p on p.id = a.branch_protection_id where p.repo_id = " + rid),
                1);
            EXPECT_EQ(count("timer where repo_id = " + rid + " and message = 'tick' and status = 'active'"), 1);
            EXPECT_EQ(count("skill where repo_id = " + rid), 0);
        }
    }
    // Four states, each personal and of a team, make eight repositories. A creation under the
    // prefix would raise the count and a rename to "x-other" would lower it.
    EXPECT_EQ(count("repo where slug like 'ps-%'"), repos) << "nothing was made, renamed or removed";
}

// A post whose form token does not verify is refused as such before the repository, the team or the rule is
// looked up: whoever sends it, whatever it names, nothing about them comes back and nothing changes.
TEST_F(WebProfileRepo, AFormTokenIsCheckedBeforeWhatThePostNames) {
    auto creator = world->user("ft_creator");
    auto outsider = world->user("ft_out");
    auto member = world->user("ft_member");
    auto owner = world->user("ft_owner");
    auto team = world->team("ft-team", {{owner, models::TeamMemberRole::Owner}, {member, models::TeamMemberRole::Member}});
    auto pub = world->repo(creator, "ft-pub");
    auto deleted = world->alter_repo(world->repo(creator, "ft-del"), "status = 'deleted'");
    auto trepo = world->repo(owner, "ft-trepo", {.team = team.id});
    // Both live repositories get a rule, so the posts to their protections pages concern
    // repositories that have something to protect.
    world->exec("insert into branch_protection (repo_id, branch_pattern) values (" + std::to_string(pub.id.value) + ", 'main'), (" +
                std::to_string(trepo.id.value) + ", 'main')");
    const std::string none = "0a1b2c3d-0000-4000-8000-000000000000";
    const std::string p = "/profile/repos/" + uuid_of(pub);
    const std::string t = "/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(trepo);
    const Fields rule = {{"branch_pattern", "release"}};
    // Existing, deleted and unknown targets stand side by side on purpose: one and the same 403
    // for all of them shows that the answer does not depend on any lookup. The rows carry no
    // token, as the forged one is added on sending.
    const std::vector<std::pair<std::string, Fields>> posts = {
        {p, {{"name", "x"}, {"description", ""}, {"about", ""}, {"slug", "ft-pub"}, {"visibility", "public"}, {"default_branch", "main"}}},
        {p + "/status", {{"status", "archived"}}},
        {p + "/delete", {}},
        {"/profile/repos/" + uuid_of(deleted) + "/delete", {}},
        {"/profile/repos/" + none + "/status", {{"status", "archived"}}},
        {p + "/protections", rule},
        {p + "/protections/" + none, rule},
        {p + "/protections/" + none + "/delete", {}},
        {p + "/protections/" + none + "/approvers", {{"user_ref", "ft_out"}}},
        {"/profile/teams/" + uuid_of(team) + "/repos/new",
         {{"name", "x"}, {"description", ""}, {"about", ""}, {"slug", "ft-new"}, {"visibility", "public"}, {"default_branch", "main"}}},
        {"/profile/teams/" + none + "/repos/new",
         {{"name", "x"}, {"description", ""}, {"about", ""}, {"slug", "ft-new"}, {"visibility", "public"}, {"default_branch", "main"}}},
        {t + "/status", {{"status", "archived"}}},
        {t + "/delete", {}},
        {t + "/protections", rule},
        {t + "/protections/" + none + "/delete", {}},
    };
    const Expect forged{403, "csrf: Verification Failed."};
    // The four differ in what they may do: the creator could manage the personal repository, the
    // owner the team's, the member could create in the team and the outsider could do none of it.
    // All of them get the same answer.
    for (const auto& viewer : {creator, outsider, member, owner}) {
        auto b = as(viewer);
        b.get("/profile");
        for (const auto& [path, fields] : posts) {
            SCOPED_TRACE(viewer.username.value + " " + path);
            Fields sent = fields;
            sent.emplace_back("csrf_token", "forged");
            EXPECT_EQ(outcome(b.post_form(path, sent)), forged);
        }
    }
    EXPECT_EQ(status_of(pub), "active");
    EXPECT_EQ(status_of(trepo), "active");
    // Both team creation rows, for the real team and for the unknown one, ask for this slug.
    EXPECT_EQ(count("repo where slug = 'ft-new'"), 0);
    EXPECT_EQ(count("branch_protection where branch_pattern = 'release'"), 0);
}

// First the refusals, which must store nothing, then a personal and a team creation, the same slug
// under another owner, and a deletion. The later steps build on the earlier ones: the deletion
// needs the uuid of "cr-mine", and the last post needs its slug still taken.
TEST_F(WebProfileRepo, CreationChecksTheFormThenMakesTheRepositoryWithItsHead) {
    auto pat = world->user("cr_pat");
    auto mem = world->user("cr_mem");
    // Gives the taken-slug rows something to collide with; they ask for "Taken", so the collision
    // also shows that letter case does not count.
    world->repo(pat, "taken");
    auto team = world->team("cr-team", {{mem, models::TeamMemberRole::Member}});
    auto pb = as(pat);
    auto mb = as(mem);
    const std::string personal = "/profile/repos/new";
    const std::string team_new = "/profile/teams/" + uuid_of(team) + "/repos/new";
    // One page load serves all later posts of that browser, as the token is not used up by a post.
    const std::string ptok = Browser::form_value(pb.get(personal).body, "csrf_token");
    const std::string ttok = Browser::form_value(mb.get(team_new).body, "csrf_token");
    struct Case {
        std::string what;
        bool team;
        std::string slug;
        Fields more;
        Expect expect;
    };
    const std::string policy_text = "Pull policy must be any, team, or owner.";
    const std::string branch_text = "default branch is not a valid Git branch name";
    // The status tells which part refused. The form's own checks answer 200 with the form again,
    // the branch name 400, a reserved slug 409, and a body that cannot be read 422. The personal
    // form says "Repo name, slug" and "Repo visibility" where the team form says "Name, slug" and
    // "Visibility", so `team` selects the wording as well as the page.
    const std::vector<Case> cases = {
        {"blank name", false, "cr-a", {{"name", "   "}}, {200, "Repo name, slug, visibility, and default branch are required."}},
        {"blank name, team words", true, "cr-a", {{"name", " "}}, {200, "Name, slug, visibility, and default branch are required."}},
        {"capital visibility", false, "cr-a", {{"visibility", "Public"}}, {200, "Repo visibility must be public or private."}},
        {"capital visibility, team words", true, "cr-a", {{"visibility", "Public"}}, {200, "Visibility must be public or private."}},
        {"policy in capitals", false, "cr-a", {{"public_repo_pull_policy", "Any"}}, {200, policy_text}},
        {"team policy on a personal repository",
         false,
         "cr-a",
         {{"public_repo_pull_policy", "team"}},
         {200, "The `team` public pull policy is only available for team repos."}},
        {"slug taken in another letter case", false, "Taken", {}, {200, "That slug is already in use."}},
        {"slug outside the rule", false, "a/b", {}, {200, "Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'."}},
        {"reserved slug", false, "settings", {}, {409, "reserved_repo_slug"}},
        {"reserved slug, team form", true, "tokens", {}, {409, "reserved_repo_slug"}},
        {"two dots in the branch", false, "cr-a", {{"default_branch", "a..b"}}, {400, branch_text}},
        {"blank inside the branch", true, "cr-a", {{"default_branch", "a b"}}, {400, branch_text}},
        {"private-pulls flag of a check box without value", false, "cr-a", {{"require_private_pulls", "on"}}, {422, ""}},
        // Two faults at once: required, visibility, policy, the team policy, the branch, then the store's slug.
        {"blank name and capital visibility",
         false,
         "cr-a",
         {{"name", " "}, {"visibility", "Public"}},
         {200, "Repo name, slug, visibility, and default branch are required."}},
        {"capital visibility and policy in capitals",
         false,
         "cr-a",
         {{"visibility", "Public"}, {"public_repo_pull_policy", "Any"}},
         {200, "Repo visibility must be public or private."}},
        {"policy in capitals and two dots in the branch",
         false,
         "cr-a",
         {{"public_repo_pull_policy", "Any"}, {"default_branch", "a..b"}},
         {200, policy_text}},
        {"team policy and two dots in the branch",
         false,
         "cr-a",
         {{"public_repo_pull_policy", "team"}, {"default_branch", "a..b"}},
         {200, "The `team` public pull policy is only available for team repos."}},
        {"two dots in the branch and a taken slug", false, "Taken", {{"default_branch", "a..b"}}, {400, branch_text}},
        {"forged token before the field checks", false, "", {{"name", ""}, {"csrf_token", "forged"}}, {403, "csrf: Verification Failed."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto& b = c.team ? mb : pb;
        // Page, browser and token must belong together, so all three follow c.team. The forged row
        // puts its own csrf_token in `more`, and repo_form() replaces the good token with it.
        auto r = b.post_form(c.team ? team_new : personal, repo_form(c.team ? ttok : ptok, c.slug, c.more));
        auto got = outcome(r);
        // Compares the beginning of a 403's text only, cut to the length of the expected one, so
        // further words after "Verification Failed." would be accepted.
        if (c.expect.first == 403) got.second = got.second.substr(0, c.expect.second.size());
        EXPECT_EQ(got, c.expect) << r.body.substr(0, 300);
        // The reserved slug is answered with the form and not with an error page, although the
        // status is 409; hence the checks for the marked field and the kept value.
        if (c.expect.first == 409) {
            webtest::expect_field_marked(r.body, "repo-slug", "reserved_repo_slug");
            EXPECT_TRUE(contains(r.body, "value=\"" + c.slug + "\"")) << "keeps the slug as typed";
        }
        if (r.status == 200 || c.expect.second == branch_text) {
            EXPECT_NE(Browser::form_value(r.body, "csrf_token"), "") << "a form shown again carries a token";
            // The raw body is searched here, without undoing the page's escapes, so the slug with
            // a slash is let off: the page may write that character in another form.
            EXPECT_TRUE(contains(r.body, "value=\"" + c.slug + "\"") || c.slug.find('/') != std::string::npos) << "keeps what was typed";
        }
        if (c.expect.second == branch_text) {
            webtest::expect_field_marked(r.body, "repo-default-branch", branch_text);
            // Takes the first entry of `more` as the branch, so a row that expects the branch
            // refusal has to list default_branch first.
            EXPECT_TRUE(contains(r.body, "value=\"" + c.more.front().second + "\"")) << "keeps the branch as typed";
        }
    }
    // The rows that are refused for something other than their slug share this slug, so one count
    // covers them.
    EXPECT_EQ(count("repo where slug = 'cr-a'"), 0);

    // Personal: trimmed values, the "owner" policy, no flash; HEAD names the chosen branch.
    auto r = pb.post_form(personal, repo_form(ptok, " cr-mine ",
                                              {{"visibility", " private "},
                                               {"default_branch", " develop "},
                                               {"public_repo_pull_policy", " owner "},
                                               {"require_private_pulls", "true"}}));
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.header("location").value_or(""), "/profile/repos");
    auto mine = created_uuid("cr-mine");
    // One count over all columns: it is 1 only if each value arrived trimmed and the row belongs
    // to no team. require_fastforward was not sent by the form and is set all the same on a new
    // repository.
    EXPECT_EQ(count("repo where slug = 'cr-mine' and team_id is null and visibility = 'private' and default_branch = 'develop'"
                    " and public_repo_pull_policy = 'owner' and require_private_pulls and require_fastforward"),
              1);
    EXPECT_EQ(head_of(mine), "ref: refs/heads/develop");
    // Has to come before the next personal creation, which would add a second event for the same
    // actor.
    EXPECT_EQ(count("event where kind = 'repo-created' and actor_user_id = " + std::to_string(pat.id.value)), 1);
    auto list = pb.get("/profile/repos");
    EXPECT_TRUE(contains(list.body, "data-repo=\"cr-mine\""));
    EXPECT_FALSE(contains(list.body, "role=\"status\"")) << "the personal creation leaves no notice";

    // Team: a plain member creates with the team policy; the notice waits on the new repository's page.
    r = mb.post_form(team_new, repo_form(ttok, "cr-ours", {{"public_repo_pull_policy", "team"}}));
    ASSERT_EQ(r.status, 303) << r.body;
    // Looked up before pat makes a repository with the same slug further down, as created_uuid()
    // expects a single row.
    auto ours = created_uuid("cr-ours");
    EXPECT_EQ(r.header("location").value_or(""), "/profile/teams/" + uuid_of(team) + "/repos/" + ours);
    EXPECT_EQ(count("repo where slug = 'cr-ours' and team_id = " + std::to_string(team.id.value) + " and public_repo_pull_policy = 'team'"),
              1);
    // The team form left the branch at repo_form's default, so HEAD names main here and develop
    // for the personal one. Together they show that HEAD comes from the form.
    EXPECT_EQ(head_of(ours), "ref: refs/heads/main");
    auto page = mb.get(*r.header("location"));
    EXPECT_TRUE(contains(page.body, "Repo created.")) << page.body.substr(0, 500);
    EXPECT_FALSE(contains(mb.get(*r.header("location")).body, "Repo created.")) << "a notice shows once";
    // The same slug under another owner is free.
    r = pb.post_form(personal, repo_form(ptok, "cr-ours"));
    EXPECT_EQ(r.status, 303) << r.body;
    // Deleting is soft: the bare repository stays, and so does the slug.
    r = pb.post_form("/profile/repos/" + mine + "/delete", {{"csrf_token", ptok}});
    ASSERT_EQ(r.status, 303);
    EXPECT_TRUE(std::filesystem::exists(repo_dir(mine) / "HEAD"));
    EXPECT_EQ(outcome(pb.post_form(personal, repo_form(ptok, "cr-mine"))), (Expect{200, "That slug is already in use."}));
}

// A new repository that the disk or the store refuses, on the personal, the team and the staff form: a repositories
// directory that cannot hold it answers 500 "repo_init_failed" with the Git layer's line and no row; a commit
// the store refuses answers 500 "db_error" and takes the directory made for it away again; a repo-created event
// the store refuses is told at warn and the repository is made all the same. The repositories directory is a
// plain file for the first case only, and put back after it.
TEST_F(WebProfileRepo, ANewRepositoryTheDiskOrTheStoreRefusesIsAnsweredAndLogged) {
    auto owner = world->user("fault_owner");
    auto staff = world->user("fault_staff", {.staff = true});
    auto team = world->team("fault-team", {{owner, models::TeamMemberRole::Owner}});
    auto ob = as(owner), sb = as(staff);
    const std::string tok = Browser::form_value(ob.get("/profile/repos/new").body, "csrf_token");
    const std::string staff_tok = Browser::form_value(sb.get("/profile/repos/new").body, "csrf_token");
    // `away` lies beside the original directory, so the move there and back is a plain rename
    // within one file system and the repositories in it stay whole.
    const std::filesystem::path repos = srv->repos_dir(), away = repos.string() + ".away";
    // Counts the entries one level below the buckets: 0a1 with one repository and 0a2 with two
    // make three. It must not be called while a plain file stands at that path, as the directory
    // iterator would throw.
    const auto repo_dirs = [&] {
        std::size_t n = 0;
        for (const auto& bucket : std::filesystem::directory_iterator(repos))
            if (bucket.is_directory())
                n += std::distance(std::filesystem::directory_iterator(bucket), std::filesystem::directory_iterator());
        return n;
    };
    // The directory may not exist before the first repository is made, and both the counting and
    // the rename need it.
    std::filesystem::create_directories(repos);
    struct Case {
        std::string what;
        bool blocked;       // the repositories directory is a plain file meanwhile
        std::string fault;  // SQL that makes the store refuse, dropped with refuse_create() after the request
        Expect expect;
        bool made;
        std::vector<std::pair<std::string, std::string>> lines;  // the WARN and ERROR lines, as patterns of their text
    };
    // The common half of both faults: a function that raises for whatever fires it. Each case adds
    // its own trigger, and dropping the function with cascade removes that trigger too, so one
    // clean-up statement serves both.
    const std::string refuse =
        "create function refuse_create() returns trigger language plpgsql as $$ begin raise exception 'refused by the test'; end $$; ";
    const std::string fivexx = "request returned server error method=POST uri=";
    // The personal form, the team's form in the profile, and the staff's form for the team.
    for (const int surface : {0, 1, 2}) {
        const std::string path = surface == 0   ? "/profile/repos/new"
                                 : surface == 1 ? "/profile/teams/" + uuid_of(team) + "/repos/new"
                                                : "/staff/teams/" + uuid_of(team) + "/repos/new";
        Browser& b = surface == 2 ? sb : ob;
        // Built anew for each surface, as the expected log lines contain its path. The constraint
        // trigger is deferred: the insert succeeds, the directory is made, and the refusal comes
        // at the commit. The trigger on event fires at the insert itself and for repo-created
        // alone. With a plain file in place of the repositories directory, making a path below it
        // fails with "Not a directory".
        const std::vector<Case> cases = {
            {"a directory that cannot be made",
             true,
             "",
             {500, "internal server error: repo_init_failed"},
             false,
             {{"ERROR", "failed to create repo directory error=Not a directory"},
              {"ERROR", fivexx + path + " status=500 Internal Server Error"}}},
            {"a commit the store refuses",
             false,
             refuse + "create constraint trigger refuse_create after insert on repo deferrable initially deferred for each row "
                      "execute function refuse_create()",
             {500, "internal server error: db_error"},
             false,
             webtest::internal_lines(path)},
            {"an event the store refuses",
             false,
             refuse + "create trigger refuse_create before insert on event for each row when (new.kind = 'repo-created') "
                      "execute function refuse_create()",
             {303, ""},
             true,
             webtest::event_lost_lines("repo-created")},
        };
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(c.what + " on " + path);
            // Gives "f0-0" to "f2-2". The team's profile form and the staff form create under the
            // same team, so without the surface in the slug the second would meet the first one's
            // repository.
            const std::string slug = "f" + std::to_string(surface) + "-" + std::to_string(i);
            const std::size_t dirs_before = repo_dirs();
            // The directories were counted just before this swap, and the second count comes after
            // the swap is undone; both need the real directory in place.
            if (c.blocked) {
                std::filesystem::rename(repos, away);
                std::ofstream(repos) << "in the way";
            }
            if (!c.fault.empty()) world->exec(c.fault);
            // Remembers how much the server has written so far, so that the tail taken after the
            // request holds just what was logged from here on.
            const std::size_t logged = srv->output().size();
            auto r = b.post_form(path, repo_form(surface == 2 ? staff_tok : tok, slug));
            const std::string tail = srv->output().substr(logged);
            // The fault and the plain file are both taken away before anything is checked: the
            // lookups below read the real directory, and the next case has to start from a working
            // server.
            if (!c.fault.empty()) world->exec("drop function refuse_create() cascade");
            if (c.blocked) {
                std::filesystem::remove(repos);
                std::filesystem::rename(away, repos);
            }
            EXPECT_EQ(outcome(r), c.expect) << r.body.substr(0, 400);
            EXPECT_EQ(count("repo where slug = '" + slug + "'"), c.made ? 1 : 0);
            // Compared with the count taken before the request. A directory left behind by the
            // refused commit would show here, although no row points at it.
            EXPECT_EQ(repo_dirs(), dirs_before + (c.made ? 1 : 0)) << "a directory stays only beside its row";
            if (c.made) { EXPECT_EQ(head_of(created_uuid(slug)), "ref: refs/heads/main"); }
            webtest::expect_told(tail, c.lines);
        }
    }
}

// A form carries a form_once value that marks its sending. The same fields are posted twice in a
// row, then two browsers race with one value; in each case a single repository is made and both
// answers lead to it.
TEST_F(WebProfileRepo, ANewRepositoryFormSentAgainLandsOnWhatItMade) {
    auto ona = world->user("once_ona");
    auto team = world->team("once-team", {{ona, models::TeamMemberRole::Member}});
    auto b = as(ona);
    const std::string personal = "/profile/repos/new";
    const std::string team_new = "/profile/teams/" + uuid_of(team) + "/repos/new";
    struct Case {
        std::string page, slug;
    };
    for (const Case& c : {Case{personal, "once-mine"}, Case{team_new, "once-ours"}}) {
        SCOPED_TRACE(c.page);
        const std::string form = b.get(c.page).body;
        // form_once is not among repo_form's defaults, so it is appended. The same `fields` are
        // posted twice, which makes the second request an exact repeat.
        const Fields fields =
            repo_form(Browser::form_value(form, "csrf_token"), c.slug, {{"form_once", Browser::form_value(form, "form_once")}});
        auto first = b.post_form(c.page, fields);
        ASSERT_EQ(first.status, 303) << first.body.substr(0, 300);
        auto again = b.post_form(c.page, fields);
        EXPECT_EQ(again.status, 303) << "not the form's 'That slug is already in use.'";
        // Compares the whole header: the personal form leads back to the list and the team form to
        // the new repository, so for the team this shows that the repeat found the one already
        // made.
        EXPECT_EQ(again.header("location"), first.header("location"));
        EXPECT_EQ(count("repo where slug = '" + c.slug + "'"), 1);
    }
    // Racing sends of one value: the second meets the first's slug and lands where the first went.
    const std::string once = Browser::form_value(b.get(team_new).body, "form_once");
    // Two sessions of one user, each with its own csrf token, share the one form_once value read
    // above. That value is fresh, since the earlier ones already belong to a repository.
    auto one = as(ona), two = as(ona);
    auto send = [&](Browser& w) {
        return w.post_form(team_new,
                           repo_form(Browser::form_value(w.get(team_new).body, "csrf_token"), "once-raced", {{"form_once", once}}));
    };
    // The launch policy matters: without std::launch::async the library may run both calls one
    // after the other inside get(), and there would be no race. Each thread works with its own
    // browser.
    auto x = std::async(std::launch::async, [&] { return send(one); });
    auto y = std::async(std::launch::async, [&] { return send(two); });
    const auto rx = x.get(), ry = y.get();
    EXPECT_EQ(rx.status, 303) << rx.body.substr(0, 300);
    EXPECT_EQ(ry.status, 303) << ry.body.substr(0, 300);
    EXPECT_EQ(rx.header("location"), ry.header("location"));
    EXPECT_EQ(count("repo where slug = 'once-raced'"), 1);
    // One event each for once-mine, once-ours and once-raced. The two repeats and the loser of the
    // race stored none.
    EXPECT_EQ(count("event where kind = 'repo-created' and actor_user_id = " + std::to_string(ona.id.value)), 3);
}

TEST_F(WebProfileRepo, OverLongTextOfANewRepositoryIsShownBesideItsField) {
    auto lou = world->user("long_lou");
    auto b = as(lou);
    const std::string tok = Browser::form_value(b.get("/profile/repos/new").body, "csrf_token");
    struct Case {
        std::string field, text, message, shown;  // `shown`: how the page holds the text kept
    };
    // Each text is one character over its limit: 201 against 200, 1001 against 1000 and 65537
    // against 65536.
    const std::string name(201, 'n'), description(1001, 'd'), about(65537, 'a');
    // `shown` differs because the name and description come back in a value attribute while the
    // about text stands between textarea tags.
    const std::vector<Case> cases = {
        {"name", name, "Name must be at most 200 characters.", "value=\"" + name + "\""},
        {"description", description, "Description must be at most 1000 characters.", "value=\"" + description + "\""},
        {"about", about, "About must be at most 65536 characters.", ">" + about + "</textarea>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        auto r = b.post_form("/profile/repos/new", repo_form(tok, "long-one", {{c.field, c.text}}));
        // The refusal comes with status 200, as the form is shown again; outcome() reads the
        // message from the form's error mark.
        EXPECT_EQ(outcome(r), (Expect{200, c.message}));
        const std::string page = unescaped(r.body);
        EXPECT_TRUE(contains(page, "name=\"" + c.field + "\"")) << "the form again";
        EXPECT_TRUE(contains(page, "aria-invalid=\"true\" aria-describedby=\"repo-field-error\"")) << page.substr(0, 3000);
        EXPECT_TRUE(contains(page, "id=\"repo-field-error\">" + c.message + "</div>"));
        EXPECT_TRUE(contains(page, c.shown)) << "what was typed is kept";
    }
    EXPECT_EQ(count("repo where slug = 'long-one'"), 0);
}

// The settings forms of a personal and of a team repository refuse an over-long text as the new-repository
// form does: the page again, the refusal beside its field, what was typed kept, nothing stored.
TEST_F(WebProfileRepo, OverLongTextOfASettingsFormIsShownBesideItsField) {
    auto lyn = world->user("long_lyn");
    auto team = world->team("long-team", {{lyn, models::TeamMemberRole::Owner}});
    auto b = as(lyn);
    const std::string tok = Browser::form_value(b.get("/profile/repos/new").body, "csrf_token");
    ASSERT_EQ(b.post_form("/profile/repos/new", repo_form(tok, "long-mine")).status, 303);
    ASSERT_EQ(b.post_form("/profile/teams/" + uuid_of(team) + "/repos/new", repo_form(tok, "long-ours")).status, 303);
    // The settings pages are reached by uuid, which is looked up after the creation. The slug is
    // kept beside it because each post below has to send the stored one.
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"long-mine", "/profile/repos/" + created_uuid("long-mine")},
        {"long-ours", "/profile/teams/" + uuid_of(team) + "/repos/" + created_uuid("long-ours")},
    };
    struct Case {
        std::string field, text, message, shown;
    };
    const std::string name(201, 'n'), description(1001, 'd'), about(65537, 'a');
    const std::vector<Case> cases = {
        {"name", name, "Name must be at most 200 characters.", "value=\"" + name + "\""},
        {"description", description, "Description must be at most 1000 characters.", "value=\"" + description + "\""},
        {"about", about, "About must be at most 65536 characters.", ">" + about + "</textarea>"},
    };
    for (const auto& [slug, page] : pages) {
        for (const auto& c : cases) {
            SCOPED_TRACE(page + " " + c.field);
            // Sends the slug as it is stored, so the over-long text is the one thing wrong with
            // the form; another slug would bring in a refusal of its own.
            auto r = b.post_form(page, repo_form(tok, slug, {{c.field, c.text}}));
            EXPECT_EQ(outcome(r), (Expect{200, c.message}));
            const std::string shown = unescaped(r.body);
            EXPECT_TRUE(contains(shown, "aria-invalid=\"true\" aria-describedby=\"repo-field-error\"")) << shown.substr(0, 3000);
            EXPECT_TRUE(contains(shown, "id=\"repo-field-error\">" + c.message + "</div>"));
            EXPECT_TRUE(contains(shown, c.shown)) << "what was typed is kept";
            EXPECT_TRUE(contains(shown, "Save settings")) << "the form may be sent again";
        }
        // repo_form names a repository "Repo " and its slug, so this is the name from the
        // creation. It is read after all three refused posts.
        EXPECT_EQ(count("repo where slug = '" + slug + "' and name = 'Repo " + slug + "'"), 1);
    }
}

// Every save points HEAD at the stored default branch, changed or not: a HEAD that drifted is mended by a
// save of the description alone, and a repository whose directory is gone cannot be saved at all.
TEST_F(WebProfileRepo, EverySettingsSavePointsHeadAtTheDefaultBranch) {
    auto hal = world->user("head_hal");
    auto team = world->team("head-team", {{hal, models::TeamMemberRole::Owner}});
    auto b = as(hal);
    const std::string tok = Browser::form_value(b.get("/profile/repos/new").body, "csrf_token");
    ASSERT_EQ(b.post_form("/profile/repos/new", repo_form(tok, "head-mine")).status, 303);
    ASSERT_EQ(b.post_form("/profile/teams/" + uuid_of(team) + "/repos/new", repo_form(tok, "head-ours")).status, 303);
    // These two have a row but no bare repository on disk, in contrast to the two made through the
    // form. They are the cases where HEAD cannot be written.
    auto mine_gone = world->repo(hal, "head-mine-gone");
    auto ours_gone = world->repo(hal, "head-ours-gone", {.team = team.id});
    // on_disk decides which half of the loop applies: a save that succeeds and mends HEAD, or a
    // 500 that leaves the row as it was.
    struct Case {
        std::string slug, page, uuid;
        bool on_disk;
    };
    const std::string mine = created_uuid("head-mine"), ours = created_uuid("head-ours");
    const std::vector<Case> cases = {
        {"head-mine", "/profile/repos/" + mine, mine, true},
        {"head-ours", "/profile/teams/" + uuid_of(team) + "/repos/" + ours, ours, true},
        {"head-mine-gone", "/profile/repos/" + uuid_of(mine_gone), uuid_of(mine_gone), false},
        {"head-ours-gone", "/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(ours_gone), uuid_of(ours_gone), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        // Overwrites HEAD behind the server's back with a branch that the row does not name. The
        // form then sends the default branch unchanged, so HEAD can only come right if the save
        // writes it without looking for a difference.
        if (c.on_disk) std::ofstream(repo_dir(c.uuid) / "HEAD") << "ref: refs/heads/elsewhere\n";
        auto r = b.post_form(c.page, repo_form(tok, c.slug, {{"description", "only this"}}));
        if (c.on_disk) {
            EXPECT_EQ(r.status, 303) << outcome(r).second;
            EXPECT_EQ(head_of(c.uuid), "ref: refs/heads/main");
            EXPECT_EQ(count("repo where slug = '" + c.slug + "' and description = 'only this'"), 1);
        } else {
            EXPECT_EQ(outcome(r), (Expect{500, "internal server error: repo_head_sync_failed"}));
            // The description was part of the same save. That it is still empty shows the row is
            // not changed when HEAD cannot follow.
            EXPECT_EQ(count("repo where slug = '" + c.slug + "' and description = ''"), 1);
        }
    }
}

// A save whose commit the store refuses after HEAD moved: the error page says db_error, HEAD points back at
// the default branch still stored and the row keeps its values.
TEST_F(WebProfileRepo, ASaveWhoseCommitIsRefusedPutsHeadBack) {
    auto hal = world->user("back_hal");
    auto b = as(hal);
    const std::string tok = Browser::form_value(b.get("/profile/repos/new").body, "csrf_token");
    ASSERT_EQ(b.post_form("/profile/repos/new", repo_form(tok, "head-back")).status, 303);
    const std::string uuid = created_uuid("head-back");
    // Deferred to the commit, so the update itself goes through and HEAD has been moved by the
    // time the refusal comes. The condition on the slug confines the trigger to this one
    // repository.
    world->exec(
        "create function refuse_repo_save() returns trigger language plpgsql as $$ begin raise exception 'refused at commit'; end $$; "
        "create constraint trigger refuse_repo_save after update on repo deferrable initially deferred for each row "
        "when (new.slug = 'head-back') execute function refuse_repo_save();");
    // The form asks for trunk, so HEAD goes from main to trunk before the commit. Without a change
    // of branch, finding main afterwards would not show that it was put back.
    auto r = b.post_form("/profile/repos/" + uuid, repo_form(tok, "head-back", {{"default_branch", "trunk"}, {"description", "lost"}}));
    world->exec("drop function refuse_repo_save() cascade");
    EXPECT_EQ(outcome(r), (Expect{500, "internal server error: db_error"}));
    EXPECT_EQ(head_of(uuid), "ref: refs/heads/main");
    EXPECT_EQ(count("repo where slug = 'head-back' and description = '' and default_branch = 'main'"), 1);
}

// The settings save, the status change and the deletion, personal and on a team, while the store refuses a
// part of them: the row, or its event (which is lost with a warning, the change standing), or the commit after
// HEAD moved while HEAD cannot be put back (the one line that names the repository whose HEAD is astray).
TEST_F(WebProfileRepo, ASettingsOrStatusWriteTheStoreRefusesIsAnsweredAndLogged) {
    // One personal and one team repository pass through a table of refused writes, and a last part
    // makes the restoring of HEAD fail as well. The cases share their repositories, so each starts
    // from the state the one before it left.
    auto una = world->user("wf_una");
    auto owner = world->user("wf_owner");
    auto team = world->team("wf-team", {{owner, models::TeamMemberRole::Owner}});
    auto b = as(una), tb = as(owner);
    const std::string tok = Browser::form_value(b.get("/profile/repos/new").body, "csrf_token");
    ASSERT_EQ(b.post_form("/profile/repos/new", repo_form(tok, "wf-own")).status, 303);
    const std::string uuid = created_uuid("wf-own");
    const std::string page = "/profile/repos/" + uuid;
    // A row without a bare repository. That is enough for the team cases: their saves are refused
    // at the update and answered for that, with no word about HEAD, and status changes and
    // deletions do without the directory.
    auto trepo = world->repo(owner, "wf-trepo", {.team = team.id});
    const std::string tpage = "/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(trepo);
    const std::string ttok = Browser::form_value(tb.get(tpage).body, "csrf_token");
    // A raise without further details names no constraint and is answered 500 db_error. The rows
    // that add an errcode and a constraint name make the error look like that of a real index or
    // check, and the answer then depends on the name.
    const std::string raise = "raise exception 'refused by the test';";
    struct Case {
        std::string what;
        bool on_team;
        std::string path;  // under the repository's page
        Fields fields;
        // `trigger` says when and on which table the refusal fires, `body` what it does there.
        // "return null;" in a before trigger raises nothing but drops the row from the statement,
        // so the update touches no row, as if the repository had vanished.
        std::string trigger;  // the refusal: its timing, before the function's body
        std::string body;
        Expect expect;
        std::string status;  // the repository's status afterwards
        std::string description;
        // Empty where HEAD is not checked: for status changes, deletions and the team's
        // repository.
        std::string head;
        std::vector<std::pair<std::string, std::string>> lines;
    };
    const auto internal = [](const std::string& uri) { return webtest::internal_lines(uri); };
    // The order matters. The first save is lost and leaves the description empty; the second loses
    // just its event, so "kept" is stored and every later personal row expects it. The status
    // likewise goes from active to archived when an archiving loses its event, then to deleted.
    // The same visibility check is answered 200 on the personal form and 409 on the team's.
    const std::vector<Case> cases = {
        {"a save the store refuses",
         false,
         "",
         repo_form(tok, "wf-own", {{"description", "lost"}, {"default_branch", "trunk"}}),
         "before update on repo",
         raise,
         {500, "internal server error: db_error"},
         "active",
         "",
         "ref: refs/heads/main",
         internal(page)},
        {"a save whose event the store refuses",
         false,
         "",
         repo_form(tok, "wf-own", {{"description", "kept"}}),
         "before insert on event",
         webtest::refuse_event_body("repo-updated"),
         {303, ""},
         "active",
         "kept",
         "ref: refs/heads/main",
         webtest::event_lost_lines("repo-updated")},
        {"a save the slug index refuses",
         false,
         "",
         repo_form(tok, "wf-own", {{"description", "lost"}}),
         "before update on repo",
         "raise exception using errcode = 'unique_violation', constraint = 'unique_created_by_repo_slug';",
         {200, "That slug is already in use."},
         "active",
         "kept",
         "ref: refs/heads/main",
         {}},
        {"a save the visibility check refuses",
         false,
         "",
         repo_form(tok, "wf-own", {{"description", "lost"}}),
         "before update on repo",
         "raise exception using errcode = 'check_violation', constraint = 'valid_repo_visibility';",
         {200, "Repo visibility must be public or private."},
         "active",
         "kept",
         "ref: refs/heads/main",
         {}},
        {"a save another check refuses",
         false,
         "",
         repo_form(tok, "wf-own", {{"description", "lost"}}),
         "before update on repo",
         "raise exception using errcode = 'check_violation', constraint = 'reserved_repo_slug';",
         {409, "conflict: reserved_repo_slug"},
         "active",
         "kept",
         "ref: refs/heads/main",
         {}},
        {"a save whose row is gone meanwhile",
         false,
         "",
         repo_form(tok, "wf-own", {{"description", "lost"}}),
         "before update on repo",
         "return null;",
         {404, "not found: not_found"},
         "active",
         "kept",
         "ref: refs/heads/main",
         {}},
        {"an archiving the store refuses",
         false,
         "/status",
         {{"status", "archived"}, {"csrf_token", tok}},
         "before update on repo",
         raise,
         {500, "internal server error: db_error"},
         "active",
         "kept",
         "",
         internal(page + "/status")},
        {"an archiving whose event the store refuses",
         false,
         "/status",
         {{"status", "archived"}, {"csrf_token", tok}},
         "before insert on event",
         webtest::refuse_event_body("repo-updated"),
         {303, ""},
         "archived",
         "kept",
         "",
         webtest::event_lost_lines("repo-updated")},
        {"a deletion the store refuses",
         false,
         "/delete",
         {{"csrf_token", tok}},
         "before update on repo",
         raise,
         {500, "internal server error: db_error"},
         "archived",
         "kept",
         "",
         internal(page + "/delete")},
        {"a deletion whose event the store refuses",
         false,
         "/delete",
         {{"csrf_token", tok}},
         "before insert on event",
         webtest::refuse_event_body("repo-updated"),
         {303, ""},
         "deleted",
         "kept",
         "",
         webtest::event_lost_lines("repo-updated")},
        {"a team's save the slug index refuses",
         true,
         "",
         repo_form(ttok, "wf-trepo", {{"description", "lost"}}),
         "before update on repo",
         "raise exception using errcode = 'unique_violation', constraint = 'unique_team_repo_slug';",
         {200, "That slug is already in use."},
         "active",
         "",
         "",
         {}},
        {"a team's save the visibility check refuses",
         true,
         "",
         repo_form(ttok, "wf-trepo", {{"description", "lost"}}),
         "before update on repo",
         "raise exception using errcode = 'check_violation', constraint = 'valid_repo_visibility';",
         {409, "conflict: valid_repo_visibility"},
         "active",
         "",
         "",
         {}},
        {"a team's archiving the store refuses",
         true,
         "/status",
         {{"status", "archived"}, {"csrf_token", ttok}},
         "before update on repo",
         raise,
         {500, "internal server error: db_error"},
         "active",
         "",
         "",
         internal(tpage + "/status")},
        {"a team's archiving whose event the store refuses",
         true,
         "/status",
         {{"status", "archived"}, {"csrf_token", ttok}},
         "before insert on event",
         webtest::refuse_event_body("repo-updated"),
         {303, ""},
         "archived",
         "",
         "",
         webtest::event_lost_lines("repo-updated")},
        {"a team's deletion the store refuses",
         true,
         "/delete",
         {{"csrf_token", ttok}},
         "before update on repo",
         raise,
         {500, "internal server error: db_error"},
         "archived",
         "",
         "",
         internal(tpage + "/delete")},
        {"a team's deletion whose event the store refuses",
         true,
         "/delete",
         {{"csrf_token", ttok}},
         "before insert on event",
         webtest::refuse_event_body("repo-updated"),
         {303, ""},
         "deleted",
         "",
         "",
         webtest::event_lost_lines("repo-updated")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = (c.on_team ? tpage : page) + c.path;
        Fields fields = c.fields;
        const std::string token = webtest::take_field(fields, "csrf_token");
        // Brings back the answer and what the server logged during the request. The refusal is set
        // up from the SQL given here and concerns this one request, so the counts below run
        // against a store that works again.
        const auto [r, tail] = webtest::post_while_refused(
            *srv, [](const std::string& sql) { world->exec(sql); }, c.on_team ? tb : b, target, fields, token, "refuse_write",
            webtest::refusal_sql("refuse_write", c.trigger, c.body));
        EXPECT_EQ(outcome(r), c.expect) << r.body.substr(0, 400);
        const auto& row_slug = c.on_team ? std::string("wf-trepo") : std::string("wf-own");
        // Slug, status and description are asked for in one query, so the count is 1 only when all
        // three are as expected together.
        EXPECT_EQ(count("repo where slug = '" + row_slug + "' and status = '" + c.status + "' and description = '" + c.description + "'"),
                  1);
        if (!c.head.empty()) { EXPECT_EQ(head_of(uuid), c.head); }
        webtest::expect_told(tail, c.lines);
    }

    // A save whose commit is refused after HEAD moved, while HEAD cannot be put back: the commit waits on a
    // lock this test holds until HEAD's lock file is in the way, then is refused. HEAD is left at the branch
    // that was never stored, and the one line that says so names the repository.
    ASSERT_EQ(b.post_form("/profile/repos/new", repo_form(tok, "wf-head")).status, 303);
    // A new repository, because "wf-own" has been deleted by the table above. Its directory
    // exists, which the lock file below needs.
    const std::string held = created_uuid("wf-head"), held_page = "/profile/repos/" + held;
    // Git writes HEAD by first creating HEAD.lock beside it and fails if that file exists already.
    // Putting a file there makes the next write of HEAD fail while the present HEAD stays
    // readable.
    const std::string lock = (repo_dir(held) / "HEAD.lock").string();
    // The function first asks for the advisory lock and raises once it gets it. As the trigger is
    // deferred, the wait happens inside the commit, when the row has been updated and HEAD has
    // been moved.
    world->exec("create function refuse_commit() returns trigger language plpgsql as $$ begin perform pg_advisory_xact_lock(5151); " +
                raise +
                " end $$; create constraint trigger refuse_commit after update on repo deferrable initially deferred for each row "
                "execute function refuse_commit()");
    // The lock is held by a psql process of its own, since an advisory lock belongs to a session:
    // it lasts while this one is open and blocks the server's. Statements are fed to it through
    // the pipe; -X keeps a user's start-up file out of it.
    FILE* holder = popen(("psql -X -q -d '" + srv->database_url() + "' > /dev/null").c_str(), "w");
    ASSERT_NE(holder, nullptr);
    fputs("select pg_advisory_lock(5151);\n", holder);
    // The pipe is buffered, so without the flush the statement would stay in this process and the
    // lock would never be taken.
    fflush(holder);
    // Counts the sessions that hold the lock ("granted") or wait for it ("not granted"). The
    // restriction to this database keeps out locks with the same number taken in another one.
    const auto locks = [](const std::string& granted) {
        return count("pg_locks where locktype = 'advisory' and objid = 5151 and " + vtest::in_this_database() + " and " + granted);
    };
    // Polls up to 3000 times with 20 milliseconds between, about a minute, and then asks one last
    // time, so the result tells whether the condition holds now. A plain sleep would have to guess
    // how long the server needs.
    const auto eventually = [](auto condition) {
        for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return condition();
    };
    // The lock must be held before the save is sent; otherwise the commit would get it at once and
    // be refused before the lock file is in place.
    ASSERT_TRUE(eventually([&] { return locks("granted") == 1; }));
    const std::size_t logged = srv->output().size();
    vtest::HttpResponse astray;
    // The post blocks until the lock is released, so it needs a thread of its own. `astray` is
    // written there and must not be read before the join.
    std::thread save([&] {
        astray = b.post_form(held_page, repo_form(tok, "wf-head", {{"description", "astray"}, {"default_branch", "trunk"}}));
    });
    // A waiting lock means the save has reached its commit, so HEAD already names trunk. Only now
    // may HEAD.lock appear: earlier it would stop the first move of HEAD, and the save would fail
    // for that.
    const bool waiting = eventually([&] { return locks("not granted") == 1; });
    if (waiting) std::ofstream(lock) << "in the way";
    // Released whether or not the wait was seen, as the thread could not end otherwise.
    fputs("select pg_advisory_unlock(5151);\n", holder);
    fflush(holder);
    save.join();
    pclose(holder);
    const std::string tail = srv->output().substr(logged);
    world->exec(webtest::drop_refusal("refuse_commit"));
    std::filesystem::remove(lock);
    // Checked this late because an ASSERT returns from the test: with the thread still unjoined,
    // its destructor would end the whole program, and the trigger and the lock file would stay
    // behind for later tests.
    ASSERT_TRUE(waiting);
    EXPECT_EQ(outcome(astray), (Expect{500, "internal server error: db_error"}));
    EXPECT_EQ(count("repo where slug = 'wf-head' and description = '' and default_branch = 'main'"), 1);
    // The row says main and HEAD says trunk: the two have come apart, which is the state the log
    // line has to report.
    EXPECT_EQ(head_of(held), "ref: refs/heads/trunk");
    auto lines = webtest::internal_lines(held_page);
    // Goes ahead of the usual lines for an internal error. The lines are patterns, so the braces
    // of the message are escaped.
    lines.insert(lines.begin(), {"ERROR",
                                 "failed to restore repository HEAD after database commit failure error=UpdateHead \\{ source: "
                                 "\"failed to lock HEAD: File exists\" \\} repo_uuid=" +
                                     held});
    webtest::expect_told(tail, lines);
}

// Takes one repository through refused saves, a save by its owner and one by staff, then does the
// same in short for a team's, and ends with slugs that have become reserved. The counts of events
// and the stored values depend on this order.
TEST_F(WebProfileRepo, SettingsUpdateStoresTheFormAndMovesHead) {
    auto sam = world->user("st_sam");
    auto staff = world->user("st_staff", {.staff = true});
    auto owner = world->user("st_owner");
    auto member = world->user("st_member");
    auto team = world->team("st-team", {{owner, models::TeamMemberRole::Owner}, {member, models::TeamMemberRole::Member}});
    auto sb = as(sam);
    const std::string tok = Browser::form_value(sb.get("/profile/repos/new").body, "csrf_token");
    // Made through the form so that a bare repository exists, without which no save could succeed.
    // The policy "owner" is set here to show later that an empty policy keeps it.
    ASSERT_EQ(sb.post_form("/profile/repos/new", repo_form(tok, "st-repo", {{"public_repo_pull_policy", "owner"}})).status, 303);
    const std::string uuid = created_uuid("st-repo");
    const std::string page = "/profile/repos/" + uuid;
    const std::string where = "repo where slug = 'st-repo' and ";

    struct Case {
        std::string what;
        Fields more;
        Expect expect;
        // Left empty where the answer is an error page with no form on it, as for another slug.
        std::string field = "";  // the control the form's error is said beside as well
    };
    // The pairs show the order of the checks: required fields, the policy, the slug, the
    // visibility, then the branch. It differs from the creation form, where the visibility is
    // judged before the policy. A slug that differs only in letter case counts as another slug
    // here.
    const std::vector<Case> refused = {
        {"slug in another letter case", {{"slug", "St-repo"}}, {403, "forbidden: repo slug changes are only available in /staff"}},
        {"team policy",
         {{"public_repo_pull_policy", "team"}},
         {200, "The `team` public pull policy is only available for team repos."},
         "repo-pull-policy"},
        {"unknown policy", {{"public_repo_pull_policy", "teams"}}, {200, "Pull policy must be any, team, or owner."}, "repo-pull-policy"},
        {"blank name", {{"name", "  "}}, {200, "Name, slug, visibility, and default branch are required."}, "repo-name"},
        {"blank default branch",
         {{"default_branch", "  "}},
         {200, "Name, slug, visibility, and default branch are required."},
         "repo-default-branch"},
        {"visibility word", {{"visibility", "hidden"}}, {200, "Repo visibility must be public or private."}, "repo-visibility"},
        {"branch with two dots",
         {{"default_branch", "x..y"}},
         {400, "default branch is not a valid Git branch name"},
         "repo-default-branch"},
        // Two faults at once: the earlier check answers.
        {"blank name and an unknown policy",
         {{"name", " "}, {"public_repo_pull_policy", "teams"}},
         {200, "Name, slug, visibility, and default branch are required."},
         "repo-name"},
        {"unknown policy and another slug",
         {{"public_repo_pull_policy", "teams"}, {"slug", "st-other"}},
         {200, "Pull policy must be any, team, or owner."},
         "repo-pull-policy"},
        {"team policy and another slug",
         {{"public_repo_pull_policy", "team"}, {"slug", "st-other"}},
         {200, "The `team` public pull policy is only available for team repos."},
         "repo-pull-policy"},
        {"another slug and a visibility word",
         {{"slug", "st-other"}, {"visibility", "hidden"}},
         {403, "forbidden: repo slug changes are only available in /staff"}},
        {"visibility word and a branch with two dots",
         {{"visibility", "hidden"}, {"default_branch", "x..y"}},
         {200, "Repo visibility must be public or private."},
         "repo-visibility"},
    };
    const std::string form_tok = Browser::form_value(sb.get(page).body, "csrf_token");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto r = sb.post_form(page, repo_form(form_tok, "st-repo", c.more));
        EXPECT_EQ(outcome(r), c.expect);
        if (!c.field.empty()) webtest::expect_field_marked(r.body, c.field, c.expect.second);
    }
    // Read after all the refusals together: none of them may have stored its part, not even the
    // valid fields sent beside the wrong one.
    EXPECT_EQ(count(where + "name = 'Repo st-repo' and public_repo_pull_policy = 'owner' and default_branch = 'main'"), 1);
    EXPECT_EQ(head_of(uuid), "ref: refs/heads/main");

    // Surrounding blanks of the slug do not count; an empty policy keeps the stored one; HEAD follows.
    auto r = sb.post_form(
        page, repo_form(form_tok, " st-repo ",
                        {{"name", "Renamed"}, {"default_branch", "trunk"}, {"visibility", "private"}, {"public_repo_pull_policy", ""}}));
    ASSERT_EQ(r.status, 303) << outcome(r).second;
    EXPECT_EQ(r.header("location").value_or(""), page);
    // Looked up under 'st-repo', so it also shows that the blanks around the sent slug were
    // neither stored nor taken for a change.
    EXPECT_EQ(
        count(where + "name = 'Renamed' and visibility = 'private' and default_branch = 'trunk' and public_repo_pull_policy = 'owner'"), 1);
    EXPECT_EQ(head_of(uuid), "ref: refs/heads/trunk");
    EXPECT_TRUE(contains(sb.get(page).body, "Repo updated."));
    // Staff change another user's repository; the event names the staff user as actor.
    auto stb = as(staff);
    const std::string staff_tok = Browser::form_value(stb.get(page).body, "csrf_token");
    // A save stores the whole form, so the defaults of repo_form() go in as well: the name turns
    // back to "Repo st-repo" and the visibility to public.
    r = stb.post_form(page, repo_form(staff_tok, "st-repo", {{"default_branch", "main"}}));
    ASSERT_EQ(r.status, 303) << outcome(r).second;
    EXPECT_EQ(head_of(uuid), "ref: refs/heads/main");
    EXPECT_EQ(count("event where kind = 'repo-updated' and actor_user_id = " + std::to_string(staff.id.value)), 1);
    // One event for sam although many saves were sent: the refused ones stored none.
    EXPECT_EQ(count("event where kind = 'repo-updated' and actor_user_id = " + std::to_string(sam.id.value)), 1);

    // With no bare repository behind the row, HEAD cannot follow the save: the row stays and the page names why,
    // as the staff save does.
    auto bare_gone = world->repo(sam, "st-no-disk");
    const std::string gone_page = "/profile/repos/" + uuid_of(bare_gone);
    r = sb.post_form(gone_page, repo_form(Browser::form_value(sb.get(gone_page).body, "csrf_token"), "st-no-disk",
                                          {{"description", "lost"}, {"default_branch", "trunk"}}));
    // The branch was to change as well, and the count after this shows both columns as they were.
    EXPECT_EQ(outcome(r), (Expect{500, "internal server error: repo_head_sync_failed"}));
    EXPECT_EQ(count("repo where id = " + std::to_string(bare_gone.id.value) + " and description = '' and default_branch = 'main'"), 1);

    // A team repository: the owner changes it, a plain member sees it read-only and is refused.
    auto ob = as(owner);
    const std::string ttok = Browser::form_value(ob.get("/profile/teams/" + uuid_of(team) + "/repos/new").body, "csrf_token");
    r = ob.post_form("/profile/teams/" + uuid_of(team) + "/repos/new", repo_form(ttok, "st-team-repo"));
    ASSERT_EQ(r.status, 303);
    // A team's creation redirects to the new repository's page, so the settings path can be taken
    // from the answer.
    const std::string tpage = *r.header("location");
    auto mb = as(member);
    auto shown = mb.get(tpage);
    ASSERT_EQ(shown.status, 200);
    EXPECT_FALSE(contains(shown.body, "Save settings")) << "a plain member cannot submit";
    // The token comes from the member's own read-only page. It has to be good, or the refusal
    // would be about the token and not about ownership.
    r = mb.post_form(tpage, repo_form(Browser::form_value(shown.body, "csrf_token"), "st-team-repo", {{"name", "Mine now"}}));
    EXPECT_EQ(outcome(r), (Expect{403, "forbidden: repo_owner"}));
    // The team page's checks in the same order: policy before the slug, the slug before the visibility.
    EXPECT_EQ(outcome(ob.post_form(tpage, repo_form(ttok, "st-team-repo", {{"public_repo_pull_policy", "teams"}, {"slug", "st-other"}}))),
              (Expect{200, "Pull policy must be any, team, or owner."}));
    EXPECT_EQ(outcome(ob.post_form(tpage, repo_form(ttok, "st-team-repo", {{"slug", "st-other"}, {"visibility", "hidden"}}))),
              (Expect{403, "forbidden: repo slug changes are only available in /staff"}));
    r = ob.post_form(
        tpage, repo_form(ttok, "st-team-repo", {{"name", "Team renamed"}, {"public_repo_pull_policy", "team"}, {"default_branch", "dev"}}));
    ASSERT_EQ(r.status, 303) << outcome(r).second;
    EXPECT_EQ(count("repo where slug = 'st-team-repo' and name = 'Team renamed' and public_repo_pull_policy = 'team'"), 1);
    EXPECT_EQ(head_of(created_uuid("st-team-repo")), "ref: refs/heads/dev");

    // A stored slug that has since become reserved refuses the save, personal or team, by its owner or staff:
    // the store takes no reserved slug, not even the one it holds.
    world->exec("update repo set slug = 'settings' where slug = 'st-repo'");
    // The paths hold uuids, so they go on working after the slugs were changed by SQL. The forms
    // could not have brought this state about: creation refuses a reserved slug and the settings
    // refuse another one.
    const std::string reserved_page = page;
    world->exec("update repo set slug = 'tokens' where slug = 'st-team-repo'");
    const std::string reserved_team_page = tpage;
    struct Saved {
        Browser* who;
        std::string page, slug;
    };
    for (const Saved& s :
         {Saved{&sb, reserved_page, "settings"}, Saved{&stb, reserved_page, "settings"}, Saved{&ob, reserved_team_page, "tokens"}}) {
        SCOPED_TRACE(s.page);
        const std::string t = Browser::form_value(s.who->get(s.page).body, "csrf_token");
        // Sends the slug the row now holds, so the check for a changed slug lets it pass and the
        // answer is the reserved one.
        EXPECT_EQ(outcome(s.who->post_form(s.page, repo_form(t, s.slug, {{"name", "Kept"}}))),
                  (Expect{409, "conflict: reserved_repo_slug"}));
    }
    EXPECT_EQ(count("repo where name = 'Kept'"), 0);
}

TEST_F(WebProfileRepo, StatusMovesBetweenActiveArchivedAndDeleted) {
    auto kim = world->user("ss_kim");
    auto owner = world->user("ss_owner");
    auto team = world->team("ss-team", {{owner, models::TeamMemberRole::Owner}});
    auto repo = world->repo(kim, "ss-repo");
    auto trepo = world->repo(owner, "ss-trepo", {.team = team.id});
    const std::string page = "/profile/repos/" + uuid_of(repo);
    const std::string tpage = "/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(trepo);
    // Every step is posted to the status route, the one with an empty status too, which is refused
    // like any other unknown word. `after` is the status the row must have then, whether or not
    // the step changed it.
    struct Step {
        std::string status;  // empty: delete
        std::string kind;    // the flash key's kind: notice or error
        std::string text;
        std::string after;
    };
    // Each step starts from the status the one before left, beginning with active. Only blanks
    // around the word are forgiven: " archived\t" is taken, "Archived" is not. The last step
    // leaves the repository archived, which is what the deletion after the loop starts from.
    const std::vector<Step> steps = {
        {"active", "notice", "Repository is already active.", "active"},
        {"Archived", "error", "Status must be active or archived.", "active"},
        {"deleted", "error", "Status must be active or archived.", "active"},
        {"", "error", "Status must be active or archived.", "active"},
        {" archived\t", "notice", "Repository archived.", "archived"},
        {"archived", "notice", "Repository is already archived.", "archived"},
        {"active", "notice", "Repository unarchived.", "active"},
        {"archived", "notice", "Repository archived.", "archived"},
    };
    for (bool on_team : {false, true}) {
        auto b = as(on_team ? owner : kim);
        const auto& r = on_team ? trepo : repo;
        const std::string& path = on_team ? tpage : page;
        const std::string tok = Browser::form_value(b.get(path).body, "csrf_token");
        // A difference is used because other tests of the suite, and the first pass of this loop,
        // store events of the same kind.
        const auto events_before = count("event where kind = 'repo-updated'");
        std::int64_t changes = 0;
        for (const auto& s : steps) {
            SCOPED_TRACE((on_team ? "team: " : "personal: ") + s.status);
            auto res = b.post_form(path + "/status", {{"status", s.status}, {"csrf_token", tok}});
            // Refusals redirect as well, so the status says nothing about success; the message on
            // the page that follows does.
            ASSERT_EQ(res.status, 303);
            EXPECT_EQ(res.header("location").value_or(""), path);
            EXPECT_EQ(status_of(r), s.after);
            // Counts the steps that really change something by their text: "Repository archived."
            // begins with "Repository a", while "Repository is already active." does not. For this
            // list that makes three: archived, unarchived and archived again.
            if (s.text.rfind("Repository a", 0) == 0 || s.text == "Repository unarchived.") ++changes;
            auto shown = b.get(path);
            // A notice and an error appear in different elements, so the check tells not only the
            // words but also which of the two they were given as.
            const std::string want = s.kind == "notice" ? "role=\"status\">" + s.text : "data-page-error>" + s.text;
            EXPECT_TRUE(contains(unescaped(shown.body), want)) << want;
        }
        EXPECT_EQ(count("event where kind = 'repo-updated'") - events_before, changes) << "only real changes store an event";
        // An archived repository is deleted; then it is gone from every page of this area and from the list.
        auto res = b.post_form(path + "/delete", {{"csrf_token", tok}});
        ASSERT_EQ(res.status, 303);
        const std::string list = on_team ? "/profile/teams/" + uuid_of(team) + "/repos" : "/profile/repos";
        EXPECT_EQ(res.header("location").value_or(""), list);
        // The row itself is still there with another status; the checks below show that the pages
        // treat it as absent.
        EXPECT_EQ(status_of(r), "deleted");
        auto shown = b.get(list);
        EXPECT_TRUE(contains(shown.body, "Repository deleted."));
        EXPECT_FALSE(contains(shown.body, "data-repo=\"" + r.slug + "\"")) << "deleted repositories leave the list";
        EXPECT_EQ(outcome(b.post_form(path + "/delete", {{"csrf_token", tok}})), (Expect{404, "not found: repo"}));
        EXPECT_EQ(outcome(b.get(path)), (Expect{404, "not found: repo"}));
        // The repository is judged before the status word.
        EXPECT_EQ(outcome(b.post_form(path + "/status", {{"status", "Archived"}, {"csrf_token", tok}})), (Expect{404, "not found: repo"}));
    }
}

TEST_F(WebProfileRepo, ListsFilterOrderAndPage) {
    auto lee = world->user("ls_lee");
    auto owner = world->user("ls_owner");
    auto staff = world->user("ls_staff", {.staff = true});
    auto team = world->team("ls-team", {{lee, models::TeamMemberRole::Member}, {owner, models::TeamMemberRole::Owner}});
    world->repo(lee, "ls-web-one");
    auto abc = world->repo(lee, "ls-abc", {.visibility = models::RepoVisibility::Private});
    world->repo(lee, "ls-Web-two");
    world->alter_repo(world->repo(lee, "ls-web-archived"), "status = 'archived'");
    world->alter_repo(world->repo(lee, "ls-web-deleted"), "status = 'deleted'");
    world->alter_repo(world->repo(lee, "ls-web-inactive"), "is_active = false");
    auto t1 = world->repo(owner, "ls-t-one", {.team = team.id});
    world->repo(owner, "ls-t-two", {.team = team.id, .visibility = models::RepoVisibility::Private});
    world->alter_repo(world->repo(owner, "ls-t-gone", {.team = team.id}), "status = 'deleted'");
    world->alter_repo(world->repo(owner, "ls-t-arch", {.team = team.id}), "status = 'archived'");
    // Creation times set apart, so the orders are visible.
    world->exec("update repo set created_at = now() - (id || ' seconds')::interval * -1 where slug like 'ls-%'");

    // Collects the slugs in the order in which they stand on the page, so one comparison covers
    // the filter, the order and the paging.
    auto rows = [](const std::string& body) {
        std::vector<std::string> out;
        static const std::regex re("data-repo=\"([^\"]+)\"");
        for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
        return out;
    };
    using Rows = std::vector<std::string>;
    const std::string tl = "/profile/teams/" + uuid_of(team) + "/repos";
    struct Case {
        std::string target;
        Rows expect;
    };
    // The update above sets created_at to now plus the id in seconds, since subtracting a negative
    // interval adds it; ids 5 and 7 end up two seconds apart, the higher one newer. The lists
    // therefore show the newest first by default. "-created" means oldest first on the personal
    // list but newest first on the team's. In "ls_a" the underscore matches the hyphen, as in SQL
    // LIKE. An unknown visibility or role filters nothing.
    const std::vector<Case> cases = {
        {"/profile/repos", {"ls-web-archived", "ls-Web-two", "ls-abc", "ls-web-one"}},
        {"/profile/repos?order=created_at", {"ls-web-one", "ls-abc", "ls-Web-two", "ls-web-archived"}},
        {"/profile/repos?order=-created", {"ls-web-one", "ls-abc", "ls-Web-two", "ls-web-archived"}},
        {"/profile/repos?search=%20WEB%20", {"ls-web-archived", "ls-Web-two", "ls-web-one"}},
        {"/profile/repos?search=ls_a", {"ls-abc"}},
        {"/profile/repos?search=%20%20", {"ls-web-archived", "ls-Web-two", "ls-abc", "ls-web-one"}},
        // A repository's UUID names that one repository of the user's, as on a team's list.
        {"/profile/repos?search=" + uuid_of(abc), {"ls-abc"}},
        {"/profile/repos?search=" + uuid_of(t1), {}},
        {"/profile/repos?visibility=private", {"ls-abc"}},
        {"/profile/repos?visibility=Private", {"ls-web-archived", "ls-Web-two", "ls-abc", "ls-web-one"}},
        {"/profile/repos?per_page=2", {"ls-web-archived", "ls-Web-two"}},
        {"/profile/repos?per_page=2&page=2", {"ls-abc", "ls-web-one"}},
        {"/profile/repos?per_page=2&page=3", {}},
        {tl, {"ls-t-arch", "ls-t-two", "ls-t-one"}},
        {tl + "?order=-created", {"ls-t-arch", "ls-t-two", "ls-t-one"}},
        {tl + "?order=", {"ls-t-arch", "ls-t-two", "ls-t-one"}},
        {tl + "?order=bogus", {"ls-t-one", "ls-t-two", "ls-t-arch"}},
        {tl + "?role=owner", {}},
        {tl + "?role=admin", {"ls-t-arch", "ls-t-two", "ls-t-one"}},
        {tl + "?search=" + uuid_of(t1), {"ls-t-one"}},
        {tl + "?visibility=private", {"ls-t-two"}},
    };
    auto b = as(lee);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = b.get(c.target);
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
        EXPECT_EQ(rows(r.body), c.expect);
    }
    // Paging links: a next link exactly when another row exists; a previous link past the first page.
    auto first = unescaped(b.get("/profile/repos?per_page=2").body);
    EXPECT_TRUE(contains(first, "rel=\"next\""));
    EXPECT_FALSE(contains(first, "rel=\"prev\""));
    // The user has four listed repositories, so this page is exactly full; a full page alone must
    // not bring a next link.
    auto last = unescaped(b.get("/profile/repos?per_page=4").body);
    EXPECT_FALSE(contains(last, "rel=\"next\""));
    auto beyond = unescaped(b.get("/profile/repos?per_page=2&page=3").body);
    EXPECT_TRUE(contains(beyond, "rel=\"prev\""));
    EXPECT_EQ(b.get("/profile/repos?per_page=-1").status, 400);
    // The team owner's role filter lists what a plain member's does not; staff outside the team see none.
    EXPECT_EQ(rows(as(owner).get(tl + "?role=owner").body), (Rows{"ls-t-arch", "ls-t-two", "ls-t-one"}));
    auto staff_view = as(staff).get(tl);
    ASSERT_EQ(staff_view.status, 200);
    EXPECT_EQ(rows(staff_view.body), Rows{});
    // Staff outside the team get an empty list, yet the page itself and its creation link.
    EXPECT_TRUE(contains(staff_view.body, "Create repository"));
}

TEST_F(WebProfileRepo, ProtectionPagesAnswerOnlyManagersOfLiveRepositories) {
    auto creator = world->user("pa_creator");
    auto outsider = world->user("pa_out");
    auto member = world->user("pa_member");
    auto owner = world->user("pa_owner");
    auto staff = world->user("pa_staff", {.staff = true});
    auto team = world->team("pa-team", {{owner, models::TeamMemberRole::Owner}, {member, models::TeamMemberRole::Member}});
    auto pub = world->repo(creator, "pa-pub");
    auto arch = world->alter_repo(world->repo(creator, "pa-arch"), "status = 'archived'");
    auto trepo = world->repo(owner, "pa-trepo", {.team = team.id});
    // Belongs to the same team and owner as "pa-trepo", so when its rule is asked for under the
    // other repository, nothing but the wrong repository can be the reason for the refusal.
    auto other = world->repo(owner, "pa-other", {.team = team.id});
    auto gone = world->alter_repo(world->repo(creator, "pa-gone"), "status = 'deleted'");
    auto idle = world->alter_repo(world->repo(creator, "pa-idle"), "is_active = false");
    const std::string p = "/profile/repos/" + uuid_of(pub) + "/protections";
    const std::string t = "/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(trepo) + "/protections";
    // A rule of another repository of the same team, named under this one.
    world->exec("insert into branch_protection (repo_id, branch_pattern) values (" + std::to_string(other.id.value) + ", 'main')");

    const Expect signin{303, ""}, ok{200, ""}, session{401, "unauthorized: session"};
    const Expect not_owner{403, "forbidden: repo_owner"}, archived{403, "forbidden: repo_archived"},
        not_member{403, "forbidden: team_member"}, no_repo{404, "not found: repo"};
    // Viewers: anonymous, outsider, team member, team owner, creator, staff. A blank pattern shows the form again
    // to those who pass.
    const Fields blank = {{"branch_pattern", "  "}};
    const Expect shown_again{200, "Branch pattern is required."};
    const Expect no_rule{404, "not found: branch protection with uuid '0a1b2c3d-0000-4000-8000-000000000000' not found"};
    // On the team's pages membership is judged before the role: the outsider and the creator hear
    // team_member, the plain member repo_owner. An unknown rule is named back only to those who
    // pass both, so the others do not learn whether it exists.
    const std::vector<Visit> visits = {
        {"GET", p, {}, {signin, not_owner, not_owner, not_owner, ok, ok}},
        {"GET", p + "/new", {}, {signin, not_owner, not_owner, not_owner, ok, ok}},
        {"POST", p, blank, {session, not_owner, not_owner, not_owner, shown_again, shown_again}},
        {"GET", "/profile/repos/" + uuid_of(arch) + "/protections", {}, {signin, not_owner, not_owner, not_owner, archived, archived}},
        // A deleted or inactive repository, and a team's under the personal path, are not there, to staff neither.
        {"GET", "/profile/repos/" + uuid_of(gone) + "/protections", {}, {signin, no_repo, no_repo, no_repo, no_repo, no_repo}},
        {"GET", "/profile/repos/" + uuid_of(idle) + "/protections", {}, {signin, no_repo, no_repo, no_repo, no_repo, no_repo}},
        {"POST", "/profile/repos/" + uuid_of(gone) + "/protections", blank, {session, no_repo, no_repo, no_repo, no_repo, no_repo}},
        {"GET", "/profile/repos/" + uuid_of(trepo) + "/protections", {}, {signin, no_repo, no_repo, no_repo, no_repo, no_repo}},
        {"GET", t, {}, {signin, not_member, not_owner, ok, not_member, ok}},
        {"POST", t, blank, {session, not_member, not_owner, shown_again, not_member, shown_again}},
        {"GET", t + "/0a1b2c3d-0000-4000-8000-000000000000", {}, {signin, not_member, not_owner, no_rule, not_member, no_rule}},
    };
    check_visits(visits, {std::nullopt, outsider, member, owner, creator, staff});
    auto ob = as(owner);
    auto rule_of_other = ob.get("/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(other) + "/protections");
    ASSERT_EQ(rule_of_other.status, 200);
    // A uuid has 36 characters of hex digits and hyphens and must be followed by the closing
    // quote, so the link to "/protections/new" does not match.
    static const std::regex rule_link("/protections/([0-9a-f-]{36})\"");
    std::smatch m;
    const std::string body = unescaped(rule_of_other.body);
    ASSERT_TRUE(std::regex_search(body, m, rule_link));
    // The rule exists, under another repository, and is answered with the bare name of the table.
    // A uuid of no row is answered with the uuid, as no_rule above shows.
    EXPECT_EQ(outcome(ob.get(t + "/" + std::string(m[1]))), (Expect{404, "not found: branch_protection"}));
}

TEST_F(WebProfileRepo, ProtectionRulesAreCreatedChangedAndDeleted) {
    auto pat = world->user("pr_pat");
    auto repo = world->repo(pat, "pr-repo");
    auto b = as(pat);
    const std::string rules = "/profile/repos/" + uuid_of(repo) + "/protections";
    auto page = b.get(rules + "/new");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(
        contains(page.body, "id=\"protection-require_fastforward\" name=\"require_fastforward\" type=\"checkbox\" value=\"true\" checked"))
        << "a new rule starts with fast-forward required";
    const std::string tok = Browser::form_value(page.body, "csrf_token");
    // Appends the token to the copy it was given, so the callers' fields stay without one.
    auto post = [&](const std::string& path, Fields f) {
        f.emplace_back("csrf_token", tok);
        return b.post_form(path, f);
    };
    struct Case {
        std::string what;
        Fields fields;
        Expect expect;
        std::string field = "";  // the id of the field a shown error is said beside
    };
    // Rows with 200 are refused by the form's checks, which say the reason beside the field; rows
    // with 422 by the reader, before any check. The NUL row gives the length 5 explicitly, because
    // a plain literal would be cut to "ma". 40000 does not fit a signed 16-bit number, whose
    // highest value is 32767.
    const std::vector<Case> refused = {
        {"blank pattern", {{"branch_pattern", " \t "}}, {200, "Branch pattern is required."}, "protection-pattern"},
        {"negative approvals",
         {{"branch_pattern", "main"}, {"require_num_approvals", "-1"}},
         {200, "Required approvals must be 0 or greater."},
         "protection-approvals"},
        {"NUL", {{"branch_pattern", std::string("ma\0in", 5)}}, {422, ""}},
        {"approvals beyond 16 bits", {{"branch_pattern", "main"}, {"require_num_approvals", "40000"}}, {422, ""}},
        {"empty approvals", {{"branch_pattern", "main"}, {"require_num_approvals", ""}}, {422, ""}},
        {"check box without value", {{"branch_pattern", "main"}, {"require_pull", "on"}}, {422, ""}},
        {"private pulls without value", {{"branch_pattern", "main"}, {"require_private_pulls", "on"}}, {422, ""}},
        {"private pulls twice",
         {{"branch_pattern", "main"}, {"require_private_pulls", "true"}, {"require_private_pulls", "true"}},
         {422, ""}},
        {"flag twice", {{"branch_pattern", "main"}, {"require_pull", "false"}, {"require_pull", "true"}}, {422, ""}},
        {"no pattern", {{"require_pull", "true"}}, {422, ""}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto r = post(rules, c.fields);
        EXPECT_EQ(outcome(r), c.expect);
        if (!c.field.empty()) webtest::expect_field_marked(r.body, c.field, c.expect.second);
    }
    EXPECT_EQ(count("branch_protection where repo_id = " + std::to_string(repo.id.value)), 0);

    // The pattern's characters are the owner's: one no branch name can hold is stored, matches nothing and
    // breaks no page.
    auto odd_repo = world->repo(pat, "pr-odd");
    const std::string odd_rules = "/profile/repos/" + uuid_of(odd_repo) + "/protections";
    // Neither "i" nor "*" is a hex digit, so each escape ends after its two digits. The pattern
    // has seven characters, which the query rebuilds with chr(1) and chr(127).
    auto odd = post(odd_rules, {{"branch_pattern", "ma\x01in\x7f*"}});
    ASSERT_EQ(odd.status, 303) << outcome(odd).second;
    EXPECT_EQ(count("branch_protection where repo_id = " + std::to_string(odd_repo.id.value) +
                    " and branch_pattern = 'ma' || chr(1) || 'in' || chr(127) || '*'"),
              1);
    EXPECT_EQ(b.get(odd_rules).status, 200);
    EXPECT_EQ(b.get(odd.header("location").value_or("")).status, 200);

    // Stored trimmed with the flags as sent (absent ones false); the edit page shows the notice once.
    auto r = post(rules, {{"branch_pattern", "  release/*  "},
                          {"require_pull", "true"},
                          {"require_num_approvals", "+2"},
                          {"require_private_pulls", "true"}});
    ASSERT_EQ(r.status, 303) << outcome(r).second;
    const std::string rule_page = r.header("location").value_or("");
    // A search that may match at position 0 only, so this asks whether the location begins with
    // the rules path.
    EXPECT_EQ(rule_page.rfind(rules + "/", 0), 0u);
    const std::string where = "branch_protection where repo_id = " + std::to_string(repo.id.value);
    // The new form shows fast-forward checked, but this post leaves the field out, and an absent
    // check box is stored as false. "+2" is read as 2.
    EXPECT_EQ(count(where + " and branch_pattern = 'release/*' and require_pull and not require_fastforward and require_num_approvals = 2"),
              1);
    EXPECT_TRUE(contains(b.get(rule_page).body, "Branch protection created."));
    EXPECT_FALSE(contains(b.get(rule_page).body, "Branch protection created."));
    EXPECT_EQ(outcome(post(rules, {{"branch_pattern", "release/*"}})),
              (Expect{200, "A protection for that branch pattern already exists."}));
    ASSERT_EQ(post(rules, {{"branch_pattern", "main"}}).status, 303);

    // An update gives every column: a flag left out is cleared; another rule's pattern is refused.
    EXPECT_EQ(outcome(post(rule_page, {{"branch_pattern", "main"}})),
              (Expect{200, "A protection for that branch pattern already exists."}));
    r = post(rule_page, {{"branch_pattern", " release/* "}, {"require_owner_merge", "true"}});
    ASSERT_EQ(r.status, 303) << outcome(r).second;
    EXPECT_EQ(r.header("location").value_or(""), rule_page);
    // require_pull was set and the approvals were 2; neither was sent, so they fall to false and 0
    // instead of keeping their values.
    EXPECT_EQ(count(where + " and branch_pattern = 'release/*' and not require_pull and require_owner_merge and require_num_approvals = 0"),
              1);

    // The list pages the rules by pattern.
    auto list = unescaped(b.get(rules + "?per_page=1").body);
    EXPECT_TRUE(contains(list, "data-protection=\"main\""));
    EXPECT_FALSE(contains(list, "data-protection=\"release/*\""));
    EXPECT_TRUE(contains(list, "rel=\"next\""));

    // The list and the rule's page ask before a delete: each delete form is behind a "Delete…" of its own.
    for (const std::string& page : {unescaped(b.get(rules).body), unescaped(b.get(rule_page).body)}) {
        const auto form = page.find("action=\"" + rule_page + "/delete\"");
        ASSERT_NE(form, std::string::npos) << page.substr(0, 1500);
        // Looks for the last opening of a details element before the form. If its closing tag
        // comes after the form, the form lies inside it, out of sight until it is opened.
        const auto asks = page.rfind("<details", form);
        ASSERT_NE(asks, std::string::npos);
        EXPECT_EQ(page.find("</details>", asks) > form, true) << page.substr(asks, 600);
        EXPECT_TRUE(contains(page.substr(asks, form - asks), "Delete"));
    }

    // Deleting a rule takes its approvers with it.
    auto pat_self = b.post_form(rule_page + "/approvers", {{"user_ref", "pr_pat"}, {"csrf_token", tok}});
    ASSERT_EQ(pat_self.status, 303);
    // Counts the whole table, so only the difference after the deletion is compared; other tests
    // may have left approvers.
    const auto approvers_before = count("branch_protection_approver");
    // Sent first, while the rule still exists: had the forged post deleted it, the good one after
    // it would have found nothing.
    r = b.post_form(rule_page + "/delete", {{"csrf_token", "forged"}});
    EXPECT_EQ(r.status, 403);
    r = post(rule_page + "/delete", {});
    ASSERT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location").value_or(""), rules);
    // The rule for "main" stays.
    EXPECT_EQ(count(where), 1);
    EXPECT_EQ(count("branch_protection_approver"), approvers_before - 1);
    EXPECT_TRUE(contains(b.get(rules).body, "Branch protection deleted."));
}

// A rule's form that meets two refusals hears the earlier: the reader's (422, 415) before the token, the token
// before the repository's owner and the rule's lookup, the blank pattern before the approvals. Each row is sent
// to the personal and the team form, of a new rule and of a stored one; nothing is stored.
TEST_F(WebProfileRepo, ARuleFormThatMeetsTwoRefusalsHearsTheEarlier) {
    auto own = world->user("rt_own");
    auto out = world->user("rt_out");
    auto team = world->team("rt-team", {{own, models::TeamMemberRole::Owner}});
    auto pub = world->repo(own, "rt-pub");
    auto trepo = world->repo(own, "rt-trepo", {.team = team.id});
    world->exec("insert into branch_protection (repo_id, branch_pattern) values (" + std::to_string(pub.id.value) + ", 'kept'), (" +
                std::to_string(trepo.id.value) + ", 'kept')");
    const std::string p = "/profile/repos/" + uuid_of(pub) + "/protections";
    const std::string t = "/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(trepo) + "/protections";
    const std::string none = "/0a1b2c3d-0000-4000-8000-000000000000";
    // The order is used further down: new and stored rule of the person's repository, new and
    // stored of the team's, then two uuids of no rule. forms[1] and forms[3] are the stored ones.
    const std::vector<std::string> forms = {
        p, p + "/" + world->run(rule_uuid(pub.id.value)), t, t + "/" + world->run(rule_uuid(trepo.id.value)), p + none, t + none};
    const Expect unreadable{422, ""}, forged{403, "csrf: Verification Failed."}, blank{200, "Branch pattern is required."};
    struct Case {
        std::string what;
        bool outsider;
        Fields fields;  // the sender's own token is added unless the row gives one
        Expect expect;
        std::string content_type = "application/x-www-form-urlencoded";
    };
    // Each row carries two faults, or one and a sender without rights, and expects the answer to
    // the earlier. 32768 is one above the highest value the field takes. The outsider rows show
    // that the reader and the token come before the question of who owns the repository.
    const std::vector<Case> cases = {
        {"a check box without value and a forged token",
         false,
         {{"branch_pattern", ""}, {"require_pull", "on"}, {"csrf_token", "x"}},
         unreadable},
        {"approvals out of range and a forged token",
         false,
         {{"branch_pattern", "a"}, {"require_num_approvals", "32768"}, {"csrf_token", "x"}},
         unreadable},
        {"no pattern and a forged token", false, {{"csrf_token", "x"}}, unreadable},
        {"another encoding and a forged token", false, {{"branch_pattern", ""}, {"csrf_token", "x"}}, {415, ""}, "text/plain"},
        {"a forged token and a blank pattern", false, {{"branch_pattern", " "}, {"csrf_token", "x"}}, forged},
        {"an empty token and a blank pattern", false, {{"branch_pattern", ""}, {"csrf_token", ""}}, forged},
        {"an outsider's unreadable form", true, {{"branch_pattern", "a"}, {"require_pull", "yes"}}, unreadable},
        {"an outsider's forged token", true, {{"branch_pattern", ""}, {"csrf_token", "x"}}, forged},
    };
    auto ob = as(own), xb = as(out);
    const std::string otok = Browser::form_value(ob.get(p + "/new").body, "csrf_token");
    const std::string xtok = xb.csrf_token("/profile");
    ASSERT_FALSE(otok.empty());
    ASSERT_FALSE(xtok.empty());
    // Adds the sender's token unless the row has one of its own, even an empty one. The body is
    // built by hand because the content type has to be free: the row with text/plain sends the
    // same encoded body under another header.
    auto send = [&](const std::string& form, const Case& c) {
        Fields sent = c.fields;
        if (std::none_of(sent.begin(), sent.end(), [](const auto& f) { return f.first == "csrf_token"; }))
            sent.emplace_back("csrf_token", c.outsider ? xtok : otok);
        auto& b = c.outsider ? xb : ob;
        return b.send("POST", form, base::url::form_serialize(sent), {{"content-type", c.content_type}});
    };
    for (const auto& form : forms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(form + ": " + c.what);
            auto r = send(form, c);
            EXPECT_EQ(outcome(r), c.expect) << r.body.substr(0, 300);
        }
    }
    // Past the reader and the token, the pattern is judged before the approvals.
    const Case both{"a blank pattern and negative approvals", false, {{"branch_pattern", " \t"}, {"require_num_approvals", "-1"}}, blank};
    // The two addresses without a rule are left out, since with a good token there is no stored
    // rule to show the form for.
    for (const auto& form : {p, t, forms[1], forms[3]}) {
        SCOPED_TRACE(form + ": " + both.what);
        auto r = send(form, both);
        EXPECT_EQ(outcome(r), both.expect);
        webtest::expect_field_marked(r.body, "protection-pattern", both.expect.second);
        EXPECT_TRUE(contains(r.body, "name=\"require_num_approvals\" type=\"number\" min=\"0\" max=\"32767\" value=\"-1\""))
            << "the approvals as typed";
    }
    EXPECT_EQ(count("branch_protection where repo_id in (" + std::to_string(pub.id.value) + ", " + std::to_string(trepo.id.value) +
                    ") and branch_pattern <> 'kept'"),
              0);
}

// A rule's update or delete that the store refuses, on the personal, the team and the staff pages: a rule gone
// by the time the statement runs (the trigger lets no row through) is 404 "not_found", another constraint's
// refusal is 409 with its name, any other failure is 500 "db_error", logged; the rule stays as it was.
TEST_F(WebProfileRepo, ARuleChangeTheStoreRefusesIsAnsweredAsItsFailure) {
    auto owner = world->user("rf_owner");
    auto staff = world->user("rf_staff", {.staff = true});
    auto team = world->team("rf-team", {{owner, models::TeamMemberRole::Owner}});
    auto mine = world->repo(owner, "rf-mine");
    auto ours = world->repo(owner, "rf-ours", {.team = team.id});
    auto ob = as(owner), sb = as(staff);
    const std::string otok = Browser::form_value(ob.get("/profile/repos/new").body, "csrf_token");
    const std::string stok = Browser::form_value(sb.get("/profile/repos/new").body, "csrf_token");
    // Holds pointers to the browsers and tokens above, which have to outlive the list. The
    // person's repository is used twice, through its owner's pages and through the staff pages.
    struct Surface {
        std::string rules;
        Browser* b;
        const std::string* tok;
        std::int64_t repo_id;
    };
    const std::vector<Surface> surfaces = {
        {"/profile/repos/" + uuid_of(mine) + "/protections", &ob, &otok, mine.id.value},
        {"/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(ours) + "/protections", &ob, &otok, ours.id.value},
        {"/staff/repos/" + uuid_of(mine) + "/protections", &sb, &stok, mine.id.value},
    };
    struct Fault {
        std::string what;
        std::string body;  // the trigger function's body
        Expect expect;
        bool logged;  // an internal error line and the frame's 5xx line
    };
    // "return null;" cancels the statement for the row without an error, so nothing is updated or
    // deleted and the server has to notice that by itself. The other two raise, one with a
    // constraint's name and one without.
    const std::vector<Fault> faults = {
        {"gone meanwhile", "return null;", {404, "not found: not_found"}, false},
        {"another constraint",
         "raise exception using errcode = 'check_violation', constraint = 'rule_refused_by_test';",
         {409, "conflict: rule_refused_by_test"},
         false},
        {"a driver failure", "raise exception 'refused by the test';", {500, "internal server error: db_error"}, true},
    };
    for (const auto& s : surfaces) {
        const std::string where = "branch_protection where repo_id = " + std::to_string(s.repo_id) + " and branch_pattern = 'kept'";
        // Starts every surface with a single fresh rule, as the first and the third share a
        // repository. The uuid is new each time and so is read after this.
        world->exec("delete from branch_protection where repo_id = " + std::to_string(s.repo_id) +
                    "; insert into branch_protection (repo_id, branch_pattern, require_pull) values (" + std::to_string(s.repo_id) +
                    ", 'kept', true)");
        const std::string rule = s.rules + "/" + world->run(rule_uuid(s.repo_id));
        for (const auto& f : faults) {
            for (const std::string action : {"update", "delete"}) {
                SCOPED_TRACE(f.what + ", " + action + " on " + s.rules);
                // One trigger covers both actions. It is set after the rule is stored and dropped
                // after the request, so it meets just the statement under test.
                world->exec(webtest::refusal_sql("refuse_rule", "before update or delete on branch_protection", f.body));
                const std::size_t logged = srv->output().size();
                auto r = action == "update"
                             ? s.b->post_form(rule, {{"branch_pattern", "changed"}, {"require_num_approvals", "0"}, {"csrf_token", *s.tok}})
                             : s.b->post_form(rule + "/delete", {{"csrf_token", *s.tok}});
                const std::string tail = srv->output().substr(logged);
                world->exec(webtest::drop_refusal("refuse_rule"));
                EXPECT_EQ(outcome(r), f.expect) << r.body.substr(0, 300);
                // The update would have renamed the pattern and cleared require_pull, the delete
                // would have removed the row; each of these makes the count 0.
                EXPECT_EQ(count(where + " and require_pull"), 1) << "the rule stays as it was";
                std::size_t errors = 0;
                for (const auto& l : vtest::log_lines(tail)) errors += l.level == "ERROR" || l.level == "WARN";
                // A driver failure is logged twice, once as the internal error and once as the
                // request that ended in a 5xx. The 404 and the 409 are answers to the user and log
                // nothing at these levels.
                EXPECT_EQ(errors, f.logged ? 2u : 0u) << tail;
                if (f.logged) {
                    EXPECT_TRUE(contains(tail, "web internal error")) << tail;
                    EXPECT_TRUE(contains(tail, "request returned server error method=POST uri=" +
                                                   (action == "update" ? rule : rule + "/delete") + " status=500 Internal Server Error"))
                        << tail;
                }
            }
        }
    }
}

TEST_F(WebProfileRepo, ApproversAreJudgedWhenAdded) {
    auto owner = world->user("ap_owner");
    // The blanks around this name and the blank name below matter to the message of a repeated
    // approver: "Mia Member" is shown trimmed, and for the blank name the username "ap_blank"
    // stands in.
    auto member = world->user("ap_member", {.name = "  Mia Member  ", .email = "mia@example.com"});
    auto blank = world->user("ap_blank", {.name = " "});
    // A member of the team, so that the refusal can only be about the inactive account.
    auto gone = world->user("ap_gone", {.active = false});
    auto staff = world->user("ap_staff", {.staff = true});
    world->user("ap_stranger");
    auto team = world->team("ap-team", {{owner, models::TeamMemberRole::Owner},
                                        {member, models::TeamMemberRole::Member},
                                        {blank, models::TeamMemberRole::Member},
                                        {gone, models::TeamMemberRole::Member}});
    auto trepo = world->repo(owner, "ap-trepo", {.team = team.id});
    auto priv = world->repo(owner, "ap-priv", {.visibility = models::RepoVisibility::Private});
    world->exec("insert into branch_protection (repo_id, branch_pattern) values (" + std::to_string(trepo.id.value) + ", 'main'), (" +
                std::to_string(priv.id.value) + ", 'main')");
    auto b = as(owner);
    // Finds the rule's link on the list and joins it to the repository's path:
    // "/profile/repos/U/protections" loses its last part and gains "/protections/R". A lambda that
    // returns a value cannot use ASSERT, so the match is an EXPECT.
    auto rule_page = [&](const std::string& rules) {
        auto list = unescaped(b.get(rules).body);
        static const std::regex re("(/protections/[0-9a-f-]{36})\"");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(list, m, re));
        return rules.substr(0, rules.size() - std::string("/protections").size()) + std::string(m[1]);
    };
    const std::string team_rule = rule_page("/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(trepo) + "/protections");
    const std::string priv_rule = rule_page("/profile/repos/" + uuid_of(priv) + "/protections");
    const std::string tok = Browser::form_value(b.get(team_rule).body, "csrf_token");
    struct Case {
        std::string what;
        std::string rule, user_ref;
        std::string notice, error;
    };
    // Order matters for the blank-name pair, where the second meets the approver the first added.
    // An e-mail address finds a user only for someone who may see it: the owner's own works, the
    // member's is answered as an unknown user. Staff are refused on the team's rule, for which
    // membership counts, but accepted on the private repository, which they can read.
    const std::vector<Case> cases = {
        {"blank", team_rule, "   ", "", "User UUID, username, or email is required."},
        {"no reference", team_rule, "not a name", "", "User identifier must be a UUID, username, or email address."},
        {"unknown", team_rule, "nobody_here", "", "User not found."},
        {"deactivated member", team_rule, "ap_gone", "", "Approvers must be active users."},
        {"staff outside the team", team_rule, "ap_staff", "", "Approvers for team repos must be team members."},
        {"username in other letter case", team_rule, "  AP_MEMBER ", "Approver added.", ""},
        {"someone else's e-mail address", team_rule, "MIA@EXAMPLE.COM", "", "User not found."},
        {"one's own e-mail address", priv_rule, "AP_OWNER@example.com", "Approver added.", ""},
        {"blank name", team_rule, blank.uuid.value.to_string(), "Approver added.", ""},
        {"blank name again", team_rule, "ap_blank", "", "ap_blank is already an approver."},
        {"private personal repository, who cannot read it", priv_rule, "ap_stranger", "", "Approvers must be able to read the repository."},
        {"private personal repository, staff", priv_rule, "ap_staff", "Approver added.", ""},
    };
    // Both outcomes redirect to the rule's page, and the message is read there afterwards. A case
    // with an empty notice expects its error. The ASSERT leaves just this lambda, so the other
    // cases still run.
    auto judge = [&](const Case& c) {
        SCOPED_TRACE(c.what);
        auto r = b.post_form(c.rule + "/approvers", {{"user_ref", c.user_ref}, {"csrf_token", tok}});
        ASSERT_EQ(r.status, 303);
        EXPECT_EQ(r.header("location").value_or(""), c.rule);
        const std::string want = c.notice.empty() ? "data-page-error>" + c.error : "role=\"status\">" + c.notice;
        const std::string page = b.get(c.rule).body;
        EXPECT_TRUE(contains(unescaped(page), want)) << want;
        // A refusal is said beside the approver's field too.
        if (c.notice.empty()) webtest::expect_field_marked(page, "approver-ref", c.error);
        else EXPECT_FALSE(contains(page, "is-invalid"));
    };
    for (const auto& c : cases) judge(c);
    // ap_member and ap_blank; the refused and repeated ones added nothing.
    EXPECT_EQ(count("branch_protection_approver a join branch_protection p on p.id = a.branch_protection_id where p.repo_id = " +
                    std::to_string(trepo.id.value)),
              2);
    // Staff may see every address, so an address names its user for them.
    auto sb = as(staff);
    const std::string staff_tok = Browser::form_value(sb.get(team_rule).body, "csrf_token");
    // The same address that was unknown to the owner finds its user here. The message that follows
    // proves it, as it names the member who is an approver already.
    ASSERT_EQ(sb.post_form(team_rule + "/approvers", {{"user_ref", "MIA@EXAMPLE.COM"}, {"csrf_token", staff_tok}}).status, 303);
    EXPECT_TRUE(contains(unescaped(sb.get(team_rule).body), "data-page-error>Mia Member is already an approver."));

    world->exec("update user_ set is_active = false where id = " + std::to_string(member.id.value));
    // Two refusals at once: the account's activity is judged before its standing on the rule and the repository.
    judge({"deactivated approver added again", team_rule, "ap_member", "", "Approvers must be active users."});
    judge({"deactivated, cannot read the private repository", priv_rule, "ap_gone", "", "Approvers must be active users."});
    // Removal: an unknown user, a user who approves nothing here, then the member deactivated above.
    struct Removal {
        std::string user_uuid, notice, error;
    };
    // The first uuid has no user, the second has one who does not approve here, and the two get
    // different messages. The third was deactivated above: an inactive account cannot be added but
    // can be removed.
    const std::vector<Removal> removals = {
        {"0a1b2c3d-0000-4000-8000-000000000000", "", "User not found."},
        {owner.uuid.value.to_string(), "", "Approver not found."},
        {member.uuid.value.to_string(), "Approver removed.", ""},
    };
    for (const auto& c : removals) {
        SCOPED_TRACE(c.user_uuid);
        auto r = b.post_form(team_rule + "/approvers/" + c.user_uuid + "/delete", {{"csrf_token", tok}});
        ASSERT_EQ(r.status, 303);
        const std::string want = c.notice.empty() ? "data-page-error>" + c.error : "role=\"status\">" + c.notice;
        EXPECT_TRUE(contains(unescaped(b.get(team_rule).body), want)) << want;
    }
    EXPECT_FALSE(contains(b.get(team_rule).body, "data-approver=\"ap_member\""));
    EXPECT_TRUE(contains(b.get(team_rule).body, "data-approver=\"ap_blank\""));
    // Archived: every action is refused and changes nothing.
    world->alter_repo(trepo, "status = 'archived'");
    // The user named is inactive and no longer an approver, yet the answer is about the
    // repository, so its state is judged before the user is looked at. It comes as an error page
    // and not as a message after a redirect.
    auto r = b.post_form(team_rule + "/approvers", {{"user_ref", "ap_member"}, {"csrf_token", tok}});
    EXPECT_EQ(outcome(r), (Expect{403, "forbidden: repo_archived"}));
}

TEST_F(WebProfileRepo, ARuleOffersTheMembersOfLowestIdAsApprovers) {
    auto owner = world->user("mc_owner");
    auto team = world->team("mc-team", {{owner, models::TeamMemberRole::Owner}});
    auto trepo = world->repo(owner, "mc-trepo", {.team = team.id});
    // Inserted in one statement, since that many users made one at a time would be slow. They come
    // after the owner, who therefore has the lowest id.
    world->exec(
        "insert into user_ (username, email, name) select 'mc_' || n, 'mc_' || n || '@example.com', 'Member ' || n "
        "from generate_series(1, 102) n");
    // The expression wants digits after the prefix and so leaves out mc_owner, who is in the team
    // already.
    world->exec("insert into team_member (team_id, user_id, role) select " + std::to_string(team.id.value) +
                ", id, 'member' from user_ where username ~ '^mc_[0-9]+$'");
    world->exec("insert into branch_protection (repo_id, branch_pattern) values (" + std::to_string(trepo.id.value) + ", 'main')");
    auto b = as(owner);
    const std::string rules = "/profile/teams/" + uuid_of(team) + "/repos/" + uuid_of(trepo) + "/protections";
    static const std::regex rule_re("(/protections/[0-9a-f-]{36})\"");
    std::smatch m;
    const std::string list = unescaped(b.get(rules).body);
    ASSERT_TRUE(std::regex_search(list, m, rule_re));
    const std::string page = unescaped(b.get(rules.substr(0, rules.size() - std::string("/protections").size()) + std::string(m[1])).body);
    // 103 members: the page of 100 and its look-ahead row are offered, the member of highest id is not.
    static const std::regex option_re("<option value=\"([a-z_0-9]+)\">");
    std::vector<std::string> offered;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), option_re); it != std::sregex_iterator(); ++it)
        offered.push_back((*it)[1]);
    // The owner and mc_1 to mc_100 make 101 of the 103 members; mc_101 and mc_102 are left out.
    // That the last one is mc_100 also shows the order is by id: by name it would stand before
    // mc_2.
    ASSERT_EQ(offered.size(), 101u);
    EXPECT_EQ(offered.front(), "mc_owner");
    EXPECT_EQ(offered.back(), "mc_100");
    EXPECT_TRUE(contains(page, "Only the first 101 members are suggested"));
}

}  // namespace
