// Repository endpoints over HTTP: create in both owner forms with the bare repository on disk, the view,
// the refusals of create, and the read gates of get.
#include <gtest/gtest.h>

#include <filesystem>

#include "../shared/api_fixture.hpp"
#include "../shared/refused_tokens.hpp"

namespace {

using apitest::call;
using apitest::error_of;
using apitest::json;
using apitest::outcome;

// Each case creates repositories through create() and then checks them from up to three sides: the
// JSON answer, the database through apitest::sql, and the bare repository on disk, which
// repo_dir() finds from the uuid. Callers are named by tokens of the form "tok-" plus the
// username.
class ApiRepo : public ::testing::Test {
protected:
    // A server and database of each case's own: the cases read back lists and settings of the whole server,
    // which rows or changes of another case would alter when the binary runs whole.
    void SetUp() override {
        // The cases count on these roles: ann belongs to core, bob is an ordinary user outside it,
        // and chief is staff without being a member. The base URL is not where the server listens,
        // so a clone URL has to be redirected before git can use it.
        srv = new vtest::ServerProcess(
            vtest::ServerProcess::Options{.extra_args = {"--git-base-url", "http://git.example.com/base/"}, .tag = "apirepo"});
        apitest::make_user(*srv, "ann");
        apitest::make_user(*srv, "bob");
        apitest::make_user(*srv, "chief", true);
        apitest::make_team(*srv, "core", "ann");
        apitest::make_team(*srv, "ops", "");
    }
    // Runs after each case, and also when an ASSERT ended it early, so the next SetUp starts with
    // a new server and database.
    void TearDown() override {
        delete srv;
        srv = nullptr;
    }
    // `owner_path` carries the form and the owner together: "users/ann" posts to
    // /api/v1/users/ann/repos and "teams/core" to /api/v1/teams/core/repos.
    static vtest::HttpResponse create(const std::string& owner_path, const std::string& token, const std::string& body) {
        return call(*srv, "POST", "/api/v1/" + owner_path + "/repos", token, body);
    }
    // Repositories are spread over buckets named by the first three characters of the uuid, so one
    // starting "3fa85f64" lies in repos/3fa/ under its full uuid. The last case, which counts
    // directories, relies on the same two levels.
    static std::string repo_dir(const std::string& uuid) { return srv->work_dir() + "/repos/" + uuid.substr(0, 3) + "/" + uuid; }
    // Static so that the static helpers can reach it, although SetUp replaces the server for each
    // case.
    static vtest::ServerProcess* srv;
};
vtest::ServerProcess* ApiRepo::srv = nullptr;

TEST_F(ApiRepo, CreatePersonalRepositoryWithDefaultsAndBareDirectory) {
    // Sends only name, slug, visibility and branch; the other values checked below are the
    // defaults the server filled in.
    auto r = create("users/ann", "tok-ann", R"({"name":"Notes","slug":"notes","visibility":"public","default_branch":"trunk"})");
    ASSERT_EQ(r.status, 201) << r.body;
    auto v = json(r).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : v) keys.emplace_back(kv.key());
    // Compares a vector, so the order of the members is fixed along with the set.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"uuid", "created_by_uuid", "created_by_username", "team_uuid", "team_name", "name", "description",
                                        "about", "slug", "visibility", "default_branch", "public_repo_pull_policy", "require_private_pulls",
                                        "max_disk_bytes", "disk_bytes", "status", "created_at", "clone_url"}));
    // For a personal repository the team members are present but null; they are not left out of
    // the object.
    EXPECT_TRUE(v.at("team_uuid").is_null());
    EXPECT_TRUE(v.at("team_name").is_null());
    EXPECT_EQ(v.at("created_by_username").as_string(), "ann");
    EXPECT_EQ(v.at("about").as_string(), "");
    EXPECT_EQ(v.at("public_repo_pull_policy").as_string(), "any");
    EXPECT_EQ(v.at("require_private_pulls").as_bool(), false);
    EXPECT_EQ(v.at("status").as_string(), "active");
    EXPECT_EQ(v.at("clone_url").as_string(), "http://git.example.com/base/ann/notes.git");
    // This setting is not part of the view, so the row is asked instead. PostgreSQL prints a true
    // boolean as "t".
    EXPECT_EQ(apitest::sql(*srv, "select require_fastforward from repo where slug = 'notes'"), "t");

    std::string dir = repo_dir(std::string(v.at("uuid").as_string()));
    ASSERT_TRUE(std::filesystem::exists(dir + "/HEAD")) << dir;
    // Nothing has been pushed yet, so trunk is an unborn branch; HEAD must name it already, or the
    // first clone after a push would look for another branch.
    EXPECT_EQ(apitest::sh("git --git-dir=" + dir + " symbolic-ref HEAD"), "refs/heads/trunk\n");

    // The directory is a working bare repository: a push lands and a clone reads it back on the branch.
    std::string work = srv->work_dir() + "/work-notes";
    // Pushes to the directory by its path, which leaves the server out and tests only what create
    // put on disk. The author is given with -c so that the commit works on a machine without a git
    // identity.
    apitest::sh("git init -q -b trunk " + work + " && cd " + work +
                " && echo hi > a.txt && git add a.txt && git -c user.name=t -c user.email=t@e commit -qm one && git push -q " + dir +
                " trunk 2>&1");
    // The clone names no branch and follows HEAD, so a.txt appears in the work tree only if HEAD
    // and the pushed branch agree.
    apitest::sh("git clone -q " + dir + " " + work + "-clone 2>&1");
    EXPECT_EQ(apitest::sh("cat " + work + "-clone/a.txt"), "hi\n");

    // bob has no tie to ann, and reads the repository because it is public.
    auto got = call(*srv, "GET", "/api/v1/users/ann/repos/notes", "tok-bob");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(json(got).at("uuid"), v.at("uuid"));
}

TEST_F(ApiRepo, PushAndCloneThroughTheCloneUrlWithTheTokenAsPassword) {
    // The server under test does not listen where its configured Git base URL points; git is told to reach
    // that URL on the real port, with the token as the Basic password (the user name is any).
    auto git = [&](const std::string& token, const std::string& args) {
        // The token sits in the password position of the URL; the name before it is arbitrary on
        // purpose, to show that the token alone identifies the caller.
        std::string real = "http://anyone:" + token + "@127.0.0.1:" + std::to_string(srv->port()) + "/";
        return "git -c " + apitest::shell_quote("url." + real + ".insteadOf=http://git.example.com/base/") +
               " -c credential.helper= " + args + " 2>&1";
    };
    struct Case {
        std::string owner, token, slug;
    };
    // One personal and one team repository, because their clone URLs have different shapes,
    // "ann/pushed.git" and "teams/core/team-pushed.git".
    const Case cases[] = {{"users/ann", "tok-ann", "pushed"}, {"teams/core", "tok-ann", "team-pushed"}};
    for (const auto& c : cases) {
        auto r = create(c.owner, c.token, R"({"name":"p","slug":")" + c.slug + R"(","visibility":"private","default_branch":"main"})");
        ASSERT_EQ(r.status, 201) << r.body;
        // Uses the URL exactly as the server answered it, so a wrong clone_url would make the push
        // or the clone fail.
        std::string url(json(r).at("clone_url").as_string());
        std::string work = srv->work_dir() + "/push-" + c.slug;
        apitest::sh("git init -q -b main " + work + " && cd " + work + " && echo " + c.slug +
                    " > f.txt && git add f.txt && git -c user.name=t -c user.email=t@e commit -qm one");
        // A git command that fails makes apitest::sh throw std::runtime_error, so a refused push
        // ends the case here and the checks below are never reached.
        apitest::sh("cd " + work + " && " + git(c.token, "push -q " + apitest::shell_quote(url) + " main"));
        apitest::sh(git(c.token, "clone -q " + apitest::shell_quote(url) + " " + work + "-clone"));
        EXPECT_EQ(apitest::sh("cat " + work + "-clone/f.txt"), c.slug + "\n");
        EXPECT_EQ(apitest::sh("git -C " + work + "-clone rev-parse --abbrev-ref HEAD"), "main\n");
        // The private repository stays closed to an outsider's token.
        try {
            // Expected to throw. If the clone succeeds, the next line records the failure, since a
            // call that does not throw would otherwise pass unnoticed.
            apitest::sh(git("tok-bob", "clone -q " + apitest::shell_quote(url) + " " + work + "-bob"));
            ADD_FAILURE() << "an outsider cloned " << c.slug;
        } catch (const std::runtime_error& e) {
            // The message holds git's own error text, because the command sends stderr to stdout.
            // Looking for the 403 separates a refusal from a clone that failed for some other
            // reason, such as a wrong address.
            EXPECT_NE(std::string(e.what()).find("returned error: 403"), std::string::npos) << e.what();
        }
    }
}

TEST_F(ApiRepo, CreateTeamRepositoryByMemberAndStaff) {
    // Sets the optional fields too, among them the pull policy "team", which a personal repository
    // is refused.
    auto r = create(
        "teams/core", "tok-ann",
        R"({"name":"Web","slug":"web","visibility":"private","default_branch":"main","about":"a","description":"d","public_repo_pull_policy":"team","require_private_pulls":true})");
    ASSERT_EQ(r.status, 201) << r.body;
    auto v = json(r).as_object();
    // The view gives the team's name, "core team", whereas the path and the clone URL use its
    // slug, "core".
    EXPECT_EQ(v.at("team_name").as_string(), "core team");
    EXPECT_FALSE(v.at("team_uuid").is_null());
    EXPECT_EQ(v.at("public_repo_pull_policy").as_string(), "team");
    EXPECT_EQ(v.at("clone_url").as_string(), "http://git.example.com/base/teams/core/web.git");

    // Staff who are not members may create too; outsiders may not.
    EXPECT_EQ(create("teams/core", "tok-chief", R"({"name":"X","slug":"staffmade","visibility":"public","default_branch":"main"})").status,
              201);
    // bob is refused although the body is fine, and for a team that does not exist ann is told so:
    // the team is looked up before membership can be judged.
    EXPECT_EQ(error_of(create("teams/core", "tok-bob", R"({"name":"X","slug":"nope","visibility":"public","default_branch":"main"})")),
              "403 staff_or_member: Only available to team members.");
    EXPECT_EQ(error_of(create("teams/none", "tok-ann", R"({"name":"X","slug":"nope","visibility":"public","default_branch":"main"})")),
              "404 not_found: team with slug 'none' not found.");

    // The team form reads: members and staff only, even for a public repository.
    EXPECT_EQ(call(*srv, "GET", "/api/v1/teams/core/repos/web", "tok-ann").status, 200);
    // staffmade is public, yet bob is refused, unlike with a public personal repository, which any
    // of these users may read.
    EXPECT_EQ(error_of(call(*srv, "GET", "/api/v1/teams/core/repos/staffmade", "tok-bob")),
              "403 staff_or_member: Only available to team members.");
    EXPECT_EQ(error_of(call(*srv, "GET", "/api/v1/teams/core/repos/missing", "tok-ann")),
              "404 not_found: repo with team 'core' and slug 'missing' not found.");
    // Team slugs are matched with their letter case, so "Core" does not find "core" even for its
    // member.
    EXPECT_EQ(error_of(call(*srv, "GET", "/api/v1/teams/Core/repos/web", "tok-ann")), "404 not_found: team with slug 'Core' not found.");
    // A team repository is not reachable through its creator's personal form.
    EXPECT_EQ(error_of(call(*srv, "GET", "/api/v1/users/ann/repos/web", "tok-ann")),
              "404 not_found: personal repo with username 'ann' and slug 'web' not found.");
}

// Each row is one create that must fail with exactly the given text. Rows with two faults fix the
// order of the checks: the owner, the caller's right, then the fields, where the pull policy comes
// before the branch and the branch before the slug.
TEST_F(ApiRepo, CreateRefusals) {
    // Completes a body that stops right after the slug's value, which is why it begins with a
    // comma. Rows that need another branch or a pull policy write their body out in full.
    const std::string ok_tail = R"(,"visibility":"public","default_branch":"main"})";
    // Takes the slug "api" for bob, so that "Api" in the table collides with it in another letter
    // case.
    create("users/bob", "tok-bob", R"({"name":"api","slug":"api")" + ok_tail);
    // The 300 characters exceed the limit of 200 and the rest of the body is valid, so the name is
    // the only field that can be refused. A later row uses 201, the first length that is too long.
    const std::string long_name = R"({"name":")" + std::string(300, 'n') + R"(","slug":"ok1")" + ok_tail;
    struct Case {
        std::string owner, token, body, expected;
    };
    // "users/BOB" with bob's own token is a 403: the name in the path has to match the caller's
    // letter for letter unless the caller is staff.
    const Case cases[] = {
        {"users/bob", "tok-bob", R"({"name":"x","slug":"settings")" + ok_tail,
         "409 constraint_violation: repo slug 'settings' is reserved"},
        {"users/bob", "tok-bob", R"({"name":"x","slug":"Docs.GIT")" + ok_tail,
         "400 slug: Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
        {"users/bob", "tok-bob", R"({"name":"x","slug":"Api")" + ok_tail,
         "409 constraint_violation: personal repo with slug 'Api' already exists"},
        {"users/bob", "tok-bob", R"({"name":"x","slug":"a/b")" + ok_tail,
         "400 slug: Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
        {"users/bob", "tok-bob", R"({"name":"x","slug":"")" + ok_tail,
         "400 slug: Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
        // A slug's length is bounded at both ends: one character, and 41.
        {"users/bob", "tok-bob", R"({"name":"x","slug":"s")" + ok_tail,
         "400 slug: Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
        {"users/bob", "tok-bob", R"({"name":"x","slug":")" + std::string(41, 's') + "\"" + ok_tail,
         "400 slug: Repo slugs must be 2-40 characters of letters, numbers, '_' or '-'."},
        {"users/bob", "tok-bob", R"({"name":"x","slug":"ok1","visibility":"public","default_branch":"a..b"})",
         "400 default_branch: Default branch is not a valid Git branch name."},
        {"users/bob", "tok-bob", R"({"name":"x","slug":"ok1","visibility":"public","default_branch":""})",
         "400 default_branch: Default branch is not a valid Git branch name."},
        // The pull policy is judged before the branch.
        {"users/bob", "tok-bob",
         R"({"name":"x","slug":"ok1","visibility":"public","default_branch":"a..b","public_repo_pull_policy":"team"})",
         "409 public_repo_pull_policy: The `team` public pull policy is only available for team repos."},
        {"users/ann", "tok-bob", R"({"name":"x","slug":"ok1")" + ok_tail, "403 staff_or_self: Only available to the user themselves."},
        {"users/BOB", "tok-bob", R"({"name":"x","slug":"ok1")" + ok_tail, "403 staff_or_self: Only available to the user themselves."},
        {"users/nobody", "tok-chief", R"({"name":"x","slug":"ok1")" + ok_tail, "404 not_found: user with username 'nobody' not found."},
        // The fields are judged after the owner and the caller's right: the slug where the store takes it, after the
        // branch; the lengths before the branch.
        {"teams/nope", "tok-ann", R"({"name":"x","slug":"a b")" + ok_tail, "404 not_found: team with slug 'nope' not found."},
        {"teams/nope", "tok-ann", long_name, "404 not_found: team with slug 'nope' not found."},
        {"teams/core", "tok-bob", long_name, "403 staff_or_member: Only available to team members."},
        {"users/ann", "tok-bob", long_name, "403 staff_or_self: Only available to the user themselves."},
        {"users/nobody", "tok-chief", long_name, "404 not_found: user with username 'nobody' not found."},
        {"users/bob", "tok-bob", long_name, "400 validation_error: name must be at most 200 characters."},
        {"users/bob", "tok-bob",
         R"({"name":")" + std::string(201, 'n') + R"(","slug":"ok1","visibility":"public","default_branch":"a..b"})",
         "400 validation_error: name must be at most 200 characters."},
        {"teams/core", "tok-bob", R"({"name":"x","slug":"a b")" + ok_tail, "403 staff_or_member: Only available to team members."},
        {"users/ann", "tok-bob", R"({"name":"x","slug":"a b")" + ok_tail, "403 staff_or_self: Only available to the user themselves."},
        {"users/nobody", "tok-chief", R"({"name":"x","slug":"a b")" + ok_tail, "404 not_found: user with username 'nobody' not found."},
        {"users/bob", "tok-bob",
         R"({"name":"x","slug":"a b","visibility":"public","default_branch":"a..b","public_repo_pull_policy":"team"})",
         "409 public_repo_pull_policy: The `team` public pull policy is only available for team repos."},
        {"users/bob", "tok-bob", R"({"name":"x","slug":"a b","visibility":"public","default_branch":"a..b"})",
         "400 default_branch: Default branch is not a valid Git branch name."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(create(c.owner, c.token, c.body)), c.expected) << c.body;
    // Many rows use the valid slug "ok1" beside another fault, so a single row stored in spite of
    // its refusal would show here.
    EXPECT_EQ(apitest::sql(*srv, "select count(*) from repo where slug = 'ok1'"), "0");

    // The same slug is free for another owner.
    EXPECT_EQ(create("teams/core", "tok-ann", R"({"name":"x","slug":"Api")" + ok_tail).status, 201);
    // Slugs of 2 and of 40 characters are taken.
    for (const std::string& slug : {std::string("s2"), std::string(40, 's')})
        EXPECT_EQ(create("users/bob", "tok-bob", R"({"name":"x","slug":")" + slug + "\"" + ok_tail).status, 201) << slug;
}

TEST_F(ApiRepo, StaffCreatesForAnotherUser) {
    // Staff may write the owner's name in another letter case; the same path is refused to bob
    // himself in the table of refusals above.
    auto r = create("users/BOB", "tok-chief", R"({"name":"x","slug":"gift","visibility":"public","default_branch":"main"})");
    ASSERT_EQ(r.status, 201) << r.body;
    // created_by names the owner, bob, and not the staff member who sent the request. Who really
    // acted is kept in the event, which is read below.
    EXPECT_EQ(json(r).at("created_by_username").as_string(), "bob");
    // The owner segment of the clone URL is the path as written.
    EXPECT_EQ(json(r).at("clone_url").as_string(), "http://git.example.com/base/BOB/gift.git");
    // The event is found by the slug inside its JSON summary and joined to the user who acted, so
    // the answer is a plain username.
    auto actor = apitest::sql(
        *srv,
        "select u.username from event e join user_ u on u.id = e.actor_user_id where e.kind = 'repo-created' and e.summary->>'repo_slug' = 'gift'");
    EXPECT_EQ(actor, "chief");
}

TEST_F(ApiRepo, ReadGatesOfPersonalRepositories) {
    // An ASSERT, because without this repository the gates below would answer 404 and say nothing
    // about access.
    ASSERT_EQ(create("users/ann", "tok-ann", R"({"name":"s","slug":"secret","visibility":"private","default_branch":"main"})").status, 201);
    EXPECT_EQ(call(*srv, "GET", "/api/v1/users/ann/repos/secret", "tok-ann").status, 200);
    EXPECT_EQ(call(*srv, "GET", "/api/v1/users/ann/repos/secret", "tok-chief").status, 200);
    EXPECT_EQ(error_of(call(*srv, "GET", "/api/v1/users/ann/repos/secret", "tok-bob")),
              "403 repo_access: You do not have access to this repo.");

    ASSERT_EQ(create("users/ann", "tok-ann", R"({"name":"a","slug":"attic","visibility":"public","default_branch":"main"})").status, 201);
    // Changes the row directly, so that the case tests reading alone and does not depend on the
    // update route.
    apitest::sql(*srv, "update repo set status = 'archived' where slug = 'attic'");
    auto archived = call(*srv, "GET", "/api/v1/users/ann/repos/attic", "tok-bob");
    ASSERT_EQ(archived.status, 200);
    EXPECT_EQ(json(archived).at("status").as_string(), "archived");
    apitest::sql(*srv, "update repo set status = 'deleted' where slug = 'attic'");
    // Asked by staff, the caller with the widest rights here: archived stays readable, but deleted
    // is gone for staff as well.
    EXPECT_EQ(error_of(call(*srv, "GET", "/api/v1/users/ann/repos/attic", "tok-chief")),
              "404 repo_not_found: repo with slug 'attic' not found.");
}

TEST_F(ApiRepo, TheCallerIsJudgedBeforeTheRecordIsLookedAt) {
    // The token and the record are read together; whatever the record, a caller refused is refused first.
    ASSERT_EQ(create("users/ann", "tok-ann", R"({"name":"s","slug":"secret","visibility":"private","default_branch":"main"})").status, 201);
    // A repository switched off while its caller is active, beside a caller switched off whose repository is
    // not: each record's own standing is read, whichever is read with it.
    ASSERT_EQ(create("users/ann", "tok-ann", R"({"name":"o","slug":"shut","visibility":"public","default_branch":"main"})").status, 201);
    apitest::sql(*srv, "update repo set is_active = false where slug = 'shut'");
    // Each of the four gets a single defect below: dora's account is inactive, eve's token is
    // revoked, fay's has expired and gus's is deleted. One defect per caller keeps every expected
    // message tied to one cause.
    for (const char* who : {"dora", "eve", "fay", "gus"}) apitest::make_user(*srv, who);
    apitest::sql(*srv, "update user_ set is_active = false where username = 'dora'");
    apitest::sql(*srv, "update api_token set status = 'revoked' where user_id = (select id from user_ where username = 'eve')");
    apitest::sql(
        *srv, "update api_token set expires_at = now() - interval '1 day' where user_id = (select id from user_ where username = 'fay')");
    // A deleted token is answered like one that never existed, with a 401, whereas a revoked or
    // expired one gets a 403 that names its state.
    apitest::sql(*srv, "update api_token set status = 'deleted' where user_id = (select id from user_ where username = 'gus')");
    struct Case {
        std::string token, slug, outcome;
    };
    const std::string unknown = "401 api_token: Invalid API token.";
    // The slugs vary between present, missing and switched off, while a refused caller's message
    // stays the same. dora asking for "missing" gets 403 and not 404, so the answer does not
    // depend on the record.
    const Case cases[] = {
        {"", "secret", unknown},
        {"", "missing", unknown},
        {"tok-nobody", "secret", unknown},
        {"tok-nobody", "missing", unknown},
        {"tok-dora", "missing", "403 user_inactive: User account is inactive."},
        {"tok-dora", "shut", "403 user_inactive: User account is inactive."},
        {"tok-ann", "shut", "404 repo_not_found: repo with slug 'shut' not found."},
        {"tok-eve", "shut", "403 api_token_inactive: API token is inactive."},
        {"tok-eve", "missing", "403 api_token_inactive: API token is inactive."},
        {"tok-fay", "secret", "403 api_token_expired: API token has expired."},
        {"tok-gus", "secret", unknown},
        {"tok-bob", "missing", "404 not_found: personal repo with username 'ann' and slug 'missing' not found."},
        {"tok-bob", "secret", "403 repo_access: You do not have access to this repo."},
        {"tok-ann", "secret", "200"},
        {"tok-chief", "secret", "200"},
    };
    // Twice: the second round finds every statement prepared on the connection.
    for (int round = 0; round < 2; ++round) {
        // The round number is part of the failure message, which tells a wrong answer on first use
        // from one that appears only when statements are reused.
        for (const auto& c : cases)
            EXPECT_EQ(apitest::outcome(call(*srv, "GET", "/api/v1/users/ann/repos/" + c.slug, c.token)), c.outcome)
                << c.token << " " << c.slug << " round " << round;
    }

    // The team form: the caller first, then the team, the membership and the record, in that order.
    ASSERT_EQ(create("teams/core", "tok-ann", R"({"name":"t","slug":"tsecret","visibility":"private","default_branch":"main"})").status,
              201);
    ASSERT_EQ(create("teams/core", "tok-ann", R"({"name":"t","slug":"tshut","visibility":"public","default_branch":"main"})").status, 201);
    apitest::sql(*srv, "update repo set is_active = false where slug = 'tshut'");
    const std::string outsider = "403 staff_or_member: Only available to team members.";
    // Here the slug column holds team and repository together. bob asking for "nope/missing" gets
    // the 404 for the team, but for "core/missing" the 403 for membership, so an outsider does not
    // learn whether a repository exists.
    const Case team_cases[] = {
        {"", "core/tsecret", unknown},
        {"tok-nobody", "nope/missing", unknown},
        {"tok-dora", "core/missing", "403 user_inactive: User account is inactive."},
        {"tok-eve", "core/tshut", "403 api_token_inactive: API token is inactive."},
        {"tok-fay", "nope/tsecret", "403 api_token_expired: API token has expired."},
        {"tok-gus", "core/tsecret", unknown},
        {"tok-bob", "nope/missing", "404 not_found: team with slug 'nope' not found."},
        {"tok-bob", "core/missing", outsider},
        {"tok-bob", "core/tsecret", outsider},
        {"tok-bob", "core/tshut", outsider},
        {"tok-ann", "nope/tsecret", "404 not_found: team with slug 'nope' not found."},
        {"tok-ann", "core/missing", "404 not_found: repo with team 'core' and slug 'missing' not found."},
        {"tok-ann", "core/tshut", "404 repo_not_found: repo with slug 'tshut' not found."},
        {"tok-ann", "core/tsecret", "200"},
        {"tok-chief", "core/tsecret", "200"},
        {"tok-chief", "core/missing", "404 not_found: repo with team 'core' and slug 'missing' not found."},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : team_cases) {
            // Splits at the first slash: "core/tsecret" gives the team "core" and the slug
            // "tsecret".
            const auto team = c.slug.substr(0, c.slug.find('/'));
            const auto slug = c.slug.substr(c.slug.find('/') + 1);
            EXPECT_EQ(apitest::outcome(call(*srv, "GET", "/api/v1/teams/" + team + "/repos/" + slug, c.token)), c.outcome)
                << c.token << " " << c.slug << " round " << round;
        }
    }
}

TEST_F(ApiRepo, ARefusedTokenComesFirstInEveryWriteAndStoresNothing) {
    // The one repository that exists in this case. It gives the PUT rows a real target and is the
    // single row counted after all the refusals.
    ASSERT_EQ(create("users/ann", "tok-ann", R"({"name":"Kept","slug":"kept","visibility":"public","default_branch":"main"})").status, 201);
    const std::string fine = R"({"name":"New","slug":"new","visibility":"public","default_branch":"main"})";
    // Mixes writes that would succeed with writes that have a fault of their own, such as a
    // missing team or a bad slug. If any of those faults were judged before the token, its message
    // would appear in place of the token's.
    const std::vector<apitest::RestWrite> writes{
        {"a fine personal repository", "POST", "/api/v1/users/ann/repos", fine},
        {"a fine team repository", "POST", "/api/v1/teams/core/repos", fine},
        {"a slug outside the rule", "POST", "/api/v1/users/ann/repos",
         R"({"name":"N","slug":"a b","visibility":"public","default_branch":"main"})"},
        {"a body missing a member", "POST", "/api/v1/users/ann/repos", R"({"name":"N"})"},
        {"no such team", "POST", "/api/v1/teams/none/repos", fine},
        {"no such user", "POST", "/api/v1/users/nobody/repos", fine},
        {"a fine change", "PUT", "/api/v1/users/ann/repos/kept", R"({"name":"Renamed"})"},
        {"a staff-only field", "PUT", "/api/v1/users/ann/repos/kept", R"({"slug":"moved"})"},
        {"a value outside its choices", "PUT", "/api/v1/users/ann/repos/kept", R"({"visibility":"secret"})"},
        {"no such repository", "PUT", "/api/v1/users/ann/repos/none", R"({"name":"N"})"},
        {"no such team repository", "PUT", "/api/v1/teams/core/repos/none", R"({"name":"N"})"},
    };
    // Repeats the writes for each owner of the refused tokens, passing the tables in which a
    // refused write could leave a row.
    for (const auto& owner : apitest::staff_and_plain(*srv, "rp"))
        apitest::expect_rest_refusals_first(*srv, owner, writes, {"repo", "event", "form_send"});
    // Still only "kept": none of the creates above added a repository, including those whose body
    // was fine.
    EXPECT_EQ(apitest::sql(*srv, "select count(*) from repo"), "1");
    // With good tokens the same writes are judged in their own words.
    EXPECT_EQ(outcome(create("users/ann", "tok-bob", fine)), "403 staff_or_self: Only available to the user themselves.");
    // ann owns the repository and her token is good, so the request now gets as far as the rule
    // that only staff may change a slug.
    EXPECT_EQ(outcome(call(*srv, "PUT", "/api/v1/users/ann/repos/kept", "tok-ann", R"({"slug":"moved"})")),
              "403 staff_only_fields: Repo slug cannot be updated.");
    EXPECT_EQ(outcome(call(*srv, "PUT", "/api/v1/teams/core/repos/none", "tok-ann", R"({"name":"N"})")),
              "404 not_found: repo with team 'core' and slug 'none' not found.");
}

// A directory cannot be rolled back with the transaction, so the server has to remove it itself
// when the commit fails. The case forces that failure and then compares the directories on disk
// with the rows.
TEST_F(ApiRepo, FailedCommitLeavesNoDirectory) {
    // A deferred constraint that fails only at COMMIT: the row is refused after the directory was made.
    apitest::sql(
        *srv,
        "create or replace function refuse_doomed() returns trigger language plpgsql as $$ begin if new.slug = 'doomed' then raise exception 'doomed'; end if; return new; end $$");
    // Being initially deferred, the trigger waits until COMMIT; an ordinary one would fail at the
    // INSERT and test an earlier point of the create.
    apitest::sql(
        *srv,
        "create constraint trigger refuse_doomed after insert on repo deferrable initially deferred for each row execute function refuse_doomed()");
    auto r = create("users/ann", "tok-ann", R"({"name":"d","slug":"doomed","visibility":"public","default_branch":"main"})");
    EXPECT_EQ(error_of(r), "500 db_error: An internal error occurred.");
    std::size_t dirs = 0;
    for (const auto& prefix : std::filesystem::directory_iterator(srv->work_dir() + "/repos")) {
        if (prefix.path().filename().string().starts_with(".")) continue;  // the server's spool, no bucket
        // Counts the entries inside each bucket and not the buckets, so an empty bucket left
        // behind is not taken for a repository.
        for ([[maybe_unused]] const auto& d : std::filesystem::directory_iterator(prefix.path())) ++dirs;
    }
    // No repository was created successfully in this case, so the table is empty; a directory left
    // over from "doomed" would give 1 against 0. The count is turned into text because sql answers
    // with a string.
    EXPECT_EQ(std::to_string(dirs), apitest::sql(*srv, "select count(*) from repo"));
    apitest::sql(*srv, "drop trigger refuse_doomed on repo");
}

// No repository "notes" exists in this case's database. The message is the one of the repository
// route, which shows that the pulls route resolves the owner and slug itself and does not answer
// with an empty list.
TEST_F(ApiRepo, PullRoutesLookTheRepositoryUp) {
    auto r = call(*srv, "GET", "/api/v1/users/ann/repos/notes/pulls", "tok-ann");
    EXPECT_EQ(error_of(r), "404 not_found: personal repo with username 'ann' and slug 'notes' not found.");
}

}  // namespace
