// Pulls over HTTP: opening one from a branch and from a fork (with its hidden head), the create rules and
// refusals, reading one with its current source commit, updates with their follow-ups, status changes, the
// list with filters and pages, the protection status and merging, also against a concurrent close.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "../shared/refused_tokens.hpp"
#include "../shared/text_bounds.hpp"
#include "core/validation.hpp"
#include "pull_world.hpp"
#include "vtest/server_log.hpp"

namespace {

using namespace pulltest;
using models::RepoVisibility;

// Each test runs against a server and database of its own: SetUp builds them and TearDown drops
// them, while the cast stays the same. Olga owns the team `core`, mia is a plain member, ann and
// carl stand outside it, and `root` is staff. The tests take those roles as given, so a changed
// membership here moves the expected refusals throughout the suite.
class ApiPulls : public PullWorld {
protected:
    // Per test, not per suite: a failing suite set-up would only skip the tests.
    void SetUp() override {
        // Has to run before the other lines: `world` and `srv` are null until then, and it also
        // points the world at the server's repositories directory. A repository put on disk
        // earlier would land where the server does not look.
        start("apipulls");
        olga = world->user("olga");
        mia = world->user("mia");
        ann = world->user("ann");
        carl = world->user("carl");
        // The variable is `root` but the username is "staffer", and the username is what the
        // server puts into its messages, as in "Changes requested by staffer."
        root = world->user("staffer", {.staff = true});
        core = world->team("core", {{olga, models::TeamMemberRole::Owner}, {mia, models::TeamMemberRole::Member}});
        // The vector is static and outlives a test. Without the clear, indexes 0 to 4 would still
        // hold the tokens of the previous test, whose database is gone, and tok() would hand those
        // out.
        tokens.clear();
        // The order of this list is the order tok() relies on: a user's place here is the index of
        // their token. Adding or moving a user means changing both lists and the bound of the loop
        // in tok().
        for (auto* u : {&olga, &mia, &ann, &carl, &root}) tokens.push_back(world->token(*u));
        // The shared repository is public and belongs to the team. Its branch `feature` grows out
        // of `main`, so a test can open a pull at once. It starts without pulls, which is why the
        // first one opened over HTTP gets number 1.
        app = world->repo(olga, "app", {.team = core.id, .on_disk = true});
        feature_tip = world->commit(app, "feature", "feature.txt", "feature\n", "main");
    }
    // HasFailure() covers the SetUp as well as the test body, so the server's output is also shown
    // when the world could not be built. The server is deleted before the world because it runs on
    // the world's database.
    void TearDown() override { stop(HasFailure()); }

    // Finds the token by comparing ids, so a copy of a user works as well as the static member.
    // Ann, for example, is at index 2 in both lists and gets tokens[2]. A user whom a test makes
    // for itself has no token here and ends in the exception.
    static const std::string& tok(const models::User& u) {
        const models::User* all[] = {&olga, &mia, &ann, &carl, &root};
        for (std::size_t i = 0; i < 5; ++i)
            if (all[i]->id == u.id) return tokens[i];
        throw std::logic_error("no token");
    }

    // These are static so that the static tok() can reach them. SetUp assigns them anew before
    // each test, so a change that a test makes to them does not carry over.
    static inline models::User olga, mia, ann, carl, root;
    static inline models::Team core;
    static inline std::vector<std::string> tokens;
    static inline models::Repo app;
    static inline std::string feature_tip;
    // The path under the API's prefix; call() puts "/api/v1" in front. Code that goes round call()
    // has to add the prefix itself.
    static inline const std::string App = "/teams/core/repos/app";
};

// A source is named in one of two forms, "teams/<team>/<repo>" or "<user>/<repo>". Both are tried
// with an underscore in the repository's name, and the answer has to give the name back exactly as
// it was sent.
TEST_F(ApiPulls, SourcesNamedWithUnderscoresAsEveryFaceAllows) {
    auto snake = world->repo(olga, "my_app", {.team = core.id, .on_disk = true});
    world->commit(snake, "feature", "f.txt", "f\n", "main");
    auto pull = open_pull("/teams/core/repos/my_app", tok(mia), "teams/core/my_app", "feature", "Underscores");
    EXPECT_EQ(str(pull, "source_repo"), "teams/core/my_app");
    // The personal form: mia's own repository is both source and target, so no team takes part in
    // resolving the name or in her right to open the pull.
    auto personal = world->repo(mia, "my_notes", {.on_disk = true});
    world->commit(personal, "feature", "f.txt", "f\n", "main");
    EXPECT_EQ(str(open_pull("/users/mia/repos/my_notes", tok(mia), "mia/my_notes", "feature", "Mine"), "source_repo"), "mia/my_notes");
}

// Follows two pulls on one target from creation to detail and list. The order matters, since the
// numbers 1 and 2, the hidden head of the second and the list at the end depend on what was opened
// before.
TEST_F(ApiPulls, CreateFromABranchAndFromAForkThenReadAndList) {
    auto mine = open_pull(App, tok(mia), "teams/core/app", "feature", "Add feature for @olga");
    // keys() walks the parsed object in the order of the text, so this pins the order of the
    // members as well as their names. The detail below relies on it: its two extra members have to
    // follow these 23, at indexes 23 and 24.
    EXPECT_EQ(keys(mine), (std::vector<std::string>{"uuid",
                                                    "target_ref",
                                                    "source_repo",
                                                    "source_ref",
                                                    "number",
                                                    "title",
                                                    "body",
                                                    "created_by_uuid",
                                                    "created_by_username",
                                                    "status",
                                                    "visibility",
                                                    "merge_origin",
                                                    "merged_by_uuid",
                                                    "merged_by_username",
                                                    "merged_at",
                                                    "merge_commit_oid",
                                                    "source_oid_at_merge",
                                                    "target_oid_before_merge",
                                                    "closed_by_uuid",
                                                    "closed_by_username",
                                                    "closed_at",
                                                    "created_at",
                                                    "updated_at"}));
    // Numbers count within the target repository, not over the whole store. The pull from the fork
    // further down gets 2 because it targets the same `app`, although its source lies elsewhere.
    EXPECT_EQ(mine.at("number").as_int64(), 1);
    EXPECT_EQ(str(mine, "source_repo"), "teams/core/app");
    EXPECT_EQ(str(mine, "status"), "open");
    EXPECT_EQ(str(mine, "visibility"), "public");
    EXPECT_EQ(str(mine, "merge_origin"), "voskarn");
    // The request had no body member. An absent body is answered as an empty text, which str()
    // keeps apart from a JSON null: that would read "null".
    EXPECT_EQ(str(mine, "body"), "");
    // While a pull is open, whatever tells of a merge or a close is present but null, so a client
    // can rely on the members being there in any state.
    for (const char* k : {"merged_by_uuid", "merged_by_username", "merged_at", "merge_commit_oid", "source_oid_at_merge",
                          "target_oid_before_merge", "closed_by_uuid", "closed_by_username", "closed_at"})
        EXPECT_TRUE(mine.at(k).is_null()) << k;
    // A pull inside one repository has no hidden head.
    EXPECT_EQ(rev(app, "refs/pulls/1/head"), "");
    // The operator ->> yields text, so the number is compared with the string '1'. The count has
    // to be exactly one: a second event for the same creation would fail the test as surely as a
    // lost one.
    EXPECT_EQ(count("select count(*) as n from event where kind = 'pull-created' and summary->>'team_slug' = 'core' "
                    "and summary->>'pull_number' = '1'"),
              1);
    // The mention comes from "@olga" in the title, as this pull was sent without a body. Mia wrote
    // it, so the event names the person mentioned and not the author.
    EXPECT_EQ(count("select count(*) as n from event where kind = 'user-mention' and summary->>'mentioned_username' = 'olga'"), 1);

    // A fork of ann's, with a branch of its own.
    auto fork = world->repo(ann, "app-fork", {.on_disk = true, .empty = true});
    // The fork was made empty, so this push gives it the target's own `main`. The branch `fix` is
    // then built on that shared history; commits made on an unrelated root would give the two
    // repositories no common ancestor to merge from.
    copy_main(app, fork);
    auto fix_tip = world->commit(fork, "fix", "fix.txt", "fix\n", "main");
    // Ann is in no team, yet may open a pull on the public `app` from her own repository. The
    // commit of her branch has to be found in the target under refs/pulls/2/head afterwards, so
    // its objects have been brought over from the fork.
    auto theirs = open_pull(App, tok(ann), "ann/app-fork", "fix", "Fix it");
    EXPECT_EQ(theirs.at("number").as_int64(), 2);
    EXPECT_EQ(str(theirs, "source_repo"), "ann/app-fork");
    EXPECT_EQ(rev(app, "refs/pulls/2/head"), fix_tip);
    // The target branch is looked up in the target repository, not in the fork that holds the source branch.
    EXPECT_EQ(outcome(call("POST", App + "/pulls", tok(ann),
                           R"({"source_repo":"ann/app-fork","source_ref":"fix","target_ref":"fix","title":"t"})")),
              "400 target_ref_not_found: Target branch 'fix' does not exist in target repo.");

    // Carl neither wrote the pull nor belongs to the team; a public pull in a public repository is
    // readable to him all the same.
    auto read = call("GET", App + "/pulls/2", tok(carl));
    ASSERT_EQ(read.status, 200) << read.body;
    auto detail = json(read);
    auto detail_keys = keys(detail);
    // A hard stop, because the next lines index 23 and 24 directly and a shorter list would be
    // read past its end.
    ASSERT_EQ(detail_keys.size(), 25u);
    EXPECT_EQ(detail_keys[23], "current_source_oid");
    EXPECT_EQ(detail_keys[24], "source_branch_advanced_after_merge");
    // For an open pull the source commit is looked up in the fork, and there is no merge yet for
    // the branch to have moved past, so the flag is false.
    EXPECT_EQ(str(detail, "current_source_oid"), fix_tip);
    EXPECT_FALSE(detail.at("source_branch_advanced_after_merge").as_bool());

    auto list = call("GET", App + "/pulls", tok(carl));
    ASSERT_EQ(list.status, 200) << list.body;
    auto page = json(list);
    EXPECT_EQ(keys(page), (std::vector<std::string>{"next", "previous", "results"}));
    // `results` refers into `page`, so the parsed answer must be kept in a variable for as long as
    // the list is read. The newest pull comes first: number 2, then 1.
    const auto& results = page.at("results").as_array();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].at("number").as_int64(), 2);
    EXPECT_EQ(results[1].at("number").as_int64(), 1);
}

// Many rows carry more than one fault, and the expected answer shows which check comes first. With
// source 'nope' and target 'gone' the source is named; with source 'nope' and status "merged" the
// missing branch is named, so branches are looked up before the status is judged.
TEST_F(ApiPulls, CreateRefusalsInTheOrderTheyAreChecked) {
    auto priv = world->repo(carl, "secret", {.visibility = RepoVisibility::Private, .on_disk = true});
    world->commit(priv, "topic", "t.txt", "t\n", "main");
    auto team_only = world->repo(olga, "members-only", {.team = core.id, .on_disk = true});
    // The text is pasted into an SQL update as its set clause. Under the 'team' policy ann can
    // still read this public repository but may not open pulls on it, so the refusal is about the
    // policy and not about access.
    world->alter_repo(team_only, "public_repo_pull_policy = 'team'");
    auto own = world->repo(mia, "own", {.on_disk = true});
    world->alter_repo(own, "public_repo_pull_policy = 'owner'");
    // A second branch that differs from `main` only in letter case. The last two rows need it:
    // 'MAIN' names no branch and is refused as missing, while 'Main' exists and is then refused as
    // the same as `main`.
    world->commit(own, "Main", "m.txt", "m\n", "main");
    auto old = world->repo(olga, "old", {.team = core.id, .on_disk = true});
    world->alter_repo(old, "status = 'archived'");
    auto hers = world->repo(carl, "hers", {.visibility = RepoVisibility::Private, .on_disk = true});

    // `scope` is the repository's path without "/pulls", which the loop adds, and `body` is a
    // finished JSON text. `expected` is compared with outcome(), so it holds the status, the error
    // code and the detail in one string.
    struct Case {
        std::string scope, token, body, expected;
    };
    // The values are pasted in unescaped, so they must hold no quotes or backslashes. `extra` is
    // put before the closing brace and has to bring its own leading comma, as in
    // ,"status":"closed".
    auto body = [](const std::string& source_repo, const std::string& source_ref, const std::string& target_ref,
                   const std::string& extra = "") {
        return R"({"source_repo":")" + source_repo + R"(","source_ref":")" + source_ref + R"(","target_ref":")" + target_ref +
               R"(","title":"t")" + extra + "}";
    };
    // The answer for a source whose form is wrong. The rows pair it with names of a right form
    // that exist nowhere, which get 404: "ab/r_s" is looked up, while "a/app" (user of one
    // letter), a user of 21 letters, "ab/r" and a repository name of 41 letters are turned away
    // unread.
    const std::string bad_source = "400 source_repo: Source repo is required.";
    const std::vector<Case> cases = {
        {"/teams/core/repos/members-only", tok(ann), body("teams/core/app", "feature", "main"),
         "403 repo_pull_policy: Pull creation is limited to team members, repo owners, and staff for this public repo."},
        {"/users/mia/repos/own", tok(ann), body("teams/core/app", "feature", "main"),
         "403 repo_pull_policy: Pull creation is limited to repo owners and staff for this public repo."},
        {"/teams/core/repos/old", tok(root), body("teams/core/app", "feature", "main"),
         "403 repo_pull_policy: Archived repos are read-only."},
        {"/users/carl/repos/hers", tok(ann), body("teams/core/app", "feature", "main"),
         "403 repo_access: You do not have access to this repo."},
        {App, tok(mia), body("a/app", "feature", "main"), bad_source},
        {App, tok(mia), body("abcdefghijklmnopqrstu/app", "feature", "main"), bad_source},
        {App, tok(mia), body("ab/", "feature", "main"), bad_source},
        {App, tok(mia), body("ab/r_s", "feature", "main"), "404 not_found: personal repo with username 'ab' and slug 'r_s' not found."},
        {App, tok(mia), body("teams/co_re/r_s", "feature", "main"), "404 not_found: repo with team 'co_re' and slug 'r_s' not found."},
        {App, tok(mia), body("ab/r", "feature", "main"), bad_source},
        {App, tok(mia), body("ab/" + std::string(41, 'r'), "feature", "main"), bad_source},
        {App, tok(mia), body("teams/core/app/x", "feature", "main"), bad_source},
        {App, tok(mia), body("Teams/core/app", "feature", "main"), bad_source},
        {App, tok(mia), body("app", "feature", "main"), bad_source},
        {App, tok(mia), body("nobody/app", "feature", "main"),
         "404 not_found: personal repo with username 'nobody' and slug 'app' not found."},
        {App, tok(mia), body("carl/secret", "topic", "main"), "403 repo_access: You do not have access to this repo."},
        {App, tok(mia), body("teams/core/app", "nope", "gone"),
         "400 source_ref_not_found: Source branch 'nope' does not exist in source repo."},
        {App, tok(mia), body("teams/core/app", "feature", "gone"),
         "400 target_ref_not_found: Target branch 'gone' does not exist in target repo."},
        {App, tok(mia), body("teams/core/app", "nope", "main", R"(,"status":"merged")"),
         "400 source_ref_not_found: Source branch 'nope' does not exist in source repo."},
        {App, tok(mia), body("teams/core/app", "feature", "main", R"(,"status":"closed")"),
         "400 invalid_status: Status should be 'open' or 'draft' on create."},
        {"/users/carl/repos/secret", tok(carl), body("carl/secret", "topic", "main", R"(,"visibility":"public")"),
         "409 require_private_pulls: This repo requires private pulls."},
        {App, tok(mia), body("teams/core/app", "main", "main"),
         "409 constraint_violation: source and target refs must not be identical within the same repo"},
        // One branch but for letter case: the branches are looked up first, then refused as the same.
        {"/users/mia/repos/own", tok(mia), body("mia/own", "MAIN", "main"),
         "400 source_ref_not_found: Source branch 'MAIN' does not exist in source repo."},
        {"/users/mia/repos/own", tok(mia), body("mia/own", "Main", "main"),
         "409 constraint_violation: source and target refs must not be identical within the same repo"},
    };
    // Refusals leave nothing behind, so the rows do not depend on each other and can be reordered
    // or extended freely. A row that was accepted by mistake would also show in the count of pulls
    // below.
    for (const auto& c : cases) EXPECT_EQ(outcome(call("POST", c.scope + "/pulls", c.token, c.body)), c.expected) << c.body;

    // The JSON reader refuses before anything is looked up.
    EXPECT_EQ(call("POST", App + "/pulls", tok(mia), body("teams/core/app", "feature", "main", R"(,"status":"Open")")).status, 422);
    // The title is missing here. Only the status is compared for these requests, which leaves the
    // wording of the reader's messages open.
    EXPECT_EQ(
        call("POST", App + "/pulls", tok(mia), R"({"source_repo":"teams/core/app","source_ref":"feature","target_ref":"main"})").status,
        422);
    // Goes to apitest::call directly because the fixture's call() has no parameter for the content
    // type; hence the prefix written out. The body itself is fine, so the 415 can come only from
    // "text/plain".
    EXPECT_EQ(
        apitest::call(*srv, "POST", "/api/v1" + App + "/pulls", tok(mia), body("teams/core/app", "feature", "main"), "text/plain").status,
        415);
    // Counted before the first accepted create, so zero proves that none of the refusals above
    // left a row.
    EXPECT_EQ(count("select count(*) as n from repo_pull"), 0);

    // A private repository makes private pulls by itself; one open pull per pair of branches, drafts aside.
    auto quiet = open_pull("/users/carl/repos/secret", tok(carl), "carl/secret", "topic");
    // No visibility was sent; the private repository decides it. Asking for "public" on the same
    // repository was refused in the table above rather than quietly changed to private.
    EXPECT_EQ(str(quiet, "visibility"), "private");
    // The first pull for this pair of branches is accepted, and the same request repeated is
    // refused. The draft that follows names the same pair and is accepted, so the rule compares
    // open pulls and leaves drafts out.
    open_pull(App, tok(mia), "teams/core/app", "feature");
    EXPECT_EQ(outcome(call("POST", App + "/pulls", tok(mia), body("teams/core/app", "feature", "main"))),
              "409 constraint_violation: open repo pull already exists for source and target refs");
    auto draft = open_pull(App, tok(mia), "teams/core/app", "feature", "again", R"(,"status":"draft")");
    EXPECT_EQ(str(draft, "status"), "draft");
}

// A title or body past its bound is the store's refusal, met where the pull is written: every refusal of the
// repository, its state, the caller's right, the source, the refs and the visibility answers first. Each
// refused request is sent with a short text, a title past its bound and a body past its bound, and all three
// get the same refusal; nothing is stored; only a request that passes every check hears of the bound.
TEST_F(ApiPulls, TextPastItsBoundIsJudgedAfterEveryRefusalBeforeThePullIsWritten) {
    auto secret = world->repo(carl, "secret", {.visibility = RepoVisibility::Private, .on_disk = true});
    world->commit(secret, "topic", "t.txt", "t\n", "main");
    // A private repository of the team, as opposed to carl's private personal ones. The two kinds
    // refuse an outsider in different words, "staff_or_member" here and "repo_access" there, so
    // both are needed in the table.
    world->repo(olga, "vault", {.team = core.id, .visibility = RepoVisibility::Private});
    auto gone = world->repo(carl, "gone", {.visibility = RepoVisibility::Private});
    auto team_only = world->repo(olga, "members-only", {.team = core.id, .on_disk = true});
    world->alter_repo(team_only, "public_repo_pull_policy = 'team'");
    auto old = world->repo(olga, "old", {.team = core.id, .on_disk = true});
    auto guarded = world->repo(olga, "guarded", {.team = core.id});
    world->alter_repo(guarded, "require_private_pulls = true");

    // Mia's pull is the one that the update rows and the accepted callers aim at. It must stay
    // open, visible and unmerged, or the rows about rights would meet an earlier refusal.
    auto mias = world->pull(app, mia);
    auto quiet = world->pull(app, mia, {.visibility = models::RepoPullVisibility::Private});
    auto done = world->pull(app, mia);
    // Makes the pull a merged one without running a merge, so no commits are needed. The ids are
    // merely forty repeated letters; the row that uses this pull is refused for its state before
    // Git comes into it.
    world->exec(
        "update repo_pull set status = 'merged', merged_by_id = created_by_id, merged_at = now(), "
        "merge_commit_oid = repeat('a', 40), source_oid_at_merge = repeat('b', 40), target_oid_before_merge = repeat('c', 40) "
        "where id = " +
        std::to_string(done.id.value));
    auto carls = world->pull(secret, carl, {.visibility = models::RepoPullVisibility::Private});
    world->pull(gone, carl, {.visibility = models::RepoPullVisibility::Private});
    world->pull(old, ann);
    world->pull(guarded, ann, {.visibility = models::RepoPullVisibility::Private});
    // The pulls in these two repositories are put in first and the archiving follows, so that the
    // rows meet an existing pull in an archived repository instead of a missing one.
    world->alter_repo(old, "status = 'archived'");
    world->alter_repo(gone, "status = 'archived'");

    const std::string title_refused = "400 validation_error: title must be at most 300 characters.";
    const std::string body_refused = "400 validation_error: body must be at most 65536 characters.";
    const std::string no_access = "403 repo_access: You do not have access to this repo.";
    using Texts = apitest::SentTexts;
    // Three pairs of title and body, in an order the end of the test indexes: 0 has both short, 1
    // has the title past its bound, 2 the body past its bound.
    const auto texts = apitest::short_and_past_their_bounds();
    // `change` holds the other members of the body: a create's source and refs, an update's own change.
    const auto create = [](const std::string& change, const Texts& t) {
        // `change` must not be empty here, since the comma before the title is fixed. The create
        // rows fill it through from(), which always yields at least the source and the refs.
        return "{" + change + R"(,"title":")" + t.title + R"(","body":")" + t.body + "\"}";
    };
    // An update may have nothing but the texts, so the comma depends on `change`: an empty one
    // gives {"title":...}, and "target_ref":"main" gives {"target_ref":"main","title":...}.
    const auto update = [](const std::string& change, const Texts& t) {
        return "{" + change + (change.empty() ? "" : ",") + R"("title":")" + t.title + R"(","body":")" + t.body + "\"}";
    };
    // Yields members without the enclosing braces, because create() adds those around the whole.
    // An `extra` starts with its own comma.
    const auto from = [](const std::string& source_repo, const std::string& source_ref, const std::string& target_ref,
                         const std::string& extra = "") {
        return R"("source_repo":")" + source_repo + R"(","source_ref":")" + source_ref + R"(","target_ref":")" + target_ref + "\"" + extra;
    };
    // In contrast to the create table, `path` is complete here, with "/pulls" and where needed the
    // number, since rows for POST and PUT are mixed.
    struct Case {
        const char* method;
        std::string path, token, change, expected;
    };
    // Holds "/pulls/" together with the number, so it is appended straight to a repository's path.
    const std::string n = "/pulls/" + std::to_string(mias.number);
    // Rows aimed at one check pass the checks before it. Olga's row shows the care needed: as an
    // owner of the team she may retitle mia's pull, which the end of the test confirms, but a body
    // that names a ref asks for a further right and is refused.
    const std::vector<Case> cases{
        {"POST", "/teams/core/repos/none/pulls", tok(mia), from("teams/core/app", "feature", "main"),
         "404 not_found: repo with team 'core' and slug 'none' not found."},
        {"POST", "/users/carl/repos/secret/pulls", tok(ann), from("teams/core/app", "feature", "main"), no_access},
        {"POST", "/teams/core/repos/vault/pulls", tok(ann), from("teams/core/app", "feature", "main"),
         "403 staff_or_member: Only available to team members."},
        // Archived and private: told as the private repository the caller may not read.
        {"POST", "/users/carl/repos/gone/pulls", tok(ann), from("teams/core/app", "feature", "main"), no_access},
        {"POST", "/teams/core/repos/members-only/pulls", tok(ann), from("teams/core/app", "feature", "main"),
         "403 repo_pull_policy: Pull creation is limited to team members, repo owners, and staff for this public repo."},
        {"POST", "/teams/core/repos/old/pulls", tok(root), from("teams/core/app", "feature", "main"),
         "403 repo_pull_policy: Archived repos are read-only."},
        {"POST", App + "/pulls", tok(mia), from("a/app", "feature", "main"), "400 source_repo: Source repo is required."},
        {"POST", App + "/pulls", tok(mia), from("nobody/app", "feature", "main"),
         "404 not_found: personal repo with username 'nobody' and slug 'app' not found."},
        {"POST", App + "/pulls", tok(mia), from("carl/secret", "topic", "main"), no_access},
        {"POST", App + "/pulls", tok(mia), from("teams/core/app", "nope", "main"),
         "400 source_ref_not_found: Source branch 'nope' does not exist in source repo."},
        {"POST", App + "/pulls", tok(mia), from("teams/core/app", "feature", "gone"),
         "400 target_ref_not_found: Target branch 'gone' does not exist in target repo."},
        {"POST", App + "/pulls", tok(mia), from("teams/core/app", "feature", "main", R"(,"status":"closed")"),
         "400 invalid_status: Status should be 'open' or 'draft' on create."},
        {"POST", "/users/carl/repos/secret/pulls", tok(carl), from("carl/secret", "topic", "main", R"(,"visibility":"public")"),
         "409 require_private_pulls: This repo requires private pulls."},
        {"POST", App + "/pulls", tok(mia), from("teams/core/app", "main", "main"),
         "409 constraint_violation: source and target refs must not be identical within the same repo"},

        {"PUT", "/teams/core/repos/none/pulls/1", tok(mia), "", "404 not_found: repo with team 'core' and slug 'none' not found."},
        {"PUT", "/users/carl/repos/secret/pulls/1", tok(ann), "", no_access},
        {"PUT", "/users/carl/repos/gone/pulls/1", tok(ann), "", no_access},
        {"PUT", App + "/pulls/9", tok(mia), "", "404 not_found: repo pull number '9' not found for repo 'app'."},
        // A hidden pull is answered as a number with no pull.
        {"PUT", App + "/pulls/" + std::to_string(quiet.number), tok(carl), "",
         "404 not_found: repo pull number '" + std::to_string(quiet.number) + "' not found for repo 'app'."},
        {"PUT", App + "/pulls/" + std::to_string(done.number), tok(mia), "",
         "400 repo_pull_merged_read_only: Merged pulls cannot be modified."},
        {"PUT", App + n, tok(carl), "", "403 repo_maintainer_access: Maintainer access required."},
        {"PUT", "/teams/core/repos/old/pulls/1", tok(mia), "", "403 repo_archived: Archived repos are read-only."},
        {"PUT", App + n, tok(olga), R"("target_ref":"main")", "403 repo_pull_ref_write_access: Write access to pull ref required."},
        {"PUT", "/users/carl/repos/secret/pulls/" + std::to_string(carls.number), tok(carl), R"("visibility":"public")",
         "409 private_repo_pull_visibility: Pulls on private repos cannot be made public."},
        {"PUT", "/teams/core/repos/guarded/pulls/1", tok(ann), R"("visibility":"public")",
         "409 require_private_pulls: This repo requires private pulls."},
        {"PUT", App + n, tok(mia), R"("source_ref":"main")",
         "409 constraint_violation: source and target refs must not be identical within the same repo"},
    };
    // Taken after the set-up, which stores pulls of its own, so the comparison at the end covers
    // the requests alone.
    const auto pulls = count("select count(*) as n from repo_pull");
    const auto events = count("select count(*) as n from event");
    // The 26 rows times three texts make 78 requests. If the bound were judged too early, the row
    // with the short text would still pass and the two long ones would answer 400 with a
    // validation error; the lengths in the message tell which one it was.
    for (const auto& c : cases)
        for (const auto& t : texts) {
            // `method` is a plain C string, so it is turned into a std::string first; comparing it
            // with "POST" directly would compare addresses.
            const auto sent = std::string(c.method) == "POST" ? create(c.change, t) : update(c.change, t);
            EXPECT_EQ(outcome(call(c.method, c.path, c.token, sent)), c.expected)
                << c.method << " " << c.path << " " << c.change << " (title " << t.title.size() << ", body " << t.body.size() << ")";
        }

    // Callers who pass every check hear of the bound: the creator, a maintainer, staff.
    const std::string fine = from("teams/core/app", "feature", "main");
    // The requests from here on are the reverse of the table: nothing else is wrong with them, so
    // the bound is what remains to refuse them. Root's update also names a source ref, which shows
    // that the right to move a ref and the branch itself are checked before the length.
    EXPECT_EQ(outcome(call("POST", App + "/pulls", tok(mia), create(fine, texts[1]))), title_refused);
    EXPECT_EQ(outcome(call("POST", App + "/pulls", tok(root), create(fine, texts[2]))), body_refused);
    EXPECT_EQ(outcome(call("PUT", App + n, tok(mia), update("", texts[1]))), title_refused);
    EXPECT_EQ(outcome(call("PUT", App + n, tok(olga), update("", texts[2]))), body_refused);
    EXPECT_EQ(outcome(call("PUT", App + n, tok(root), update(R"("source_ref":"feature")", texts[1]))), title_refused);
    EXPECT_EQ(count("select count(*) as n from repo_pull"), pulls);
    // Looks for traces of a partial write. None of the pulls from the set-up uses 'feature', so a
    // row with that source would mean that a create, or the ref of root's refused update, got
    // through.
    EXPECT_EQ(count("select count(*) as n from repo_pull where length(title) > 300 or length(body) > 65536 or source_ref = 'feature'"), 0);
    EXPECT_EQ(count("select count(*) as n from event"), events);
}

// A private fork opens nothing through its upstream, and its commits never reach readers of the target: a
// pull from it is private whatever was asked, and stays private.
TEST_F(ApiPulls, APullFromAPrivateForkIsReadOnlyByItsOwnRightAndStaysPrivate) {
    // The fork belongs to ann and is private, while its upstream `app` is public. Its content
    // starts as a copy of the upstream's `main`, so the branch `fix` could be merged if the pull
    // were allowed.
    auto fork = world->repo(ann, "hidden-fork", {.visibility = RepoVisibility::Private, .on_disk = true, .empty = true});
    copy_main(app, fork);
    world->commit(fork, "fix", "fix.txt", "fix\n", "main");
    // Records the fork relation directly in the store, as finished. The test needs it to show that
    // being the fork of a repository mia can write to gives her no right to read the fork.
    world->exec(
        "insert into repo_fork (uuid, repo_id, upstream_repo_id, owner_user_id, created_by_id, status) values "
        "('44444444-4444-4444-8444-444444444444', " +
        std::to_string(fork.id.value) + ", " + std::to_string(app.id.value) + ", " + std::to_string(ann.id.value) + ", " +
        std::to_string(ann.id.value) + ", 'completed')");
    // Deliberately lacks the closing brace, so that each request can append further members before
    // closing it.
    const std::string from_fork = R"({"source_repo":"ann/hidden-fork","source_ref":"fix","target_ref":"main","title":"t")";
    // mia writes to the upstream but cannot read the fork itself.
    EXPECT_EQ(outcome(call("POST", App + "/pulls", tok(mia), from_fork + "}")), "403 repo_access: You do not have access to this repo.");

    // Both rounds send drafts. Two open pulls for the same pair of branches would clash, and the
    // second round would then fail for that reason instead of showing its visibility. They take
    // the numbers 1 and 2.
    for (const char* asked : {"", R"(,"visibility":"public")"}) {
        auto made = call("POST", App + "/pulls", tok(ann), from_fork + asked + R"(,"status":"draft"})");
        ASSERT_EQ(made.status, 201) << made.body;
        EXPECT_EQ(str(json(made), "visibility"), "private") << asked;
    }
    // Neither its author nor a maintainer makes it public; a pull within the target still may be.
    for (const auto* who : {&ann, &olga})
        EXPECT_EQ(outcome(call("PUT", App + "/pulls/1", tok(*who), R"({"visibility":"public"})")),
                  "409 private_repo_pull_visibility: Pulls on private repos cannot be made public.");
    // The counterpart: this pull is private by request only, since its source is the public target
    // itself. It is the third in the repository, hence "/pulls/3" below, and olga can open it to
    // the public, which also makes it the one that carl's list shows.
    open_pull(App, tok(olga), "teams/core/app", "feature", "inside", R"(,"visibility":"private")");
    auto opened = call("PUT", App + "/pulls/3", tok(olga), R"({"visibility":"public"})");
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(str(json(opened), "visibility"), "public");
    // carl reads the public repository but neither the fork nor its pulls.
    EXPECT_EQ(json(call("GET", App + "/pulls", tok(carl))).at("results").as_array().size(), 1u);
}

// The same two pulls, one private and one public, are read by different callers while the
// repository goes from active to archived and then to deleted and inactive. Each stage changes the
// repository's state for the checks that follow it.
TEST_F(ApiPulls, PrivatePullsShowToTheirAuthorAndToMaintainersOnly) {
    auto guarded = world->repo(olga, "guarded", {.team = core.id, .on_disk = true});
    // The repository stays public; the setting concerns its pulls alone. That is why carl can list
    // here and still miss a pull.
    world->alter_repo(guarded, "require_private_pulls = true");
    world->commit(guarded, "topic", "t.txt", "t\n", "main");
    const std::string scope = "/teams/core/repos/guarded";
    // Without a visibility, a repository that requires private pulls gives maintainers a public pull and
    // everyone else a private one; asking for public without maintainer access is refused.
    auto hidden = open_pull(scope, tok(ann), "teams/core/guarded", "topic");
    EXPECT_EQ(str(hidden, "visibility"), "private");
    // Sent as a draft because ann's pull for the same branches is already open. An open request
    // could be refused for the clash, and the test would not show which rule had answered.
    EXPECT_EQ(
        outcome(call(
            "POST", scope + "/pulls", tok(carl),
            R"({"source_repo":"teams/core/guarded","source_ref":"topic","target_ref":"main","title":"t","visibility":"public","status":"draft"})")),
        "409 require_private_pulls: This repo requires private pulls.");
    // A second branch is needed because the pair of `topic` and `main` is taken by ann's open
    // pull. Mia is a plain member of the team, and that is enough to count as a maintainer and to
    // get a public pull by default.
    world->commit(guarded, "other", "o.txt", "o\n", "main");
    auto shown = open_pull(scope, tok(mia), "teams/core/guarded", "other");
    EXPECT_EQ(str(shown, "visibility"), "public");

    struct Case {
        std::string token, path, expected;
    };
    // A pull the caller may not see is answered as a number with no pull, in each route's words.
    const std::string missing = "404 not_found: repo pull number '1' not found for repo 'guarded'.",
                      missing_reviews = "404 not_found: pull number '1' not found.";
    // Carl's rows for pull 1 match those for 9, a number never used, except for the number itself.
    // A negative number is read as a number and answered as missing, unlike "abc", which is
    // refused as malformed further down.
    const std::vector<Case> cases = {
        {tok(ann), "/pulls/1", "200"},
        {tok(mia), "/pulls/1", "200"},
        {tok(root), "/pulls/1", "200"},
        {tok(carl), "/pulls/1", missing},
        {tok(carl), "/pulls/1/protection", missing},
        {tok(carl), "/pulls/1/reviews", missing_reviews},
        {tok(carl), "/pulls/9", "404 not_found: repo pull number '9' not found for repo 'guarded'."},
        {tok(carl), "/pulls/-3", "404 not_found: repo pull number '-3' not found for repo 'guarded'."},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(call("GET", scope + c.path, c.token)), c.expected) << c.path;
    // The lists must agree with the single reads: carl sees just the public pull, ann her own
    // private one as well, and mia both by her access to the repository.
    for (const auto& [token, visible] : std::vector<std::pair<std::string, std::size_t>>{{tok(carl), 1}, {tok(ann), 2}, {tok(mia), 2}}) {
        auto list = call("GET", scope + "/pulls", token);
        ASSERT_EQ(list.status, 200) << list.body;
        EXPECT_EQ(json(list).at("results").as_array().size(), visible);
    }
    // A number that does not fit 32 bits is refused, never cut down to pull 1.
    for (const char* n : {"4294967297", "abc", "1.0"}) EXPECT_EQ(call("GET", scope + "/pulls/" + n, tok(ann)).status, 400) << n;

    // Archived, the repository has no writers: a private pull is its author's alone, staff included, in the
    // list too, while the public one stays in everyone's sight.
    world->alter_repo(guarded, "status = 'archived'");
    // Compared with the first table, mia and root have lost pull 1 and ann has kept it. Archiving
    // takes away the write access that let maintainers and staff see the private pull, while
    // authorship is not touched by it.
    const std::vector<Case> archived = {
        {tok(ann), "/pulls/1", "200"},
        {tok(mia), "/pulls/1", missing},
        {tok(root), "/pulls/1", missing},
        {tok(carl), "/pulls/1", missing},
        {tok(mia), "/pulls/1/protection", missing},
        {tok(mia), "/pulls/1/reviews", missing_reviews},
        {tok(carl), "/pulls/2", "200"},
    };
    for (const auto& c : archived) EXPECT_EQ(outcome(call("GET", scope + c.path, c.token)), c.expected) << "archived " << c.path;
    // Root is added to this round: staff get one pull here, the public one, just as the single
    // reads refused them the private one.
    for (const auto& [token, visible] :
         std::vector<std::pair<std::string, std::size_t>>{{tok(carl), 1}, {tok(ann), 2}, {tok(mia), 1}, {tok(root), 1}}) {
        auto list = call("GET", scope + "/pulls", token);
        ASSERT_EQ(list.status, 200) << list.body;
        EXPECT_EQ(json(list).at("results").as_array().size(), visible) << "archived list";
    }

    // Deleted or inactive, the repository lists and shows no pull, to its owner, the author and staff neither.
    for (const std::string set : {"status = 'deleted'", "status = 'active', is_active = false"}) {
        // The second setting also puts the status back to 'active', so that in its round is_active
        // alone hides the repository. Left 'deleted' from the round before, the test would prove
        // nothing about the flag.
        world->alter_repo(guarded, set);
        // Callers of every standing get the same words, which speak of the repository and not of
        // the pull. Even the public pull 2, which carl could read while the repository was
        // archived, is no longer told apart.
        for (const auto& token : {tok(olga), tok(ann), tok(mia), tok(root), tok(carl)})
            for (const std::string path : {"/pulls", "/pulls/1", "/pulls/2", "/pulls/1/reviews"})
                EXPECT_EQ(outcome(call("GET", scope + path, token)), "404 repo_not_found: repo with slug 'guarded' not found.")
                    << set << " " << path;
    }
    world->alter_repo(guarded, "status = 'active', is_active = true");
}

// Every route that names a pull by its number answers a private pull its caller may not see exactly as a
// number with no pull: the status, the headers and the body, the number aside; nothing is changed.
TEST_F(ApiPulls, HiddenPullAnswersAsAPullThatDoesNotExist) {
    // The visible pull takes its own branch, and the hidden one uses `feature`. Both are put into
    // the store directly and are open, so a route that let the caller through would have something
    // to change.
    world->commit(app, "other", "other.txt", "other\n", "main");
    world->pull(app, mia, {.source_ref = "other", .title = "Open one"});
    auto hidden = world->pull(app, ann, {.source_ref = "feature", .title = "Kept", .visibility = models::RepoPullVisibility::Private});
    // A number of as many digits, so that the lengths of the two answers compare too.
    const std::string seen = std::to_string(hidden.number), none = std::to_string(hidden.number + 1);
    // Begins with a slash so that it can be appended to a path; where the id goes into a JSON
    // body, substr(1) takes the slash off. It names no review and no upload.
    const std::string some = "/00000000-0000-4000-8000-000000000000";
    struct Route {
        std::string method, path, body;  // "{n}" in the path stands for the number
    };
    // A new route that takes a pull's number belongs in this list. The bodies are well formed,
    // since a body that the reader refuses would be answered alike for both numbers without the
    // pull being looked at.
    const std::vector<Route> routes = {
        {"GET", "/pulls/{n}", ""},
        {"PUT", "/pulls/{n}", R"({"title":"Taken"})"},
        {"PUT", "/pulls/{n}/status", R"({"status":"closed"})"},
        {"POST", "/pulls/{n}/merge", "{}"},
        {"GET", "/pulls/{n}/protection", ""},
        {"GET", "/pulls/{n}/reviews", ""},
        {"POST", "/pulls/{n}/reviews", R"({"status":"open","body":"Seen"})"},
        {"GET", "/pulls/{n}/reviews" + some, ""},
        {"PUT", "/pulls/{n}/reviews" + some, R"({"body":"Seen"})"},
        {"DELETE", "/pulls/{n}/reviews" + some, ""},
        {"POST", "/pulls/{n}/attachments", R"({"upload_uuid":")" + some.substr(1) + "\"}"},
        {"DELETE", "/pulls/{n}/attachments" + some, ""},
        {"POST", "/pulls/{n}/reviews" + some + "/attachments", R"({"upload_uuid":")" + some.substr(1) + "\"}"},
    };
    // Flattens an answer into one text for comparison: status, headers, body. The date is left out
    // because it may change between two requests. The number is replaced only in quotes, so with 3
    // and 2 "number '3' not found" becomes "number '2' not found" and other digits are left alone.
    const auto whole = [](const vtest::HttpResponse& r, const std::string& from, const std::string& to) {
        std::string out = std::to_string(r.status) + "\n";
        for (const auto& [name, value] : r.headers)
            if (name != "date") out += name + ": " + value + "\n";
        std::string body = r.body;
        // The search goes on behind the text just put in; the 2 stands for the quotes. This
        // matters when `from` and `to` are equal, as for the hidden pull's own answer: starting
        // again at the same place would find the same match for ever.
        for (auto at = body.find("'" + from + "'"); at != std::string::npos; at = body.find("'" + from + "'", at + to.size() + 2))
            body.replace(at, from.size() + 2, "'" + to + "'");
        return out + "\n" + body;
    };
    // carl reads the repository and is no member; a caller without a token reads it too.
    for (const std::string& token : {tok(carl), std::string()})
        for (const auto& route : routes) {
            SCOPED_TRACE(route.method + " " + route.path + (token.empty() ? " without a token" : ""));
            // Sends one route with the given number in its path. The token and the body stay the
            // same for both numbers, so the number is the one thing in which the two requests
            // differ.
            const auto send = [&](const std::string& number) {
                std::string path = route.path;
                path.replace(path.find("{n}"), 3, number);
                return call(route.method, App + path, token, route.body);
            };
            auto missing = send(none);
            // Two equal answers would not be enough: a success or a server error for both would
            // compare equal too. Any 4xx will do, because a caller without a token is refused in
            // other words than carl on some routes.
            EXPECT_EQ(missing.status / 100, 4) << missing.body;
            // Both texts are brought to the hidden pull's number. For the first that replaces the
            // number by itself, which keeps the two sides going through the same steps.
            EXPECT_EQ(whole(send(seen), seen, seen), whole(missing, none, seen));
        }
    // A write could have been answered as missing and still been carried out; the title and the
    // status prove that the update and the close were not.
    EXPECT_EQ(world->count("select count(*) as n from repo_pull where id = " + std::to_string(hidden.id.value) +
                           " and title = 'Kept' and status = 'open'"),
              1);
}

TEST_F(ApiPulls, ListFiltersAndPages) {
    // Not on disk: the pulls come straight from the store and the list is answered from there, so
    // no Git content is needed.
    auto busy = world->repo(olga, "busy", {.team = core.id});
    std::vector<models::RepoPull> made;
    // Even turns are mia's and odd ones ann's, and numbers run one ahead of `i`. Mia therefore has
    // 1, 3 and 5, ann has 2 and 4; the expected lists below follow from that.
    for (int i = 0; i < 5; ++i) made.push_back(world->pull(busy, i % 2 ? ann : mia, {.title = "p" + std::to_string(i)}));
    // made[0] is number 1, which becomes the only closed pull, closed by olga. The next statement
    // gives number 2 the target 'Main', so the filter on refs can be seen to respect letter case.
    world->exec("update repo_pull set status = 'closed', closed_by_id = " + std::to_string(olga.id.value) +
                ", closed_at = now() where id = " + std::to_string(made[0].id.value));
    world->exec("update repo_pull set target_ref = 'Main' where id = " + std::to_string(made[1].id.value));
    const std::string scope = "/teams/core/repos/busy";
    // Returns the numbers in the order of the answer. A failed request is reported and gives an
    // empty list, since parsing an error as a page would throw and end the whole test.
    auto numbers = [&](const std::string& query) {
        auto r = call("GET", scope + "/pulls" + query, tok(carl));
        EXPECT_EQ(r.status, 200) << query << " " << r.body;
        std::vector<std::int64_t> out;
        if (r.status != 200) return out;
        auto page = json(r);
        // Iterates over a member of `page`, which must be a named variable: a temporary inside the
        // loop's header would be destroyed before the first round.
        for (const auto& p : page.at("results").as_array()) out.push_back(p.at("number").as_int64());
        return out;
    };
    struct Case {
        std::string query;
        std::vector<std::int64_t> numbers;
    };
    // Usernames match in any letter case (OLGA, ANN), refs only exactly. An empty created_by
    // matches nobody rather than switching the filter off. Two to a page gives 5,4 then 3,2 then
    // 1; per_page=0 is raised to one pull, `page_num` works like `page`, and `sort` has no effect.
    const std::vector<Case> cases = {
        {"", {5, 4, 3, 2, 1}},
        {"?status=closed", {1}},
        {"?status=open", {5, 4, 3, 2}},
        {"?closed_by=OLGA", {1}},
        {"?created_by=ANN", {4, 2}},
        {"?created_by=", {}},
        {"?target_ref=main", {5, 4, 3, 1}},
        {"?target_ref=Main", {2}},
        {"?merged_by=olga", {}},
        {"?per_page=2", {5, 4}},
        {"?per_page=2&page=3", {1}},
        {"?per_page=2&page_num=2", {3, 2}},
        {"?per_page=0", {5}},
        {"?sort=number", {5, 4, 3, 2, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(numbers(c.query), c.numbers) << c.query;

    // Mia's pulls are 5, 3 and 1, so at two to a page the second page holds the last one: nothing
    // follows, and something precedes. The link back must repeat the filter and the page size, or
    // following it would show a different list.
    auto second = json(call("GET", scope + "/pulls?per_page=2&page=2&created_by=mia", tok(carl)));
    EXPECT_TRUE(second.at("next").is_null());
    ASSERT_FALSE(second.at("previous").is_null());
    std::string prev(second.at("previous").as_string());
    EXPECT_NE(prev.find("created_by=mia"), std::string::npos) << prev;
    EXPECT_NE(prev.find("per_page=2"), std::string::npos) << prev;
    // Five pulls at three to a page leave a second page, so the first has a link forward and none
    // back.
    auto first = json(call("GET", scope + "/pulls?per_page=3", tok(carl)));
    ASSERT_FALSE(first.at("next").is_null());
    EXPECT_NE(std::string(first.at("next").as_string()).find("page=2"), std::string::npos);
    EXPECT_TRUE(first.at("previous").is_null());

    // A status must be given once and exactly. An empty one is refused here, whereas an empty
    // created_by above is accepted as a filter that finds nothing.
    for (const char* q : {"?status=Open", "?status=", "?status=open&status=draft", "?visibility=secret", "?per_page=x"})
        EXPECT_EQ(call("GET", scope + "/pulls" + q, tok(carl)).status, 400) << q;
    // These paths are all bad requests in themselves. The helper revokes carl's token and then
    // makes him inactive, and each time the token's refusal has to come before the 400; it
    // restores both at the end.
    expect_token_refused_first(carl, tok(carl),
                               {scope + "/pulls?status=Open", scope + "/pulls?visibility=secret", scope + "/pulls?per_page=x",
                                scope + "/pulls/abc", scope + "/pulls/4294967297", scope + "/pulls/x/protection"});
    // Uses carl's token once more, so it also shows that the helper has left him and his token in
    // working order.
    EXPECT_EQ(numbers(""), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
}

// Every pull write judges its token in its own first round: a token the store refuses is refused in its own
// words ahead of a fine write, bad input, a missing pull and a refused right, and nothing is stored.
TEST_F(ApiPulls, ARefusedTokenComesFirstOnEveryWriteAndStoresNothing) {
    // Olga's open pull is the target of the updates, status changes and merges below. The branch
    // `topic` is kept free of pulls so that the first create in the list would succeed with a good
    // token.
    open_pull(App, tok(olga), "teams/core/app", "feature", "Olga's");
    world->commit(app, "topic", "topic.txt", "topic\n", "main");
    // The set-up has already stored events, so what counts at the end is that this number has not
    // grown.
    const auto events_before = count("select count(*) as n from event");
    auto create = [](const std::string& source_repo, const std::string& source_ref, const std::string& title) {
        return R"({"source_repo":")" + source_repo + R"(","source_ref":")" + source_ref + R"(","target_ref":"main","title":")" + title +
               "\"}";
    };
    // One character past the bound, taken from the server's own constant, so the text stays just
    // too long when the bound is changed.
    const std::string long_text(core::validation::text_limit::kBody + 1, 'x');
    const std::string v1 = "/api/v1";
    // The rows mix a request that would succeed with ones that fail at different stages: in the
    // JSON reader, at the path, at a missing repository or pull, at the text's bound, at the
    // caller's right. If the token were judged after any of these, that row would answer in other
    // words.
    const std::vector<apitest::RestWrite> writes{
        {"", "POST", v1 + App + "/pulls", create("teams/core/app", "topic", "carl's")},
        {"", "POST", v1 + App + "/pulls", create("teams/core/app", "topic", long_text)},
        {"", "POST", v1 + App + "/pulls", create("a/app", "topic", "bad source")},
        {"", "POST", v1 + App + "/pulls", create("teams/core/app", "gone", "no branch")},
        {"", "POST", v1 + App + "/pulls", R"({"source_repo":"teams/core/app"})"},
        {"", "POST", v1 + "/teams/core/repos/none/pulls", create("teams/core/app", "topic", "no repo")},
        {"", "PUT", v1 + App + "/pulls/1", R"({"title":"carl's now"})"},
        {"", "PUT", v1 + App + "/pulls/1", R"({"body":")" + long_text + "\"}"},
        {"", "PUT", v1 + App + "/pulls/9", R"({"title":"x"})"},
        {"", "PUT", v1 + App + "/pulls/x", R"({"title":"x"})"},
        {"", "PUT", v1 + App + "/pulls/1/status", R"({"status":"closed"})"},
        {"", "PUT", v1 + App + "/pulls/1/status", R"({"status":"Closed"})"},
        {"", "PUT", v1 + App + "/pulls/9/status", R"({"status":"closed"})"},
        {"", "POST", v1 + App + "/pulls/1/merge", "{}"},
        {"", "POST", v1 + App + "/pulls/1/merge", R"({"expected_target_oid":"zz"})"},
        {"", "POST", v1 + App + "/pulls/1/merge", R"({"message":")" + long_text + "\"}"},
        {"", "POST", v1 + App + "/pulls/9/merge", "{}"},
    };
    apitest::expect_rest_refusals_first(*srv, {"carl", tok(carl)}, writes, {"repo_pull", "event"});
    EXPECT_EQ(count("select count(*) as n from repo_pull"), 1);
    // The quote in the title is doubled for SQL, so this looks for "Olga's". Title and status
    // together show that no update, close or merge reached the pull.
    EXPECT_EQ(count("select count(*) as n from repo_pull where title = 'Olga''s' and status = 'open'"), 1);
    EXPECT_EQ(count("select count(*) as n from event"), events_before);
    // With the token good again, the writes answer for themselves.
    EXPECT_EQ(outcome(call("PUT", App + "/pulls/1/status", tok(carl), R"({"status":"closed"})")),
              "403 repo_maintainer_access: Maintainer access required.");
    // The same request that headed the list now succeeds. It would have met the rule of one open
    // pull per pair of branches if a refused create had been stored after all.
    EXPECT_EQ(outcome(call("POST", App + "/pulls", tok(carl), create("teams/core/app", "topic", "carl's"))), "201");
}

// The steps run on one pull, and each starts from the state the one before has left, so they
// cannot be reordered. After them come a clash on reopening, an archived repository and at last a
// merged pull.
TEST_F(ApiPulls, StatusChangesWithTheirEvents) {
    auto side = world->repo(olga, "side", {.team = core.id});
    auto pull = world->pull(side, ann, {.source_ref = "work"});
    const std::string path = "/teams/core/repos/side/pulls/1/status";
    // Sends a title along with the status. The steps compare the answer's title with the original
    // one, which shows that this route takes the status and leaves the rest alone.
    auto set = [&](const std::string& token, const std::string& status) {
        return call("PUT", path, token, R"({"status":")" + status + R"(","title":"ignored"})");
    };
    struct Step {
        std::string token, status, expected, event;
    };
    // From draft to open counts as an update, from closed to open as a reopening. Closing a closed
    // pull is accepted and stores a further event. Ann may reopen a pull that mia closed, because
    // she is its author.
    const std::vector<Step> steps = {
        {tok(ann), "draft", "200", "pull-updated"},
        {tok(ann), "open", "200", "pull-updated"},
        {tok(mia), "closed", "200", "pull-closed"},
        {tok(mia), "closed", "200", "pull-closed"},
        {tok(carl), "open", "403 repo_maintainer_access: Maintainer access required.", ""},
        {tok(ann), "open", "200", "pull-reopened"},
        {tok(ann), "merged", "400 repo_pull_use_merge_endpoint: Use the merge endpoint to merge a pull.", ""},
    };
    for (const auto& s : steps) {
        auto before = count("select count(*) as n from event");
        auto r = set(s.token, s.status);
        EXPECT_EQ(outcome(r), s.expected) << s.status;
        // An empty `event` marks a refused step, which must leave no event. The answer is an error
        // then, so the checks on the pull's members are skipped.
        if (s.event.empty()) {
            EXPECT_EQ(count("select count(*) as n from event"), before);
            continue;
        }
        EXPECT_EQ(count("select count(*) as n from event"), before + 1) << s.status;
        // Events get rising ids, so the one with the highest id is the one this step stored; the
        // count above has already shown that it was one.
        EXPECT_EQ(count("select count(*) as n from event where kind = '" + s.event + "' and id = (select max(id) from event)"), 1)
            << s.status;
        auto v = json(r);
        EXPECT_EQ(str(v, "status"), s.status);
        EXPECT_EQ(str(v, "title"), pull.title);
        // Who closed the pull is kept only while it is closed: reopening sets it back to null. The
        // steps that close are all mia's.
        if (s.status == "closed") EXPECT_EQ(str(v, "closed_by_username"), "mia");
        else EXPECT_EQ(str(v, "closed_by_username"), "null");
    }
    // The author's scope is listed once, also when the author acts.
    EXPECT_EQ(count("select count(*) as n from event where kind = 'pull-reopened' and scopes @> array['user:" +
                    std::to_string(ann.id.value) + "']"),
              1);
    // Status words are exact in letter case. The reader refuses "Closed" with 422, before the
    // rules about states are asked.
    EXPECT_EQ(call("PUT", path, tok(ann), R"({"status":"Closed"})").status, 422);

    // Reopening onto the refs of another open pull is refused and leaves the pull closed.
    EXPECT_EQ(set(tok(ann), "closed").status, 200);
    // Allowed because ann's pull from `work` has just been closed. Now mia's is the open one for
    // these branches, so reopening ann's would make a second, and the answer names the constraint
    // in the store.
    world->pull(side, mia, {.source_ref = "work"});
    EXPECT_EQ(outcome(set(tok(ann), "open")), "409 unique_open_repo_pull_refs: Constraint violation.");
    EXPECT_EQ(str(json(call("GET", "/teams/core/repos/side/pulls/1", tok(ann))), "status"), "closed");

    // The author keeps their rights only while the repository is writable.
    world->alter_repo(side, "status = 'archived'");
    EXPECT_EQ(outcome(set(tok(ann), "draft")), "403 repo_archived: Archived repos are read-only.");
    EXPECT_EQ(outcome(set(tok(mia), "draft")), "403 repo_archived: Archived repos are read-only.");
    // The repository must be writable again, since the last checks are about the merged state and
    // the archived one would otherwise answer.
    world->alter_repo(side, "status = 'active'");
    world->exec("update repo_pull set status = 'merged', merged_by_id = " + std::to_string(olga.id.value) +
                ", merged_at = now(), merge_commit_oid = repeat('a', 40), source_oid_at_merge = repeat('b', 40), "
                "target_oid_before_merge = repeat('c', 40) where id = " +
                std::to_string(pull.id.value));
    // "merged" was answered with the advice to use the merge endpoint while the pull was open; now
    // that it is merged, the read-only rule comes before that one.
    EXPECT_EQ(outcome(set(tok(mia), "merged")), "400 repo_pull_merged_read_only: Merged pulls cannot be modified.");
    // A merged pull is said to be so before the caller's right to change it is asked.
    EXPECT_EQ(outcome(set(tok(carl), "closed")), "400 repo_pull_merged_read_only: Merged pulls cannot be modified.");
}

TEST_F(ApiPulls, UpdateGatesFollowUpsAndVisibleNamesOnly) {
    // The pull comes from a fork of ann's, which separates two rights: mia may maintain the target
    // but has no write access to the source repository. The two branches in the fork give the
    // source something to move between.
    auto fork = world->repo(ann, "upd-fork", {.on_disk = true, .empty = true});
    copy_main(app, fork);
    auto one_tip = world->commit(fork, "one", "one.txt", "1\n", "main");
    auto two_tip = world->commit(fork, "two", "two.txt", "2\n", "main");
    auto pull = open_pull(App, tok(ann), "ann/upd-fork", "one", "first");
    auto number = std::to_string(pull.at("number").as_int64());
    const std::string path = App + "/pulls/" + number;
    // The number is unique only within its target repository, so both are needed to find the row's
    // id.
    auto pull_id =
        count("select id as n from repo_pull where number = " + number + " and target_repo_id = " + std::to_string(app.id.value));
    // One approval by olga and one change request by mia, stored directly. They are the only
    // reviews in this world, so the counts below can do without naming the pull.
    world->exec("insert into repo_pull_review (repo_pull_id, created_by_id, status) values (" + std::to_string(pull_id) + ", " +
                std::to_string(olga.id.value) + ", 'approved'), (" + std::to_string(pull_id) + ", " + std::to_string(mia.id.value) +
                ", 'changes')");

    struct Case {
        std::string token, body, expected;
    };
    // Mia may retitle the pull but not touch its source ref, even to the value it already has. A
    // null title is accepted and, as the read after the loop shows, leaves the title as it was.
    const std::vector<Case> cases = {
        {tok(carl), R"({"title":"x"})", "403 repo_maintainer_access: Maintainer access required."},
        {tok(mia), R"({"source_ref":"one"})", "403 repo_pull_ref_write_access: Write access to pull ref required."},
        {tok(mia), R"({"title":"retitled by @olga"})", "200"},
        {tok(mia), R"({"title":null})", "200"},
        {tok(mia), R"({"visibility":"Public"})", "422"},
    };
    for (const auto& c : cases) {
        auto r = call("PUT", path, c.token, c.body);
        // For a body the reader refuses, only the status is compared; for the rest, the full
        // words.
        EXPECT_EQ(r.status == 422 ? std::string("422") : outcome(r), c.expected) << c.body;
    }
    EXPECT_EQ(str(json(call("GET", path, tok(ann))), "title"), "retitled by @olga");
    // The two accepted updates each stored an event, the one with the null title included, while
    // the refused ones stored none.
    EXPECT_EQ(count("select count(*) as n from event where kind = 'pull-updated'"), 2);
    EXPECT_EQ(count("select count(*) as n from event where kind = 'user-mention' and summary->>'mentioned_username' = 'olga'"), 1);
    // The same ref again changes nothing that follows a move.
    EXPECT_EQ(call("PUT", path, tok(ann), R"({"source_ref":"one"})").status, 200);
    // Ann sent the ref the pull already had. The approval survives, so the reset depends on a real
    // change and not on the member being present.
    EXPECT_EQ(count("select count(*) as n from repo_pull_review where status = 'approved'"), 1);

    // Moving the source: approvals go back to open, change requests stay, the hidden head follows.
    EXPECT_EQ(rev(app, "refs/pulls/" + number + "/head"), one_tip);
    // This time the branch differs. Approvals were given to the old commits, so they lapse, while
    // the request for changes stays in force; the hidden head in the target has to move from the
    // tip of `one` to that of `two`.
    EXPECT_EQ(call("PUT", path, tok(ann), R"({"source_ref":"two"})").status, 200);
    EXPECT_EQ(count("select count(*) as n from repo_pull_review where status = 'approved'"), 0);
    EXPECT_EQ(count("select count(*) as n from repo_pull_review where status = 'changes'"), 1);
    EXPECT_EQ(rev(app, "refs/pulls/" + number + "/head"), two_tip);
    EXPECT_EQ(str(json(call("GET", path, tok(ann))), "current_source_oid"), two_tip);

    // A changed ref must name a branch of its repository: revision syntax, hidden heads and ids are refused,
    // and the pull keeps its branch and its hidden head.
    for (const std::string& name : std::vector<std::string>{"two~1", ":/change", "refs/pulls/1/head", "HEAD@{0}", one_tip, "nope"}) {
        // Several of these would mean something to Git as a revision: "two~1" is the commit before
        // the tip, and the last but one is a real commit id. They are refused because the name is
        // looked up as a branch, and the message repeats it as sent.
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome(call("PUT", path, tok(ann), R"({"source_ref":")" + name + "\"}")),
                  "400 source_ref_not_found: Source branch '" + name + "' does not exist in source repo.");
        // The pull is read again after each refusal, so a name that was refused in words but
        // stored all the same would be found with the name that caused it.
        EXPECT_EQ(str(json(call("GET", path, tok(ann))), "current_source_oid"), two_tip);
        EXPECT_EQ(rev(app, "refs/pulls/" + number + "/head"), two_tip);
    }
    EXPECT_EQ(outcome(call("PUT", path, tok(ann), R"({"target_ref":"gone"})")),
              "400 target_ref_not_found: Target branch 'gone' does not exist in target repo.");

    // Refs of one repository may not be equal; visibility follows the repository's rules.
    auto same = open_pull(App, tok(mia), "teams/core/app", "feature", "same");
    auto same_path = App + "/pulls/" + std::to_string(same.at("number").as_int64());
    // A change of one ref is judged together with the other, stored one: the source becomes `main`
    // while the target already is.
    EXPECT_EQ(outcome(call("PUT", same_path, tok(mia), R"({"source_ref":"main"})")),
              "409 constraint_violation: source and target refs must not be identical within the same repo");
    // Names that are one branch but for letter case are refused as the same, before either is looked up.
    for (const std::string change : {R"({"source_ref":"MAIN"})", R"({"target_ref":"Feature"})", R"({"source_ref":"x","target_ref":"X"})"})
        EXPECT_EQ(outcome(call("PUT", same_path, tok(mia), change)),
                  "409 constraint_violation: source and target refs must not be identical within the same repo")
            << change;
    EXPECT_EQ(str(json(call("GET", same_path, tok(mia))), "source_ref"), "feature");
    // Moving an open pull onto the refs of another open pull names the rule it breaks, and changes nothing.
    world->commit(app, "second", "second.txt", "second\n", "main");
    // A second open pull within the repository, on a branch of its own. The two attempts below try
    // to move it onto refs that another open pull holds.
    auto other = open_pull(App, tok(mia), "teams/core/app", "second", "other");
    auto other_path = App + "/pulls/" + std::to_string(other.at("number").as_int64());
    EXPECT_EQ(outcome(call("PUT", other_path, tok(mia), R"({"source_ref":"feature"})")),
              "409 unique_open_repo_pull_refs: Constraint violation.");
    // Also when that other pull's branch is gone since: the clash is what the move meets first.
    world->commit(app, "doomed", "doomed.txt", "doomed\n", "main");
    open_pull(App, tok(mia), "teams/core/app", "doomed", "doomed");
    // Deletes the branch behind the server's back, in its own directory, while the pull from it
    // stays open. The move to "doomed" then has two faults, a clash and a missing branch, and the
    // clash has to be the answer.
    vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(app)) + " branch -D doomed");
    EXPECT_EQ(outcome(call("PUT", other_path, tok(mia), R"({"source_ref":"doomed"})")),
              "409 unique_open_repo_pull_refs: Constraint violation.");
    EXPECT_EQ(str(json(call("GET", other_path, tok(mia))), "source_ref"), "second");
    auto secret = world->repo(carl, "sec", {.visibility = RepoVisibility::Private});
    world->pull(secret, carl, {.visibility = models::RepoPullVisibility::Private});
    EXPECT_EQ(outcome(call("PUT", "/users/carl/repos/sec/pulls/1", tok(carl), R"({"visibility":"public"})")),
              "409 private_repo_pull_visibility: Pulls on private repos cannot be made public.");
}

// Reads the protection status and tries the merge at each stage of one rule, which is changed in
// the store as the test goes on. The reason in the status and the refusal of the merge must be the
// same text.
TEST_F(ApiPulls, ProtectionStatusAndTheMergeGateJudgeAlike) {
    auto gate = world->repo(olga, "gate", {.team = core.id, .on_disk = true});
    auto tip = world->commit(gate, "topic", "t.txt", "t\n", "main");
    // The rule asks for one approval and a fast-forward. The branch starts from the current
    // `main`, so the second is met from the start and the approval is what the pull waits for.
    auto rule = protect(gate, {.branch_pattern = "main", .require_fastforward = true, .require_num_approvals = 1});
    const std::string scope = "/teams/core/repos/gate";
    auto pull = open_pull(scope, tok(mia), "teams/core/gate", "topic");
    // Asks as a given user, because the answer depends on the caller once owners are treated
    // differently. It returns the parsed answer by value, so references must be taken into a
    // variable that holds it.
    auto status = [&](const std::string& token) { return json(call("GET", scope + "/pulls/1/protection", token)); };

    auto pending = status(tok(olga));
    EXPECT_EQ(keys(pending),
              (std::vector<std::string>{"pull_number", "target_ref", "status", "merge_blocked", "merge_blocked_reason", "rules"}));
    EXPECT_EQ(str(pending, "status"), "pending");
    EXPECT_TRUE(pending.at("merge_blocked").as_bool());
    EXPECT_EQ(str(pending, "merge_blocked_reason"), "0/1 approvals recorded.");
    const auto& checks = pending.at("rules").as_array().at(0).at("checks").as_array();
    // Stops before the index below if the list has another length. The check at index 2 is the
    // fast-forward, already met, which is why the overall reason speaks of approvals alone.
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_EQ(str(checks[2], "detail"), "Fast-forward merge is available.");
    EXPECT_EQ(outcome(call("POST", scope + "/pulls/1/merge", tok(olga), "{}")),
              "409 repo_pull_merge_branch_protection: 0/1 approvals recorded.");

    // The author's own approval does not count without listed approvers; a member's change request fails it.
    world->exec("insert into repo_pull_review (repo_pull_id, created_by_id, status) select id, " + std::to_string(mia.id.value) +
                ", 'approved' from repo_pull where target_repo_id = " + std::to_string(gate.id.value));
    // Mia's approval is stored, but she is the pull's author, so the count stays at 0 of 1.
    EXPECT_EQ(str(status(tok(olga)), "merge_blocked_reason"), "0/1 approvals recorded.");
    world->exec("insert into repo_pull_review (repo_pull_id, created_by_id, status) select id, " + std::to_string(root.id.value) +
                ", 'changes' from repo_pull where target_repo_id = " + std::to_string(gate.id.value));
    // A change request turns "pending" into "failed", and both reasons are given, one after the
    // other. The reviewer is told by username.
    auto failed = status(tok(olga));
    EXPECT_EQ(str(failed, "status"), "failed");
    EXPECT_EQ(str(failed, "merge_blocked_reason"), "0/1 approvals recorded. Changes requested by staffer.");
    // The same review becomes an approval, and root is not the author, so the count reaches 1 of
    // 1. From here the rule is met until the next change to it.
    world->exec("update repo_pull_review set status = 'approved' where created_by_id = " + std::to_string(root.id.value));

    // Owner merge: pending for a member, satisfied by the team's owner; a bypass hides the rule from the owner.
    world->exec("update branch_protection set require_owner_merge = true where id = " + std::to_string(rule.id));
    // The approval is in place, so the owner's merge is the only thing left to ask for, and the
    // reason says just that. For olga the same rule on the same pull is satisfied.
    EXPECT_EQ(str(status(tok(mia)), "merge_blocked_reason"), "Only the repo owner can merge this pull.");
    EXPECT_EQ(outcome(call("POST", scope + "/pulls/1/merge", tok(mia), "{}")),
              "409 repo_pull_merge_branch_protection: Only the repo owner can merge this pull.");
    EXPECT_EQ(str(status(tok(olga)), "status"), "ok");
    // Five approvals could not be met, so olga's "ok" can come only from the bypass: the rule
    // drops out of her answer altogether. Mia is still judged by it and stays pending.
    world->exec("update branch_protection set allow_owner_bypass = true, require_num_approvals = 5 where id = " + std::to_string(rule.id));
    auto bypassed = status(tok(olga));
    EXPECT_EQ(str(bypassed, "status"), "ok");
    EXPECT_TRUE(bypassed.at("rules").as_array().empty());
    EXPECT_EQ(str(status(tok(mia)), "status"), "pending");

    // Guards that are no commit ids are refused before anything is judged or merged, never taken as no guard.
    const std::string guard = "400 validation_error: expected_target_oid must be a commit id of 40 hexadecimal digits.";
    // Near misses on length (39 and 41) and on the alphabet ('g'), a branch name, and a very long
    // text. Olga could merge at this moment, so a guard that was ignored would show as a finished
    // merge.
    for (const std::string& bad :
         {std::string("main"), std::string(39, 'a'), std::string(41, 'a'), std::string(40, 'g'), std::string(900000, 'a')})
        EXPECT_EQ(outcome(call("POST", scope + "/pulls/1/merge", tok(olga), R"({"expected_target_oid":")" + bad + R"("})")), guard)
            << bad.size();
    EXPECT_EQ(outcome(call("POST", scope + "/pulls/1/merge", tok(olga), R"({"expected_source_oid":"HEAD"})")),
              "400 validation_error: expected_source_oid must be a commit id of 40 hexadecimal digits.");
    // Forty times 'A' passes the check of the form, since upper-case digits are hexadecimal too.
    // It is then compared with the actual commit, does not match, and the merge is refused as
    // stale.
    EXPECT_EQ(outcome(call("POST", scope + "/pulls/1/merge", tok(olga), R"({"expected_source_oid":")" + std::string(40, 'A') + R"("})")),
              "409 repo_pull_merge_stale: Target ref has changed since the merge was initiated.");

    // Read before the merge, because afterwards `main` names the new commit and the old one could
    // no longer be compared.
    auto before_main = rev(gate, "main");
    auto merged = call("POST", scope + "/pulls/1/merge", tok(olga), "{}");
    ASSERT_EQ(merged.status, 200) << merged.body;
    auto answer = json(merged);
    EXPECT_EQ(keys(answer), (std::vector<std::string>{"pull", "merge_mode"}));
    EXPECT_EQ(str(answer, "merge_mode"), "fast_forward");
    const auto& done = answer.at("pull");
    EXPECT_EQ(str(done, "status"), "merged");
    EXPECT_EQ(str(done, "merged_by_username"), "olga");
    // In a fast-forward no commit is made: `main` simply moves to the tip of `topic`. The merge
    // commit and the source commit are therefore the same id.
    EXPECT_EQ(str(done, "merge_commit_oid"), tip);
    EXPECT_EQ(str(done, "source_oid_at_merge"), tip);
    EXPECT_EQ(str(done, "target_oid_before_merge"), before_main);
    // Reads the result through a clone over HTTP, so what is checked is what the server gives to a
    // client and not just the files in its directory.
    EXPECT_EQ(fetched_tip("/teams/core/gate.git", "olga", tok(olga), "main"), tip);
    // The merge counts as a push to the target branch as well. The event has to hold the commits
    // before and after and the full name of the ref.
    EXPECT_EQ(count("select count(*) as n from event where kind = 'repo-branch-pushed' and summary->>'old_oid' = '" + before_main +
                    "' and summary->>'new_oid' = '" + tip + "' and summary->>'ref_name' = 'refs/heads/main'"),
              1);
    EXPECT_EQ(count("select count(*) as n from event where kind = 'pull-merged' and summary->>'team_slug' = 'core'"), 1);
    // Merged pulls are no longer judged, and are merged once.
    auto after = status(tok(mia));
    // The list of rules is empty for mia too, whom they blocked before: for a merged pull there is
    // nothing left to judge.
    EXPECT_EQ(str(after, "status"), "ok");
    EXPECT_TRUE(after.at("rules").as_array().empty());
    EXPECT_EQ(outcome(call("POST", scope + "/pulls/1/merge", tok(olga), "{}")),
              "409 repo_pull_already_merged: This pull has already been merged.");
    // A source that moves on after the merge shows in the detail.
    auto later = world->commit(gate, "topic", "t2.txt", "more\n");
    auto detail = json(call("GET", scope + "/pulls/1", tok(ann)));
    EXPECT_EQ(str(detail, "current_source_oid"), later);
    // The branch got a further commit after the merge, so its tip no longer equals the source
    // commit recorded then. The merged commit itself stays as it was.
    EXPECT_TRUE(detail.at("source_branch_advanced_after_merge").as_bool());
    (void)pull;
}

TEST_F(ApiPulls, TheOwnerABranchRuleAsksForIsTheCreatorOrATeamOwnerAndNeverStaffAsSuch) {
    // Mia created the repository but is only a member of its team; Olga owns the team; the staff user is in no
    // team, and being staff makes nobody the owner a merge asks for.
    auto made = world->repo(mia, "made", {.team = core.id, .on_disk = true});
    world->commit(made, "topic", "t.txt", "t\n", "main");
    // Without the fast-forward and without approvals, the owner's merge is the only demand, so a
    // reason or its absence can be traced to who is asking.
    protect(made, {.branch_pattern = "main", .require_fastforward = false, .require_owner_merge = true});
    const std::string scope = "/teams/core/repos/made";
    open_pull(scope, tok(mia), "teams/core/made", "topic");
    // A null reason becomes "none", which lets the users be compared as plain texts.
    auto reason = [&](const std::string& token) {
        auto j = json(call("GET", scope + "/pulls/1/protection", token));
        return j.at("merge_blocked_reason").is_null() ? std::string("none") : str(j, "merge_blocked_reason");
    };
    EXPECT_EQ(reason(tok(root)), "Only the repo owner can merge this pull.");
    EXPECT_EQ(outcome(call("POST", scope + "/pulls/1/merge", tok(root), "{}")),
              "409 repo_pull_merge_branch_protection: Only the repo owner can merge this pull.");
    EXPECT_EQ(reason(tok(olga)), "none");
    EXPECT_EQ(reason(tok(mia)), "none");
    // Carries out what the status promised: mia is a plain member of the team, but as the
    // repository's creator she passes as its owner.
    auto merged = call("POST", scope + "/pulls/1/merge", tok(mia), "{}");
    EXPECT_EQ(merged.status, 200) << merged.body;
}

// Two pulls from one fork against a target that has moved on: one merges with a merge commit, the
// other touches the same file as the target. The order of the commits below creates both
// situations.
TEST_F(ApiPulls, MergesFromAForkWithAMergeCommitAndRefusesConflicts) {
    auto base = world->repo(olga, "base", {.team = core.id, .on_disk = true});
    auto fork = world->repo(ann, "base-fork", {.on_disk = true, .empty = true});
    // Copied before the target gets new commits. The fork's branches thus start from the old
    // `main`, and neither pull can be a fast-forward later.
    copy_main(base, fork);
    auto fix = world->commit(fork, "fix", "fix.txt", "fix\n", "main");
    // Writes README.md in the fork, and after the pulls are opened the target writes the same file
    // with other content. That is the conflict; `fix` adds a file of its own and meets none.
    auto clash = world->commit(fork, "clash", "README.md", "theirs\n", "main");
    auto moved = world->commit(base, "main", "other.txt", "other\n");
    const std::string scope = "/teams/core/repos/base";
    open_pull(scope, tok(ann), "ann/base-fork", "fix", "fix");
    open_pull(scope, tok(ann), "ann/base-fork", "clash", "clash");
    world->commit(base, "main", "README.md", "ours\n");
    // The target's last commit before any merge. It serves as the value that must not change on a
    // conflict, as the guard for the real merge, and as a commit the merge must differ from.
    auto main_before = rev(base, "main");

    struct Case {
        std::string token, path, body, expected;
    };
    // Ann is the author, but merging needs maintainer access. Carl asks for pull 77, which does
    // not exist, and hears of his missing access, while olga hears of the missing pull: the right
    // is checked before the number.
    const std::vector<Case> refusals = {
        {tok(ann), "/pulls/1/merge", "{}", "403 repo_maintainer_access: Maintainer access required."},
        {tok(carl), "/pulls/77/merge", "{}", "403 repo_maintainer_access: Maintainer access required."},
        {tok(olga), "/pulls/77/merge", "{}", "404 not_found: repo pull number '77' not found for repo 'base'."},
        {tok(olga), "/pulls/1/merge", R"({"expected_target_oid":"0000000000000000000000000000000000000001"})",
         "409 repo_pull_merge_stale: Target ref has changed since the merge was initiated."},
        {tok(olga), "/pulls/1/merge", R"({"message":5})", "422"},
    };
    for (const auto& c : refusals) {
        auto r = call("POST", scope + c.path, c.token, c.body);
        EXPECT_EQ(r.status == 422 ? std::string("422") : outcome(r), c.expected) << c.path << " " << c.body;
    }

    // The refusal also lists the files in conflict, so a client can show them. README.md is the
    // only file changed on both sides.
    auto conflict = call("POST", scope + "/pulls/2/merge", tok(olga), "{}");
    EXPECT_EQ(error_of(conflict), "409 repo_pull_merge_content_conflict: Merge has unresolved file conflicts.");
    ASSERT_EQ(conflict.status, 409);
    ASSERT_TRUE(json(conflict).as_object().contains("conflict_paths"));
    EXPECT_EQ(json(conflict).at("conflict_paths").as_array().size(), 1u);
    EXPECT_EQ(std::string(json(conflict).at("conflict_paths").as_array()[0].as_string()), "README.md");
    // A conflict must leave no trace: `main`, the pull's status, the events and the hidden head
    // are checked in turn. The hidden head is still needed, as the pull remains open and can be
    // merged later.
    EXPECT_EQ(rev(base, "main"), main_before);
    EXPECT_EQ(str(json(call("GET", scope + "/pulls/2", tok(olga))), "status"), "open");
    EXPECT_EQ(count("select count(*) as n from event where kind in ('pull-merged', 'repo-branch-pushed')"), 0);
    EXPECT_EQ(rev(base, "refs/pulls/2/head"), clash);

    // An abbreviated expectation is refused, never taken as none; the full id guards the merge.
    EXPECT_EQ(call("POST", scope + "/pulls/1/merge", tok(olga), R"({"expected_target_oid":")" + main_before.substr(0, 7) + "\"}").status,
              400);
    // The full id matches the current `main`, so the guard lets the merge through.
    auto merged = call("POST", scope + "/pulls/1/merge", tok(olga), R"({"expected_target_oid":")" + main_before + "\"}");
    ASSERT_EQ(merged.status, 200) << merged.body;
    auto answer = json(merged);
    EXPECT_EQ(str(answer, "merge_mode"), "merge_commit");
    // The sides have diverged, so the merge is a new commit, equal neither to the tip of the
    // fork's branch nor to the target's former commit.
    auto merge_commit = str(answer.at("pull"), "merge_commit_oid");
    EXPECT_NE(merge_commit, fix);
    EXPECT_NE(merge_commit, main_before);
    // After the merge the hidden head is removed, since the commits can now be reached from
    // `main`. Pull 2 kept its own after the conflict.
    EXPECT_EQ(rev(base, "refs/pulls/1/head"), "");
    EXPECT_EQ(fetched_tip("/teams/core/base.git", "mia", tok(mia), "main"), merge_commit);
    auto message = vtest::git_cli::run("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(base)) + " log -1 --format=%s main").out;
    // No message was sent, so this is the server's own. Its two ends are compared and the middle
    // is left open.
    EXPECT_TRUE(message.starts_with("Merge ") && message.ends_with(" into main\n")) << message;
    (void)moved;
}

// Once the merge has moved its branch, a failure no longer undoes it in Git. Each fault is made in the
// store (or on disk) for one pull: a refused record answers the store's failure and a commit that fails is
// logged with what the branch now holds; a lost event or a hidden head that will not go is only logged, and
// the merge stands.
TEST_F(ApiPulls, AMergeAfterItsBranchMovedAnswersAndLogsEachLateFailure) {
    // `fault` is SQL to run just before the merge, or empty when the fault is on disk. `told` is a
    // pattern for the expected log line: `*` fits any text, and the names in braces are filled in
    // once they are known. An empty `told` means that no warning is expected.
    struct Case {
        std::string name, fault, answer, told;
        bool from_fork = false;
    };
    // The first two differ in when the store fails. A plain trigger refuses the update at once; a
    // deferred constraint trigger lets it pass and raises only at the commit. Both come after the
    // branch has moved, and both answer 500. The function has the same name throughout, so each
    // case must be cleared before the next.
    const std::vector<Case> cases = {
        {"record",
         "create function late_fault() returns trigger language plpgsql as $$ begin "
         "if new.status::text = 'merged' then raise exception 'record refused'; end if; return new; end $$; "
         "create trigger late_fault before update on repo_pull for each row execute function late_fault();",
         "500 db_error: An internal error occurred.", ""},
        {"commit",
         "create function late_fault() returns trigger language plpgsql as $$ begin "
         "raise exception 'commit refused'; end $$; "
         "create constraint trigger late_fault after update on repo_pull deferrable initially deferred "
         "for each row when (new.status::text = 'merged') execute function late_fault();",
         "500 db_error: An internal error occurred.",
         "WARN voskarn::ops::pull_merge: git ref updated but db commit failed for pull merge repo_uuid={repo} pull_number={n} "
         "target_ref=main merge_oid={merge}"},
        {"event",
         "create function late_fault() returns trigger language plpgsql as $$ begin "
         "if new.kind = 'repo-branch-pushed' then raise exception 'event refused'; end if; return new; end $$; "
         "create trigger late_fault before insert on event for each row execute function late_fault();",
         "200", "WARN voskarn::ops::unit_of_work: could not store an event kind=repo-branch-pushed error=*event refused*"},
        {"hidden head", "", "200",
         "WARN voskarn::ops::pull_merge: failed to delete hidden pull ref after merge repo_uuid={repo} pull_number={n} error=*", true},
    };
    auto fork = world->repo(ann, "app-late", {.on_disk = true, .empty = true});
    copy_main(app, fork);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // A branch per case, named by its index (late0 to late3). Some faults leave the pull
        // unmerged in the store, and a shared name could then clash with the pull of an earlier
        // case.
        const std::string branch = "late" + std::to_string(i);
        const auto& source = c.from_fork ? fork : app;
        world->commit(source, branch, branch + ".txt", branch + "\n", "main");
        auto p = c.from_fork ? open_pull(App, tok(ann), "ann/app-late", branch, branch)
                             : open_pull(App, tok(mia), "teams/core/app", branch, branch);
        // open_pull() answers null when the create failed, and reading a number from that would
        // throw; this ends the test with a clear message instead.
        ASSERT_TRUE(p.is_object());
        const std::string n = std::to_string(p.at("number").as_int64());
        // A lock beside the hidden head keeps it from being removed, as another writer holding it would.
        const std::string held = world->repo_dir(app) + "/refs/pulls/" + n + "/head.lock";
        if (c.from_fork) {
            // Makes sure that there is a hidden head to remove. Without one, the lock would hold
            // up nothing and the expected warning would never have a cause.
            ASSERT_NE(rev(app, "refs/pulls/" + n + "/head"), "");
            vtest::git_cli::sh("touch " + vtest::git_cli::quote(held));
        }
        // Set only after the pull was opened, so the trigger meets the merge and none of the steps
        // that prepare it.
        if (!c.fault.empty()) world->exec(c.fault);
        const auto main_before = rev(app, "main");
        // The server's output grows through the test. Its length is noted here so that only the
        // lines written from now on are searched, not those of earlier cases.
        const std::size_t log_from = srv->output().size();
        auto merged = call("POST", App + "/pulls/" + n + "/merge", tok(olga), "{}");
        // `cascade` takes the trigger along with its function. This and the removal of the lock
        // come before the checks, so a failed check cannot leave a fault in place for the next
        // case.
        if (!c.fault.empty()) world->exec("drop function late_fault() cascade");
        if (c.from_fork) std::filesystem::remove(held);
        EXPECT_EQ(outcome(merged), c.answer) << merged.body;
        const auto merge = rev(app, "main");
        // Holds for all four cases, also where the answer was 500: Git has moved, and the failure
        // in the store does not move it back.
        EXPECT_NE(merge, main_before) << "the branch keeps the merge";
        const std::string said = srv->output().substr(log_from);
        // For a refused record the error in the answer is all there is; the log must hold no line
        // that starts with WARN or ERROR.
        if (c.told.empty()) {
            EXPECT_EQ(vtest::lines_fitting(said, "WARN *").size() + vtest::lines_fitting(said, "ERROR *").size(), 0u) << said;
            continue;
        }
        std::string told = c.told;
        // The commit is known only after the merge, so the pattern is completed here. One place is
        // replaced for each name, which is enough since no pattern uses a name twice; one that
        // does not occur is passed over.
        for (auto [key, value] : {std::pair<std::string, std::string>{"{repo}", app.uuid.to_string()}, {"{n}", n}, {"{merge}", merge}})
            if (auto at = told.find(key); at != std::string::npos) told.replace(at, key.size(), value);
        EXPECT_EQ(vtest::lines_fitting(said, told).size(), 1u) << told << "\n" << said;
    }
}

// The follow-ups of a pull's creation and of a change of its source branch run after the answer is settled:
// a hidden head that cannot be written, or approvals that cannot be reset, are logged and the pull is
// answered as made or changed.
TEST_F(ApiPulls, FollowUpsThatFailAreLoggedAndTheAnswerStands) {
    auto fork = world->repo(ann, "app-follow", {.on_disk = true, .empty = true});
    copy_main(app, fork);
    // One branch for each position a pull from the fork takes in this test: f1 for the new pull,
    // f2 and f3 for the one that moves. The two in `app` itself do the same for the pull within
    // the repository.
    for (const char* b : {"f1", "f2", "f3"}) world->commit(fork, b, std::string(b) + ".txt", "x\n", "main");
    world->commit(app, "own1", "own1.txt", "x\n", "main");
    world->commit(app, "own2", "own2.txt", "x\n", "main");
    const std::string uuid = app.uuid.to_string();
    // Foretells the number the next pull will get, because the lock has to be in place before the
    // pull exists. It counts within the target repository, and an empty one gives 1.
    const auto next = [&] {
        return std::to_string(
            count("select coalesce(max(number), 0) + 1 as n from repo_pull where target_repo_id = " + std::to_string(app.id.value)));
    };
    // Git takes a lock file next to a ref before writing it, so an existing head.lock makes the
    // write fail. The directory has to be made first, as a pull not yet opened has none. The
    // caller gets the path back and must remove the file.
    const auto lock_head = [&](const std::string& n) {
        const std::string held = world->repo_dir(app) + "/refs/pulls/" + n + "/head.lock";
        std::filesystem::create_directories(std::filesystem::path(held).parent_path());
        vtest::git_cli::sh("touch " + vtest::git_cli::quote(held));
        return held;
    };
    // Gives the number of fitting lines together with the text that was searched, so a failed
    // check can print what the server really said.
    const auto told = [&](std::size_t from, const std::string& pattern) {
        const std::string said = srv->output().substr(from);
        return std::make_pair(vtest::lines_fitting(said, pattern).size(), said);
    };

    // A new pull from a fork whose hidden head cannot be written.
    {
        const std::string n = next();
        const std::string held = lock_head(n);
        const std::size_t from = srv->output().size();
        auto made = call("POST", App + "/pulls", tok(ann),
                         R"({"source_repo":"ann/app-follow","source_ref":"f1","target_ref":"main","title":"locked head"})");
        // Removed before the checks, so that a failure among them leaves no lock behind.
        std::filesystem::remove(held);
        EXPECT_EQ(outcome(made), "201") << made.body;
        auto [lines, said] = told(from, "WARN voskarn::ops::*: failed to sync hidden pull ref repo_uuid=" + uuid + " pull_number=" + n +
                                            " source_ref=f1 error=*");
        EXPECT_EQ(lines, 1u) << said;
        // The pull was answered as made, yet its hidden head is absent. This proves that the lock
        // really prevented the write and that the warning is not about something else.
        EXPECT_EQ(rev(app, "refs/pulls/" + n + "/head"), "");
    }
    // A fork pull moved to another source branch while its hidden head is held.
    {
        auto p = open_pull(App, tok(ann), "ann/app-follow", "f2", "moving");
        const std::string n = std::to_string(p.at("number").as_int64());
        // Locked only after the pull was opened, so its first hidden head was written as usual and
        // the failure belongs to the change of branch.
        const std::string held = lock_head(n);
        const std::size_t from = srv->output().size();
        auto moved = call("PUT", App + "/pulls/" + n, tok(ann), R"({"source_ref":"f3"})");
        std::filesystem::remove(held);
        EXPECT_EQ(outcome(moved), "200") << moved.body;
        if (moved.status == 200) { EXPECT_EQ(str(json(moved), "source_ref"), "f3"); }
        auto [lines, said] = told(from, "WARN voskarn::ops::*: failed to sync hidden pull ref after source ref change repo_uuid=" + uuid +
                                            " pull_number=" + n + " source_ref=f3 error=*");
        EXPECT_EQ(lines, 1u) << said;
    }
    // A pull within the repository whose approvals the store will not reset.
    {
        auto p = open_pull(App, tok(mia), "teams/core/app", "own1", "approved");
        const std::string n = std::to_string(p.at("number").as_int64());
        // The approval goes in before the trigger, and through the API. Olga gives it because the
        // pull is mia's. Without an approval there would be no row to reset and the trigger would
        // not fire.
        ASSERT_EQ(call("POST", App + "/pulls/" + n + "/reviews", tok(olga), R"({"status":"approved","body":"fine"})").status, 201);
        // Refuses updates of reviews and nothing else, so the pull's own row can still be changed
        // to the new source.
        world->exec(
            "create function refuse_reset() returns trigger language plpgsql as $$ begin raise exception 'reset refused'; end $$; "
            "create trigger refuse_reset before update on repo_pull_review for each row execute function refuse_reset();");
        const std::size_t from = srv->output().size();
        auto moved = call("PUT", App + "/pulls/" + n, tok(mia), R"({"source_ref":"own2"})");
        world->exec("drop function refuse_reset() cascade");
        EXPECT_EQ(outcome(moved), "200") << moved.body;
        auto [lines, said] =
            told(from, "WARN voskarn::ops::*: failed to reset pull review approvals after source ref change repo_uuid=" + uuid +
                           " pull_number=" + n + " error=*reset refused*");
        EXPECT_EQ(lines, 1u) << said;
        // The pull now points at `own2`, but the approval given for `own1` is still there, as the
        // reset was undone with its error. The warning is the only sign of it.
        EXPECT_EQ(
            count("select count(*) as n from repo_pull_review r join repo_pull p on p.id = r.repo_pull_id where r.status = 'approved' "
                  "and p.number = " +
                  n + " and p.target_repo_id = " + std::to_string(app.id.value)),
            1);
    }
}

// Either request may win, so the test accepts both outcomes but requires the two answers, the
// stored status and the branch to tell the same story. Several rounds give both orders a chance to
// occur.
TEST_F(ApiPulls, AMergeRacingACloseEndsMergedOrClosedNeverBoth) {
    auto race = world->repo(olga, "race", {.team = core.id, .on_disk = true});
    const std::string scope = "/teams/core/repos/race";
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        std::string branch = "r" + std::to_string(i);
        // Built on the present `main`, which an earlier round may have moved. The merge is
        // therefore a fast-forward in every round, and `main` must equal this tip when the merge
        // wins.
        auto tip = world->commit(race, branch, branch + ".txt", branch + "\n", "main");
        auto p = open_pull(scope, tok(mia), "teams/core/race", branch);
        std::string path = scope + "/pulls/" + std::to_string(p.at("number").as_int64());
        auto main_before = rev(race, "main");
        // Each thread writes one of these, and they are read after both joins, so no lock is
        // needed.
        vtest::HttpResponse merged, closed;
        std::thread merger([&] { merged = call("POST", path + "/merge", tok(olga), "{}"); });
        std::thread closer([&] { closed = call("PUT", path + "/status", tok(mia), R"({"status":"closed"})"); });
        merger.join();
        closer.join();
        // Asked once both requests are answered, so it is the final state and not one seen in
        // between.
        auto final_status = str(json(call("GET", path, tok(olga))), "status");
        // If the merge wins, the close meets a merged pull and is refused, and the branch has
        // moved. If the close wins, the merge finds the pull no longer open and the branch must be
        // untouched; a merge that moved it first would be caught by the last check.
        if (merged.status == 200) {
            EXPECT_EQ(final_status, "merged");
            EXPECT_EQ(outcome(closed), "400 repo_pull_merged_read_only: Merged pulls cannot be modified.");
            EXPECT_EQ(rev(race, "main"), tip);
        } else {
            EXPECT_EQ(outcome(merged), "400 repo_pull_merge_requires_open: Only open pulls can be merged.");
            EXPECT_EQ(closed.status, 200) << closed.body;
            EXPECT_EQ(final_status, "closed");
            EXPECT_EQ(rev(race, "main"), main_before);
        }
    }
}

// The relation between a fork and its upstream is read by its own id. Two are stored: one between
// ann's private copy and the public `app`, and one between two private repositories of carl's.
TEST_F(ApiPulls, ForkRelationByItsUuid) {
    auto priv = world->repo(carl, "up", {.visibility = RepoVisibility::Private});
    auto fork = world->repo(carl, "up-fork", {.visibility = RepoVisibility::Private});
    auto pub_fork = world->repo(ann, "app-copy", {.visibility = RepoVisibility::Private});
    // Inserted directly, with fixed ids for the paths below and with the states 'pending' and
    // 'failed', so no copying has to run for either.
    world->exec(
        "insert into repo_fork (uuid, repo_id, upstream_repo_id, owner_user_id, created_by_id, status) values "
        "('11111111-1111-4111-8111-111111111111', " +
        std::to_string(pub_fork.id.value) + ", " + std::to_string(app.id.value) + ", " + std::to_string(ann.id.value) + ", " +
        std::to_string(ann.id.value) +
        ", 'pending'), "
        "('22222222-2222-4222-8222-222222222222', " +
        std::to_string(fork.id.value) + ", " + std::to_string(priv.id.value) + ", " + std::to_string(carl.id.value) + ", " +
        std::to_string(carl.id.value) + ", 'failed')");
    // Mia has no part in ann's private copy, yet is shown the relation, whose upstream is the
    // public `app`. The members compared below name neither repository, only who made the fork,
    // when, and how far it is.
    auto seen = call("GET", "/forks/11111111-1111-4111-8111-111111111111", tok(mia));
    ASSERT_EQ(seen.status, 200) << seen.body;
    auto v = json(seen);
    EXPECT_EQ(keys(v), (std::vector<std::string>{"uuid", "created_by_uuid", "created_by_username", "created_at", "status"}));
    EXPECT_EQ(str(v, "created_by_username"), "ann");
    EXPECT_EQ(str(v, "status"), "pending");
    struct Case {
        std::string token, uuid, expected;
    };
    // Both sides of the second relation are private and carl's, so ann is refused. An id that is
    // well formed but unknown gives 404, and one that ends in 'G' is no id at all and gives 400.
    const std::vector<Case> cases = {
        {tok(carl), "22222222-2222-4222-8222-222222222222", "200"},
        {tok(ann), "22222222-2222-4222-8222-222222222222", "403 repo_access: You do not have access to this repo."},
        {tok(ann), "33333333-3333-4333-8333-333333333333",
         "404 not_found: fork with uuid '33333333-3333-4333-8333-333333333333' not found."},
        {tok(ann), "22222222-2222-4222-8222-22222222222G", "400"},
    };
    for (const auto& c : cases) {
        auto r = call("GET", "/forks/" + c.uuid, c.token);
        // For a malformed id the status alone is compared, which leaves the wording of that
        // message open.
        EXPECT_EQ(r.status == 400 ? std::string("400") : outcome(r), c.expected) << c.uuid;
    }
}

}  // namespace
