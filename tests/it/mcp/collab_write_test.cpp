// The writing collaboration tools over HTTP through the MCP endpoint: an agent opens a pull, reads its diff,
// reviews and merges it, and a real fetch shows the merge; then the refusals of pull creation, change, status
// and merge, and the reply and review tools with what their mentions leave in pending work.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "../shared/refused_tokens.hpp"
#include "../shared/text_bounds.hpp"
#include "collab_fixture.hpp"
#include "core/validation.hpp"
#include "vtest/server_log.hpp"

namespace {

using collabtest::Answer;

// Each test gets a freshly started server with four users and the public repository ann/app. A
// test calls tools through as(), which picks the caller's token with tok() and hands the call to
// the base class, then compares either the JSON answer or the short text outcome() makes of it.
// State is set up through the tools when the tool's effect matters, or straight through world when
// only the stored row does.
class McpCollabWrite : public collabtest::CollabWorld {
protected:
    // start() comes first because everything after it goes through world. The users must exist
    // before their tokens, and before the team that names ann and bob.
    void SetUp() override {
        start("mcpwrite");
        ann = world->user("ann");
        bob = world->user("bob");
        cat = world->user("cat");
        sue = world->user("sue", {.staff = true});
        // The push order ann, bob, cat, sue is a contract with tok(), which finds a token by its
        // fixed index. A user added in the middle of this list would shift the others onto the
        // wrong caller.
        for (auto* u : {&ann, &bob, &cat, &sue}) tokens.push_back(world->token(*u));
        // ann and bob work together; cat is a stranger who may read public repositories.
        world->team("crew", {{ann, models::TeamMemberRole::Owner}, {bob, models::TeamMemberRole::Member}});
        // ann/app belongs to ann herself and not to the crew team. The tool arguments built below
        // spell its path out as text, so its owner and name must stay as they are here.
        app = repo(ann, "app");
    }
    // The base class tears down before stop() is called, so its own work is finished before the
    // stop.
    void TearDown() override {
        CollabWorld::TearDown();
        stop();
    }
    // Matches by user id, so a copy of a user works as well as the member itself. A user who is
    // none of ann, bob or cat falls through to sue's staff token, so a test that makes a fifth
    // user has to call tool() with that user's own token. The reference points into tokens, which
    // is filled in SetUp and must not grow while a reference is held.
    const std::string& tok(const models::User& u) {
        if (u.id == ann.id) return tokens[0];
        if (u.id == bob.id) return tokens[1];
        if (u.id == cat.id) return tokens[2];
        return tokens[3];
    }
    // `args` is the raw JSON text of the arguments, passed on as it is. That lets a test send an
    // empty string, a wrong type or a missing parameter without a builder getting in the way.
    Answer as(const models::User& u, const std::string& name, const std::string& args) { return tool(name, args, tok(u)); }
    // A pull of bob's from a fresh branch of ann/app; its number.
    std::int64_t bobs_pull(const std::string& branch, const std::string& extra = "") {
        // The file is named after the branch, so pulls made from different branches touch
        // different files and merge without conflict. For "topic" the branch adds topic.txt on top
        // of main. `extra` lands inside the JSON object after the title, so it must be empty or
        // start with a comma. The title is always "t", which later counts in this file rely on.
        commit(app, branch, branch + ".txt", "work on " + branch + "\n", "main");
        auto a = as(bob, "create_pull", R"({"repo":"ann/app","source_ref":")" + branch + R"(","title":"t")" + extra + "}");
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void.
        // On failure the helper returns 0 and the test goes on, with the tool's text already
        // reported here.
        EXPECT_FALSE(a.error) << a.text;
        return a.error ? 0 : a.json().at("number").as_int64();
    }
    // `extra` is empty or starts with a comma and leaves the closing brace to this function.
    // pull_args(3, R"(,"title":"x")") gives {"repo":"ann/app","pull_number":3,"title":"x"}.
    static std::string pull_args(std::int64_t number, const std::string& extra = "") {
        return R"({"repo":"ann/app","pull_number":)" + std::to_string(number) + extra + "}";
    }
    // Thread 1 of ann/app, `title`, with bob's replies 1, 2 (answering 1) and 3, of which 1 and 3 are deleted.
    void deleted_replies(const std::string& title) {
        // The calls below address thread number 1, so this must make the first thread of ann/app;
        // a thread created earlier in the test would receive the replies instead. An ASSERT
        // failing in here returns from the helper but does not end the calling test.
        auto thread = world->thread(app, ann, title);
        for (const char* extra : {"", R"(,"parent_reply_number":1)", ""})
            ASSERT_FALSE(
                as(bob, "create_reply", R"({"repo":"ann/app","thread_number":1,"kind":"comment","body":"b")" + std::string(extra) + "}")
                    .error);
        // The deletions go through the model and not through a tool. What is left is one deleted
        // reply with a living answer (1, answered by 2) and one deleted reply with nothing below
        // it (3), two cases the reply tools treat differently.
        pg::Executor db = world->db();
        world->run(models::repo_thread::soft_delete_reply(db, thread.id, 1));
        world->run(models::repo_thread::soft_delete_reply(db, thread.id, 3));
    }
    // bob's first reply in thread 1 of ann/app and ann's open review of pull `n`; the review's UUID.
    std::string first_reply_and_review(std::int64_t n) {
        // Thread 1 must already exist when this is called. The bodies "first" and "b" are markers:
        // the tests that use this helper count rows with these bodies at their end to show that
        // the refused edits did not replace them.
        auto reply = as(bob, "create_reply", R"({"repo":"ann/app","thread_number":1,"kind":"comment","body":"first"})");
        EXPECT_FALSE(reply.error) << reply.text;
        auto review = as(ann, "create_pull_review", pull_args(n, R"(,"status":"open","body":"b")"));
        EXPECT_FALSE(review.error) << review.text;
        // An empty string stands for failure, since the helper cannot end the test itself. Callers
        // assert that the result is not empty before they build arguments from it.
        return review.error ? "" : str(review.json(), "uuid");
    }

    models::User ann, bob, cat, sue;
    // Held in the order ann, bob, cat, sue; tok() depends on these positions.
    std::vector<std::string> tokens;
    models::Repo app;
};

// The whole path in one go, each step using what the one before left: the branch, the pull, its
// diff, the approval, the merge and the fetch. The pull is the first of ann/app, which is why the
// later calls can name it as number 1.
TEST_F(McpCollabWrite, AgentOpensReviewsAndMergesAPull) {
    const std::string tip = commit(app, "feature", "src/new.txt", "one\ntwo\n", "main");
    auto created = as(bob, "create_pull", R"({"repo":"ann/app","source_ref":"feature","title":"New file for @ann","body":"Please look."})");
    ASSERT_FALSE(created.error) << created.text;
    auto pull = created.json();
    // Counting the fields catches one that is added to or dropped from the answer, which the
    // single comparisons below would not notice.
    EXPECT_EQ(pull.as_object().size(), 23u);
    EXPECT_EQ(str(pull, "status"), "open");
    EXPECT_EQ(str(pull, "visibility"), "public");
    EXPECT_EQ(str(pull, "target_ref"), "main");
    EXPECT_EQ(str(pull, "merged_by_uuid"), "null");
    const std::string number = boost::json::serialize(pull.at("number"));

    // The mention in the title reached ann's work queue, after the pull's own event.
    auto work = as(ann, "list_pending_work", R"({"limit":2})").json();
    // Events come newest first. The pull's own event is recorded before the mention, so the
    // mention stands at index 0 and pull-created at index 1.
    EXPECT_EQ(str(work.at("events").at(0), "kind"), "user-mention");
    EXPECT_EQ(str(work.at("events").at(1), "kind"), "pull-created");

    auto diff = as(ann, "get_pull_diff", pull_args(1)).json();
    // The full text is compared, so each part must follow from the commit: a new file has 40 zeros
    // as its old blob id and /dev/null as its old side, the new blob id is read from the
    // repository itself, and two added lines give the hunk header -0,0 +1,2.
    EXPECT_EQ(str(diff, "content"), "diff --git a/src/new.txt b/src/new.txt\nnew file mode 100644\nindex " + std::string(40, '0') + ".." +
                                        rev(app, "feature:src/new.txt") +
                                        "\n--- /dev/null\n+++ b/src/new.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n");
    auto review = as(ann, "create_pull_review", R"({"repo":"ann/app","pull_number":1,"status":"approved","body":"Fine by me."})");
    ASSERT_FALSE(review.error) << review.text;
    // Comparing the key list as a vector fixes the order of the fields as well as their names.
    EXPECT_EQ(keys(review.json()), (std::vector<std::string>{"uuid", "status", "body", "created_at", "updated_at", "created_by"}));

    auto merged = as(ann, "merge_pull", pull_args(1));
    ASSERT_FALSE(merged.error) << merged.text;
    auto m = merged.json();
    EXPECT_EQ(keys(m), (std::vector<std::string>{"pull", "merge_mode"}));
    // main has not moved since feature was branched from it, so the merge can move main straight
    // to the branch's commit. That is why merge_commit_oid is the tip itself and no new commit id
    // has to be looked up.
    EXPECT_EQ(str(m, "merge_mode"), "fast_forward");
    EXPECT_EQ(str(m.at("pull"), "status"), "merged");
    EXPECT_EQ(str(m.at("pull"), "merge_origin"), "voskarn");
    EXPECT_EQ(str(m.at("pull"), "merge_commit_oid"), tip);
    EXPECT_EQ(str(m.at("pull"), "merged_by_username"), "ann");
    // What a client fetches now is the merge.
    EXPECT_EQ(fetched_tip("/ann/app.git", "cat", tok(cat), "main"), tip);
    EXPECT_EQ(outcome(as(ann, "merge_pull", pull_args(1))), "This pull has already been merged.");
    // Counted after the refused second merge, over both kinds together. A repeat that recorded its
    // merge or its push again would raise the number above 2.
    EXPECT_EQ(world->count("select count(*) as n from event where kind in ('pull-merged', 'repo-branch-pushed')"), 2);
}

// Each repository differs from a plain public one in a single respect: private, archived, pulls by
// owners only, or private pulls required. Each gets its own topic branch, so that a refusal cannot
// be put down to a missing source.
TEST_F(McpCollabWrite, PullCreationRefusals) {
    commit(app, "topic", "t.txt", "t\n", "main");
    auto secret = repo(ann, "secret", {.visibility = models::RepoVisibility::Private});
    commit(secret, "topic", "t.txt", "t\n", "main");
    auto old = repo(ann, "old");
    commit(old, "topic", "t.txt", "t\n", "main");
    // The branch is committed before the repository is archived, so it is the state of the
    // repository that refuses the pull and not an absent branch.
    world->alter_repo(old, "status = 'archived'");
    auto strict = repo(ann, "strict");
    commit(strict, "topic", "t.txt", "t\n", "main");
    world->alter_repo(strict, "public_repo_pull_policy = 'owner'");
    auto guarded = repo(ann, "guarded");
    commit(guarded, "topic", "t.txt", "t\n", "main");
    world->alter_repo(guarded, "require_private_pulls = true");

    // `caller` points at the fixture's users, which outlive the table. `caller_args` is the
    // complete JSON text and also labels a failing row.
    struct Case {
        std::string caller_args;
        const models::User* caller;
        std::string expected;
    };
    // The rows go from malformed arguments to refusals that need the repository. "Open" fails on
    // its capital letter, while "merged" is a known status that a new pull may not have. sue, as
    // staff, tries the archived repository, so a lack of rights is not what stops her. cat hears
    // "Repo not found." for the private repository whether it is named as target or as source. In
    // the last row the source main equals the default target main, which the table's own
    // constraint refuses.
    const std::vector<Case> cases = {
        {"", &bob, "Missing arguments."},
        {R"({"source_ref":"topic","title":"t"})", &bob, "Missing required parameter 'repo'."},
        {R"({"repo":"ann/app","title":"t"})", &bob, "Missing required parameter 'source_ref'."},
        {R"({"repo":"ann/app","source_ref":"topic"})", &bob, "Missing required parameter 'title'."},
        {R"({"repo":"ann/app","source_ref":"topic","title":"t","status":"Open"})", &bob, "Invalid pull status 'Open'."},
        {R"({"repo":"ann/app","source_ref":"topic","title":"t","status":"merged"})", &bob, "Pull status must be 'open' or 'draft'."},
        {R"({"repo":"ann/app","source_ref":"topic","title":"t","visibility":"Public"})", &bob, "Invalid pull visibility 'Public'."},
        {R"({"repo":"ann/app","source_ref":"nope","title":"t"})", &bob, "Source branch 'nope' was not found."},
        {R"({"repo":"ann/app","source_ref":"topic","target_ref":"nope","title":"t"})", &bob, "Target branch 'nope' was not found."},
        {R"({"repo":"ann/app","source_ref":"topic","title":"t","source_repo":"ann/secret"})", &cat, "Repo not found."},
        {R"({"repo":"ann/secret","source_ref":"topic","title":"t"})", &cat, "Repo not found."},
        {R"({"repo":"ann/secret","source_ref":"topic","title":"t","visibility":"public"})", &ann,
         "Pulls on private repos cannot be made public."},
        {R"({"repo":"ann/old","source_ref":"topic","title":"t"})", &sue, "Archived repos are read-only."},
        // A malformed source path is judged where the source is, after the target's own refusals.
        {R"({"repo":"ann/old","source_ref":"topic","title":"t","source_repo":"ann"})", &sue, "Archived repos are read-only."},
        {R"({"repo":"ann/secret","source_ref":"topic","title":"t","source_repo":"ann"})", &cat, "Repo not found."},
        {R"({"repo":"ann/strict","source_ref":"topic","title":"t","source_repo":"ann"})", &cat,
         "Pull creation is limited to repo owners and staff for this public repo."},
        {R"({"repo":"ann/app","source_ref":"nope","title":"t","source_repo":"ann"})", &bob,
         "Invalid repo path 'ann'. Expected 'teams/{team}/{repo}' or '{username}/{repo}'."},
        {R"({"repo":"ann/strict","source_ref":"topic","title":"t"})", &cat,
         "Pull creation is limited to repo owners and staff for this public repo."},
        {R"({"repo":"ann/guarded","source_ref":"topic","title":"t","visibility":"public"})", &cat, "This repo requires private pulls."},
        // The store's refusals name the constraint the row broke.
        {R"({"repo":"ann/app","source_ref":"main","title":"t"})", &bob, "Constraint violation: valid_repo_pull_refs"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(as(*c.caller, "create_pull", c.caller_args)), c.expected) << c.caller_args;
    // None of the refusals may leave a row, including the one that came from the database while
    // the pull was being written.
    EXPECT_EQ(world->count("select count(*) as n from repo_pull"), 0);

    // Without a requested visibility a pull that may not be public becomes private; a second open pull of the
    // same refs is refused, a draft of them is not.
    auto quiet = as(cat, "create_pull", R"({"repo":"ann/guarded","source_ref":"topic","title":"t"})").json();
    // The same repository refused cat an explicit "public" in the table above. Leaving the
    // visibility out is no request for a public pull, so the tool chooses private and does not
    // refuse.
    EXPECT_EQ(str(quiet, "visibility"), "private");
    EXPECT_EQ(outcome(as(cat, "create_pull", R"({"repo":"ann/guarded","source_ref":"topic","title":"t"})")),
              "Constraint violation: unique_open_repo_pull_refs");
    // The unique rule covers open pulls, as its name says, so a draft with the same source and
    // target can stand beside the open one.
    EXPECT_EQ(str(as(cat, "create_pull", R"({"repo":"ann/guarded","source_ref":"topic","title":"t","status":"draft"})").json(), "status"),
              "draft");
}

// A title or body past its bound is the store's refusal, met where the pull is written: every refusal of the
// repository, its state, the caller's right, the source, the branches and the visibility answers first. Each
// refused call is made with a short text, a title past its bound and a body past its bound, and all three get
// the same answer; nothing is stored; only a call that passes every check hears of the bound.
TEST_F(McpCollabWrite, TextPastItsBoundIsJudgedAfterEveryRefusalBeforeThePullIsWritten) {
    // The setup gives each check something to refuse. `old`, `strict` and `gone` get no topic
    // branch although the calls name one: those calls must be refused before the branches are
    // looked at, and a wrong order would show as a missing branch.
    commit(app, "topic", "t.txt", "t\n", "main");
    auto secret = repo(ann, "secret", {.visibility = models::RepoVisibility::Private});
    commit(secret, "topic", "t.txt", "t\n", "main");
    auto gone = repo(ann, "gone", {.visibility = models::RepoVisibility::Private});
    auto old = repo(ann, "old");
    auto strict = repo(ann, "strict");
    world->alter_repo(strict, "public_repo_pull_policy = 'owner'");
    auto guarded = repo(ann, "guarded");
    commit(guarded, "topic", "t.txt", "t\n", "main");
    world->alter_repo(guarded, "require_private_pulls = true");

    // These pulls are placed directly through world, so they do not pass the checks under test.
    // Their numbers are read back from `bobs`, `quiet` and `done` for ann/app; in the other
    // repositories the single pull is addressed as number 1.
    const auto bobs = world->pull(app, bob);
    const auto quiet = world->pull(app, bob, {.visibility = models::RepoPullVisibility::Private});
    const auto done = world->pull(app, bob);
    // The merged state is written by SQL with made-up commit ids and no merge in git. That is
    // enough here, because the refusal for a merged pull is expected before its commits matter.
    world->exec(
        "update repo_pull set status = 'merged', merged_by_id = created_by_id, merged_at = now(), "
        "merge_commit_oid = repeat('a', 40), source_oid_at_merge = repeat('b', 40), target_oid_before_merge = repeat('c', 40) "
        "where id = " +
        std::to_string(done.id.value));
    world->pull(secret, ann, {.visibility = models::RepoPullVisibility::Private});
    world->pull(gone, ann, {.visibility = models::RepoPullVisibility::Private});
    world->pull(old, cat);
    world->pull(guarded, cat, {.visibility = models::RepoPullVisibility::Private});
    // Archived last, once the pulls already stand in these repositories.
    world->alter_repo(old, "status = 'archived'");
    world->alter_repo(gone, "status = 'archived'");

    // The limits appear as literal numbers, 300 and 65536, so a change of the limit in the code
    // shows up here and does not pass unnoticed.
    const std::string title_refused = "title must be at most 300 characters.";
    const std::string body_refused = "body must be at most 65536 characters.";
    using Texts = apitest::SentTexts;
    // Three pairs of texts. Index 0 is short in both, index 1 has the title past its bound and
    // index 2 the body; the checks after the loop pick 1 and 2 by position.
    const auto texts = apitest::short_and_past_their_bounds();
    // `args` is the call's arguments without the texts, which each call adds.
    const auto with = [](const std::string& args, const Texts& t) {
        // Takes an object that is still open and closes it. From
        // {"repo":"ann/app","source_ref":"topic" it makes an object with title and body added at
        // the end, so `args` must carry neither of these two nor a closing brace.
        return args + R"(,"title":")" + t.title + R"(","body":")" + t.body + "\"}";
    };
    // Like pull_args(), but for any repository and without the closing brace, which is left to
    // `with`.
    const auto at = [](const std::string& repo, std::int64_t number, const std::string& extra = "") {
        return R"({"repo":")" + repo + R"(","pull_number":)" + std::to_string(number) + extra;
    };
    const std::string hidden = "Repo not found.";
    // `args` is an unclosed object here, unlike in the other tables of this file.
    struct Case {
        const models::User* caller;
        std::string tool, args, expected;
    };
    // Twelve creations and twelve updates, each sent with three pairs of texts, make 72 calls. The
    // caller is chosen so that the named check is the first to fail: cat wrote the pull in
    // ann/guarded and passes the check of rights there, which leaves the visibility to refuse her.
    // ann may edit bob's texts, so it is the added target_ref that stops her. The constraint rows
    // show that the rule on refs also answers ahead of the text bounds.
    const std::vector<Case> cases{
        {&bob, "create_pull", R"({"repo":"ann/none","source_ref":"topic")", "Not found."},
        {&cat, "create_pull", R"({"repo":"ann/secret","source_ref":"topic")", hidden},
        // Archived and private: told as the private repository the caller may not read.
        {&cat, "create_pull", R"({"repo":"ann/gone","source_ref":"topic")", hidden},
        {&sue, "create_pull", R"({"repo":"ann/old","source_ref":"topic")", "Archived repos are read-only."},
        {&cat, "create_pull", R"({"repo":"ann/strict","source_ref":"topic")",
         "Pull creation is limited to repo owners and staff for this public repo."},
        {&bob, "create_pull", R"({"repo":"ann/app","source_ref":"topic","source_repo":"ann")",
         "Invalid repo path 'ann'. Expected 'teams/{team}/{repo}' or '{username}/{repo}'."},
        {&cat, "create_pull", R"({"repo":"ann/app","source_ref":"topic","source_repo":"ann/secret")", hidden},
        {&bob, "create_pull", R"({"repo":"ann/app","source_ref":"nope")", "Source branch 'nope' was not found."},
        {&bob, "create_pull", R"({"repo":"ann/app","source_ref":"topic","target_ref":"nope")", "Target branch 'nope' was not found."},
        {&ann, "create_pull", R"({"repo":"ann/secret","source_ref":"topic","visibility":"public")",
         "Pulls on private repos cannot be made public."},
        {&cat, "create_pull", R"({"repo":"ann/guarded","source_ref":"topic","visibility":"public")", "This repo requires private pulls."},
        {&bob, "create_pull", R"({"repo":"ann/app","source_ref":"main")", "Constraint violation: valid_repo_pull_refs"},

        {&bob, "update_pull", at("ann/none", 1), "Not found."},
        {&cat, "update_pull", at("ann/secret", 1), hidden},
        {&cat, "update_pull", at("ann/gone", 1), hidden},
        {&bob, "update_pull", at("ann/app", 9), "Not found."},
        {&cat, "update_pull", at("ann/app", quiet.number), "Not found."},  // hidden: as a number with no pull
        {&sue, "update_pull", at("ann/app", done.number), "Merged pulls cannot be modified."},
        {&cat, "update_pull", at("ann/app", bobs.number), "Maintainer access required."},
        {&ann, "update_pull", at("ann/old", 1), "Archived repos are read-only."},
        {&ann, "update_pull", at("ann/app", bobs.number, R"(,"target_ref":"main")"), "Write access to pull ref required."},
        {&ann, "update_pull", at("ann/secret", 1, R"(,"visibility":"public")"), "Pulls on private repos cannot be made public."},
        {&cat, "update_pull", at("ann/guarded", 1, R"(,"visibility":"public")"), "This repo requires private pulls."},
        {&bob, "update_pull", at("ann/app", bobs.number, R"(,"source_ref":"main")"), "Constraint violation: valid_repo_pull_refs"},
    };
    // Taken after the setup and before the first call, so that both can be compared again once the
    // refused calls and the over-long ones have run.
    const auto pulls = world->count("select count(*) as n from repo_pull");
    const auto events = world->count("select count(*) as n from event");
    for (const auto& c : cases)
        for (const auto& t : texts)
            EXPECT_EQ(outcome(as(*c.caller, c.tool, with(c.args, t))), c.expected)
                << c.caller->username.value << " " << c.tool << " " << c.args << " (title " << t.title.size() << ", body " << t.body.size()
                << ")";

    // Callers who pass every check hear of the bound: the author, a maintainer, staff.
    const std::string fine = R"({"repo":"ann/app","source_ref":"topic")";
    // `fine` names an existing branch in a repository open to the caller, so nothing but the
    // length is left to refuse. The index decides the answer: 1 gives the title's message, 2 the
    // body's.
    EXPECT_EQ(outcome(as(bob, "create_pull", with(fine, texts[1]))), title_refused);
    EXPECT_EQ(outcome(as(sue, "create_pull", with(fine, texts[2]))), body_refused);
    EXPECT_EQ(outcome(as(bob, "update_pull", with(at("ann/app", bobs.number), texts[1]))), title_refused);
    EXPECT_EQ(outcome(as(ann, "update_pull", with(at("ann/app", bobs.number), texts[2]))), body_refused);
    EXPECT_EQ(outcome(as(sue, "update_pull", with(at("ann/app", bobs.number, R"(,"source_ref":"topic")"), texts[1]))), title_refused);
    EXPECT_EQ(world->count("select count(*) as n from repo_pull"), pulls);
    // Looks for traces a plain count would miss, such as an update that stored a long text in an
    // existing row. The test on 'topic' catches sue's update too, which asked for that source
    // together with an over-long title.
    EXPECT_EQ(world->count("select count(*) as n from repo_pull where length(title) > 300 or length(body) > 65536 or source_ref = 'topic'"),
              0);
    EXPECT_EQ(world->count("select count(*) as n from event"), events);
}

// A long sequence on a few pulls, where each step depends on the state the last one left. Steps
// cannot be moved or dropped without tracing who is open, closed or merged at that point.
TEST_F(McpCollabWrite, ChangingClosingAndReopeningPulls) {
    auto n = bobs_pull("topic");
    struct Case {
        const models::User* caller;
        std::string tool, extra, expected;
    };
    // The rows run in order on one pull. A title of 7 and a null body count as not given, so that
    // update has nothing to change. The second close meets a pull already closed and the second
    // reopen one already open, and both still answer ok. The table ends with the pull open and
    // with ann's title.
    const std::vector<Case> cases = {
        {&bob, "update_pull", "", "No pull fields to update."},
        {&bob, "update_pull", R"(,"title":7,"body":null)", "No pull fields to update."},
        {&bob, "update_pull", R"(,"visibility":"hidden")", "Invalid pull visibility 'hidden'."},
        {&cat, "update_pull", R"(,"title":"mine now")", "Maintainer access required."},
        // A maintainer changes the texts but not the refs of someone else's pull; the author and staff may.
        {&ann, "update_pull", R"(,"target_ref":"other")", "Write access to pull ref required."},
        {&ann, "update_pull", R"(,"title":"Renamed by the owner")", "ok"},
        {&sue, "update_pull", R"(,"source_ref":"topic")", "ok"},
        {&cat, "close_pull", "", "Maintainer access required."},
        {&bob, "close_pull", "", "ok"},
        {&bob, "close_pull", "", "ok"},
        {&ann, "reopen_pull", "", "ok"},
        {&bob, "reopen_pull", "", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(as(*c.caller, c.tool, pull_args(n, c.extra))), c.expected) << c.tool << " " << c.extra;
    // Reopening onto the refs of another open pull is refused under the rule it breaks; the pull stays closed.
    ASSERT_EQ(outcome(as(bob, "close_pull", pull_args(n))), "ok");
    // Possible because the first pull is closed at this moment: the unique rule on refs does not
    // count closed pulls. The twin then holds the refs, so reopening the first one has to fail
    // until the twin is closed.
    auto twin = bobs_pull("topic");
    EXPECT_EQ(outcome(as(bob, "reopen_pull", pull_args(n))), "Constraint violation: unique_open_repo_pull_refs");
    ASSERT_EQ(outcome(as(bob, "close_pull", pull_args(twin))), "ok");
    ASSERT_EQ(outcome(as(bob, "reopen_pull", pull_args(n))), "ok");
    // An empty body is a real value, unlike null in the table above, so this update is accepted.
    // Its answer is used to read the pull's present state.
    auto now = as(bob, "update_pull", pull_args(n, R"(,"body":"")")).json();
    EXPECT_EQ(str(now, "title"), "Renamed by the owner");
    EXPECT_EQ(str(now, "status"), "open");
    // Reopening clears who closed the pull, so no trace of the earlier closings stays on an open
    // one.
    EXPECT_EQ(str(now, "closed_by_uuid"), "null");
    // Four closings answered ok: two in the table, then one of the first pull and one of the twin.
    // All four are counted, including the repeat on a pull already closed.
    EXPECT_EQ(world->count("select count(*) as n from event where kind = 'pull-closed'"), 4);
    // Three reopenings answered ok but two events exist: ann's in the table and bob's after the
    // twin was closed. The reopening of a pull that was already open accounts for the difference.
    EXPECT_EQ(world->count("select count(*) as n from event where kind = 'pull-reopened'"), 2);

    // Moving or reopening a pull onto the refs of another open pull names the index that refuses it.
    auto moved = bobs_pull("twin");
    // `moved` is an open pull from its own branch, and the first pull is open on topic again, so
    // the move would make two open pulls with the same source and target.
    EXPECT_EQ(outcome(as(bob, "update_pull", pull_args(moved, R"(,"source_ref":"topic")"))),
              "Constraint violation: unique_open_repo_pull_refs");
    // Also when that other pull's branch is gone since: the clash is what the move meets first.
    bobs_pull("doomed");
    // The branch is removed with git directly, behind the server's back; the open pull made from
    // it stays in the table. If the branch were looked up first, the next call would answer that
    // it was not found.
    vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(app)) + " branch -D doomed");
    EXPECT_EQ(outcome(as(bob, "update_pull", pull_args(moved, R"(,"source_ref":"doomed")"))),
              "Constraint violation: unique_open_repo_pull_refs");
    EXPECT_EQ(outcome(as(bob, "update_pull", pull_args(moved, R"(,"source_ref":"main")"))), "Constraint violation: valid_repo_pull_refs");
    // "MAIN" differs from the target main in case alone and meets the same constraint as "main"
    // does.
    EXPECT_EQ(outcome(as(bob, "update_pull", pull_args(moved, R"(,"source_ref":"MAIN")"))), "Constraint violation: valid_repo_pull_refs");
    // The same clash from the other side. With the first pull closed, `moved` may take topic, and
    // now the first cannot come back. Closing `moved` and reopening the first restores the state
    // the merge below needs.
    ASSERT_FALSE(as(bob, "close_pull", pull_args(n)).error);
    ASSERT_FALSE(as(bob, "update_pull", pull_args(moved, R"(,"source_ref":"topic")")).error);
    EXPECT_EQ(outcome(as(bob, "reopen_pull", pull_args(n))), "Constraint violation: unique_open_repo_pull_refs");
    ASSERT_FALSE(as(bob, "close_pull", pull_args(moved)).error);
    ASSERT_FALSE(as(bob, "reopen_pull", pull_args(n)).error);

    // A merged pull is frozen for everyone; an archived repository leaves even the author without the right.
    ASSERT_FALSE(as(ann, "merge_pull", pull_args(n)).error);
    // bob is the author and sue is staff, the two who could otherwise change this pull, so the
    // refusal comes from its merged state and not from a missing right.
    for (const auto* u : {&bob, &sue})
        for (const char* t : {"close_pull", "reopen_pull"}) EXPECT_EQ(outcome(as(*u, t, pull_args(n))), "Merged pulls cannot be modified.");
    EXPECT_EQ(outcome(as(sue, "update_pull", pull_args(n, R"(,"title":"x")"))), "Merged pulls cannot be modified.");
    // A new pull is needed, since the first one is merged and would be refused for that reason. It
    // has to be created before the repository is archived.
    auto m = bobs_pull("later");
    world->alter_repo(app, "status = 'archived'");
    EXPECT_EQ(outcome(as(bob, "update_pull", pull_args(m, R"(,"title":"x")"))), "Archived repos are read-only.");
    EXPECT_EQ(outcome(as(ann, "close_pull", pull_args(m))), "Archived repos are read-only.");
}

// The branch has moved when the record of the merge fails to commit: the tool says the record failed, and logs
// it at error level with the database's words, the pull, its target branch and the commit the branch now holds.
TEST_F(McpCollabWrite, AMergeWhoseRecordFailsToCommitSaysSo) {
    auto n = bobs_pull("unrecorded");
    // A deferred constraint trigger does not fire with the update but at commit. By then the merge
    // has already moved the branch in git, which is the moment this test is after; a plain trigger
    // would fail the statement earlier. The `when` clause limits the refusal to rows that become
    // merged, so other updates of repo_pull go through.
    world->exec(R"(create function refuse_merged_pull() returns trigger language plpgsql as $$
                   begin raise exception 'refused at commit'; end $$;
                   create constraint trigger refuse_merged_pull after update on repo_pull
                   deferrable initially deferred for each row when (new.status::text = 'merged')
                   execute function refuse_merged_pull();)");
    // The output collects everything since the server started. Remembering its length here keeps
    // earlier lines out of the search below.
    const std::size_t log_from = srv->output().size();
    EXPECT_EQ(outcome(as(ann, "merge_pull", pull_args(n))), "Failed to record merge.");
    const std::string uuid = app.uuid.to_string();
    // The asterisks stand for text the test does not fix, such as the wording around the
    // database's message and the id of the merge. Repository, pull number and target branch must
    // match exactly.
    const auto told = vtest::lines_fitting(srv->output().substr(log_from),
                                           "ERROR voskarn::ops::pull_merge: git ref updated but db commit failed for pull merge: "
                                           "*refused at commit* repo_uuid=" +
                                               uuid + " pull_number=" + std::to_string(n) + " target_ref=main merge_oid=*");
    // Exactly one line: none would lose the only hint that git and the table now differ, and two
    // would report one failure twice.
    EXPECT_EQ(told.size(), 1u) << srv->output().substr(log_from);
    // The trigger goes before the function, because PostgreSQL refuses to drop a function that a
    // trigger still uses.
    world->exec("drop trigger refuse_merged_pull on repo_pull; drop function refuse_merged_pull();");
}

// A write whose commit the store refuses: each tool says its own failure, logs it at error level with the
// store's words, and leaves nothing behind. The refusal comes at commit, from a deferred trigger on the table
// the tool writes.
TEST_F(McpCollabWrite, AWriteWhoseCommitFailsSaysItsOwnFailure) {
    // Everything the calls need must exist before the first trigger is installed: a pull, a thread
    // with a reply, ann's review, and a branch without a pull for create_pull to name.
    auto n = bobs_pull("committed");
    world->thread(app, ann, "Plan");
    const std::string review_uuid = first_reply_and_review(n);
    ASSERT_FALSE(review_uuid.empty());
    commit(app, "fresh", "fresh.txt", "fresh\n", "main");
    // `table` and `events` say where the trigger goes and on which kind of statement, `answer` is
    // what the caller reads, and `action` is the name that stands in the log line.
    struct Case {
        std::string table, events, tool, args, answer, action;
        const models::User* caller;
    };
    // close_pull shares its answer with update_pull but logs under its own action,
    // update_pull_status, which tells the two apart in the log. sue creates the review because ann
    // already has one on this pull and a second would be refused before any commit. ann then
    // changes the review made in the setup.
    const std::vector<Case> cases = {
        {"repo_pull", "insert", "create_pull", R"({"repo":"ann/app","source_ref":"fresh","title":"t"})", "Failed to create pull.",
         "create_pull", &bob},
        {"repo_pull", "update", "update_pull", pull_args(n, R"(,"title":"renamed")"), "Failed to update pull.", "update_pull", &bob},
        {"repo_pull", "update", "close_pull", pull_args(n), "Failed to update pull.", "update_pull_status", &bob},
        {"repo_thread_reply", "insert", "create_reply", R"({"repo":"ann/app","thread_number":1,"kind":"comment","body":"second"})",
         "Failed to create reply.", "create_reply", &bob},
        {"repo_thread_reply", "insert or update", "update_reply", R"({"repo":"ann/app","thread_number":1,"reply_number":1,"body":"again"})",
         "Failed to update reply.", "update_reply", &bob},
        {"repo_pull_review", "insert", "create_pull_review", pull_args(n, R"(,"status":"approved","body":"ok")"),
         "Failed to create pull review.", "create_pull_review", &sue},
        {"repo_pull_review", "update", "update_pull_review", pull_args(n, R"(,"review_uuid":")" + review_uuid + R"(","body":"later")"),
         "Failed to update pull review.", "update_pull_review", &ann},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        // The function and the trigger have the same names in each round, so they must be gone
        // before the next one begins. Being deferred, the trigger lets the tool's statements
        // succeed and fails the transaction as it commits.
        world->exec(
            "create function refuse_at_commit() returns trigger language plpgsql as $$ begin raise exception 'refused at commit'; "
            "end $$; create constraint trigger refuse_at_commit after " +
            c.events + " on " + c.table + " deferrable initially deferred for each row execute function refuse_at_commit();");
        // The pull made in the setup has the title 't' and is open, so this count covers three
        // tools: a stored creation would raise it, while a stored renaming or closing would lower
        // it.
        const auto pulls = world->count("select count(*) as n from repo_pull where title = 't' and status = 'open'");
        const auto replies = world->count("select count(*) as n from repo_thread_reply");
        const auto reviews = world->count("select count(*) as n from repo_pull_review");
        const auto events = world->count("select count(*) as n from event");
        const std::size_t log_from = srv->output().size();
        auto answer = as(*c.caller, c.tool, c.args);
        // Dropping with cascade takes the trigger along with the function. It happens before
        // anything is checked, so a failed expectation cannot leave the refusal in place for the
        // next round.
        world->exec("drop function refuse_at_commit() cascade");
        EXPECT_TRUE(answer.error);
        EXPECT_EQ(outcome(answer), c.answer);
        const std::string said = srv->output().substr(log_from);
        // The action is part of the pattern, so a line logged under another tool's name does not
        // count.
        EXPECT_EQ(vtest::lines_fitting(said, "ERROR voskarn::mcp::tools::*: " + c.action + " commit failed: *refused at commit*").size(),
                  1u)
            << said;
        EXPECT_EQ(world->count("select count(*) as n from repo_pull where title = 't' and status = 'open'"), pulls);
        EXPECT_EQ(world->count("select count(*) as n from repo_thread_reply"), replies);
        EXPECT_EQ(world->count("select count(*) as n from repo_pull_review"), reviews);
        EXPECT_EQ(world->count("select count(*) as n from event"), events);
    }
    // The pull itself, by number: neither the title "renamed" nor the closing has stuck.
    EXPECT_EQ(
        world->count("select count(*) as n from repo_pull where number = " + std::to_string(n) + " and title = 't' and status = 'open'"),
        1);
    // The reply still reads "first", so the refused edit to "again" did not take its place.
    EXPECT_EQ(world->count("select count(*) as n from repo_thread_reply where body = 'first'"), 1);
}

// A write whose statement the store refuses (the reply, its new version, the review, its change, a mention the
// text makes of a teammate, a table it reads) is answered in the store's words, "An internal error occurred.",
// logs nothing (only a failed commit is the tools' line) and leaves nothing behind. The refusal comes from a
// trigger that raises at once.
TEST_F(McpCollabWrite, AWriteWhoseStatementTheStoreRefusesIsTheDatabaseTextUnlogged) {
    // The same groundwork as for the failing commits, but no extra branch, since no pull is
    // created among the cases.
    auto n = bobs_pull("stated");
    world->thread(app, ann, "Stated");
    const std::string review_uuid = first_reply_and_review(n);
    ASSERT_FALSE(review_uuid.empty());
    // `when` is the trigger's condition and `what` names the round in a failure message. Empty
    // `events` mark the round that installs no trigger and moves the table away.
    struct Case {
        std::string what, table, events, when, tool, args;
        const models::User* caller;
    };
    // Narrows the trigger on the event table to mentions. Events of other kinds still go in, so
    // the write gets as far as the mention and has to take back what it stored before it.
    const std::string mention = "new.kind = 'user-mention'";
    // An edit of a reply is caught on insert, because a new version is a row of its own, whereas
    // the change of a review is caught on update. The mention rows name a user who exists and
    // differs from the author. The last row mentions the team, which makes the write read the team
    // table.
    const std::vector<Case> cases = {
        {"the reply", "repo_thread_reply", "insert", "true", "create_reply",
         R"({"repo":"ann/app","thread_number":1,"kind":"comment","body":"second"})", &bob},
        {"the reply's mention", "event", "insert", mention, "create_reply",
         R"({"repo":"ann/app","thread_number":1,"kind":"comment","body":"see @ann"})", &bob},
        {"the reply's new version", "repo_thread_reply", "insert", "true", "update_reply",
         R"({"repo":"ann/app","thread_number":1,"reply_number":1,"body":"again"})", &bob},
        {"the new version's mention", "event", "insert", mention, "update_reply",
         R"({"repo":"ann/app","thread_number":1,"reply_number":1,"body":"again @ann"})", &bob},
        {"the review", "repo_pull_review", "insert", "true", "create_pull_review", pull_args(n, R"(,"status":"approved","body":"ok")"),
         &sue},
        {"the review's mention", "event", "insert", mention, "create_pull_review", pull_args(n, R"(,"status":"open","body":"@ann look")"),
         &bob},
        {"the review's change", "repo_pull_review", "update", "true", "update_pull_review",
         pull_args(n, R"(,"review_uuid":")" + review_uuid + R"(","body":"later")"), &ann},
        {"the change's mention", "event", "insert", mention, "update_pull_review",
         pull_args(n, R"(,"review_uuid":")" + review_uuid + R"(","body":"later @bob")"), &ann},
        // The team table out of reach: the write's first statement that reads it fails.
        {"a read of the team table", "team", "", "", "create_reply",
         R"({"repo":"ann/app","thread_number":1,"kind":"comment","body":"see @crew"})", &bob},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool away = c.events.empty();
        // Renaming makes any statement that names the table fail, reads included. A trigger could
        // not do this, as it does not fire on select.
        if (away) world->exec("alter table " + c.table + " rename to " + c.table + "_away");
        else
            world->exec(
                "create function refuse_now() returns trigger language plpgsql as $$ begin raise exception 'refused now'; end $$; "
                "create trigger refuse_now before " +
                c.events + " on " + c.table + " for each row when (" + c.when + ") execute function refuse_now();");
        const auto replies = world->count("select count(*) as n from repo_thread_reply");
        const auto reviews = world->count("select count(*) as n from repo_pull_review where status <> 'deleted'");
        const auto events = world->count("select count(*) as n from event");
        const std::size_t log_from = srv->output().size();
        auto answer = as(*c.caller, c.tool, c.args);
        // Put back before the next call, which has to succeed, and before the counts. The
        // condition is the same one that chose the sabotage, so each round undoes exactly what it
        // did.
        if (away) world->exec("alter table " + c.table + "_away rename to " + c.table);
        else world->exec("drop function refuse_now() cascade");
        EXPECT_TRUE(answer.error);
        // Compared with the raw text of the answer, so nothing may be added to it, such as the
        // name of the trigger or the table.
        EXPECT_EQ(answer.text, "An internal error occurred.");
        // The server's output is read as it comes: a line of this call would be there by the time the next
        // call's answer is.
        EXPECT_FALSE(as(*c.caller, "get_pull_context", pull_args(n)).error);
        const std::string said = srv->output().substr(log_from);
        // Neither an error nor a warning may appear, and the slice of output also covers the
        // context call made after the failed write.
        EXPECT_EQ(vtest::lines_fitting(said, "ERROR *").size(), 0u) << said;
        EXPECT_EQ(vtest::lines_fitting(said, "WARN *").size(), 0u) << said;
        EXPECT_EQ(world->count("select count(*) as n from repo_thread_reply"), replies);
        EXPECT_EQ(world->count("select count(*) as n from repo_pull_review where status <> 'deleted'"), reviews);
        EXPECT_EQ(world->count("select count(*) as n from event"), events);
    }
    EXPECT_EQ(world->count("select count(*) as n from repo_thread_reply where body = 'first'"), 1);
    // Changing the review would have replaced the body "b", and the refused reviews had other
    // bodies, so exactly one row with it proves the setup's review untouched.
    EXPECT_EQ(world->count("select count(*) as n from repo_pull_review where body = 'b'"), 1);
}

// The refusals go from the pull's status and the caller's right to the expected ids and the
// content of the files. `plain` survives them all and is merged at the end, which shows that none
// of the refused calls changed it.
TEST_F(McpCollabWrite, MergeRefusals) {
    auto draft = bobs_pull("drafted", R"(,"status":"draft")");
    EXPECT_EQ(outcome(as(ann, "merge_pull", pull_args(draft))), "Only open pulls can be merged.");
    auto plain = bobs_pull("plain");
    EXPECT_EQ(outcome(as(cat, "merge_pull", pull_args(plain))), "Maintainer access required.");
    EXPECT_EQ(outcome(as(ann, "merge_pull", pull_args(99))), "Not found.");
    // Forty hexadecimal digits, so the form is right and the refusal must come from comparing it
    // with the real tip of main. The calls after it test the form: "abc" is too short and 41
    // digits are one too many.
    const std::string stale = std::string(40, 'a');
    EXPECT_EQ(outcome(as(ann, "merge_pull", pull_args(plain, R"(,"expected_target_oid":")" + stale + "\""))),
              "Target ref has changed since the merge was initiated.");
    // An expected id that is no object id, or no text, is refused, never ignored.
    EXPECT_EQ(outcome(as(ann, "merge_pull", pull_args(plain, R"(,"expected_target_oid":"abc")"))),
              "expected_target_oid must be a commit id of 40 hexadecimal digits.");
    EXPECT_EQ(outcome(as(ann, "merge_pull", pull_args(plain, R"(,"expected_source_oid":")" + std::string(41, 'a') + "\""))),
              "expected_source_oid must be a commit id of 40 hexadecimal digits.");
    // Both ids are wrong here, and the answer speaks of the source, which is a number and no text,
    // ahead of the target's bad form.
    EXPECT_EQ(outcome(as(ann, "merge_pull", pull_args(plain, R"(,"expected_target_oid":"abc","expected_source_oid":7)"))),
              "expected_source_oid must be a string.");
    // Both sides add same.txt with different content: the branch starts from main before main gets
    // its own version. The second commit also moves main forward, which decides how `plain` is
    // merged further down.
    commit(app, "clash", "same.txt", "from the branch\n", "main");
    commit(app, "main", "same.txt", "from main\n");
    auto clash = as(bob, "create_pull", R"({"repo":"ann/app","source_ref":"clash","title":"t"})").json().at("number").as_int64();
    // A null expected id counts as none given, since the call gets past that check and as far as
    // the conflict.
    EXPECT_EQ(outcome(as(ann, "merge_pull", pull_args(clash, R"(,"expected_target_oid":null)"))),
              "Merge has unresolved file conflicts: same.txt");
    auto merged = as(ann, "merge_pull", pull_args(plain, R"(,"message":"Bring in plain")"));
    ASSERT_FALSE(merged.error) << merged.text;
    // `plain` was branched before main gained same.txt, so main can no longer simply move forward
    // to it. The files do not overlap, so a real merge commit is made, and such a commit has room
    // for the caller's message.
    EXPECT_EQ(str(merged.json(), "merge_mode"), "merge_commit");
    auto message = vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(app)) + " log -1 --format=%s main");
    EXPECT_EQ(message, "Bring in plain\n");
}

TEST_F(McpCollabWrite, RepliesAndTheirVersions) {
    auto thread = world->thread(app, ann, "Plan");
    // An open object that ends in a comma; each use adds at least one more field and the closing
    // brace.
    const std::string base = R"({"repo":"ann/app","thread_number":1,)";
    auto first = as(cat, "create_reply", base + R"("kind":"comment","body":"A stranger may reply, @ann."})");
    ASSERT_FALSE(first.error) << first.text;
    auto v = first.json();
    // A reply to the thread itself has no parent_reply_number among its fields. The child created
    // below does carry one.
    EXPECT_EQ(keys(v), (std::vector<std::string>{"number", "version", "kind", "status", "is_deleted", "body", "links", "created_by_uuid",
                                                 "created_by_username", "created_at", "updated_at"}));
    EXPECT_EQ(str(v, "links"), "[]");
    // Equal on the first version; the last lines of this test show how the two part after an edit.
    EXPECT_EQ(str(v, "created_at"), str(v, "updated_at"));
    auto child = as(bob, "create_reply",
                    base + R"("kind":"proposal","body":"b","parent_reply_number":1,"status":"accepted","links":[{"z":1,"a":2}]})")
                     .json();
    EXPECT_EQ(child.at("parent_reply_number").as_int64(), 1);
    // Sent as z, a and answered as a, z: the keys of a link do not keep the order they were sent
    // in, so the comparison uses the order they come back in.
    EXPECT_EQ(boost::json::serialize(child.at("links")), R"([{"a":2,"z":1}])");
    EXPECT_EQ(str(child, "status"), "accepted");

    struct Case {
        const models::User* caller;
        std::string tool, args, expected;
    };
    // The two large parent numbers guard against narrowing. 4294967297 is 2^32 + 1 and would
    // become 1, an existing reply, if cut to 32 bits; 18446744073709551615 is 2^64 - 1 and would
    // turn into -1 as a signed 64-bit number. Both must be answered like any number without a
    // reply. ann owns the repository and still may not edit bob's reply. The last two rows succeed
    // and are what the version count below builds on.
    const std::vector<Case> cases = {
        {&cat, "create_reply", R"({"repo":"ann/app","kind":"comment","body":"x"})", "Missing required parameter 'thread_number'."},
        {&cat, "create_reply", base + R"("body":"x"})", "Missing required parameter 'kind'."},
        {&cat, "create_reply", base + R"("kind":"Comment"})", "Invalid reply kind 'Comment'."},
        {&cat, "create_reply", base + R"("kind":"comment"})", "Missing required parameter 'body'."},
        {&cat, "create_reply", base + R"("kind":"comment","body":"x","status":"closed"})",
         "Invalid reply status 'closed'. Expected one of: open, accepted, rejected."},
        // Links that are no array of link objects are refused before anything is looked up.
        {&cat, "create_reply", base + R"("kind":"comment","body":"x","links":{}})", "links must be an array of link objects."},
        {&cat, "create_reply", base + R"("kind":"comment","body":"x","links":[{"kind":"pull"},7]})",
         "links must be an array of link objects; item 1 is not an object."},
        {&cat, "create_reply", R"({"repo":"ann/nowhere","thread_number":1,"kind":"comment","body":"x","links":"a"})",
         "links must be an array of link objects."},
        {&cat, "create_reply", base + R"("kind":"comment","body":"x","parent_reply_number":9})", "Not found."},
        {&cat, "create_reply", base + R"("kind":"comment","body":"x","parent_reply_number":4294967297})", "Not found."},
        {&cat, "create_reply", base + R"("kind":"comment","body":"x","parent_reply_number":18446744073709551615})", "Not found."},
        {&cat, "create_reply", R"({"repo":"ann/app","thread_number":5,"kind":"comment","body":"x"})", "Not found."},
        {&cat, "update_reply", base + R"("body":"x"})", "Missing required parameter 'reply_number'."},
        {&cat, "update_reply", base + R"("reply_number":2,"body":"x"})", "Write access to reply required."},
        {&ann, "update_reply", base + R"("reply_number":2,"body":"x"})", "Write access to reply required."},
        {&bob, "update_reply", base + R"("reply_number":2,"links":null})", "links must be an array of link objects."},
        {&bob, "update_reply", base + R"("reply_number":2,"links":["x"]})",
         "links must be an array of link objects; item 0 is not an object."},
        {&bob, "update_reply", base + R"("reply_number":2,"kind":"decision"})", "ok"},
        {&sue, "update_reply", base + R"("reply_number":2,"body":"tidied by staff"})", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(as(*c.caller, c.tool, c.args)), c.expected) << c.tool << " " << c.args;

    auto latest = as(bob, "update_reply", base + R"("reply_number":2})").json();
    // Version 1 is the creation, 2 is bob's new kind, 3 is sue's new body, and 4 is the call just
    // made, which names no field at all and still writes a version. The refused edits added none.
    EXPECT_EQ(latest.at("version").as_int64(), 4);
    EXPECT_EQ(str(latest, "kind"), "decision");
    EXPECT_EQ(str(latest, "body"), "tidied by staff");
    // The author and the creation time belong to the reply and stay the same over its versions,
    // even after sue edited it; the update time moves on.
    EXPECT_EQ(str(latest, "created_by_username"), "bob");
    EXPECT_EQ(str(latest, "created_at"), str(child, "created_at"));
    EXPECT_NE(str(latest, "updated_at"), str(child, "updated_at"));

    // Archived: nobody replies.
    world->alter_repo(app, "status = 'archived'");
    // sue is staff and bob wrote the reply he edits, so the archived state outweighs both rights.
    EXPECT_EQ(outcome(as(sue, "create_reply", base + R"("kind":"comment","body":"x"})")), "Archived repos are read-only.");
    EXPECT_EQ(outcome(as(bob, "update_reply", base + R"("reply_number":2,"body":"x"})")), "Archived repos are read-only.");
    (void)thread;
}

TEST_F(McpCollabWrite, ReviewsOnePerUserAndPull) {
    auto n = bobs_pull("topic");
    // A second pull by the same author, needed to show further down that a review is not found
    // through a pull it does not belong to.
    auto other = bobs_pull("other");
    // The pull's own author may approve it.
    auto own = as(bob, "create_pull_review", pull_args(n, R"(,"status":"approved","body":"mine, @ann")"));
    ASSERT_FALSE(own.error) << own.text;
    const std::string uuid = str(own.json(), "uuid");
    // A new review has no update time, unlike a reply, whose update time starts equal to its
    // creation time.
    EXPECT_EQ(str(own.json(), "updated_at"), "null");
    EXPECT_EQ(str(own.json().at("created_by"), "username"), "bob");
    auto work = as(ann, "list_pending_work", R"({"limit":1})").json();
    EXPECT_EQ(str(work.at("events").at(0), "kind"), "user-mention");

    struct Case {
        const models::User* caller;
        std::string tool, extra, expected;
    };
    const std::string u = R"(,"review_uuid":")" + uuid + "\"";
    // The order matters: cat's accepted review, with an empty but present body, comes before her
    // tries to update, and it is the one deleted later. "deleted" is a status the table can hold
    // but no caller may ask for. ann owns the repository and is refused like cat when she edits
    // bob's review; sue, as staff, is not.
    const std::vector<Case> cases = {
        {&bob, "create_pull_review", R"(,"status":"open","body":"again")",
         "You have already reviewed this pull. Use 'update_pull_review' to change your existing review."},
        {&cat, "create_pull_review", R"(,"body":"x")", "Missing required parameter 'status'."},
        {&cat, "create_pull_review", R"(,"status":"Approved")", "Invalid pull review status 'Approved'."},
        {&cat, "create_pull_review", R"(,"status":"deleted","body":"x")", "Invalid pull review status 'deleted'."},
        {&cat, "create_pull_review", R"(,"status":"changes")", "Missing required parameter 'body'."},
        {&cat, "create_pull_review", R"(,"status":"changes","body":"")", "ok"},
        {&cat, "update_pull_review", "", "Missing required parameter 'review_uuid'."},
        {&cat, "update_pull_review", R"(,"review_uuid":"nope")", "Invalid review UUID."},
        {&cat, "update_pull_review", u + R"(,"status":"closed")", "You can only update your own reviews."},
        {&ann, "update_pull_review", u + R"(,"status":"closed")", "You can only update your own reviews."},
        {&bob, "update_pull_review", u + R"(,"status":"nope")", "Invalid pull review status 'nope'."},
        {&bob, "update_pull_review", u + R"(,"status":"changes")", "ok"},
        {&sue, "update_pull_review", u + R"(,"body":"edited by staff")", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(as(*c.caller, c.tool, pull_args(n, c.extra))), c.expected) << c.tool << " " << c.extra;
    // The review exists and bob wrote it, so only the pull number is wrong here.
    EXPECT_EQ(outcome(as(bob, "update_pull_review", pull_args(other, u))), "Review not found for this pull.");
    // A deleted review still holds its author's place on the pull.
    world->exec("update repo_pull_review set status = 'deleted' where created_by_id = " + std::to_string(cat.id.value));
    EXPECT_EQ(outcome(as(cat, "create_pull_review", pull_args(n, R"(,"status":"open","body":"afresh")"))),
              "You have already reviewed this pull. Use 'update_pull_review' to change your existing review.");

    // Names the review and no field to change, so the answer shows what the table left: the status
    // from bob's own update and the body from sue's, neither having undone the other.
    auto after = as(bob, "update_pull_review", pull_args(n, u)).json();
    EXPECT_EQ(str(after, "status"), "changes");
    EXPECT_EQ(str(after, "body"), "edited by staff");
    EXPECT_NE(str(after, "updated_at"), "null");
    // Staff editing someone else's review answers with that author.
    auto by_staff = as(sue, "update_pull_review", pull_args(n, u)).json();
    EXPECT_EQ(str(by_staff.at("created_by"), "username"), "bob");
}

// A caller who may not read a private repository learns nothing from any writing tool: each answers as for a
// missing repository before anything of it is looked at, and nothing is stored.
TEST_F(McpCollabWrite, PrivateRepositoryRefusesOutsidersEveryWritingTool) {
    // The private repository holds a real branch, a pull, two threads and a reply, so the calls
    // name things that exist. A refusal cannot then come from a missing record.
    auto secret = repo(ann, "secret", {.visibility = models::RepoVisibility::Private});
    commit(secret, "topic", "t.txt", "t\n", "main");
    world->pull(secret, ann, {.source_ref = "topic"});
    world->thread(secret, ann);
    // This makes thread 2 with reply 1, which the reply calls below address.
    world->reply(world->thread(secret, ann, "second"), ann);
    const std::string p = R"("repo":"ann/secret","pull_number":1)";
    const std::string t = R"("repo":"ann/secret","thread_number":2)";
    // The arguments are well formed, so nothing in them is refused before the repository is. The
    // review UUID belongs to no review made here, which does not matter while the repository
    // answers first.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"create_pull", R"({"repo":"ann/secret","source_ref":"topic","title":"t","status":"draft"})"},
        {"update_pull", "{" + p + R"(,"title":"x"})"},
        {"close_pull", "{" + p + "}"},
        {"reopen_pull", "{" + p + "}"},
        {"merge_pull", "{" + p + "}"},
        {"create_pull_review", "{" + p + R"(,"status":"approved","body":"x"})"},
        {"update_pull_review", "{" + p + R"(,"review_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","body":"x"})"},
        {"create_reply", "{" + t + R"(,"kind":"comment","body":"x"})"},
        {"update_reply", "{" + t + R"(,"reply_number":1,"body":"x"})"},
    };
    const auto events = world->count("select count(*) as n from event");
    for (const auto& [name, args] : calls) {
        EXPECT_EQ(outcome(as(cat, name, args)), "Repo not found.") << name;
        // bob shares a team with ann, but the repository is her own, so the membership opens
        // nothing and he gets the same answer as a stranger.
        EXPECT_EQ(outcome(as(bob, name, args)), "Repo not found.") << name;
    }
    EXPECT_EQ(world->count("select count(*) as n from event"), events);
    EXPECT_EQ(world->count("select count(*) as n from repo_pull"), 1);
    // Its owner passes the same gate.
    EXPECT_EQ(outcome(as(ann, "create_reply", "{" + t + R"(,"kind":"comment","body":"x"})")), "ok");
}

// Two agents merging one pull at once: the pull row lock lets exactly one merge; the other sees it merged.
TEST_F(McpCollabWrite, ConcurrentMergesOfOnePullMergeOnce) {
    auto n = bobs_pull("race");
    const std::string args = pull_args(n);
    // Copied before the threads start, so that tok() is not called from within them. ann and sue
    // both have the right to merge, so whichever comes second is refused for the state of the
    // pull.
    const std::string ann_token = tok(ann), sue_token = tok(sue);
    // launch::async forces a thread of its own. With the default policy the library may put the
    // call off until get(), and the two merges would then run one after the other.
    auto first = std::async(std::launch::async, [&] { return tool("merge_pull", args, ann_token); });
    auto second = std::async(std::launch::async, [&] { return tool("merge_pull", args, sue_token); });
    std::vector<std::string> outcomes = {outcome(first.get()), outcome(second.get())};
    // Which of the two wins is not fixed. Sorting makes the result independent of that: a capital
    // T comes before a small o, so the refusal always stands first.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"This pull has already been merged.", "ok"}));
    EXPECT_EQ(world->count("select count(*) as n from event where kind = 'pull-merged'"), 1);
}

// Moving a pull's source takes back the approvals given to the old branch; a pull from another repository
// is merged from its hidden head, which is gone afterwards.
TEST_F(McpCollabWrite, SourceChangesResetApprovalsAndForkMergesDropTheHiddenHead) {
    // ann's approval is the thing watched in the first half: a change of title must leave it
    // alone, a change of source must turn it back to open.
    auto n = bobs_pull("first");
    commit(app, "second", "second.txt", "2\n", "main");
    ASSERT_FALSE(as(ann, "create_pull_review", pull_args(n, R"(,"status":"approved","body":"ok")")).error);
    ASSERT_FALSE(as(bob, "update_pull", pull_args(n, R"(,"title":"same branch")")).error);
    EXPECT_EQ(str(as(ann, "get_my_pull_review", pull_args(n)).json().at("review"), "status"), "approved");
    ASSERT_FALSE(as(bob, "update_pull", pull_args(n, R"(,"source_ref":"second")")).error);
    EXPECT_EQ(str(as(ann, "get_my_pull_review", pull_args(n)).json().at("review"), "status"), "open");

    auto fork = repo(bob, "app-copy");
    // Gives the copy the same main as ann/app, so the two share history and the copy's feature
    // branch is one commit ahead of ann's main.
    vtest::git_cli::sh("git --git-dir=" + vtest::git_cli::quote(world->repo_dir(app)) + " push -q -f " +
                       vtest::git_cli::quote(world->repo_dir(fork)) + " main:main");
    const std::string tip = commit(fork, "feature", "f.txt", "from the copy\n", "main");
    auto created = as(bob, "create_pull", R"({"repo":"ann/app","source_repo":"bob/app-copy","source_ref":"feature","title":"t"})");
    ASSERT_FALSE(created.error) << created.text;
    const auto number = created.json().at("number").as_int64();
    const std::string head = "refs/pulls/" + std::to_string(number) + "/head";
    // Creating the pull brought the copy's commit into ann/app under a ref of the pull's own, for
    // pull 2 refs/pulls/2/head. The merge can then work inside the target repository.
    EXPECT_EQ(rev(app, head), tip);
    auto merged = as(ann, "merge_pull", pull_args(number));
    ASSERT_FALSE(merged.error) << merged.text;
    // ann's main has not moved since it was pushed to the copy, so the merge moves it straight to
    // the copy's commit.
    EXPECT_EQ(rev(app, "main"), tip);
    // rev() gives an empty string for a ref that does not exist.
    EXPECT_EQ(rev(app, head), "");
}

TEST_F(McpCollabWrite, DeletedRepliesTakeNoNewVersionsOrAnswers) {
    const std::string base = R"({"repo":"ann/app","thread_number":1,)";
    deleted_replies("Plan");
    struct Case {
        const models::User* caller;
        std::string tool, args, expected;
    };
    // The last row is accepted and becomes reply 4, which the number check after the loop counts
    // on. cat's row shows that a missing right is told before the deletion, so a stranger does not
    // learn of it.
    const std::vector<Case> cases = {
        // Reply 1 is deleted but its answer 2 lives on; reply 3 is deleted with nothing below it.
        {&bob, "update_reply", base + R"("reply_number":1,"body":"back"})", "Cannot edit a deleted reply."},
        {&cat, "update_reply", base + R"("reply_number":1,"body":"back"})", "Write access to reply required."},
        {&bob, "update_reply", base + R"("reply_number":3,"body":"back"})", "repo thread reply '3' not found"},
        {&bob, "create_reply", base + R"("kind":"comment","body":"b","parent_reply_number":3})", "Cannot reply to a deleted reply."},
        {&bob, "create_reply", base + R"("kind":"comment","body":"b","parent_reply_number":2})", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(as(*c.caller, c.tool, c.args)), c.expected) << c.tool << " " << c.args;
    // Numbers are never reused: the next reply after a deleted 3 and a fourth is 5.
    EXPECT_EQ(as(bob, "create_reply", base + R"("kind":"comment","body":"b"})").json().at("number").as_int64(), 5);
}

// One call that meets two refusals of the reply tools (or of the pull lookup) gets the earlier step's: the
// arguments in their order, then the repository (its read, then its archived state), then the thread, the
// parent or the reply, the author's right before a deleted version.
TEST_F(McpCollabWrite, ReplyRefusalsMeetingTwoAtOnceGetTheEarlierStep) {
    // The thread made next is number 1 of ann/app, the one this prefix names.
    const std::string base = R"({"repo":"ann/app","thread_number":1,)";
    deleted_replies("Pairs");
    auto hidden = repo(ann, "hidden", {.visibility = models::RepoVisibility::Private});
    world->thread(hidden, ann, "Hidden");
    auto shut = repo(ann, "shut");
    world->thread(shut, ann, "Shut");
    // Archived after its thread was made, so the repository holds a thread 1 while the calls ask
    // for number 99.
    world->exec("update repo set status = 'archived' where slug = 'shut'");
    const std::string links = "links must be an array of link objects.";
    const std::string status = "Invalid reply status 'closed'. Expected one of: open, accepted, rejected.";
    // `what` names the two faults a row combines, and the expected text shows which one wins.
    struct Case {
        const char* what;
        const models::User* caller;
        std::string tool, args, expected;
    };
    // Each row carries two faults on purpose, and the answer may mention just the earlier one. In
    // the fourth row, links of 5 and an unknown repository give the message on links, because
    // arguments are judged before anything is looked up. The archived rows use sue, whose staff
    // right leaves the state as the first obstacle. The last row checks the same order of
    // repository before pull on a reading tool.
    const std::vector<Case> cases = {
        {"a bad kind and no body", &cat, "create_reply", base + R"("kind":"Bad"})", "Invalid reply kind 'Bad'."},
        {"no body and a bad status", &cat, "create_reply", base + R"("kind":"comment","status":"closed"})",
         "Missing required parameter 'body'."},
        {"a bad status and bad links", &cat, "create_reply", base + R"("kind":"comment","body":"x","status":"closed","links":5})", status},
        {"bad links and no such repository", &cat, "create_reply",
         R"({"repo":"nobody/none","thread_number":1,"kind":"comment","body":"x","links":5})", links},
        {"a bad kind and a bad path", &cat, "create_reply", R"({"repo":"a b","thread_number":1,"kind":"Bad","body":"x"})",
         "Invalid reply kind 'Bad'."},
        {"a private repository and no such thread", &cat, "create_reply",
         R"({"repo":"ann/hidden","thread_number":99,"kind":"comment","body":"x"})", "Repo not found."},
        {"an archived repository and no such thread", &sue, "create_reply",
         R"({"repo":"ann/shut","thread_number":99,"kind":"comment","body":"x"})", "Archived repos are read-only."},
        {"no such thread and a deleted parent", &bob, "create_reply",
         R"({"repo":"ann/app","thread_number":99,"kind":"comment","body":"x","parent_reply_number":3})", "Not found."},
        {"no reply number and a bad kind", &cat, "update_reply", base + R"("kind":"Bad"})", "Missing required parameter 'reply_number'."},
        {"a bad kind and a bad status", &cat, "update_reply", base + R"("reply_number":2,"kind":"Bad","status":"closed"})",
         "Invalid reply kind 'Bad'."},
        {"a bad status and bad links", &cat, "update_reply", base + R"("reply_number":2,"status":"closed","links":5})", status},
        {"bad links and no such repository", &cat, "update_reply", R"({"repo":"nobody/none","thread_number":1,"reply_number":2,"links":5})",
         links},
        {"a private repository and no such reply", &cat, "update_reply",
         R"({"repo":"ann/hidden","thread_number":1,"reply_number":99,"body":"x"})", "Repo not found."},
        {"an archived repository and no such reply", &sue, "update_reply",
         R"({"repo":"ann/shut","thread_number":1,"reply_number":99,"body":"x"})", "Archived repos are read-only."},
        {"no such thread and no such reply", &bob, "update_reply", R"({"repo":"ann/app","thread_number":99,"reply_number":99,"body":"x"})",
         "Not found."},
        {"another's reply, deleted with nothing below it", &cat, "update_reply", base + R"("reply_number":3,"body":"x"})",
         "Write access to reply required."},
        {"a private repository and no such pull", &cat, "get_pull_context", R"({"repo":"ann/hidden","pull_number":99})", "Repo not found."},
    };
    // Joins both counts into one text, so a single comparison covers replies and events. It is
    // called once before the table and once after it.
    const auto stored = [&] {
        return std::to_string(world->count("select count(*) as n from repo_thread_reply")) + " " +
               std::to_string(world->count("select count(*) as n from event"));
    };
    const std::string before = stored();
    for (const auto& c : cases) EXPECT_EQ(outcome(as(*c.caller, c.tool, c.args)), c.expected) << c.what;
    EXPECT_EQ(stored(), before);
}

// The thread, pull and review tools judge the caller's token in their operation's first round: a token the
// store refuses is answered by the endpoint in its own words ahead of a fine call, bad arguments, a missing
// record and a refused right, and nothing is stored.
TEST_F(McpCollabWrite, ARefusedTokenComesFirstOnEveryWriteToolAndStoresNothing) {
    // The records are few and known, because the end of the test compares the titles and states in
    // these tables as whole strings.
    world->thread(app, ann, "ann's thread");
    const auto pull = bobs_pull("feature");
    // This is the second pull of ann/app, addressed below as number 2, and it carries bob's
    // review. cat may read it but not change that review.
    const auto review = world->review(world->pull(app, bob, {.source_ref = "other"}), bob);
    commit(app, "topic", "topic.txt", "topic\n", "main");
    // One character past the limit on bodies, the smallest length that is refused.
    const std::string long_text(core::validation::text_limit::kBody + 1, 'x');
    const std::string missing_uuid = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
    // The rows mix calls that would succeed for cat with a good token, calls with bad arguments,
    // calls for records that do not exist and calls she has no right to make. With a refused token
    // they must all look alike, so the token has to be judged before any of these differences can
    // show.
    const std::vector<apitest::McpWrite> writes{
        {"", "update_thread", R"({"repo":"ann/app","thread_number":1,"title":"cat's now"})"},
        {"", "update_thread", R"({"repo":"ann/app","thread_number":1,"body":")" + long_text + "\"}"},
        {"", "update_thread", R"({"repo":"ann/app","thread_number":1,"status":"bogus"})"},
        {"", "update_thread", R"({"repo":"ann/app","thread_number":9,"title":"x"})"},
        {"", "create_pull", R"({"repo":"ann/app","source_ref":"topic","title":"cat's"})"},
        {"", "create_pull", R"({"repo":"ann/app","source_ref":"topic","title":"t","status":"merged"})"},
        {"", "create_pull", R"({"repo":"ann/none","source_ref":"topic","title":"t"})"},
        {"", "update_pull", pull_args(pull, R"(,"title":"cat's now")")},
        {"", "update_pull", pull_args(pull)},
        {"", "update_pull", pull_args(9, R"(,"title":"x")")},
        {"", "close_pull", pull_args(pull)},
        {"", "reopen_pull", pull_args(9)},
        {"", "merge_pull", pull_args(pull)},
        {"", "merge_pull", pull_args(pull, R"(,"expected_target_oid":"zz")")},
        {"", "create_pull_review", pull_args(pull, R"(,"status":"approved","body":"fine")")},
        {"", "create_pull_review", pull_args(pull, R"(,"status":"bogus","body":"fine")")},
        {"", "create_pull_review", pull_args(9, R"(,"status":"open","body":"fine")")},
        {"", "update_pull_review", pull_args(2, R"(,"review_uuid":")" + review.uuid.to_string() + R"(","body":"cat's now")")},
        {"", "update_pull_review", pull_args(pull, R"(,"review_uuid":"nope","body":"x")")},
        {"", "update_pull_review", pull_args(pull, R"(,"review_uuid":")" + missing_uuid + R"(","body":"x")")},
    };
    const auto count = [](const std::string& sql) { return apitest::sql(*srv, sql); };
    const std::string events = count("select count(*) from event");
    // The four table names are the tables these tools write to.
    apitest::expect_mcp_refusals_first(*srv, {"cat", tok(cat)}, writes, {"repo_thread", "repo_pull", "repo_pull_review", "event"});
    EXPECT_EQ(count("select count(*) from event"), events);
    // Comparing joined titles and states covers changes as well as additions: a stored "cat's
    // now", a closed pull or an extra row would each alter the string. The pulls are joined in
    // order of their numbers, so bob's "t" comes first.
    EXPECT_EQ(count("select string_agg(title || ':' || status, ',' order by number) from repo_thread"), "ann's thread:open");
    EXPECT_EQ(count("select string_agg(title || ':' || status, ',' order by number) from repo_pull"), "t:open,Pull of other:open");
    EXPECT_EQ(count("select string_agg(body || ':' || status, ',') from repo_pull_review"), review.body + ":open");
    // With the token good again, the tools answer for themselves.
    EXPECT_EQ(outcome(as(cat, "update_pull_review", pull_args(2, R"(,"review_uuid":")" + review.uuid.to_string() + R"(","body":"x")"))),
              "You can only update your own reviews.");
    // This also proves that the same call with a refused token stored nothing: a review left by it
    // would make this one cat's second on the pull, which is refused.
    EXPECT_EQ(outcome(as(cat, "create_pull_review", pull_args(pull, R"(,"status":"approved","body":"fine")"))), "ok");
}

}  // namespace
