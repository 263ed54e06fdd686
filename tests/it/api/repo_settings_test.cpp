// Repository settings over HTTP: updates in both owner forms (rename seen by git at the new URL and gone
// at the old one, default branch seen by a fresh clone), the refusals in the order they are checked, who
// may change what, and the paged lists of a team's and a user's repositories.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "vtest/world.hpp"

namespace {

using apitest::call;
using apitest::error_of;
using apitest::json;
using apitest::outcome;

const std::string kGitBase = "http://git.example.com/base/";

// One server and one database serve the whole suite, so rows made by one case are still there for
// the next. Cases therefore work on slugs of their own, compare event counts with a count taken
// beforehand, and page through a team created just for that.
class ApiRepoSettings : public ::testing::Test {
protected:
    // The order matters: the world needs the database URL of a running server, the users must
    // exist before tokens are made for them, and the team refers to users already in the map.
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.extra_args = {"--git-base-url", kGitBase}, .tag = "apireposet"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        // Points the world at the directory the server serves from, so that a repository the world
        // puts on disk is the one that git clones over HTTP and whose HEAD the server moves.
        world->state().repos_dir = srv->repos_dir();
        auto& w = *world;
        for (const char* name : {"ann", "olga", "mia", "otto"}) users[name] = w.user(name);
        users["sam"] = w.user("sam", {.staff = true});
        // Walks the map as it stands, so a user added after this loop has no token until one is
        // stored by hand, as the refusals case does for "ivy".
        for (const auto& [name, user] : users) tokens[name] = w.token(user);
        // olga owns the team, mia is a plain member, ann and otto stand outside, and sam is staff
        // without a membership. The permission tables below rest on these roles.
        core = w.team("core", {{users["olga"], models::TeamMemberRole::Owner}, {users["mia"], models::TeamMemberRole::Member}});
    }
    // Takes things down in the reverse order of setup, the world before the server whose database
    // it was opened on. The null pointers keep a stale address from being used later.
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
        delete srv;
        srv = nullptr;
    }
    // An empty `who` sends an empty token, which is how the tables express a caller without one. A
    // name that has no token makes tokens.at throw std::out_of_range instead of quietly sending a
    // blank.
    static vtest::HttpResponse as(const std::string& who, const std::string& method, const std::string& target,
                                  const std::string& body = "") {
        return call(*srv, method, target, who.empty() ? "" : tokens.at(who), body);
    }
    // The clone URL of an answer, pointed at the server under test with `who`'s token as the password.
    static std::string reachable(const std::string& clone_url, const std::string& who) {
        // The server listens on a local port, not at the configured base, so only the part after
        // the base is kept: ".../base/teams/core/tools.git" becomes "teams/core/tools.git" on
        // 127.0.0.1. The cut goes by length, so the URL passed in must begin with kGitBase.
        return "http://x:" + tokens.at(who) + "@127.0.0.1:" + std::to_string(srv->port()) + "/" + clone_url.substr(kGitBase.size());
    }
    // Keeps the order of the answer, so comparing the result with a vector checks the sorting as
    // well as the contents. The parsed page is held in a local because the loop refers into it.
    static std::vector<std::string> slugs(const vtest::HttpResponse& r) {
        std::vector<std::string> out;
        const auto page = json(r);
        for (const auto& v : page.at("results").as_array()) out.emplace_back(v.at("slug").as_string());
        return out;
    }
    // Turns a JSON null into the text "null", which lets the paging table state a missing link and
    // a real one in the same string column.
    static std::string link(const vtest::HttpResponse& r, const char* key) {
        const auto page = json(r);
        const auto& v = page.at(key);
        return v.is_null() ? "null" : std::string(v.as_string());
    }
    // Counts over the whole suite's database, not over one repository, so the number means
    // something only as a difference between two calls.
    static std::int64_t events(const std::string& kind) {
        return world->count("select count(*) as n from event where kind = '" + kind + "'");
    }

    // Static because the suite-level setup is static and GoogleTest builds a new fixture object
    // for each case; ordinary members would not carry the server from one case to the next.
    static vtest::ServerProcess* srv;
    static vtest::World* world;
    // Cases read this with operator[], which inserts a default user for an unknown name, so a
    // misspelt name here does not throw the way tokens.at does.
    static std::map<std::string, models::User> users;
    static std::map<std::string, std::string> tokens;
    static models::Team core;
};
vtest::ServerProcess* ApiRepoSettings::srv = nullptr;
vtest::World* ApiRepoSettings::world = nullptr;
std::map<std::string, models::User> ApiRepoSettings::users;
std::map<std::string, std::string> ApiRepoSettings::tokens;
models::Team ApiRepoSettings::core;

// The caller is mia, a plain member, which shows that ownership of the team is not needed. One
// update is then followed through the answer, the database row, the HEAD on disk and a real clone.
TEST_F(ApiRepoSettings, TeamMemberChangesSettingsAndTheDefaultBranchAClonesChecksOut) {
    auto repo = world->repo(users["olga"], "tools", {.team = core.id, .on_disk = true});
    // The branch needs a commit of its own, or the clone further down would have no dev.txt to
    // check out.
    world->commit(repo, "dev", "dev.txt", "on dev\n", "main");
    const std::string path = "/api/v1/teams/core/repos/tools";
    auto before = events("repo-updated");

    // Leaves out slug and max_disk_bytes, which a member may not set, and adds an unknown member,
    // "ignored", which must not cause a refusal.
    auto r = as(
        "mia", "PUT", path,
        R"({"name":"Tools","description":"d","about":"a","visibility":"private","default_branch":"dev","public_repo_pull_policy":"team",)"
        R"("require_fastforward":false,"require_private_pulls":true,"status":"archived","ignored":1})");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto view = json(r).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : view) keys.emplace_back(kv.key());
    // Comparing vectors pins the order of the members as well as their names. require_fastforward
    // is not among them although the request sets it, which is why its new value is read from the
    // database below.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"uuid", "created_by_uuid", "created_by_username", "team_uuid", "team_name", "name", "description",
                                        "about", "slug", "visibility", "default_branch", "public_repo_pull_policy", "require_private_pulls",
                                        "max_disk_bytes", "disk_bytes", "status", "created_at", "clone_url"}));
    EXPECT_EQ(view.at("name").as_string(), "Tools");
    EXPECT_EQ(view.at("description").as_string(), "d");
    EXPECT_EQ(view.at("about").as_string(), "a");
    EXPECT_EQ(view.at("visibility").as_string(), "private");
    EXPECT_EQ(view.at("default_branch").as_string(), "dev");
    EXPECT_EQ(view.at("public_repo_pull_policy").as_string(), "team");
    EXPECT_EQ(view.at("require_private_pulls").as_bool(), true);
    EXPECT_EQ(view.at("status").as_string(), "archived");
    // The name became "Tools" but the URL still says "tools": it is built from the slug, which
    // this update did not touch.
    EXPECT_EQ(view.at("clone_url").as_string(), kGitBase + "teams/core/tools.git");
    EXPECT_EQ(world->count("select count(*) as n from repo where slug = 'tools' and not require_fastforward"), 1);
    EXPECT_EQ(events("repo-updated"), before + 1);
    // Asks the bare repository itself, since a stored default branch alone would not change what
    // git hands to a clone.
    EXPECT_EQ(vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(repo)) + " symbolic-ref HEAD"),
              "refs/heads/dev\n");

    // The clone names no branch, so git checks out whatever the remote HEAD points to. It goes
    // through with mia's token although the repository is now both private and archived.
    vtest::TempDir tmp;
    vtest::git_cli::sh("git clone -q " + vtest::git_cli::quote(reachable(std::string(view.at("clone_url").as_string()), "mia")) + " " +
                       vtest::git_cli::quote(tmp / "c") + " 2>&1");
    EXPECT_EQ(vtest::git_cli::sh("cd " + vtest::git_cli::quote(tmp / "c") + " && git rev-parse --abbrev-ref HEAD"), "dev\n");
    EXPECT_EQ(vtest::git_cli::sh("cat " + vtest::git_cli::quote(tmp / "c/dev.txt")), "on dev\n");

    // An empty body (or one of nulls) still stores an event and changes nothing; a branch that does not exist
    // yet is a valid default.
    auto same = as("mia", "PUT", path, R"({"name":null,"slug":null,"max_disk_bytes":null})");
    // mia may send slug and max_disk_bytes here because both are null: null counts as not given.
    // With a value, either would be refused as a staff-only field.
    ASSERT_EQ(same.status, 200) << same.body;
    EXPECT_EQ(json(same), json(r));
    EXPECT_EQ(events("repo-updated"), before + 2);
    // No commit exists on "later", so HEAD becomes a symbolic ref to a branch that is still
    // unborn, which git allows. The same request also brings the repository back from archived.
    auto future = as("olga", "PUT", path, R"({"default_branch":"later","status":"active"})");
    ASSERT_EQ(future.status, 200) << future.body;
    EXPECT_EQ(vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(repo)) + " symbolic-ref HEAD"),
              "refs/heads/later\n");
}

// HEAD moves before the commit; a commit the store refuses answers 500 and puts HEAD back at the default
// branch still stored, with nothing logged when that works.
TEST_F(ApiRepoSettings, ACommitRefusedAfterHeadMovedPutsHeadBack) {
    auto repo = world->repo(users["olga"], "headback", {.team = core.id, .on_disk = true});
    world->commit(repo, "dev", "dev.txt", "on dev\n", "main");
    // Runs git again on each call, so the checks before and after the request both see the state
    // on disk at that moment.
    const auto head = [&] {
        return vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(repo)) + " symbolic-ref HEAD");
    };
    ASSERT_EQ(head(), "refs/heads/main\n");
    // A constraint trigger that is initially deferred fires at COMMIT, not at the UPDATE, so the
    // update itself succeeds and the failure comes at the last step. The WHEN clause limits it to
    // this slug because other cases share the table.
    world->exec(
        "create function refuse_repo_change() returns trigger language plpgsql as $$ begin raise exception 'refused at commit'; end $$; "
        "create constraint trigger refuse_repo_change after update on repo deferrable initially deferred for each row "
        "when (new.slug = 'headback') execute function refuse_repo_change();");
    const auto before = events("repo-updated");
    // The server's output grows over the whole suite; remembering its length lets the check below
    // read only what this request added.
    const std::size_t log_from = srv->output().size();
    auto r = as("mia", "PUT", "/api/v1/teams/core/repos/headback", R"({"default_branch":"dev"})");
    // CASCADE removes the trigger along with its function. It happens before the answer is
    // checked, so later cases can update repositories whatever the outcome here.
    world->exec("drop function refuse_repo_change() cascade");
    EXPECT_EQ(outcome(r), "500 db_error: An internal error occurred.");
    EXPECT_EQ(head(), "refs/heads/main\n");
    EXPECT_EQ(world->count("select count(*) as n from repo where slug = 'headback' and default_branch = 'main'"), 1);
    EXPECT_EQ(events("repo-updated"), before);
    const std::string said = srv->output().substr(log_from);
    EXPECT_EQ(said.find("failed to restore repository HEAD"), std::string::npos) << said;
}

// Done by sam because slug and quota are staff-only. The negative quota is there to show that such
// a value is accepted and returned unchanged.
TEST_F(ApiRepoSettings, StaffRenameMovesTheCloneUrlAndTheOldPathIsGone) {
    auto repo = world->repo(users["ann"], "notes", {.on_disk = true});
    auto r = as("sam", "PUT", "/api/v1/users/ann/repos/notes", R"({"slug":"journal","max_disk_bytes":-5})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json(r).at("slug").as_string(), "journal");
    EXPECT_EQ(json(r).at("max_disk_bytes").as_int64(), -5);
    const std::string clone_url(json(r).at("clone_url").as_string());
    EXPECT_EQ(clone_url, kGitBase + "ann/journal.git");

    vtest::TempDir tmp;
    // ann clones with her own token. The README checked next was in the repository before the
    // rename, so finding it shows that the new URL leads to the same content.
    vtest::git_cli::sh("git clone -q " + vtest::git_cli::quote(reachable(clone_url, "ann")) + " " + vtest::git_cli::quote(tmp / "new") +
                       " 2>&1");
    EXPECT_EQ(vtest::git_cli::sh("cat " + vtest::git_cli::quote(tmp / "new/README.md")), "hello\n");
    // Uses run instead of sh because this clone is expected to fail and the exit status is what
    // gets checked.
    auto old = vtest::git_cli::run("git clone -q " + vtest::git_cli::quote(reachable(kGitBase + "ann/notes.git", "ann")) + " " +
                                   vtest::git_cli::quote(tmp / "old"));
    EXPECT_NE(old.status, 0) << old.out;
    // Requests git's ref discovery directly, because a failed clone shows only that something went
    // wrong, whereas this pins the status to 404.
    EXPECT_EQ(srv->get("/ann/notes.git/info/refs?service=git-upload-pack", {{"authorization", "Bearer " + tokens.at("ann")}}).status, 404);
    EXPECT_EQ(error_of(as("ann", "GET", "/api/v1/users/ann/repos/notes")),
              "404 not_found: personal repo with username 'ann' and slug 'notes' not found.");
    EXPECT_EQ(as("ann", "GET", "/api/v1/users/ann/repos/journal").status, 200);
}

// Several requests carry two faults at once, and the expected message tells which check runs
// first. A member sending a slug to a missing repository gets the 403 about the slug, so that
// check precedes the lookup.
TEST_F(ApiRepoSettings, RefusalsInTheOrderTheyAreChecked) {
    world->repo(users["olga"], "app", {.team = core.id});
    // The capital letter matters: the table later asks for "app2", and for "OTHER" against
    // "Other", to show that slugs collide regardless of letter case.
    world->repo(users["olga"], "App2", {.team = core.id});
    world->repo(users["ann"], "mine");
    world->repo(users["ann"], "Other");
    world->alter_repo(world->repo(users["ann"], "dead"), "status = 'deleted'");
    world->alter_repo(world->repo(users["ann"], "asleep"), "is_active = false");
    // Stored in the shared map because as() finds callers by name there. The account is inactive
    // while its token is otherwise ordinary.
    tokens["ivy"] = world->token(world->user("ivy", {.active = false}));
    const std::string app = "/api/v1/teams/core/repos/app";
    const std::string mine = "/api/v1/users/ann/repos/mine";
    struct Case {
        std::string what, who, target, body, want;
    };
    // `want` is either a bare status such as "400" or the full "status code: message" text. The
    // quota 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
    const std::vector<Case> cases = {
        {"no token", "", app, "{}", "401 api_token: Invalid API token."},
        {"inactive caller", "ivy", app, "{}", "403 user_inactive: User account is inactive."},
        {"not json", "mia", app, "{", "400"},
        {"wrong type", "mia", app, R"({"name":1})", "422"},
        {"unknown status", "mia", app, R"({"status":"frozen"})", "422"},
        {"member twice", "mia", app, R"({"name":"a","name":"b"})", "422"},
        {"quota beyond 64 bits", "sam", app, R"({"max_disk_bytes":9223372036854775808})", "422"},
        {"unknown team", "mia", "/api/v1/teams/nope/repos/app", "{}", "404 not_found: team with slug 'nope' not found."},
        {"outsider of the team, even for a missing repository", "otto", "/api/v1/teams/core/repos/missing", "{}",
         "403 staff_or_member: Only available to team members."},
        {"someone else's personal repository", "otto", mine, "{}", "403 staff_or_self: Only available to the user themselves."},
        {"username in another letter case", "ann", "/api/v1/users/Ann/repos/mine", "{}",
         "403 staff_or_self: Only available to the user themselves."},
        {"slug by a member, before the repository lookup", "mia", "/api/v1/teams/core/repos/missing", R"({"slug":"x"})",
         "403 staff_only_fields: Repo slug cannot be updated."},
        {"slug equal to the stored one", "olga", app, R"({"slug":"app"})", "403 staff_only_fields: Repo slug cannot be updated."},
        {"quota by the owner", "ann", mine, R"({"max_disk_bytes":1})", "403 staff_only_fields: Repo max_disk_bytes cannot be updated."},
        {"slug message wins", "ann", mine, R"({"max_disk_bytes":1,"slug":"m"})", "403 staff_only_fields: Repo slug cannot be updated."},
        {"missing team repository", "mia", "/api/v1/teams/core/repos/missing", "{}",
         "404 not_found: repo with team 'core' and slug 'missing' not found."},
        {"missing personal repository", "ann", "/api/v1/users/ann/repos/missing", "{}",
         "404 not_found: personal repo with username 'ann' and slug 'missing' not found."},
        {"deleted repository", "sam", "/api/v1/users/ann/repos/dead", "{}", "404 repo_not_found: repo with slug 'dead' not found."},
        {"inactive repository", "ann", "/api/v1/users/ann/repos/asleep", "{}", "404 repo_not_found: repo with slug 'asleep' not found."},
        {"team pull policy on a personal repository, before the branch", "ann", mine,
         R"({"public_repo_pull_policy":"team","default_branch":"a..b"})",
         "409 public_repo_pull_policy: The `team` public pull policy is only available for team repos."},
        {"invalid default branch", "ann", mine, R"({"default_branch":"a..b"})",
         "400 default_branch: Default branch is not a valid Git branch name."},
        {"reserved slug", "sam", mine, R"({"slug":"Settings"})", "409 constraint_violation: repo slug 'Settings' is reserved"},
        {"personal slug taken in another letter case", "sam", mine, R"({"slug":"OTHER"})",
         "409 constraint_violation: personal repo with slug 'OTHER' already exists"},
        {"team slug taken in another letter case", "sam", app, R"({"slug":"app2"})",
         "409 constraint_violation: team repo with slug 'app2' already exists"},
        {"slug outside the slug rule", "sam", mine, R"({"slug":"a/b"})",
         "400 slug: Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
        {"empty slug", "sam", mine, R"({"slug":""})", "400 slug: Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
    };
    for (const auto& c : cases) {
        auto r = as(c.who, "PUT", c.target, c.body);
        // A three-character expectation compares the status alone; anything longer compares the
        // whole outcome, so "422" checks less than "404 not_found: ...".
        std::string got = c.want.size() == 3 ? std::to_string(r.status) : outcome(r);
        EXPECT_EQ(got, c.want) << c.what << ": " << r.body;
    }
    // Nothing refused was stored.
    EXPECT_EQ(world->count("select count(*) as n from repo where slug in ('app', 'mine') and name = slug and default_branch = 'main'"), 2);
    // Goes through call directly because as() has no parameter for the content type. The body is
    // valid JSON, so only the declared type can be the reason for the 415.
    auto wrong_type = call(*srv, "PUT", app, tokens.at("mia"), "{}", "text/plain");
    EXPECT_EQ(wrong_type.status, 415);
}

// Tries each of the five callers on each of the four repositories, so a right granted too widely
// shows up as well as one that is missing.
TEST_F(ApiRepoSettings, WhoMayChangeWhichRepository) {
    struct Row {
        std::string path;  // under /api/v1
        std::vector<std::string> allowed;
        std::string refusal;
    };
    world->repo(users["ann"], "priv", {.visibility = models::RepoVisibility::Private});
    world->alter_repo(world->repo(users["ann"], "shelf"), "status = 'archived'");
    // Both team repositories are created by mia, yet olga may change them too: for a team
    // repository it is membership that counts, not who created it.
    world->repo(users["mia"], "wiki", {.team = core.id, .visibility = models::RepoVisibility::Private});
    world->alter_repo(world->repo(users["mia"], "attic", {.team = core.id}), "status = 'archived'");
    const std::string not_self = "403 staff_or_self: Only available to the user themselves.";
    const std::string not_member = "403 staff_or_member: Only available to team members.";
    const std::vector<Row> rows = {
        {"/users/ann/repos/priv", {"ann", "sam"}, not_self},
        // Archiving is a setting: an archived repository can be changed back.
        {"/users/ann/repos/shelf", {"ann", "sam"}, not_self},
        {"/teams/core/repos/wiki", {"olga", "mia", "sam"}, not_member},
        {"/teams/core/repos/attic", {"olga", "mia", "sam"}, not_member},
    };
    for (const auto& row : rows) {
        for (const std::string who : {"ann", "olga", "mia", "otto", "sam"}) {
            bool allowed = std::find(row.allowed.begin(), row.allowed.end(), who) != row.allowed.end();
            // The body is pieced together around the caller's name, giving {"about":"by ann"} for
            // ann. A successful outcome reads as plain "200", which is why the allowed case needs
            // no message.
            EXPECT_EQ(outcome(as(who, "PUT", "/api/v1" + row.path, R"({"about":"by )" + who + "\"}")), allowed ? "200" : row.refusal)
                << row.path << " as " << who;
        }
    }
    // Archived and back again.
    EXPECT_EQ(json(as("ann", "PUT", "/api/v1/users/ann/repos/shelf", R"({"status":"active"})")).at("status").as_string(), "active");
    // Setting a repository deleted or inactive succeeds once; after that it is gone for this route too.
    world->repo(users["ann"], "brief");
    EXPECT_EQ(outcome(as("ann", "PUT", "/api/v1/users/ann/repos/brief", R"({"is_active":false})")), "200");
    // The lookup turns an inactive repository away before the body takes effect, so sending
    // is_active true cannot undo the previous request.
    EXPECT_EQ(outcome(as("ann", "PUT", "/api/v1/users/ann/repos/brief", R"({"is_active":true})")),
              "404 repo_not_found: repo with slug 'brief' not found.");
}

TEST_F(ApiRepoSettings, ListsPageBySlugBehindTheirGates) {
    // Here olga is only a member and ann is the owner, the reverse of olga's role in core. The two
    // views of the same list below depend on that difference.
    auto pack = world->team("pack", {{users["olga"], models::TeamMemberRole::Member}, {users["ann"], models::TeamMemberRole::Owner}});
    // Created in the opposite order of their slugs; the deleted, inactive and archived ones are team rows too.
    for (const char* slug : {"e5", "d4", "c3", "b2", "a1"})
        world->repo(users["olga"], slug, {.team = pack.id, .visibility = models::RepoVisibility::Private});
    world->alter_repo(world->repo(users["olga"], "f6", {.team = pack.id}), "status = 'deleted'");
    world->alter_repo(world->repo(users["olga"], "g7", {.team = pack.id}), "is_active = false");
    world->alter_repo(world->repo(users["olga"], "h8", {.team = pack.id}), "status = 'archived'");
    for (const char* slug : {"zz", "yy", "xx"}) world->repo(users["otto"], slug);
    world->alter_repo(world->repo(users["otto"], "ww"), "status = 'deleted'");
    world->alter_repo(world->repo(users["otto"], "vv"), "is_active = false");
    world->alter_repo(world->repo(users["otto"], "uu"), "status = 'archived'");
    // Created by otto but owned by the team. It must appear in the team's list and not in otto's
    // own, and having created it does not let otto read the team's list.
    world->repo(users["otto"], "team-one", {.team = pack.id});

    const std::string team = "/api/v1/teams/pack/repos";
    // The links in the answer carry the host without the server's port, so the expected ones are
    // written that way too.
    const std::string api = "http://127.0.0.1/api/v1/teams/pack/repos";
    auto all = as("ann", "GET", team);
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(slugs(all), (std::vector<std::string>{"a1", "b2", "c3", "d4", "e5", "f6", "g7", "h8", "team-one"}));
    // A deleted or inactive repository is for those who may manage it (a team owner, staff), not a member.
    EXPECT_EQ(slugs(as("olga", "GET", team)), (std::vector<std::string>{"a1", "b2", "c3", "d4", "e5", "h8", "team-one"}));
    const auto item = json(all).at("results").at(0).as_object();
    // The single view has 18 members; a list item has the same number less one, the clone_url
    // checked for on the next line.
    EXPECT_EQ(item.size(), 17u);
    EXPECT_FALSE(item.contains("clone_url"));
    EXPECT_EQ(item.at("team_name").as_string(), pack.name);

    struct Case {
        std::string query;
        std::vector<std::string> want;
        std::string next, previous;
    };
    // sam sees all nine rows, so pages of four hold 4, 4 and 1. page_num is accepted for page, but
    // links are written with page, and a link to page 1 drops it. A per_page of 0 acts as 1 while
    // the link repeats the 0, and a page past the end is empty, not an error.
    const std::vector<Case> cases = {
        {"?per_page=4", {"a1", "b2", "c3", "d4"}, api + "?per_page=4&page=2", "null"},
        {"?per_page=4&page_num=2", {"e5", "f6", "g7", "h8"}, api + "?per_page=4&page=3", api + "?per_page=4"},
        {"?per_page=4&page=3", {"team-one"}, "null", api + "?per_page=4&page=2"},
        {"?per_page=9", {"a1", "b2", "c3", "d4", "e5", "f6", "g7", "h8", "team-one"}, "null", "null"},
        {"?per_page=4&page_num=7", {}, "null", api + "?per_page=4&page=6"},
        {"?per_page=0", {"a1"}, api + "?per_page=0&page=2", "null"},
        {"?per_page=500", {"a1", "b2", "c3", "d4", "e5", "f6", "g7", "h8", "team-one"}, "null", "null"},
        {"?page_num=0&per_page=1", {"a1"}, api + "?per_page=1&page=2", "null"},
    };
    for (const auto& c : cases) {
        auto r = as("sam", "GET", team + c.query);
        ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
        EXPECT_EQ(slugs(r), c.want) << c.query;
        EXPECT_EQ(link(r, "next"), c.next) << c.query;
        EXPECT_EQ(link(r, "previous"), c.previous) << c.query;
    }

    // A user's list: active, not deleted personal repositories only, archived kept, by slug.
    EXPECT_EQ(slugs(as("otto", "GET", "/api/v1/users/otto/repos")), (std::vector<std::string>{"uu", "xx", "yy", "zz"}));
    // Staff may write the username in another letter case. otto may not do so even for himself, as
    // the refusal for /users/Otto/repos below shows.
    EXPECT_EQ(slugs(as("sam", "GET", "/api/v1/users/OTTO/repos")), (std::vector<std::string>{"uu", "xx", "yy", "zz"}));

    struct Refusal {
        std::string who, target, want;
    };
    // Team slugs are matched exactly, so "Pack" is unknown even to a member of "pack". A parameter
    // that is not a number, or one given twice, is a 400.
    const std::vector<Refusal> refusals = {
        {"", team, "401 api_token: Invalid API token."},
        {"otto", team, "403 staff_or_member: Only available to team members."},
        {"olga", "/api/v1/teams/Pack/repos", "404 not_found: team with slug 'Pack' not found."},
        {"olga", "/api/v1/users/otto/repos", "403 staff_or_self: Only available to the user themselves."},
        {"otto", "/api/v1/users/Otto/repos", "403 staff_or_self: Only available to the user themselves."},
        {"sam", "/api/v1/users/nobody/repos", "404 not_found: user with username 'nobody' not found."},
        {"olga", team + "?per_page=x", "400"},
        {"olga", team + "?page=1&page=2", "400"},
    };
    for (const auto& c : refusals) {
        auto r = as(c.who, "GET", c.target);
        std::string got = c.want.size() == 3 ? std::to_string(r.status) : outcome(r);
        EXPECT_EQ(got, c.want) << c.who << " " << c.target << ": " << r.body;
    }
}

}  // namespace
