// Forks over HTTP: a fork made, its clone job seen on the event stream and the fork cloned with git; the
// refusals of fork creation; who may look forks up; the fork list's paging and order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "../shared/refused_tokens.hpp"
#include "db/repo_fork.hpp"
#include "vtest/world.hpp"

namespace {

using apitest::call;
using apitest::error_of;
using apitest::json;
using apitest::outcome;

// Shares one server process, one database and one cast of users among all tests of the suite.
// Nothing is cleaned up between tests, so each test makes repositories under slugs of its own
// (lib, seen, open, stem, tree, popular). A new test should do the same, and should add no forks
// to the upstreams that the refusal test counts by slug. The helpers send requests in a user's
// name, while World writes records straight into the server's database.
class ApiFork : public ::testing::Test {
protected:
    // The steps depend on each other: World needs the server's database, the tokens need the
    // finished user map and the teams need users as members. A user added below the token loop
    // would have no entry in `tokens`, and `as` would throw for that name.
    static void SetUpTestSuite() {
        // These options hold for the whole suite; two of its tests keep an event stream open while
        // they wait for a clone job to end.
        srv = new vtest::ServerProcess(
            vtest::ServerProcess::Options{.extra_args = {"--sse-timeout", "120s", "--sse-keepalive-interval", "1s"}, .tag = "apifork"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        // Repositories made with `on_disk` must land in the directory the server works on, or the
        // fork job would find no upstream to clone.
        world->state().repos_dir = srv->repos_dir();
        auto& w = *world;
        for (const char* name : {"ann", "bob", "olga", "mia", "otto"}) users[name] = w.user(name);
        users["sam"] = w.user("sam", {.staff = true});
        for (const auto& [name, user] : users) tokens[name] = w.token(user);
        // Many expected answers rest on these memberships: olga and mia are in core, bob alone is
        // in crew, while ann, otto and the staff user sam are in neither. Adding a member here can
        // turn an expected 403 into a success.
        core = w.team("core", {{users["olga"], models::TeamMemberRole::Owner}, {users["mia"], models::TeamMemberRole::Member}});
        crew = w.team("crew", {{users["bob"], models::TeamMemberRole::Member}});
    }
    // Reverse order of creation: World was built on the server's database, so it goes before the
    // server does.
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
        delete srv;
        srv = nullptr;
    }
    // An empty `who` sends an empty token, which stands for a caller without one. Any other name
    // must be in `tokens`: `at` throws std::out_of_range for a stranger, whereas `users[...]`
    // would quietly insert a blank user.
    static vtest::HttpResponse as(const std::string& who, const std::string& method, const std::string& target,
                                  const std::string& body = "") {
        return call(*srv, method, target, who.empty() ? "" : tokens.at(who), body);
    }
    // Takes the repository path without the API prefix or a leading slash, such as
    // users/ann/repos/lib, and reduces the answer to one string, so that status, error code and
    // detail are compared at once. The default body {} leaves slug, owner and visibility to the
    // server.
    static std::string fork_of(const std::string& who, const std::string& repo_path, const std::string& body = "{}") {
        return outcome(as(who, "POST", "/api/v1/" + repo_path + "/forks", body));
    }
    // The API token travels as the password of HTTP basic authentication, with x as a filler user
    // name. `path` is owner/slug without the suffix, such as bob/lib. The token goes in unescaped,
    // so it must hold no character with a meaning of its own in a URL.
    static std::string git_url(const std::string& who, const std::string& path) {
        return "http://x:" + tokens.at(who) + "@127.0.0.1:" + std::to_string(srv->port()) + "/" + path + ".git";
    }
    // A fork record written through the stores, without a clone behind it: for lookups and lists.
    static models::RepoFork stored_fork(const models::Repo& upstream, const models::User& owner, const std::string& slug,
                                        std::optional<models::Team> team = std::nullopt) {
        // Stays empty for a personal fork. `owner` is passed to the repository store in both
        // cases.
        std::optional<models::TeamId> team_id;
        if (team) team_id = team->id;
        auto repo =
            world->run(models::repo::create_fork_repo(world->db(), owner.id, team_id, slug, slug, models::RepoVisibility::Public, "main"));
        // Throws instead of using ASSERT_*, because those macros return without a value and fit
        // only void functions. GoogleTest reports the exception as a failure of the calling test.
        if (!repo) throw std::runtime_error("fork repo " + slug + ": " + repo.error().message());
        // The record takes the new repository's id, so the repository has to be stored first. The
        // personal form passes the user twice: in the place where the other form has the team, and
        // as the final id that both forms share.
        auto fork = team ? world->run(models::repo_fork::create_for_team(world->db(), repo->id, upstream.id, team->id, owner.id))
                         : world->run(models::repo_fork::create_for_user(world->db(), repo->id, upstream.id, owner.id, owner.id));
        if (!fork) throw std::runtime_error("fork " + slug + ": " + fork.error().message());
        return *fork;
    }

    // The shared state is static because GoogleTest builds a new fixture object for each test.
    // SetUpTestSuite fills it and TearDownTestSuite frees the two pointers.
    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static std::map<std::string, models::User> users;
    // The plain token texts, under the same names as `users`.
    static std::map<std::string, std::string> tokens;
    static models::Team core, crew;
};
vtest::ServerProcess* ApiFork::srv = nullptr;
vtest::World* ApiFork::world = nullptr;
std::map<std::string, models::User> ApiFork::users;
std::map<std::string, std::string> ApiFork::tokens;
models::Team ApiFork::core;
models::Team ApiFork::crew;

// Follows one fork from the request to the finished clone. The completion event is what orders the
// steps: before it the fork may still be pending and its repository unfilled, so neither the git
// clone nor the "completed" checks may move above that wait.
TEST_F(ApiFork, ForkIsClonedInTheBackgroundAndServedByGit) {
    auto upstream = world->repo(users["ann"], "lib", {.on_disk = true});
    world->commit(upstream, "main", "src.txt", "code\n");
    // The stream must be open, and its first ": ok" received, before the fork is requested.
    // Otherwise the job could finish while nobody listens, and the wait for its event would fail.
    vtest::OpenStream stream(srv->port(),
                             {.target = "/api/v1/tail-events?scope=self", .headers = {{"authorization", "Bearer " + tokens.at("bob")}}});
    ASSERT_TRUE(stream.wait_for(": ok\n\n")) << stream.current().body;

    auto made = as("bob", "POST", "/api/v1/users/ann/repos/lib/forks", "{}");
    ASSERT_EQ(made.status, 201) << made.body;
    const auto view = json(made).as_object();
    // The keys are compared as a list, not as a set. A boost::json object keeps insertion order,
    // so a field added, dropped or moved in the view fails here.
    std::vector<std::string> keys;
    for (const auto& kv : view) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "created_by_uuid", "created_by_username", "created_at", "status"}));
    EXPECT_EQ(view.at("status").as_string(), "pending");
    EXPECT_EQ(view.at("created_by_username").as_string(), "bob");
    EXPECT_EQ(view.at("created_by_uuid").as_string(), users["bob"].uuid.value.to_string());
    const std::string uuid(view.at("uuid").as_string());

    // The newlines on both sides make the match cover the whole event line, so a longer event name
    // with the same beginning does not count.
    ASSERT_TRUE(stream.wait_for("\nevent: fork-completed\n")) << stream.current().body;
    vtest::TempDir tmp;
    vtest::git_cli::sh("git clone -q " + vtest::git_cli::quote(git_url("bob", "bob/lib")) + " " + vtest::git_cli::quote(tmp / "c") +
                       " 2>&1");
    EXPECT_EQ(vtest::git_cli::sh("cat " + vtest::git_cli::quote(tmp / "c/src.txt")), "code\n");
    // Asks for the same commit, not merely the same file content. `sh` hands back git's output
    // with its line end, so the bare id from `rev` gets a "\n" added.
    EXPECT_EQ(vtest::git_cli::sh("cd " + vtest::git_cli::quote(tmp / "c") + " && git rev-parse HEAD"),
              vtest::git_cli::rev(world->repo_dir(upstream), "main") + "\n");

    // The same fork seen four ways, completed now.
    for (const std::string& target : std::vector<std::string>{"/api/v1/users/bob/repos/lib/fork", "/api/v1/forks/" + uuid,
                                                              "/api/v1/users/ann/repos/lib/forks/user/bob"}) {
        // otto is an outsider to both repositories, so these answers also show that a finished
        // fork is not confined to its maker.
        auto r = as("otto", "GET", target);
        ASSERT_EQ(r.status, 200) << target << " " << r.body;
        EXPECT_EQ(json(r).at("uuid").as_string(), uuid) << target;
        EXPECT_EQ(json(r).at("status").as_string(), "completed") << target;
    }
    auto listed = as("ann", "GET", "/api/v1/users/ann/repos/lib/forks");
    ASSERT_EQ(listed.status, 200) << listed.body;
    // `lib` has a single fork at this point, so the first result has to be bob's.
    EXPECT_EQ(json(listed).at("results").at(0).at("uuid").as_string(), uuid);

    // One fork per owner and upstream.
    EXPECT_EQ(fork_of("bob", "users/ann/repos/lib", R"({"slug":"lib-two"})"),
              "409 fork_already_exists: Fork already exists for destination.");
}

// Who reads the upstream and the finished fork sees its completion live, as the history shows it; the fork
// while pending is its owner's only, live too. The live judgement takes the fork as the job left it (active).
TEST_F(ApiFork, TheFinishedForkReachesTheUpstreamsReadersLive) {
    auto upstream = world->repo(users["ann"], "seen", {.on_disk = true});
    world->commit(upstream, "main", "a.txt", "a\n");
    // Listens on the upstream's scope, not on otto's own. otto did not ask for the fork, so what
    // arrives here reaches him through the repository he reads.
    vtest::OpenStream reader(
        srv->port(), {.target = "/api/v1/tail-events?scope=repo:ann/seen", .headers = {{"authorization", "Bearer " + tokens.at("otto")}}});
    ASSERT_TRUE(reader.wait_for(": ok\n\n")) << reader.current().body;
    // The explicit slug gives the fork a name of its own, by which the query below finds its
    // repository.
    ASSERT_EQ(as("bob", "POST", "/api/v1/users/ann/repos/seen/forks", R"({"slug":"seen-copy"})").status, 201);
    ASSERT_TRUE(reader.wait_for("\nevent: fork-completed\n")) << reader.current().body;
    // The absence is checked after the completion has arrived. Creation comes before completion,
    // so a fork-created event sent to this reader would already be in the body collected so far.
    EXPECT_EQ(reader.current().body.find("\nevent: fork-created\n"), std::string::npos) << reader.current().body;
    // In SQL `||` binds tighter than `=`, so 'repo:' and the fork repository's id are joined first
    // and the result is then sought among the event's scopes.
    EXPECT_EQ(world->count("select count(*) as n from event e join repo r on 'repo:' || r.id = any(e.scopes) "
                           "where r.slug = 'seen-copy' and e.kind = 'fork-completed' and e.confined_by is null"),
              1);
}

TEST_F(ApiFork, CreateRefusalsInTheOrderTheyAreChecked) {
    world->repo(users["ann"], "open");
    world->repo(users["ann"], "secret", {.visibility = models::RepoVisibility::Private});
    world->repo(users["mia"], "inner", {.team = core.id, .visibility = models::RepoVisibility::Private});
    world->repo(users["mia"], "plaza", {.team = core.id});
    // Differs from ann's `open` only in letter case. When otto forks `open` without naming a slug,
    // the fork would take `open` in his own space, and this repository makes that a 409.
    world->repo(users["otto"], "OPEN");
    world->alter_repo(world->repo(users["ann"], "shut"), "status = 'archived'");
    // bob joins the inactive team so that his refusal is about the state of the team and not about
    // membership.
    auto dormant = world->team("dormant", false);
    world->member(dormant, users["bob"]);
    struct Case {
        // `repo` is the path after /api/v1/. `want` is either a full outcome with code and detail,
        // or a bare three-digit status.
        std::string what, who, repo, body, want;
    };
    // Rows run from top to bottom on one database, and an accepted row leaves its fork behind. The
    // five accepted rows come last and use five different upstreams: open, shut, plaza, inner and
    // secret. A further accepted row on one of these must also raise the count checked after the
    // loop.
    const std::vector<Case> cases = {
        {"no token", "", "users/ann/repos/open", "{}", "401 api_token: Invalid API token."},
        {"unknown visibility", "bob", "users/ann/repos/open", R"({"visibility":"internal"})", "422"},
        {"slug of the wrong type", "bob", "users/ann/repos/open", R"({"slug":5})", "422"},
        {"missing upstream", "bob", "users/ann/repos/none", "{}",
         "404 not_found: personal repo with username 'ann' and slug 'none' not found."},
        {"private personal upstream", "bob", "users/ann/repos/secret", "{}", "403 repo_access: You do not have access to this repo."},
        {"private team upstream", "bob", "teams/core/repos/inner", "{}", "403 staff_or_member: Only available to team members."},
        {"unknown destination team", "bob", "users/ann/repos/open", R"({"owner_team_slug":"nope"})",
         "404 not_found: team with slug 'nope' not found."},
        {"someone else's team", "bob", "users/ann/repos/open", R"({"owner_team_slug":"core"})",
         "403 team_member: Only available to team members."},
        {"an inactive team", "bob", "users/ann/repos/open", R"({"owner_team_slug":"dormant"})", "400 team_inactive: Team is inactive."},
        {"own personal repository", "ann", "users/ann/repos/open", "{}",
         "400 fork_destination_same_as_upstream: Fork destination cannot be the same as upstream."},
        {"the upstream's own team", "mia", "teams/core/repos/plaza", R"({"owner_team_slug":"core"})",
         "400 fork_destination_same_as_upstream: Fork destination cannot be the same as upstream."},
        {"the upstream's own team, staff", "sam", "teams/core/repos/plaza", R"({"owner_team_slug":"core"})",
         "400 fork_destination_same_as_upstream: Fork destination cannot be the same as upstream."},
        {"slug taken in another letter case", "otto", "users/ann/repos/open", "{}", "409 fork_slug_in_use: Fork repo slug already exists."},
        {"reserved slug", "bob", "users/ann/repos/open", R"({"slug":"settings"})", "409 reserved_repo_slug: Constraint violation."},
        {"slug outside the slug rule", "bob", "users/ann/repos/open", R"({"slug":"a b"})",
         "400 slug: Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
        {"reserved .git slug", "bob", "users/ann/repos/open", R"({"slug":"x.git"})",
         "400 slug: Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
        // The slug is judged where the fork takes it: after the upstream, the access and the destination.
        {"missing upstream, bad slug", "bob", "users/ann/repos/none", R"({"slug":"a b"})",
         "404 not_found: personal repo with username 'ann' and slug 'none' not found."},
        {"private upstream, bad slug", "bob", "users/ann/repos/secret", R"({"slug":"a b"})",
         "403 repo_access: You do not have access to this repo."},
        {"unknown destination team, bad slug", "bob", "users/ann/repos/open", R"({"owner_team_slug":"nope","slug":"a b"})",
         "404 not_found: team with slug 'nope' not found."},
        {"someone else's team, bad slug", "bob", "users/ann/repos/open", R"({"owner_team_slug":"core","slug":"a b"})",
         "403 team_member: Only available to team members."},
        {"own personal repository, bad slug", "ann", "users/ann/repos/open", R"({"slug":"a b"})",
         "400 fork_destination_same_as_upstream: Fork destination cannot be the same as upstream."},
        {"private upstream by its reader into a team", "olga", "teams/core/repos/inner", R"({"owner_team_slug":"crew"})",
         "403 team_member: Only available to team members."},
        {"staff into a team it is no member of", "sam", "users/ann/repos/open", R"({"owner_team_slug":"crew","slug":"staff-copy"})", "201"},
        {"archived upstream", "bob", "users/ann/repos/shut", R"({"name":"Shut copy","visibility":"private"})", "201"},
        {"team member into the team", "bob", "teams/core/repos/plaza", R"({"owner_team_slug":"crew"})", "201"},
        {"private team upstream by a member", "mia", "teams/core/repos/inner", "{}", "201"},
        {"private upstream asked public", "sam", "users/ann/repos/secret", R"({"slug":"secret-copy","visibility":"public"})", "201"},
    };
    for (const auto& c : cases) {
        auto r = as(c.who, "POST", "/api/v1/" + c.repo + "/forks", c.body);
        // A bare status such as "422" is compared with the status alone, since the full outcome of
        // a refusal carries more text. "201" is left out of that shortcut: if such a request is
        // refused after all, `got` holds the refusal's code and detail and the failure message
        // shows them.
        std::string got = c.want.size() == 3 && c.want != "201" ? std::to_string(r.status) : outcome(r);
        EXPECT_EQ(got, c.want) << c.what << ": " << r.body;
    }
    // Every refused request left nothing behind: the five accepted ones are all the forks of these upstreams.
    EXPECT_EQ(world->count("select count(*) as n from repo_fork f join repo u on u.id = f.upstream_repo_id "
                           "where u.slug in ('open', 'secret', 'inner', 'plaza', 'shut')"),
              5);
    // ann's upstream has the slug `shut` too, because bob's body gave no slug and the fork took
    // over the upstream's. Name and visibility are what tell the fork's row apart.
    EXPECT_EQ(world->count("select count(*) as n from repo where slug = 'shut' and name = 'Shut copy' and visibility = 'private'"), 1);
    // A fork of a private repository is private, whatever was asked.
    EXPECT_EQ(world->count("select count(*) as n from repo where slug = 'secret-copy' and visibility = 'private'"), 1);
}

TEST_F(ApiFork, ARefusedTokenComesFirstAndStoresNothing) {
    world->repo(users["ann"], "stem");
    world->repo(users["ann"], "hidden", {.visibility = models::RepoVisibility::Private});
    // With an accepted token these requests would end in different ways, some in a fork and others
    // in a refusal about slug, visibility or upstream. A refused token has to be reported ahead of
    // all of that.
    const std::vector<apitest::RestWrite> writes{
        {"a fine fork", "POST", "/api/v1/users/ann/repos/stem/forks", "{}"},
        {"a fine fork for a team", "POST", "/api/v1/users/ann/repos/stem/forks", R"({"owner_team_slug":"core","slug":"stem2"})"},
        {"a slug outside the rule", "POST", "/api/v1/users/ann/repos/stem/forks", R"({"slug":"a b"})"},
        {"a value outside its choices", "POST", "/api/v1/users/ann/repos/stem/forks", R"({"visibility":"secret"})"},
        {"no such upstream", "POST", "/api/v1/users/ann/repos/none/forks", "{}"},
        {"an upstream it cannot read", "POST", "/api/v1/users/ann/repos/hidden/forks", "{}"},
    };
    for (const auto& owner : apitest::staff_and_plain(*srv, "fk"))
        apitest::expect_rest_refusals_first(*srv, owner, writes, {"repo", "repo_fork", "event", "form_send"});
    // The counterpart with a good token: the hidden upstream now gives its own 403, so the earlier
    // refusals did come from the token.
    EXPECT_EQ(fork_of("bob", "users/ann/repos/hidden"), "403 repo_access: You do not have access to this repo.");
}

TEST_F(ApiFork, LookupsAndWhoMaySeeThem) {
    auto upstream = world->repo(users["ann"], "tree");
    auto secret = world->repo(users["ann"], "vault", {.visibility = models::RepoVisibility::Private});
    // These forks are written through the stores, so no clone job runs and no repository needs to
    // be on disk.
    auto personal = stored_fork(upstream, users["bob"], "tree-bob");
    auto by_team = stored_fork(upstream, users["olga"], "tree-core", core);
    stored_fork(secret, users["bob"], "vault-bob");
    const std::string base = "/api/v1/users/ann/repos/tree";
    const std::string p_uuid = personal.uuid.to_string(), t_uuid = by_team.uuid.to_string();
    // Well formed but belonging to no fork, so it reaches the lookup and gets a 404, while "nope"
    // in the table fails as a UUID with a 400.
    const std::string nowhere = "00000000-0000-4000-8000-00000000abcd";
    struct Case {
        std::string what, who, target, want;  // want: the fork's uuid, or the refusal
    };
    // User names match in any letter case (BOB finds bob's fork), team slugs only as written (Core
    // is not found). olga's fork was made for core, so a lookup by her as a user finds nothing. An
    // outsider gets the same 403 for core, which has a fork, and for crew, which has none, so the
    // answer does not tell the two apart.
    const std::vector<Case> cases = {
        {"by user", "otto", base + "/forks/user/bob", p_uuid},
        {"by user in another letter case", "otto", base + "/forks/user/BOB", p_uuid},
        {"by user, missing, in the path's letter case", "otto", base + "/forks/user/OLGA",
         "404 not_found: fork for repo 'tree' and user 'OLGA' not found."},
        {"by unknown user", "otto", base + "/forks/user/nobody", "404 not_found: user with username 'nobody' not found."},
        {"by team, member", "mia", base + "/forks/team/core", t_uuid},
        {"by team, staff", "sam", base + "/forks/team/core", t_uuid},
        {"by team, outsider", "otto", base + "/forks/team/core", "403 staff_or_member: Only available to team members."},
        {"by team, outsider, no fork", "otto", base + "/forks/team/crew", "403 staff_or_member: Only available to team members."},
        {"by team, member, no fork", "bob", base + "/forks/team/crew", "404 not_found: fork for repo 'tree' and team 'crew' not found."},
        {"by team, slug in another case", "mia", base + "/forks/team/Core", "404 not_found: team with slug 'Core' not found."},
        {"record of a repository that is no fork", "otto", base + "/fork", "404 not_found: fork for repo 'tree' not found."},
        {"by uuid", "otto", "/api/v1/forks/" + p_uuid, p_uuid},
        {"by uuid, unknown", "otto", "/api/v1/forks/" + nowhere, "404 not_found: fork with uuid '" + nowhere + "' not found."},
        {"by uuid, not a uuid", "otto", "/api/v1/forks/nope", "400"},
        {"list of a private upstream, outsider", "otto", "/api/v1/users/ann/repos/vault/forks",
         "403 repo_access: You do not have access to this repo."},
        {"by user of a private upstream, outsider", "otto", "/api/v1/users/ann/repos/vault/forks/user/bob",
         "403 repo_access: You do not have access to this repo."},
        {"list with a broken page", "otto", base + "/forks?page_num=x", "400"},
    };
    for (const auto& c : cases) {
        auto r = as(c.who, "GET", c.target);
        std::string got;
        // A single fork is reduced to its uuid. The list targets have no uuid at the top of their
        // answer, so they appear in this table only with refusals.
        if (r.status == 200) got = std::string(json(r).at("uuid").as_string());
        else got = c.want.size() == 3 ? std::to_string(r.status) : error_of(r);
        EXPECT_EQ(got, c.want) << c.what << ": " << r.body;
    }
    // A fork looked up by its UUID answers only to those who may read its upstream, whatever the fork itself.
    auto vault_fork = world->run(models::repo_fork::find_by_upstream_and_user(world->db(), secret.id, users["bob"].id));
    ASSERT_TRUE(vault_fork.has_value());
    // bob owns this fork and its repository is public, yet he cannot read the private upstream and
    // is refused. ann owns the upstream and gets the record.
    EXPECT_EQ(as("bob", "GET", "/api/v1/forks/" + vault_fork->uuid.to_string()).status, 403);
    EXPECT_EQ(as("ann", "GET", "/api/v1/forks/" + vault_fork->uuid.to_string()).status, 200);
}

TEST_F(ApiFork, ListPagesNewestFirst) {
    auto upstream = world->repo(users["otto"], "popular");
    std::vector<std::string> newest_first;
    // Five different owners are needed, because an owner may fork an upstream only once.
    for (int i = 0; i < 5; ++i) {
        auto owner = world->user("fan" + std::to_string(i));
        // Inserting at the front turns creation order round: index 0 is popular-4, the last one
        // made, and index 4 is popular-0.
        newest_first.insert(newest_first.begin(), stored_fork(upstream, owner, "popular-" + std::to_string(i)).uuid.to_string());
    }
    // Two forks made in the same instant fall back to the later insert first.
    world->exec("update repo_fork set created_at = (select min(created_at) from repo_fork where upstream_repo_id = " +
                std::to_string(upstream.id.value) + ") where upstream_repo_id = " + std::to_string(upstream.id.value));
    const std::string list = "/api/v1/users/otto/repos/popular/forks";
    const std::string api = "http://127.0.0.1" + list;
    // The parsed page is kept in a local so that the array outlives the loop, which only holds a
    // reference into it.
    auto uuids = [](const vtest::HttpResponse& r) {
        std::vector<std::string> out;
        const auto page = json(r);
        for (const auto& v : page.at("results").as_array()) out.emplace_back(v.at("uuid").as_string());
        return out;
    };
    // A JSON null becomes the text "null", so that a missing link and a real one fit the same
    // column of the table.
    auto link = [](const vtest::HttpResponse& r, const char* key) {
        const auto page = json(r);
        return page.at(key).is_null() ? std::string("null") : std::string(page.at(key).as_string());
    };
    struct Case {
        std::string query;
        std::vector<std::string> want;
        std::string next, previous;
    };
    const auto& f = newest_first;
    // With five forks, per_page=2 and page 3 skip four and leave f[4]. per_page=5 is filled
    // exactly and has no next page, while per_page=4 leaves one over. Page 9 is past the end, yet
    // still links back to page 8. per_page=0 serves one fork, but its link repeats the 0 as asked.
    // Links write `page` even where the request used `page_num`.
    const std::vector<Case> cases = {
        {"", f, "null", "null"},
        {"?per_page=2", {f[0], f[1]}, api + "?per_page=2&page=2", "null"},
        {"?per_page=2&page_num=3", {f[4]}, "null", api + "?per_page=2&page=2"},
        {"?per_page=5", f, "null", "null"},
        {"?per_page=4", {f[0], f[1], f[2], f[3]}, api + "?per_page=4&page=2", "null"},
        {"?per_page=2&page=9", {}, "null", api + "?per_page=2&page=8"},
        {"?per_page=0", {f[0]}, api + "?per_page=0&page=2", "null"},
    };
    for (const auto& c : cases) {
        auto r = as("ann", "GET", list + c.query);
        ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
        EXPECT_EQ(uuids(r), c.want) << c.query;
        EXPECT_EQ(link(r, "next"), c.next) << c.query;
        EXPECT_EQ(link(r, "previous"), c.previous) << c.query;
    }
    // Failed and pending forks are listed too; an upstream without forks lists nothing.
    world->exec("update repo_fork set status = 'failed' where uuid = '" + f[2] + "'");
    // f[2] is popular-2, now failed; it keeps its place in the middle of the list.
    EXPECT_EQ(uuids(as("ann", "GET", list)), f);
    // The view names no fork repository, so forks whose repositories the caller cannot read, or that are gone,
    // stay listed to the upstream's readers.
    world->exec("update repo set visibility = 'private' where slug = 'popular-1'");
    world->exec("update repo set status = 'deleted' where slug = 'popular-3'");
    world->exec("update repo set is_active = false where slug = 'popular-4'");
    // Private popular-1, deleted popular-3 and inactive popular-4 are f[3], f[1] and f[0]. The
    // full list in its old order shows that none was filtered out or moved.
    EXPECT_EQ(uuids(as("ann", "GET", list)), f);
    auto lonely = world->repo(users["otto"], "lonely");
    auto empty = as("ann", "GET", "/api/v1/users/otto/repos/lonely/forks");
    // Compares the raw body, which fixes the key order too and shows that no results means an
    // empty array, not null.
    EXPECT_EQ(empty.body, R"({"next":null,"previous":null,"results":[]})");
}

}  // namespace
