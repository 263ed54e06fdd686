// A merge cut off between moving its branch and recording it, as a process killed in that window leaves it:
// the branch holds the merge commit, the pull is open and unrecorded, the merge's intent is kept. Whoever
// touches the pull next (a start-up sweep, a second merge, the next push) records that merge as it was.
#include <gtest/gtest.h>

#include "db/repo_pull_merge_intent.hpp"
#include "forge_fixture.hpp"
#include "ops/indirect_merges.hpp"
#include "ops/pull_merge.hpp"

namespace {

using forge_test::ForgeTest;
using ops::pull_merge::MergePullRequest;

class InterruptedMerge : public ForgeTest {
protected:
    models::User owner, author;
    models::Repo repo_;

    void SetUp() override {
        ForgeTest::SetUp();
        if (IsSkipped()) return;
        owner = user("olga");
        author = user("author");
        repo_ = repo(owner, "proj");
    }
    void TearDown() override {
        ops::pull_merge::stop_after_branch_move(false);
        ForgeTest::TearDown();
    }

    MergePullRequest request(const models::RepoPull& p, const models::User& actor) {
        return MergePullRequest{actor, repo_, std::nullopt, p.number, std::nullopt, std::nullopt, std::nullopt, true};
    }

    // A pull of `branch` that needs a merge commit, merged and cut off once its branch moved: gives the tip
    // the cut-off merge left, its merge commit.
    std::string cut_off_merge(const models::RepoPull& p) {
        ops::pull_merge::stop_after_branch_move(true);
        auto merged = run(ops::pull_merge::merge_pull(state(), request(p, owner)));
        ops::pull_merge::stop_after_branch_move(false);
        EXPECT_FALSE(merged);
        if (!merged) { EXPECT_EQ(merged.error().code(), "repo_pull_merge_failed"); }
        // What a killed process leaves: the branch moved, nothing recorded.
        const auto row = must(models::repo_pull::find_by_id(db(), p.id));
        EXPECT_EQ(row.status, models::RepoPullStatus::Open);
        EXPECT_FALSE(row.merge_commit_oid);
        EXPECT_EQ(events("pull-merged", p.number), 0);
        return tip(repo_, "main");
    }

    models::RepoPull diverged_pull(const std::string& branch, const std::string& file) {
        commit(repo_, branch, file, branch + "\n", "main");
        commit(repo_, "main", "main-" + file, "main\n");
        return pull(repo_, author, branch);
    }

    std::int64_t events(const std::string& kind, std::int32_t number) {
        return count("select count(*) as n from event where kind = '" + kind + "' and summary->>'pull_number' = '" +
                     std::to_string(number) + "'");
    }
    std::int64_t intents() { return count("select count(*) as n from repo_pull_merge_intent"); }

    // The pull recorded as the cut-off merge made it: its own merge commit (a merge whose parents are the old
    // tip and the source), attributed to the user who merged, with its events.
    void expect_recorded_as(const models::RepoPull& p, const std::string& merge_commit) {
        const auto row = must(models::repo_pull::find_by_id(db(), p.id));
        EXPECT_EQ(row.status, models::RepoPullStatus::Merged);
        EXPECT_EQ(row.merge_commit_oid, merge_commit);
        EXPECT_EQ(row.merge_origin, models::RepoPullMergeOrigin::Voskarn);
        EXPECT_EQ(row.merged_by_id, owner.id);
        const std::string parents = vtest::git_cli::sh("git -C " + forge_test::quote(dir(repo_)) + " log -1 --format=%P " + merge_commit);
        EXPECT_EQ(parents, *row.target_oid_before_merge + " " + *row.source_oid_at_merge + "\n");
        EXPECT_EQ(events("pull-merged", p.number), 1);
        EXPECT_EQ(
            count("select count(*) as n from event where kind = 'repo-branch-pushed' and summary->>'new_oid' = '" + merge_commit + "'"), 1);
    }
};

TEST_F(InterruptedMerge, IsRecordedAtStartWithItsOwnMergeCommit) {
    auto p = diverged_pull("feature", "f.txt");
    const std::string made = cut_off_merge(p);
    // Another pull merged on top before anyone looked: the branch's head is no longer the cut-off merge.
    auto other = diverged_pull("other", "o.txt");
    ASSERT_TRUE(run(ops::pull_merge::merge_pull(state(), request(other, owner))));
    ASSERT_NE(tip(repo_, "main"), made);

    run(ops::pull_merge::settle_all_interrupted(state()));
    expect_recorded_as(p, made);
    EXPECT_EQ(intents(), 0);
    // Settled once: a second sweep finds nothing to do.
    run(ops::pull_merge::settle_all_interrupted(state()));
    EXPECT_EQ(events("pull-merged", p.number), 1);
}

TEST_F(InterruptedMerge, ASecondMergeFindsTheRealMergeCommitAndMovesNothing) {
    auto p = diverged_pull("feature", "f.txt");
    const std::string made = cut_off_merge(p);
    auto other = diverged_pull("other", "o.txt");
    ASSERT_TRUE(run(ops::pull_merge::merge_pull(state(), request(other, owner))));
    const std::string head = tip(repo_, "main");

    auto again = run(ops::pull_merge::merge_pull(state(), request(p, author)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), "repo_pull_already_merged");
    EXPECT_EQ(tip(repo_, "main"), head);
    expect_recorded_as(p, made);
    EXPECT_EQ(intents(), 0);
}

TEST_F(InterruptedMerge, TheNextPushRecordsItAsThatMergeAndNotAsIndirect) {
    auto p = diverged_pull("feature", "f.txt");
    const std::string made = cut_off_merge(p);
    const std::string pushed = commit(repo_, "main", "later.txt", "later\n");
    const std::vector<git::protocol::v1::UpdatedRef> updated{{"refs/heads/main", made, pushed, false}};
    run(ops::push::reconcile_indirect_merges(updated, std::nullopt, state(), author, repo_));
    expect_recorded_as(p, made);
    EXPECT_EQ(count("select count(*) as n from repo_pull where merge_origin = 'indirect'"), 0);
}

TEST_F(InterruptedMerge, OneCutOffBeforeTheBranchMovedLeavesThePullToBeMergedAgain) {
    auto p = diverged_pull("feature", "f.txt");
    const std::string before = tip(repo_, "main");
    // The intent of a merge that died before moving the branch: a commit the branch does not hold.
    must(models::repo_pull_merge_intent::record(
        db(), {p.id, repo_.id, p.number, "main", owner.id, before, std::string(40, 'e'), tip(repo_, "feature")}));

    auto merged = run(ops::pull_merge::merge_pull(state(), request(p, owner)));
    ASSERT_TRUE(merged) << merged.error().debug();
    EXPECT_EQ(merged->pull.merge_commit_oid, tip(repo_, "main"));
    EXPECT_NE(tip(repo_, "main"), before);
    EXPECT_EQ(events("pull-merged", p.number), 1);
    EXPECT_EQ(intents(), 0);

    // At start the same: dropped, the pull untouched.
    auto q = diverged_pull("second", "s.txt");
    must(models::repo_pull_merge_intent::record(
        db(), {q.id, repo_.id, q.number, "main", owner.id, tip(repo_, "main"), std::string(40, 'e'), tip(repo_, "second")}));
    run(ops::pull_merge::settle_all_interrupted(state()));
    EXPECT_EQ(intents(), 0);
    EXPECT_EQ(must(models::repo_pull::find_by_id(db(), q.id)).status, models::RepoPullStatus::Open);
}

TEST_F(InterruptedMerge, NothingIsSettledWhileAMergeOfThePullHoldsItsLock) {
    auto p = diverged_pull("feature", "f.txt");
    const std::string made = cut_off_merge(p);
    // A merge of the pull in its window holds the merge lock on a connection of its own.
    auto session = run(state().db->session());
    ASSERT_TRUE(session);
    must(models::repo_pull_merge_intent::hold_merge_lock(pg::Executor(*session), p.id));
    auto skipped = run(ops::pull_merge::settle_pull(state(), repo_, std::nullopt, p.number, ops::pull_merge::Waiting::IfFree));
    ASSERT_TRUE(skipped) << skipped.error().debug();
    EXPECT_FALSE(*skipped);
    EXPECT_EQ(intents(), 1);
    must(models::repo_pull_merge_intent::release_merge_lock(pg::Executor(*session), p.id));
    auto settled = run(ops::pull_merge::settle_pull(state(), repo_, std::nullopt, p.number, ops::pull_merge::Waiting::IfFree));
    ASSERT_TRUE(settled && *settled && **settled);
    expect_recorded_as(p, made);
}

}  // namespace
