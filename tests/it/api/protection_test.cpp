// Branch protection over HTTP: the life of a rule, the refusals in the order they are checked, who may read
// and change rules where, the pattern reading of the rule list, and pushes that the same patterns stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "../shared/refused_tokens.hpp"
#include "db/branch_protection.hpp"
#include "vtest/world.hpp"

namespace {

using apitest::call;
using apitest::error_of;
using apitest::json;
using apitest::outcome;

// "<status>" for a success, else "<status> <error>: <detail>".
std::string rule_body(const std::string& pattern, const std::string& extra = "", int approvals = 0) {
    // The pattern goes into the JSON unescaped, so callers write JSON escapes themselves: "\\t" in
    // C++ source travels as a backslash and a t, which the server decodes to a tab. Text in extra
    // lands right after the approvals number, so it has to begin with a comma.
    return R"({"branch_pattern":")" + pattern +
           R"(","require_pull":false,"require_pull_single_commit":false,"require_fastforward":false,"require_owner_merge":false,)"
           R"("allow_owner_bypass":false,"require_num_approvals":)" +
           std::to_string(approvals) + extra + "}";
}

// All tests of the suite share one server, one database and these repositories, and gtest runs
// them in the order they are declared. LifeOfARule and RefusalsInTheOrderTheyAreChecked compare
// whole rule lists of shared repositories, so they have to run before WhoMayReadAndChangeRules,
// which leaves extra rules behind in them.
class ApiProtection : public ::testing::Test {
protected:
    // Runs once before the first test. The server comes first because the world needs its database
    // URL, and users come before tokens, the team and the repositories that refer to them.
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "apiprot"});
        world = new vtest::World(vtest::WorldOptions{.database_url = srv->database_url()});
        // Has to be set before a repository is made with on_disk: the push test clones ann/pub
        // through the server and looks for its bare directory under the server's repos_dir.
        world->state().repos_dir = srv->repos_dir();
        auto& w = *world;
        for (const char* name : {"ann", "olga", "mia", "otto", "max"}) users[name] = w.user(name);
        users["sam"] = w.user("sam", {.staff = true});
        // ivy is inactive but still gets a token in the loop below, so her refusals are about the
        // account (403) and not about the token (401).
        users["ivy"] = w.user("ivy", {.active = false});
        for (const auto& [name, user] : users) tokens[name] = w.token(user);
        // ann and otto stay outside the team and serve as outsiders for its repositories. sam is
        // outside too, so whatever sam may do there comes from being staff.
        core = w.team("core", {{users["olga"], models::TeamMemberRole::Owner},
                               {users["mia"], models::TeamMemberRole::Member},
                               {users["max"], models::TeamMemberRole::Member}});
        const auto priv = models::RepoVisibility::Private;
        // The keys have the form owner/slug, which base() takes apart again. This is the
        // repository that the push test clones, hence the on_disk.
        repos["ann/pub"] = w.repo(users["ann"], "pub", {.on_disk = true});
        repos["ann/priv"] = w.repo(users["ann"], "priv", {.visibility = priv});
        // The state is changed by an SQL assignment after the repository has been made. The same
        // is done below for a deleted, an inactive and a second archived repository.
        repos["ann/arch"] = w.alter_repo(w.repo(users["ann"], "arch"), "status = 'archived'");
        repos["ann/gone"] = w.alter_repo(w.repo(users["ann"], "gone"), "status = 'deleted'");
        repos["ann/idle"] = w.alter_repo(w.repo(users["ann"], "idle"), "is_active = false");
        repos["core/web"] = w.repo(users["mia"], "web", {.team = core.id, .visibility = priv});
        repos["core/site"] = w.repo(users["mia"], "site", {.team = core.id});
        repos["core/old"] = w.alter_repo(w.repo(users["mia"], "old", {.team = core.id}), "status = 'archived'");
        // Every repository gets a rule "main", the archived, deleted and inactive ones included. A
        // 404 for ann/gone or ann/idle therefore comes from the state of the repository and not
        // from a missing rule.
        for (const auto& [key, repo] : repos) rules[key] = stored_rule(repo, "main");
    }
    static void TearDownTestSuite() {
        // Reverse order of construction: the world works on the server's database, so it goes
        // before the server does.
        delete world;
        world = nullptr;
        delete srv;
        srv = nullptr;
    }
    // A rule written through the store, for reads and changes that must not depend on the create route.
    static models::BranchProtection stored_rule(const models::Repo& repo, const std::string& pattern) {
        // Members not set here keep their defaults. A later test counts on require_pull being
        // false in each rule made this way.
        models::NewBranchProtection rule;
        rule.branch_pattern = pattern;
        auto made = world->run(models::branch_protection::create(world->db(), repo.id, rule));
        // Throws because ASSERT macros only work in functions that return void, and this one has
        // to hand back the rule.
        if (!made) throw std::runtime_error("rule " + pattern + ": " + made.error().message());
        return *made;
    }
    // "/api/v1/users/ann/repos/pub" for "ann/pub", "/api/v1/teams/core/repos/web" for "core/web".
    static std::string base(const std::string& key) {
        // Only the owner "core" is taken for a team, anything else for a user. A second team in
        // the suite would need its own case here, or its paths would go to the user routes.
        auto slash = key.find('/');
        std::string owner = key.substr(0, slash);
        std::string prefix = owner == "core" ? "/api/v1/teams/" : "/api/v1/users/";
        return prefix + owner + "/repos/" + key.substr(slash + 1);
    }
    static std::string rule_path(const std::string& key, const std::string& uuid) { return base(key) + "/protections/" + uuid; }
    static vtest::HttpResponse as(const std::string& who, const std::string& method, const std::string& target,
                                  const std::string& body = "") {
        // tokens.at throws for an unknown name, so a request without a token cannot go through
        // here. Such cases use call() directly with an empty token.
        return call(*srv, method, target, tokens.at(who), body);
    }
    static std::vector<std::string> patterns(const vtest::HttpResponse& r) {
        std::vector<std::string> out;
        const auto list = json(r);
        // An error object instead of a list becomes a single odd entry, so the comparison in the
        // test fails and prints the response body.
        if (!list.is_array()) return {"not a list: " + r.body};
        for (const auto& v : list.as_array()) out.emplace_back(v.at("branch_pattern").as_string());
        return out;
    }

    // Static because SetUpTestSuite is static and gtest builds a fresh fixture object for each
    // test. What one test changes here or in the database is what the next one finds.
    static vtest::ServerProcess* srv;
    static vtest::World* world;
    static std::map<std::string, models::User> users;
    static std::map<std::string, std::string> tokens;
    static std::map<std::string, models::Repo> repos;
    static std::map<std::string, models::BranchProtection> rules;
    static models::Team core;
};
vtest::ServerProcess* ApiProtection::srv = nullptr;
vtest::World* ApiProtection::world = nullptr;
std::map<std::string, models::User> ApiProtection::users;
std::map<std::string, std::string> ApiProtection::tokens;
std::map<std::string, models::Repo> ApiProtection::repos;
std::map<std::string, models::BranchProtection> ApiProtection::rules;
models::Team ApiProtection::core;

TEST_F(ApiProtection, LifeOfARule) {
    const std::string rules_path = base("core/site") + "/protections";
    // allow_multi_commit_fastforward_pull is not among the members rule_body writes, so it travels
    // in extra. The other creates in this suite leave it out and still succeed, so it is optional.
    auto created = as("mia", "POST", rules_path, rule_body("  release/*\\t ", R"(,"allow_multi_commit_fastforward_pull":true)", 2));
    ASSERT_EQ(created.status, 201) << created.body;
    const auto view = json(created).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : view) keys.emplace_back(kv.key());
    // The JSON object is walked in the order of the response text, so this pins the order of the
    // members as well as their names. Adding a member to the view or moving one fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "branch_pattern", "require_pull", "require_pull_single_commit", "require_fastforward",
                                              "require_owner_merge", "allow_owner_bypass", "allow_multi_commit_fastforward_pull",
                                              "require_num_approvals"}));
    // The blanks in front and the space and tab behind were trimmed before the pattern was stored.
    EXPECT_EQ(view.at("branch_pattern").as_string(), "release/*");
    EXPECT_EQ(view.at("allow_multi_commit_fastforward_pull").as_bool(), true);
    EXPECT_EQ(view.at("require_num_approvals").as_int64(), 2);
    const std::string uuid(view.at("uuid").as_string());

    // Read back in every way; an outsider reads the rules of a public team repository.
    auto got = as("otto", "GET", rule_path("core/site", uuid));
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(json(got), json(created));
    EXPECT_EQ(patterns(as("otto", "GET", rules_path)), (std::vector<std::string>{"main", "release/*"}));
    // Upper-case hexadecimal digits name the same rule.
    std::string upper = uuid;
    // toupper is undefined for negative values other than EOF, hence the detour through unsigned
    // char. Digits and hyphens come back unchanged.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(as("otto", "GET", rule_path("core/site", upper)).status, 200);

    // A partial change keeps what it does not name; null keeps too; the empty body changes nothing.
    auto changed = as("olga", "PUT", rule_path("core/site", uuid), R"({"require_pull":true,"branch_pattern":null,"id":1,"repo_id":99})");
    // The body also names id and repo_id. They are ignored, neither refused nor applied: the rule
    // is still found under the same uuid in core/site by the requests below.
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(json(changed).at("require_pull").as_bool(), true);
    EXPECT_EQ(json(changed).at("branch_pattern").as_string(), "release/*");
    EXPECT_EQ(json(changed).at("require_num_approvals").as_int64(), 2);
    auto same = as("olga", "PUT", rule_path("core/site", uuid), "{}");
    EXPECT_EQ(json(same), json(changed));
    auto renamed = as("olga", "PUT", rule_path("core/site", uuid), R"({"branch_pattern":"  rel/*  ","require_num_approvals":0})");
    EXPECT_EQ(json(renamed).at("branch_pattern").as_string(), "rel/*");
    // Zero is a value and not the same as leaving the member out: the approvals go from 2 to 0,
    // while the changes before this one, which did not name them, kept the 2.
    EXPECT_EQ(json(renamed).at("require_num_approvals").as_int64(), 0);
    // Its own pattern again is no conflict; the pattern of another rule of the repository is.
    EXPECT_EQ(as("olga", "PUT", rule_path("core/site", uuid), R"({"branch_pattern":"rel/*"})").status, 200);
    // The wording differs from the conflict on create, which names the pattern: "branch protection
    // for pattern 'main' already exists on this repo."
    EXPECT_EQ(error_of(as("olga", "PUT", rule_path("core/site", uuid), R"({"branch_pattern":"main"})")),
              "409 constraint_violation: another branch protection with this pattern already exists.");

    auto removed = as("mia", "DELETE", rule_path("core/site", uuid));
    EXPECT_EQ(removed.status, 204);
    EXPECT_EQ(removed.body, "");
    EXPECT_EQ(error_of(as("mia", "DELETE", rule_path("core/site", uuid))),
              "404 not_found: branch protection with uuid '" + uuid + "' not found.");
    EXPECT_EQ(error_of(as("mia", "GET", rule_path("core/site", uuid))),
              "404 not_found: branch protection with uuid '" + uuid + "' not found.");
    // The test leaves core/site as it found it. Its rule had require_pull set, and the next test
    // expects no such rule in the whole table.
    EXPECT_EQ(patterns(as("mia", "GET", rules_path)), (std::vector<std::string>{"main"}));
}

TEST_F(ApiProtection, RefusalsInTheOrderTheyAreChecked) {
    const std::string web = base("core/web") + "/protections";
    // Two ways to miss a rule: other_rule exists but belongs to ann/pub, so under core/web it is
    // "not found for this repo", while nowhere is a well-formed uuid without a row and gets the
    // plain not_found.
    const std::string other_rule = rules.at("ann/pub").uuid.to_string();
    const std::string web_rule = rule_path("core/web", rules.at("core/web").uuid.to_string());
    const std::string nowhere = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
    struct Case {
        std::string what, who, method, target, body, want;
    };
    // Many rows carry two faults, and want names the one that is checked first. otto, for example,
    // may not write to core/web, yet his blank pattern gets the 400 and not a 403. Taken together:
    // token, active account, path and query, validation of the rule, access to the repository,
    // then the lookup of the rule. A want of three characters compares the status alone. The
    // approvals of 32768 are one more than a signed 16-bit number holds.
    const std::vector<Case> cases = {
        {"no token before a bad uuid", "", "GET", base("core/web") + "/protections/nope", "", "401 api_token: Invalid API token."},
        {"inactive caller", "ivy", "GET", web, "", "403 user_inactive: User account is inactive."},
        {"inactive caller before a bad uuid", "ivy", "GET", base("core/web") + "/protections/nope", "",
         "403 user_inactive: User account is inactive."},
        {"inactive caller before a bad query", "ivy", "GET", web + "?branch=a&branch=b", "",
         "403 user_inactive: User account is inactive."},
        {"uuid that is no uuid", "mia", "GET", base("core/web") + "/protections/nope", "", "400"},
        {"blank pattern", "mia", "POST", web, rule_body(" \\t "), "400 validation_error: Branch pattern is required."},
        {"empty pattern", "mia", "POST", web, rule_body(""), "400 validation_error: Branch pattern is required."},
        {"negative approvals", "mia", "POST", web, rule_body("x", "", -1),
         "400 validation_error: Required approvals must be 0 or greater."},
        {"blank pattern wins over negative approvals", "mia", "POST", web, rule_body(" ", "", -1),
         "400 validation_error: Branch pattern is required."},
        {"validation comes before access", "otto", "POST", web, rule_body(" "), "400 validation_error: Branch pattern is required."},
        {"update validation before access", "otto", "PUT", web_rule, R"({"require_num_approvals":-1})",
         "400 validation_error: Required approvals must be 0 or greater."},
        {"approvals beyond 16 bits", "mia", "POST", web, rule_body("x", "", 32768), "422"},
        {"update approvals beyond 16 bits", "mia", "PUT", web_rule, R"({"require_num_approvals":40000})", "422"},
        {"missing member", "mia", "POST", web, R"({"branch_pattern":"x"})", "422"},
        {"null flag on create", "mia", "POST", web, rule_body("x", R"(,"require_pull":null)"), "422"},
        {"member twice", "mia", "PUT", web_rule, R"({"require_pull":true,"require_pull":false})", "422"},
        {"not json", "mia", "PUT", web_rule, "{", "400"},
        {"same pattern twice", "mia", "POST", web, rule_body(" main "),
         "409 constraint_violation: branch protection for pattern 'main' already exists on this repo."},
        {"pattern with a NUL", "mia", "POST", web, rule_body("a\\u0000b"), "400"},
        {"team repository through the user form", "mia", "GET", "/api/v1/users/mia/repos/web/protections", "",
         "404 not_found: personal repo with username 'mia' and slug 'web' not found."},
        {"slug in another letter case", "mia", "GET", "/api/v1/teams/core/repos/Web/protections", "",
         "404 not_found: repo with team 'core' and slug 'Web' not found."},
        {"deleted repository", "sam", "GET", base("ann/gone") + "/protections", "", "404 repo_not_found: repo with slug 'gone' not found."},
        {"inactive repository", "ann", "POST", base("ann/idle") + "/protections", rule_body("y"),
         "404 repo_not_found: repo with slug 'idle' not found."},
        {"rule of another repository", "mia", "GET", base("core/web") + "/protections/" + other_rule, "",
         "404 branch_protection: Branch protection not found for this repo."},
        {"change of a rule of another repository", "mia", "PUT", base("core/web") + "/protections/" + other_rule, "{}",
         "404 branch_protection: Branch protection not found for this repo."},
        {"delete of a rule of another repository", "mia", "DELETE", base("core/web") + "/protections/" + other_rule, "",
         "404 branch_protection: Branch protection not found for this repo."},
        {"rule nowhere", "mia", "PUT", base("core/web") + "/protections/" + nowhere, "{}",
         "404 not_found: branch protection with uuid '" + nowhere + "' not found."},
        {"gate before the rule lookup", "otto", "DELETE", base("core/web") + "/protections/" + nowhere, "",
         "403 repo_maintainer_access: Maintainer access required."},
        {"read gate before the rule lookup", "otto", "GET", base("core/web") + "/protections/" + nowhere, "",
         "403 repo_access: You do not have access to this repo."},
    };
    for (const auto& c : cases) {
        // Only the row without a caller sends an empty token. tokens.at("") would throw.
        auto r = call(*srv, c.method, c.target, c.who.empty() ? "" : tokens.at(c.who), c.body);
        std::string got = outcome(r);
        // For rows that give just a status the error text is dropped, so the wording of those
        // refusals is not pinned.
        if (c.want.size() == 3) got = std::to_string(r.status);
        EXPECT_EQ(got, c.want) << c.what << ": " << r.body;
    }
    // The writes judge the token in their own first round: a token the store refuses is refused in its own
    // words ahead of a fine write, a bad rule or body, a missing rule and a refused right.
    const std::string anns = users.at("ann").uuid.value.to_string();
    // Nearly every kind of later refusal is present: a blank pattern, negative approvals, a
    // missing member, a malformed uuid, a rule of another repository and one that does not exist.
    // Changes to a route's order of checks show up against this list.
    const std::vector<apitest::RestWrite> writes{
        {"", "POST", web, rule_body("fine")},
        {"", "POST", web, rule_body(" ")},
        {"", "POST", web, rule_body("x", "", -1)},
        {"", "POST", web, R"({"branch_pattern":"x"})"},
        {"", "POST", base("ann/pub") + "/protections", rule_body("x")},
        {"", "PUT", web_rule, R"({"require_pull":true})"},
        {"", "PUT", web_rule, R"({"require_num_approvals":-1})"},
        {"", "PUT", base("core/web") + "/protections/" + nowhere, "{}"},
        {"", "PUT", base("core/web") + "/protections/nope", "{}"},
        {"", "DELETE", web_rule, ""},
        {"", "DELETE", base("core/web") + "/protections/" + other_rule, ""},
        {"", "DELETE", rule_path("ann/pub", other_rule), ""},
        {"", "POST", web_rule + "/approvers", R"({"user_uuid":")" + anns + "\"}"},
        {"", "POST", web_rule + "/approvers", "{}"},
        {"", "DELETE", web_rule + "/approvers/" + nowhere, ""},
        {"", "DELETE", rule_path("ann/pub", other_rule) + "/approvers/" + anns, ""},
    };
    apitest::expect_rest_refusals_first(*srv, {"mia", tokens.at("mia")}, writes,
                                        {"branch_protection", "branch_protection_approver", "event"});
    // Zero holds because the first approver of the suite is added in a later test. Moving that
    // test up would break this line.
    EXPECT_EQ(apitest::sql(*srv, "select count(*) from branch_protection_approver"), "0");
    // Among the writes above is a PUT that sets require_pull on the rule of core/web, so a single
    // one that slipped through would make this 1. The stored rules have the flag off, and
    // LifeOfARule has deleted its own.
    EXPECT_EQ(apitest::sql(*srv, "select count(*) from branch_protection where require_pull"), "0");
    // Nothing refused was stored, and the rule of the other repository is untouched.
    EXPECT_EQ(patterns(as("mia", "GET", web)), (std::vector<std::string>{"main"}));
    EXPECT_EQ(patterns(as("ann", "GET", base("ann/pub") + "/protections")), (std::vector<std::string>{"main"}));
    // The wrong content type is the body reader's plain refusal.
    auto wrong_type = call(*srv, "POST", web, tokens.at("mia"), rule_body("z"), "text/plain");
    // Token, path and body are all fine here, so the header alone causes the refusal. The answer
    // is plain text and not the usual JSON error, which is why the body is compared directly.
    EXPECT_EQ(wrong_type.status, 415);
    EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`");
}

TEST_F(ApiProtection, WhoMayReadAndChangeRules) {
    // Per repository: who reads its rules, who changes them; everyone else's refusal.
    struct Row {
        // An empty read_refusal marks a repository that all five callers may read, so it is never
        // compared. Taking a reader out of such a row means filling it in.
        std::string repo;
        std::vector<std::string> readers, writers;
        std::string read_refusal, write_refusal;
    };
    const std::string no_read = "403 repo_access: You do not have access to this repo.";
    const std::string no_write = "403 repo_maintainer_access: Maintainer access required.";
    const std::string archived = "403 repo_archived: Archived repos are read-only.";
    // Outsiders of a private repository get different answers by method: reading says they have no
    // access to the repository, writing asks for maintainer access. On an archived one the owner
    // and staff are refused every change too, while all may still read.
    const std::vector<Row> rows = {
        {"ann/pub", {"ann", "olga", "mia", "otto", "sam"}, {"ann", "sam"}, "", no_write},
        {"ann/priv", {"ann", "sam"}, {"ann", "sam"}, no_read, no_write},
        {"ann/arch", {"ann", "olga", "mia", "otto", "sam"}, {}, "", archived},
        {"core/web", {"olga", "mia", "sam"}, {"olga", "mia", "sam"}, no_read, no_write},
        {"core/site", {"ann", "olga", "mia", "otto", "sam"}, {"olga", "mia", "sam"}, "", no_write},
        {"core/old", {"ann", "olga", "mia", "otto", "sam"}, {}, "", archived},
        // A deleted or inactive repository has no rules to show or change, to its owner and staff neither.
        {"ann/gone",
         {},
         {},
         "404 repo_not_found: repo with slug 'gone' not found.",
         "404 repo_not_found: repo with slug 'gone' not found."},
        {"ann/idle",
         {},
         {},
         "404 repo_not_found: repo with slug 'idle' not found.",
         "404 repo_not_found: repo with slug 'idle' not found."},
    };
    const std::string nowhere = "00000000-0000-4000-8000-000000000001";
    // Counts on over all rows and callers, 8 times 5, giving m1 to m40. A pattern used twice in
    // one repository would answer 409 where the table expects 201.
    int n = 0;
    for (const auto& row : rows) {
        // This is the rule "main" from the suite's setup. It is real in each repository, so a
        // refusal on it is the gate speaking and not a failed lookup.
        const std::string rule = rule_path(row.repo, rules.at(row.repo).uuid.to_string());
        for (const std::string who : {"ann", "olga", "mia", "otto", "sam"}) {
            SCOPED_TRACE(row.repo + " as " + who);
            bool reads = std::find(row.readers.begin(), row.readers.end(), who) != row.readers.end();
            bool writes = std::find(row.writers.begin(), row.writers.end(), who) != row.writers.end();
            // The list and the single rule have to give the same answer, success or refusal, so
            // one expectation from the table serves both.
            EXPECT_EQ(outcome(as(who, "GET", base(row.repo) + "/protections")), reads ? "200" : row.read_refusal);
            EXPECT_EQ(outcome(as(who, "GET", rule)), reads ? "200" : row.read_refusal);
            std::string pattern = "m" + std::to_string(++n);
            EXPECT_EQ(outcome(as(who, "POST", base(row.repo) + "/protections", rule_body(pattern))), writes ? "201" : row.write_refusal);
            // An empty change leaves the rule as it is, so all five callers can be tried on the
            // same one.
            EXPECT_EQ(outcome(as(who, "PUT", rule, "{}")), writes ? "200" : row.write_refusal);
            // A rule that does not exist shows the gate without deleting anything.
            EXPECT_EQ(outcome(as(who, "DELETE", rule_path(row.repo, nowhere))),
                      writes ? "404 not_found: branch protection with uuid '" + nowhere + "' not found." : row.write_refusal);
        }
    }
}

TEST_F(ApiProtection, ApproversOfARule) {
    // A rule of this test's own, with a pattern other than the "main" that setup stored in
    // core/web. It is deleted again at the end.
    const auto rule = stored_rule(repos.at("core/web"), "approved/*");
    const std::string approvers = rule_path("core/web", rule.uuid.to_string()) + "/approvers";
    auto add = [&](const std::string& who, const std::string& user) {
        return as(who, "POST", approvers, R"({"user_uuid":")" + users.at(user).uuid.value.to_string() + "\"}");
    };
    // Gives the usernames in the order of the answer, with a mark on inactive users. A refusal
    // becomes a one-element list holding its outcome, so a failed comparison shows the reason.
    // Both returns need the same type, which is why the vector is spelled out.
    auto listed = [&](const std::string& who) {
        std::vector<std::string> out;
        auto r = as(who, "GET", approvers);
        if (r.status != 200) return std::vector<std::string>{outcome(r)};
        const auto list = json(r);
        for (const auto& u : list.as_array())
            out.push_back(std::string(u.at("username").as_string()) + (u.at("is_active").as_bool() ? "" : " (inactive)"));
        return out;
    };
    // Compared as text: a rule without approvers answers with an empty list, not with null or an
    // error.
    EXPECT_EQ(as("mia", "GET", approvers).body, "[]");

    auto added = add("olga", "mia");
    ASSERT_EQ(added.status, 201) << added.body;
    const auto view = json(added).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : view) keys.emplace_back(kv.key());
    // olga made this request, so the view is the one a team owner gets of another member. The
    // order of the members is pinned here as well.
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "username", "email", "name", "activity", "activity_updated_at", "is_staff",
                                              "is_active", "ping_mentions_enabled", "ping_mentions_team_only", "created_at"}));
    // Another user's e-mail address is shown only to staff and to that user.
    EXPECT_TRUE(view.at("email").is_null());
    // Index 0 is enough, since mia is the only approver so far. The same entry is read by staff,
    // by mia herself and by olga, and only olga finds the address empty.
    EXPECT_EQ(json(as("sam", "GET", approvers)).at(0).at("email").as_string(), "mia@example.com");
    EXPECT_EQ(json(as("mia", "GET", approvers)).at(0).at("email").as_string(), "mia@example.com");
    EXPECT_TRUE(json(as("olga", "GET", approvers)).at(0).at("email").is_null());

    const std::string nobody = "00000000-0000-4000-8000-0000000000ee";
    struct Case {
        std::string what, who, method, target, body, want;
    };
    const std::string other_rule = rules.at("ann/pub").uuid.to_string();
    // The rows rely on mia having been added above: that makes the first one a duplicate. In
    // "reader may not add" neither the rule nor the user exists, yet the answer is the 403, so the
    // access gate comes before both lookups. The row that expects 201 leaves otto as an approver
    // on ann/pub, which does not touch the list of this rule.
    const std::vector<Case> cases = {
        {"already an approver", "olga", "POST", approvers, R"({"user_uuid":")" + users.at("mia").uuid.value.to_string() + "\"}",
         "409 constraint_violation: user is already an approver for this protection."},
        {"not a team member", "olga", "POST", approvers, R"({"user_uuid":")" + users.at("otto").uuid.value.to_string() + "\"}",
         "400 not_team_member: Approver must be a member of the team."},
        {"staff is no team member", "sam", "POST", approvers, R"({"user_uuid":")" + users.at("sam").uuid.value.to_string() + "\"}",
         "400 not_team_member: Approver must be a member of the team."},
        {"inactive user", "olga", "POST", approvers, R"({"user_uuid":")" + users.at("ivy").uuid.value.to_string() + "\"}",
         "400 inactive_user: User is inactive."},
        {"unknown user", "olga", "POST", approvers, R"({"user_uuid":")" + nobody + "\"}",
         "404 not_found: user with uuid '" + nobody + "' not found."},
        {"user uuid missing", "olga", "POST", approvers, "{}", "422"},
        {"user uuid no uuid", "olga", "POST", approvers, R"({"user_uuid":"x"})", "422"},
        {"removal of no approver", "olga", "DELETE", approvers + "/" + users.at("olga").uuid.value.to_string(), "",
         "404 not_found: Resource not found."},
        {"removal of an unknown user", "olga", "DELETE", approvers + "/" + nobody, "",
         "404 not_found: user with uuid '" + nobody + "' not found."},
        {"removal, user uuid no uuid", "olga", "DELETE", approvers + "/nope", "", "400"},
        {"rule of another repository", "olga", "GET", base("core/web") + "/protections/" + other_rule + "/approvers", "",
         "404 branch_protection: Branch protection not found for this repo."},
        {"reader may not add", "otto", "POST", rule_path("core/site", nobody) + "/approvers", R"({"user_uuid":")" + nobody + "\"}",
         "403 repo_maintainer_access: Maintainer access required."},
        {"reader may list", "otto", "GET", rule_path("core/site", rules.at("core/site").uuid.to_string()) + "/approvers", "", "200"},
        {"archived: no additions", "olga", "POST", rule_path("core/old", rules.at("core/old").uuid.to_string()) + "/approvers",
         R"({"user_uuid":")" + users.at("mia").uuid.value.to_string() + "\"}", "403 repo_archived: Archived repos are read-only."},
        {"archived: no removals", "olga", "DELETE",
         rule_path("core/old", rules.at("core/old").uuid.to_string()) + "/approvers/" + users.at("mia").uuid.value.to_string(), "",
         "403 repo_archived: Archived repos are read-only."},
        {"archived: listed", "otto", "GET", rule_path("core/old", rules.at("core/old").uuid.to_string()) + "/approvers", "", "200"},
        {"private: no listing for outsiders", "otto", "GET", approvers, "", "403 repo_access: You do not have access to this repo."},
        {"any active user on a personal repository", "ann", "POST", rule_path("ann/pub", other_rule) + "/approvers",
         R"({"user_uuid":")" + users.at("otto").uuid.value.to_string() + "\"}", "201"},
        {"only one who can read a private repository", "ann", "POST",
         rule_path("ann/priv", rules.at("ann/priv").uuid.to_string()) + "/approvers",
         R"({"user_uuid":")" + users.at("otto").uuid.value.to_string() + "\"}",
         "400 approver_access: Approver must be able to read the repo."},
    };
    for (const auto& c : cases) {
        auto r = as(c.who, c.method, c.target, c.body);
        // Expected successes go through outcome() although they have three characters too. It
        // yields the bare status when the request succeeds, and the full error text when it does
        // not.
        std::string got = c.want.size() == 3 && c.want[0] != '2' ? std::to_string(r.status) : outcome(r);
        EXPECT_EQ(got, c.want) << c.what << ": " << r.body;
    }
    // None of the refused additions reached this rule, and none of the refused removals took mia
    // off it.
    EXPECT_EQ(listed("olga"), (std::vector<std::string>{"mia"}));

    // An approver who became inactive stays listed, and is refused by the removal as by the addition until they
    // are active again.
    ASSERT_EQ(add("mia", "max").status, 201);
    // max is used for this and not mia, because mia makes the calls below and an inactive caller
    // would be stopped by the 403 for their own account.
    world->exec("update user_ set is_active = false where username = 'max'");
    EXPECT_EQ(listed("mia"), (std::vector<std::string>{"mia", "max (inactive)"}));
    EXPECT_EQ(outcome(as("mia", "DELETE", approvers + "/" + users.at("max").uuid.value.to_string())),
              "400 inactive_user: User is inactive.");
    // The refused removal left the entry in place, so the 400 was not sent after the fact.
    EXPECT_EQ(listed("mia"), (std::vector<std::string>{"mia", "max (inactive)"}));
    // Also puts the shared user back in order for the tests that follow.
    world->exec("update user_ set is_active = true where username = 'max'");
    EXPECT_EQ(as("mia", "DELETE", approvers + "/" + users.at("max").uuid.value.to_string()).status, 204);
    EXPECT_EQ(listed("mia"), (std::vector<std::string>{"mia"}));

    // Deleting the rule takes its approvers with it.
    EXPECT_EQ(as("olga", "DELETE", rule_path("core/web", rule.uuid.to_string())).status, 204);
    // Asked of the database directly: with the rule gone the approvers route answers 404, which
    // would not show rows left behind.
    EXPECT_EQ(world->count("select count(*) as n from branch_protection_approver where branch_protection_id = " + std::to_string(rule.id)),
              0);
    EXPECT_EQ(outcome(as("olga", "GET", approvers)),
              "404 not_found: branch protection with uuid '" + rule.uuid.to_string() + "' not found.");
}

TEST_F(ApiProtection, ListForABranchReadsPatternsAsGlobs) {
    // A repository of its own: the other cases of the suite add rules to the shared ones.
    const auto repo = world->repo(users.at("ann"), "globs", {.visibility = models::RepoVisibility::Private});
    // Each pattern guards against one misreading. In SQL LIKE "_" stands for one character, "%"
    // for any run of them, and the backslash is the escape; here all three have to be plain
    // characters and only "*" a wildcard. "Main" beside "main" checks the letter case. In C++
    // source "back\\slash*" holds one backslash.
    for (const char* p : {"main", "release/*", "feature_x", "*", "Main", "a%b", "back\\slash*", "*-fix", "a*b*c"}) stored_rule(repo, p);
    const std::string list = base("ann/globs") + "/protections";
    struct Case {
        std::string query;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"", {"*", "*-fix", "Main", "a%b", "a*b*c", "back\\slash*", "feature_x", "main", "release/*"}},
        {"?branch=release/1.0", {"*", "release/*"}},
        {"?branch=release/", {"*", "release/*"}},
        {"?branch=Release/1.0", {"*"}},
        {"?branch=feature_x", {"*", "feature_x"}},
        {"?branch=featureAx", {"*"}},
        {"?branch=main", {"*", "main"}},
        {"?branch=a%25b", {"*", "a%b"}},
        {"?branch=axxb", {"*"}},
        {"?branch=back%5Cslash-1", {"*", "back\\slash*"}},
        {"?branch=backXslash", {"*"}},
        {"?branch=hot-fix", {"*", "*-fix"}},
        {"?branch=abc", {"*", "a*b*c"}},
        {"?branch=acb", {"*"}},
        {"?branch=", {"*"}},
        {"?page=2&per_page=1", {"*", "*-fix", "Main", "a%b", "a*b*c", "back\\slash*", "feature_x", "main", "release/*"}},
    };
    for (const auto& c : cases) {
        // The query is appended as it stands, so each case has to be percent-encoded already.
        auto r = as("ann", "GET", list + c.query);
        ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
        EXPECT_EQ(patterns(r), c.want) << c.query;
    }
    // A pattern's characters are unchecked: one with control characters is stored as sent and matches no
    // branch a name can hold.
    auto odd = as("ann", "POST", list, rule_body("ma\\u0001in\\u007f*"));
    ASSERT_EQ(odd.status, 201) << odd.body;
    // A hexadecimal escape in C++ runs on as long as hexadecimal digits follow. Here the "i" and
    // the "*" end the two escapes, so a pattern with a digit or a letter from a to f in their
    // place would need a split literal.
    EXPECT_EQ(json(odd).at("branch_pattern").as_string(), "ma\x01in\x7f*");
    EXPECT_EQ(patterns(as("ann", "GET", list + "?branch=main")), (std::vector<std::string>{"*", "main"}));
    // The nine patterns stored above and the one just posted.
    EXPECT_EQ(patterns(as("ann", "GET", list)).size(), 10u);
    auto twice = as("ann", "GET", list + "?branch=a&branch=b");
    // A repeated parameter is refused while the query is read, so neither the first nor the last
    // value wins. The answer is plain text and is compared as such.
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `branch`");
}

TEST_F(ApiProtection, PushesMeetTheRulesTheirBranchMatches) {
    // On disk a repository lies in a directory named after the first three characters of its uuid,
    // below that under the full uuid, without a .git suffix.
    const std::string bare =
        srv->repos_dir() + "/" + repos.at("ann/pub").uuid.to_string().substr(0, 3) + "/" + repos.at("ann/pub").uuid.to_string();
    // Written out in full because rule_body always sends require_pull as false, and naming a
    // member twice is refused with 422. The rule has to be in place before the first push.
    auto made = as("ann", "POST", base("ann/pub") + "/protections",
                   R"({"branch_pattern":"release/*","require_pull":true,"require_pull_single_commit":false,"require_fastforward":false,)"
                   R"("require_owner_merge":false,"allow_owner_bypass":false,"require_num_approvals":0})");
    ASSERT_EQ(made.status, 201) << made.body;

    vtest::TempDir tmp;
    const std::string work = tmp / "work";
    // git sends the token as the password of HTTP basic authentication. ann owns the repository,
    // so a refused push cannot be a lack of rights, and with allow_owner_bypass off the rule binds
    // her too.
    const std::string remote = "http://x:" + tokens.at("ann") + "@127.0.0.1:" + std::to_string(srv->port()) + "/ann/pub.git";
    vtest::git_cli::sh("git clone -q " + vtest::git_cli::quote(remote) + " " + vtest::git_cli::quote(work) + " 2>&1");
    // The new commit gives the push to main something to move. Without it git would report success
    // with nothing to send, and that row would prove nothing.
    vtest::git_cli::sh("cd " + vtest::git_cli::quote(work) + " && echo more > b.txt && git add b.txt && git commit -qm two");
    struct Case {
        std::string branch;
        bool accepted;
    };
    // The star runs across slashes, so release/a/b is covered. Release/1.0 differs in letter case
    // and releases lacks the slash, so both get through. main has a rule as well, the one from
    // setup, but that does not require a pull.
    const std::vector<Case> cases = {
        {"release/1.0", false}, {"release/a/b", false}, {"Release/1.0", true}, {"releases", true}, {"main", true}};
    for (const auto& c : cases) {
        auto pushed = vtest::git_cli::run("cd " + vtest::git_cli::quote(work) + " && git push " + vtest::git_cli::quote(remote) +
                                          " HEAD:refs/heads/" + vtest::git_cli::quote(c.branch));
        EXPECT_EQ(pushed.status == 0, c.accepted) << c.branch << ": " << pushed.out;
        // The exit status alone could also come from a failed connection or login. The message
        // ties the refusal to the rule.
        if (!c.accepted) { EXPECT_NE(pushed.out.find("branch protection requires pull request"), std::string::npos) << pushed.out; }
        // Looks into the server's own repository and not at what the client reports: rev-parse
        // with --verify fails when the branch does not exist, so a refused push must not have left
        // one.
        EXPECT_EQ(
            vtest::git_cli::run("git --git-dir=" + vtest::git_cli::quote(bare) + " rev-parse --verify -q refs/heads/" + c.branch).status ==
                0,
            c.accepted)
            << c.branch;
    }
    // Once the rule is gone the same push lands.
    EXPECT_EQ(as("ann", "DELETE", rule_path("ann/pub", std::string(json(made).at("uuid").as_string()))).status, 204);
    // HEAD is still the commit that was refused for this same branch in the loop, so the deleted
    // rule is the only difference.
    auto pushed = vtest::git_cli::run("cd " + vtest::git_cli::quote(work) + " && git push " + vtest::git_cli::quote(remote) +
                                      " HEAD:refs/heads/release/1.0");
    EXPECT_EQ(pushed.status, 0) << pushed.out;
}

}  // namespace
