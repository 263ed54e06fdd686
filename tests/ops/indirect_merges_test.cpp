// The pulls a push merged outside the product, found after the push: each recorded merged once, by the
// pusher, with one "pull-merged" event; a pull from another repository loses its hidden head with it; a pull
// whose merge holds its lock is left to that merge; and deletions or other branches merge nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/repo_pull_merge_intent.hpp"
#include "ops/push_followups.hpp"
#include "push_fixture.hpp"
#include "state/app_state.hpp"

namespace {

using push_test::kNone;
using push_test::UpdatedRef;

class IndirectMerges : public push_test::PushTest {
protected:
    void reconcile(const std::vector<UpdatedRef>& updated) {
        run(ops::push::reconcile_indirect_merges(updated, std::nullopt, state(), pusher, repo_));
    }
    // Moves main to `oid` as a push outside the product does, and answers the ref update it reports.
    UpdatedRef move_main(const std::string& oid) {
        const std::string old = tip(repo_, "main");
        vtest::git_cli::sh("git -C " + forge_test::quote(dir(repo_)) + " update-ref refs/heads/main " + oid);
        return {"refs/heads/main", old, oid, false};
    }
    models::RepoPullStatus status(const models::RepoPull& p) { return must(models::repo_pull::find_by_id(db(), p.id)).status; }
    std::int64_t merged_events() { return count("select count(*)::bigint as n from event where kind = 'pull-merged'"); }
};

TEST_F(IndirectMerges, WhatAPushReportsDecidesWhichOpenPullsItMerged) {
    const std::string source = commit(repo_, "feature", "f.txt", "f\n", "main");
    auto p = pull(repo_, owner, "feature");
    struct Case {
        const char* what;
        std::vector<UpdatedRef> updated;
    } passes[] = {
        {"nothing pushed", {}},
        {"another branch moved to the source", {{"refs/heads/release", kNone, source, false}}},
        {"a tag on the source", {{"refs/tags/v1", kNone, source, false}}},
        {"main deleted", {{"refs/heads/main", tip(repo_, "main"), kNone, false}}},
    };
    for (const auto& c : passes) {
        SCOPED_TRACE(c.what);
        reconcile(c.updated);
        EXPECT_EQ(status(p), models::RepoPullStatus::Open);
    }
    EXPECT_EQ(merged_events(), 0);
    reconcile({move_main(source)});
    EXPECT_EQ(status(p), models::RepoPullStatus::Merged);
    EXPECT_EQ(merged_events(), 1);
}

TEST_F(IndirectMerges, APushedBranchTakesThePullsWhoseTargetDiffersInLetterCaseAloneOnce) {
    const std::string source = commit(repo_, "feature", "f.txt", "f\n", "main");
    auto upper = pull(repo_, owner, "feature", std::nullopt, "MAIN");
    auto other = pull(repo_, owner, "feature", std::nullopt, "mainline");
    // Two pushed branches that are one name but for letter case both select the pull; the first records it.
    const UpdatedRef main = move_main(source);
    reconcile({main, {"refs/heads/Main", kNone, source, false}});
    const auto row = must(models::repo_pull::find_by_id(db(), upper.id));
    EXPECT_EQ(row.status, models::RepoPullStatus::Merged);
    EXPECT_EQ(row.target_oid_before_merge, main.old);
    EXPECT_EQ(merged_events(), 1);
    EXPECT_EQ(status(other), models::RepoPullStatus::Open) << "a name that only begins like the branch is another branch";
}

TEST_F(IndirectMerges, APullFromAnotherRepositoryIsRecordedAndLosesItsHiddenHead) {
    auto forker = user("forker");
    auto fork_repo = copy_of_proj(forker);
    const std::string head = commit(fork_repo, "topic", "t.txt", "t\n", "main");
    auto p = pull(repo_, forker, "topic", fork_repo);
    // The hidden head a pull from another repository keeps in its target, and the push that brought it in.
    vtest::git_cli::sh("git -C " + forge_test::quote(dir(repo_)) + " fetch -q " + forge_test::quote(dir(fork_repo)) +
                       " refs/heads/topic:" + hidden_ref(p.number));
    ASSERT_EQ(hidden_head(repo_, p.number), head);
    reconcile({move_main(head)});

    const auto row = must(models::repo_pull::find_by_id(db(), p.id));
    EXPECT_EQ(row.status, models::RepoPullStatus::Merged);
    EXPECT_EQ(row.merge_origin, models::RepoPullMergeOrigin::Indirect);
    EXPECT_EQ(row.merged_by_id, pusher.id);
    EXPECT_EQ(row.source_oid_at_merge, head);
    EXPECT_FALSE(hidden_head(repo_, p.number));
}

TEST_F(IndirectMerges, APullWhoseMergeHoldsItsLockIsLeftToThatMergeAndRecordedByTheNextPush) {
    const std::string source = commit(repo_, "feature", "f.txt", "f\n", "main");
    auto p = pull(repo_, owner, "feature");
    const auto pushed = move_main(source);
    auto session = run(state().db->session());
    ASSERT_TRUE(session);
    must(models::repo_pull_merge_intent::hold_merge_lock(pg::Executor(*session), p.id));
    reconcile({pushed});
    EXPECT_EQ(status(p), models::RepoPullStatus::Open);
    EXPECT_EQ(merged_events(), 0);

    must(models::repo_pull_merge_intent::release_merge_lock(pg::Executor(*session), p.id));
    reconcile({pushed});
    EXPECT_EQ(status(p), models::RepoPullStatus::Merged);
    reconcile({pushed});
    EXPECT_EQ(merged_events(), 1) << "recorded once";
}

}  // namespace
