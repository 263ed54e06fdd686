// Branch protection judged for a pull: the check texts, and evaluations over real rules, reviews,
// memberships and repositories.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "forge_fixture.hpp"
#include "ops/pull_protection.hpp"

namespace {

using namespace ops::pull_protection;
using forge_test::ForgeTest;
using git::merge::MergeMode;
using models::RepoPullReviewStatus;

// These calls need no fixture: plain values go in, and a status, a text or both come out. The
// strings are compared whole, and the fixture tests below expect many of the same ones, so a
// change of wording has to be made in both places.
TEST(PullProtectionTexts, EveryCheckSaysWhatTheTablesSay) {
    // A required count of zero or less means no minimum. The recorded count is then left out of
    // the text, even when it is 4.
    EXPECT_EQ(approvals_status_text(0, 0, {}), "No minimum approval count required.");
    EXPECT_EQ(approvals_status_text(-1, 4, {}), "No minimum approval count required.");
    // The text reads recorded/required and is not capped: three approvals against two needed give
    // "3/2".
    EXPECT_EQ(approvals_status_text(2, 3, {}), "3/2 approvals recorded.");
    // Names of those asking for changes follow either base text, in the order given and joined by
    // a comma. The next case shows this happens without a minimum too.
    EXPECT_EQ(approvals_status_text(2, 1, {"ann", "bo"}), "1/2 approvals recorded. Changes requested by ann, bo.");
    EXPECT_EQ(approvals_status_text(0, 0, {"ann"}), "No minimum approval count required. Changes requested by ann.");

    using C = CommitCount;
    // One row per branch of the decision. A check that is not required passes even without a
    // count. An unavailable count stays pending even when other counts would be allowed. Exactly
    // one commit passes by itself, and for zero or several commits the allowed flag alone decides
    // between Ok and Failed.
    struct CountCase {
        bool required;
        C count;
        bool allowed;
        CheckStatus status;
        const char* text;
    } counts[] = {
        {false, C::unavailable(), false, CheckStatus::Ok, "Not required."},
        {true, C::unavailable(), true, CheckStatus::Pending, "Commit count is unavailable for this pull."},
        {true, C::exactly(1), false, CheckStatus::Ok, "This pull has exactly one commit."},
        {true, C::exactly(0), true, CheckStatus::Ok, "This pull has 0 commits (allowed: fast-forward merge)."},
        {true, C::exactly(0), false, CheckStatus::Failed, "This pull has 0 commits."},
        {true, C::more_than_one(), true, CheckStatus::Ok, "This pull has more than one commit (allowed: fast-forward merge)."},
        {true, C::more_than_one(), false, CheckStatus::Failed, "This pull has more than one commit."},
    };
    // The row's expected text is printed on failure because it is what tells the rows apart. Note
    // that the call takes the count before the allowed flag.
    for (const auto& c : counts) {
        auto [status, text] = commit_count_status_text(c.required, c.count, c.allowed);
        EXPECT_EQ(status, c.status) << c.text;
        EXPECT_EQ(text, c.text);
    }

    // The three inspections differ in their merge mode only; the other members stay
    // value-initialized, so the texts here depend on the mode alone.
    PullInspection ff{MergeMode::FastForward, {}, {}};
    PullInspection same{MergeMode::AlreadyUpToDate, {}, {}};
    PullInspection diverged{MergeMode::MergeCommit, {}, {}};
    // A missing inspection matters only where the rule asks for a fast-forward: not required gives
    // Ok, required gives Pending rather than Failed.
    EXPECT_EQ(fast_forward_status_text(false, std::nullopt), std::pair(CheckStatus::Ok, std::string("Not required.")));
    EXPECT_EQ(fast_forward_status_text(true, std::nullopt),
              std::pair(CheckStatus::Pending, std::string("Fast-forward status is unavailable for this pull.")));
    EXPECT_EQ(fast_forward_status_text(true, diverged), std::pair(CheckStatus::Failed, std::string("Merge would require a merge commit.")));
    EXPECT_EQ(fast_forward_status_text(true, ff), std::pair(CheckStatus::Ok, std::string("Fast-forward merge is available.")));
    // A source already contained in the target needs no merge commit, so it reads the same as a
    // real fast-forward.
    EXPECT_EQ(fast_forward_status_text(true, same).second, "Fast-forward merge is available.");

    // The first argument says whether the rule asks for the owner, the second whether the actor is
    // one. The returned bool is true when the check blocks, so it is the reverse of a pass flag.
    EXPECT_EQ(owner_status_text(false, false), std::pair(false, std::string("Not required.")));
    EXPECT_EQ(owner_status_text(true, true), std::pair(false, std::string("You satisfy the repo owner requirement.")));
    EXPECT_EQ(owner_status_text(true, false), std::pair(true, std::string("Only the repo owner can merge this pull.")));
}

// Shared setup for evaluations that read users, rules and reviews from the fixture's database and
// branches from repositories under repos_dir. Each test writes that state through the fixture
// helpers and then evaluates, so the order of writes and evaluations within a test matters.
class PullProtectionEval : public ForgeTest {
protected:
    models::User owner, author, reviewer, staff;
    // eval() judges against whatever repository this holds at the time. A test that replaces it
    // must do so before it creates commits, pulls or rules.
    models::Repo repo_;

    void SetUp() override {
        ForgeTest::SetUp();
        // A skip raised in the base SetUp leaves only that function, so without this check the
        // user and repository setup would still run.
        if (IsSkipped()) return;
        owner = user("olga");
        author = user("author");
        reviewer = user("reviewer");
        staff = user("staffer", true);
        repo_ = repo(owner, "proj");
    }

    // With bypass true, rules that let an owner bypass them are dropped when the actor owns the
    // repository. With false they stay, as they do in the page evaluations. An empty actor means
    // nobody is acting.
    PullProtection eval(const models::RepoPull& p, std::optional<models::User> actor, bool bypass = true) {
        return must(evaluate(db(), state().repos_dir, actor, repo_, p, bypass), "evaluate");
    }

    // The fast-forward requirement is switched off explicitly so that a rule does not depend on
    // the struct's default and each test turns on just the checks it is about.
    static models::NewBranchProtection flags(const std::string& pattern) {
        models::NewBranchProtection r;
        r.branch_pattern = pattern;
        r.require_fastforward = false;
        return r;
    }

    // Puts a rule's checks into one string, so a single comparison covers labels, statuses,
    // details and their order. That order is what the numeric indexes in these tests rely on: 0
    // approvals, 1 single commit, 2 fast-forward, 3 owner merge.
    static std::string checks(const PullProtectionRule& r) {
        std::string out;
        for (const auto& c : r.checks) out += c.label + "=" + std::string(check_status_text(c.status)) + ": " + c.detail + "\n";
        return out;
    }
};

TEST_F(PullProtectionEval, ApprovalsCountOnlyEligibleReviewersOtherThanTheAuthor) {
    commit(repo_, "feature", "f.txt", "f\n", "main");
    auto p = pull(repo_, author, "feature");
    auto r = flags("main");
    r.require_num_approvals = 2;
    rule(repo_, r);

    // Too few approvals is Pending, not Failed, yet it already blocks the merge.
    auto first = eval(p, reviewer);
    EXPECT_EQ(first.status, CheckStatus::Pending);
    EXPECT_TRUE(first.merge_blocked);
    EXPECT_EQ(first.merge_blocked_reason, "0/2 approvals recorded.");

    // The author, a reader without write access and an open review count for nothing; staff and the owner do.
    review(p, author, RepoPullReviewStatus::Approved);
    // A request for changes is the sharper probe here: had it been counted, the check would be
    // Failed and name the reviewer, not merely show a different number.
    review(p, reviewer, RepoPullReviewStatus::Changes);
    review(p, owner, RepoPullReviewStatus::Approved);
    auto one = eval(p, reviewer);
    EXPECT_EQ(one.rules.at(0).checks.at(0).detail, "1/2 approvals recorded.");
    EXPECT_EQ(one.rules.at(0).checks.at(0).status, CheckStatus::Pending);

    review(p, staff, RepoPullReviewStatus::Approved);
    auto two = eval(p, reviewer);
    EXPECT_EQ(two.status, CheckStatus::Ok);
    EXPECT_FALSE(two.merge_blocked);
    // The reason is an empty optional when nothing blocks, not an empty string.
    EXPECT_FALSE(two.merge_blocked_reason);
    EXPECT_EQ(checks(two.rules.at(0)),
              "approvals=ok: 2/2 approvals recorded.\nsingle_commit=ok: Not required.\n"
              "fast_forward=ok: Not required.\nowner_merge=ok: Not required.\n");

    // A counted reviewer asking for changes fails the check whatever the count.
    auto staff_review = must(models::repo_pull_review::find_by_pull_and_creator(db(), p.id, staff.id));
    // This rewrites the staff user's existing review instead of adding one, so the approval
    // disappears as the objection appears: the count drops from 2/2 to 1/2.
    must(models::repo_pull_review::update(db(), staff_review->id, RepoPullReviewStatus::Changes, std::nullopt));
    auto changed = eval(p, reviewer);
    EXPECT_EQ(changed.status, CheckStatus::Failed);
    EXPECT_EQ(changed.merge_blocked_reason, "1/2 approvals recorded. Changes requested by staffer.");
}

// Two rules match the same target. The one with an approver list counts those users alone, while
// the one without a list falls back on the general eligibility test, so one set of reviews gives
// each rule its own count.
TEST_F(PullProtectionEval, TrustedApproversAloneCountForTheirRule) {
    commit(repo_, "feature", "f.txt", "f\n", "main");
    auto p = pull(repo_, author, "feature");
    auto trusted = flags("main");
    trusted.require_num_approvals = 1;
    rule(repo_, trusted, {author, reviewer});
    auto open = flags("m*");
    open.require_num_approvals = 1;
    rule(repo_, open);

    review(p, staff, RepoPullReviewStatus::Approved);   // counts for "m*" only
    // Being listed outweighs being the author, but only for the rule with the list. Under "m*"
    // this approval is still ignored, otherwise the count there would be 2/1.
    review(p, author, RepoPullReviewStatus::Approved);  // the author, trusted by "main"
    // The reviewer is on the list of "main", so an approval would have made 2/1 there and an
    // objection would have added the name to the detail.
    review(p, reviewer, RepoPullReviewStatus::Closed);  // neither approves nor objects
    auto e = eval(p, std::nullopt);
    // A fatal assertion, because the lines below index into the vector.
    ASSERT_EQ(e.rules.size(), 2u);
    // An asterisk sorts before a letter, so "m*" precedes "main" although it was created second.
    EXPECT_EQ(e.rules[0].branch_pattern, "m*");  // by pattern text
    EXPECT_EQ(e.rules[0].checks[0].detail, "1/1 approvals recorded.");
    EXPECT_EQ(e.rules[1].branch_pattern, "main");
    EXPECT_EQ(e.rules[1].approvers, (std::vector<std::string>{"author", "reviewer"}));
    EXPECT_EQ(e.rules[1].checks[0].detail, "1/1 approvals recorded.");
    EXPECT_EQ(e.status, CheckStatus::Ok);

    // The staff user is no trusted approver: asking for changes touches "m*" but not "main".
    auto s = must(models::repo_pull_review::find_by_pull_and_creator(db(), p.id, staff.id));
    must(models::repo_pull_review::update(db(), s->id, RepoPullReviewStatus::Changes, std::nullopt));
    auto again = eval(p, std::nullopt);
    // Staff gave the one approval that "m*" counted, so that rule now has an objection and no
    // approval. "main" keeps its 1/1 from the author.
    EXPECT_EQ(again.rules[0].status, CheckStatus::Failed);
    EXPECT_EQ(again.rules[1].status, CheckStatus::Ok);
}

TEST_F(PullProtectionEval, OwnersBypassOnlyWhereRulesAllowAndTheReasonComesFromTheFirstBlockingRule) {
    commit(repo_, "feature", "f.txt", "f\n", "main");
    auto p = pull(repo_, author, "feature");
    // "*" sorts before "main", so this is rules[0] wherever both are listed. It can be bypassed by
    // an owner; the second rule cannot.
    auto a = flags("*");
    a.require_owner_merge = true;
    a.allow_owner_bypass = true;
    rule(repo_, a);
    auto b = flags("main");
    b.require_num_approvals = 1;
    b.require_owner_merge = true;
    rule(repo_, b);

    // Nobody acting: both rules block on the owner; the first rule's first blocking check is the reason.
    auto anon = eval(p, std::nullopt);
    ASSERT_EQ(anon.rules.size(), 2u);
    EXPECT_EQ(anon.rules[0].checks[3].status, CheckStatus::Pending);
    // "*" asks for no approvals, so its first blocking check is the owner one. Had "main" been
    // looked at first, the reason would be "0/1 approvals recorded."
    EXPECT_EQ(anon.merge_blocked_reason, "Only the repo owner can merge this pull.");
    EXPECT_EQ(anon.rules[1].status, CheckStatus::Pending);

    // The owner with the bypass sees only "main", which still wants an approval; without it, both.
    auto bypassed = must(evaluate_for_user(db(), state().repos_dir, owner, repo_, p));
    ASSERT_EQ(bypassed.rules.size(), 1u);
    EXPECT_EQ(bypassed.rules[0].branch_pattern, "main");
    EXPECT_EQ(bypassed.rules[0].checks[3].detail, "You satisfy the repo owner requirement.");
    EXPECT_EQ(bypassed.merge_blocked_reason, "0/1 approvals recorded.");
    EXPECT_EQ(must(evaluate_for_page(db(), state().repos_dir, owner, repo_, p)).rules.size(), 2u);

    // Every rule bypassed, or none matching, or a merged pull: ok with no rules.
    must(models::branch_protection::update(db(), must(models::branch_protection::list_for_repo(db(), repo_.id)).at(1).id,
                                           {.allow_owner_bypass = true}));
    // The pull still has no approval, so the empty list shows that a bypass removes the whole rule
    // and not just its owner check.
    auto all = eval(p, owner);
    // Comparing the serialized text also fixes the key order, the null reason and the empty array
    // that a client receives.
    EXPECT_EQ(boost::json::serialize(to_json(all)),
              R"({"pull_number":1,"target_ref":"main","status":"ok","merge_blocked":false,"merge_blocked_reason":null,"rules":[]})");
    auto plain = repo(owner, "plain");
    commit(plain, "side", "s.txt", "s\n", "main");
    auto unruled = pull(plain, author, "side");
    // Nobody acts and the bypass is off, so the result is empty because this repository has no
    // rules of its own; those of "proj" do not carry over.
    EXPECT_TRUE(must(evaluate(db(), state().repos_dir, std::nullopt, plain, unruled, false)).rules.empty());
    models::RepoPullStatusChange merged{.status = models::RepoPullStatus::Merged,
                                        .acted_by_id = owner.id,
                                        .merge_commit_oid = std::string(40, 'a'),
                                        .source_oid_at_merge = std::string(40, 'a'),
                                        .target_oid_before_merge = std::string(40, 'b')};
    // The evaluation below uses the returned row, since p in memory still holds the status from
    // before the merge.
    auto done = must(models::repo_pull::set_status(db(), p.id, merged));
    // Both rules still match the target and no bypass applies, so the merged status alone empties
    // the list.
    auto m = eval(done, std::nullopt, false);
    EXPECT_EQ(m.status, CheckStatus::Ok);
    EXPECT_TRUE(m.rules.empty());
}

TEST_F(PullProtectionEval, TeamOwnersOwnAndTeamMembersApprove) {
    auto t = team("crew");
    auto lead = user("lead");
    auto mate = user("mate");
    member(t, lead, models::TeamMemberRole::Owner);
    member(t, mate);
    // Replaces the fixture's repository with one that belongs to the team. Everything after this
    // line, eval() included, works on the new one.
    repo_ = repo(owner, "teamproj", t.id);
    commit(repo_, "feature", "f.txt", "f\n", "main");
    auto p = pull(repo_, author, "feature");
    auto r = flags("main");
    r.require_num_approvals = 1;
    r.require_owner_merge = true;
    rule(repo_, r);
    review(p, mate, RepoPullReviewStatus::Approved);
    review(p, reviewer, RepoPullReviewStatus::Changes);  // no member: ignored
    // The lead passes both checks: the mate's approval makes 1/1, and the owner role in the team
    // meets the owner requirement.
    EXPECT_EQ(eval(p, lead).status, CheckStatus::Ok);
    auto by_mate = eval(p, mate);
    // Membership is enough to approve but not to own, so the mate's own approval counts while the
    // owner check still blocks.
    EXPECT_EQ(by_mate.merge_blocked_reason, "Only the repo owner can merge this pull.");
    EXPECT_EQ(by_mate.rules[0].checks[0].detail, "1/1 approvals recorded.");

    // The owner is the repository's creator or an owner of its team; staff status counts for nothing, on
    // every form of the evaluation: the staff user outside the team is no owner, the creator is one though
    // only a member of the team, or in it not at all.
    for (const auto* who : {&owner, &staff}) {
        // Neither user is in the team at this point. The creator owns the repository all the same,
        // and the staff user does not.
        const bool owns = who == &owner;
        const std::string name = who->username.value;
        auto judged = eval(p, *who);
        EXPECT_EQ(judged.status, owns ? CheckStatus::Ok : CheckStatus::Pending) << name;
        EXPECT_EQ(judged.rules[0].checks[3].detail,
                  owns ? "You satisfy the repo owner requirement." : "Only the repo owner can merge this pull.")
            << name;
        // The page form never bypasses while eval() does by default. The two agree here because
        // the one rule so far allows no bypass.
        auto many = must(evaluate_many_for_page(db(), state().repos_dir, *who, repo_, {p}), "evaluate many");
        EXPECT_EQ(many.at(0).status, judged.status) << name;
    }
    // Ordinary membership must not take away the ownership that comes from having created the
    // repository.
    member(t, owner);
    EXPECT_EQ(eval(p, owner).status, CheckStatus::Ok);
    // Adds a second matching rule that owners may bypass. The staff user therefore sees two rules,
    // while the creator and the team owner each see just "main".
    models::NewBranchProtection bypass = flags("ma*");
    bypass.require_owner_merge = true;
    bypass.allow_owner_bypass = true;
    rule(repo_, bypass);
    EXPECT_EQ(must(evaluate_for_user(db(), state().repos_dir, staff, repo_, p)).rules.size(), 2u);
    EXPECT_EQ(must(evaluate_for_user(db(), state().repos_dir, owner, repo_, p)).rules.size(), 1u);
    EXPECT_EQ(must(evaluate_for_user(db(), state().repos_dir, lead, repo_, p)).rules.size(), 1u);
    EXPECT_TRUE(must(is_repo_owner(db(), repo_, lead)));
    EXPECT_FALSE(must(is_repo_owner(db(), repo_, staff)));
}

TEST_F(PullProtectionEval, GitFactsDriveTheCommitAndFastForwardChecks) {
    auto r = flags("main");
    r.require_fastforward = true;
    r.require_pull_single_commit = true;
    rule(repo_, r);
    // "mai*" sorts before "main", so rules[0] is the rule that tolerates several commits on a
    // fast-forward and rules[1] is the strict one.
    auto multi = flags("mai*");
    multi.require_pull_single_commit = true;
    multi.allow_multi_commit_fastforward_pull = true;
    rule(repo_, multi);

    commit(repo_, "one", "a.txt", "a\n", "main");
    auto one = eval(pull(repo_, author, "one"), std::nullopt);
    EXPECT_EQ(one.status, CheckStatus::Ok);
    EXPECT_EQ(one.rules[1].checks[1].detail, "This pull has exactly one commit.");
    EXPECT_EQ(one.rules[1].checks[2].detail, "Fast-forward merge is available.");

    commit(repo_, "two", "a.txt", "a\n", "main");
    // Without a base branch the commit goes on top of "two", which is now two commits ahead of
    // main.
    commit(repo_, "two", "b.txt", "b\n");
    auto two_pull = pull(repo_, author, "two");
    auto two = eval(two_pull, std::nullopt);
    EXPECT_EQ(two.rules[0].checks[1].detail, "This pull has more than one commit (allowed: fast-forward merge).");
    EXPECT_EQ(two.rules[1].checks[1].detail, "This pull has more than one commit.");
    // The tolerant rule passes, so the reason comes from the second rule: passing rules are
    // skipped in the search for it.
    EXPECT_EQ(two.merge_blocked_reason, "This pull has more than one commit.");

    // Source already in the target: nothing to bring.
    commit(repo_, "old", "c.txt", "c\n", "main");
    auto old = pull(repo_, author, "old");
    // Moves main straight to the tip of "old"; the commit after it puts main one ahead. The source
    // is then strictly behind its target and has zero commits to bring.
    forge_test::sh("git -C " + forge_test::quote(dir(repo_)) + " update-ref refs/heads/main refs/heads/old");
    commit(repo_, "main", "after.txt", "after\n");
    auto contained = eval(old, std::nullopt);
    EXPECT_EQ(contained.rules[0].checks[1].detail, "This pull has 0 commits (allowed: fast-forward merge).");
    // The strict rule wants exactly one commit, so zero fails it just as several would, even
    // though the fast-forward check beside it passes.
    EXPECT_EQ(contained.rules[1].checks[1].status, CheckStatus::Failed);
    EXPECT_EQ(contained.rules[1].checks[1].detail, "This pull has 0 commits.");
    EXPECT_EQ(contained.rules[1].checks[2].detail, "Fast-forward merge is available.");

    // Diverged: a merge commit would be needed, and several commits are no longer allowed.
    commit(repo_, "main", "m.txt", "moved\n");
    // The same pull object as before gets a different verdict, because the Git facts come from
    // where the branches stand at the time of the evaluation.
    auto diverged = eval(two_pull, std::nullopt);
    EXPECT_EQ(checks(diverged.rules[1]),
              "approvals=ok: No minimum approval count required.\n"
              "single_commit=failed: This pull has more than one commit.\n"
              "fast_forward=failed: Merge would require a merge commit.\n"
              "owner_merge=ok: Not required.\n");
    // This rule accepted the same two commits earlier. Its allowance holds only while a
    // fast-forward is possible, so it lapses once main has moved.
    EXPECT_EQ(diverged.rules[0].checks[1].status, CheckStatus::Failed);

    // A source that does not resolve: the Git facts are unavailable, and pending rather than failed.
    auto lost = eval(pull(repo_, author, "no-such-branch"), std::nullopt);
    EXPECT_EQ(lost.status, CheckStatus::Pending);
    EXPECT_EQ(lost.rules[1].checks[1].detail, "Commit count is unavailable for this pull.");
    EXPECT_EQ(lost.rules[1].checks[2].detail, "Fast-forward status is unavailable for this pull.");
    // The tolerant rule comes first and is pending as well: its allowance cannot stand in for a
    // count that is not known.
    EXPECT_EQ(lost.merge_blocked_reason, "Commit count is unavailable for this pull.");
}

// One rule that four checks fail at once: the reason is the first of them, in the order approvals, single
// commit, fast-forward, owner merge; as each is lifted the next one is the reason.
TEST_F(PullProtectionEval, TheReasonIsTheFirstFailingCheckOfTheRule) {
    commit(repo_, "main", "base.txt", "base\n");
    commit(repo_, "many", "a.txt", "a\n", "main");
    commit(repo_, "many", "b.txt", "b\n");
    // Moving main after "many" has branched off makes the histories diverge, so the commit count
    // and the fast-forward check fail together.
    commit(repo_, "main", "moved.txt", "moved\n");
    auto p = pull(repo_, author, "many");
    auto all = flags("main");
    all.require_num_approvals = 1;
    all.require_pull_single_commit = true;
    all.require_fastforward = true;
    all.require_owner_merge = true;
    const auto id = rule(repo_, all).id;
    // The changes add up: every step edits the same rule and leaves the earlier lifts in place,
    // and the first, empty one leaves all four requirements standing.
    struct Step {
        models::BranchProtectionChanges lift;  // applied before the evaluation
        std::string reason;
    };
    const std::vector<Step> steps = {
        {{}, "0/1 approvals recorded."},
        {{.require_num_approvals = 0}, "This pull has more than one commit."},
        {{.require_pull_single_commit = false}, "Merge would require a merge commit."},
        {{.require_fastforward = false}, "Only the repo owner can merge this pull."},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.reason);
        must(models::branch_protection::update(db(), id, s.lift));
        // With nobody acting, the owner check keeps blocking to the last step. The first step also
        // shows that position decides and not severity: the pending approvals check gives the
        // reason although failed checks follow it.
        auto judged = eval(p, std::nullopt);
        EXPECT_TRUE(judged.merge_blocked);
        EXPECT_EQ(judged.merge_blocked_reason, s.reason);
    }
}

TEST_F(PullProtectionEval, InspectionOfACrossRepositoryPullBringsTheSourceCommitAlong) {
    auto forker = user("forker");
    auto fork_repo = repo(forker, "proj-fork", std::nullopt, models::RepoVisibility::Public, true);
    // The fork needs main's history before "topic" can start from it; this shared commit is what
    // makes a fast-forward into the target possible.
    forge_test::sh("git -C " + forge_test::quote(dir(repo_)) + " push -q " + forge_test::quote(dir(fork_repo)) + " main");
    std::string head = commit(fork_repo, "topic", "t.txt", "t\n", "main");
    auto p = pull(repo_, forker, "topic", fork_repo);
    auto inspection = run(inspect_pull_commits(state().repos_dir, fork_repo, repo_, p));
    // Stops the test here if there is no inspection, as the lines below dereference it.
    ASSERT_TRUE(inspection);
    EXPECT_EQ(inspection->mode, MergeMode::FastForward);
    EXPECT_EQ(inspection->source_commit.hex(), head);
    // The count is given the target repository and not the fork, although the commit was made in
    // the fork. It can be exactly one only if the inspection has made that commit reachable from
    // the target.
    EXPECT_EQ(run(count_pull_commits(state().repos_dir, repo_, p.number, *inspection)), CommitCount::exactly(1));
    // Without a source repository there is no inspection, and the text helpers turn that into the
    // "unavailable" details.
    EXPECT_FALSE(run(inspect_pull_commits(state().repos_dir, std::nullopt, repo_, p)));
}

}  // namespace

namespace {

// A list page judges many pulls at once; each must come out exactly as judged alone.
TEST_F(PullProtectionEval, ManyPullsAreJudgedAsEachAlone) {
    // The strict rule turns on all four checks and the looser one adds the allowance for several
    // commits, so the pulls below reach passing, pending and failed checks.
    auto r = flags("main");
    r.require_fastforward = true;
    r.require_pull_single_commit = true;
    r.require_num_approvals = 1;
    r.require_owner_merge = true;
    rule(repo_, r);
    auto loose = flags("ma*");
    loose.allow_multi_commit_fastforward_pull = true;
    loose.require_pull_single_commit = true;
    rule(repo_, loose);

    commit(repo_, "one", "a.txt", "a\n", "main");
    commit(repo_, "two", "a.txt", "a\n", "main");
    commit(repo_, "two", "b.txt", "b\n");
    // The last pull's target branch matches no rule.
    std::vector<models::RepoPull> pulls{pull(repo_, author, "one"), pull(repo_, author, "two"), pull(repo_, author, "no-such-branch"),
                                        pull(repo_, author, "one", std::nullopt, "dev")};
    // The reviews differ from pull to pull, so a batch that mixed up reviews between pulls would
    // not match the single results. The reviewer has no write access, so that approval of "two"
    // must be ignored in both forms.
    review(pulls[0], owner, RepoPullReviewStatus::Approved);
    review(pulls[1], staff, RepoPullReviewStatus::Changes);
    review(pulls[1], reviewer, RepoPullReviewStatus::Approved);
    commit(repo_, "main", "moved.txt", "moved\n");  // "two" now needs a merge commit

    // The three actors are nobody, the owner and a user who is not an owner, which covers both
    // outcomes of the owner check.
    for (const std::optional<models::User>& actor : {std::optional<models::User>(), std::optional(owner), std::optional(reviewer)}) {
        SCOPED_TRACE(actor ? actor->username.value : "nobody");
        auto many = must(evaluate_many_for_page(db(), state().repos_dir, actor, repo_, pulls), "evaluate many");
        // Equal sizes are required before indexing; the loop then also checks that results come
        // back in the order of the pulls passed in.
        ASSERT_EQ(many.size(), pulls.size());
        // Comparing JSON covers every serialized field at once. The single evaluation passes false
        // for the bypass to match the page form.
        for (std::size_t i = 0; i < pulls.size(); ++i)
            EXPECT_EQ(boost::json::serialize(to_json(many[i])), boost::json::serialize(to_json(eval(pulls[i], actor, false))))
                << "pull " << pulls[i].number;
    }
    const std::vector<models::RepoPull> none;
    // An empty page gives an empty result, not an error.
    EXPECT_TRUE(must(evaluate_many_for_page(db(), state().repos_dir, owner, repo_, none), "none").empty());
}

}  // namespace
