// Pulls: numbering under concurrent writers, status changes with their metadata, ref rules, the private-pull
// rule of the list; and reviews, one live review per reviewer.
#include "content_fixture.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"

namespace {

using namespace models;
using content_test::ContentDb;

// Each test starts with alice's target repository, which belongs to a team, and bob's personal
// fork of another name, so every pull here crosses from one repository to another. Bob is the
// author of each pull, and alice acts on it.
class PullTest : public ContentDb {
protected:
    // A skip raised in the base SetUp ends only that function, so the flag has to be tested here
    // before anything touches the database.
    void SetUp() override {
        ContentDb::SetUp();
        if (IsSkipped()) return;
        // The counter outlives the fixture object, so users, team and repositories get new names
        // in each test of a run: palice1, then palice2. Assertions on names have to append the
        // same tag.
        static int n = 0;
        tag = std::to_string(++n);
        alice = user("palice" + tag);
        bob = user("pbob" + tag);
        core = team("core" + tag);
        target = repo("target" + tag, alice, core);
        fork = repo("fork" + tag, bob);
    }

    // Makes a pull in a transaction of its own and commits only on success. A failed create leaves
    // scope uncommitted, and its error goes back to the caller, which can then check the
    // constraint name.
    DbResult<RepoPull> try_create(const std::string& source_ref, RepoPullStatus status = RepoPullStatus::Open,
                                  RepoPullVisibility visibility = RepoPullVisibility::Public, const std::string& target_ref = "main") {
        auto tx = begin();
        NewRepoPull p{.target_repo_id = target,
                      .target_ref = target_ref,
                      .source_repo_id = fork,
                      .source_ref = source_ref,
                      .title = "pull " + source_ref,
                      .created_by_id = bob,
                      .status = status,
                      .visibility = visibility};
        auto r = wait(repo_pull::create(tx, p));
        if (r) commit(tx);
        return r;
    }
    RepoPull create(const std::string& source_ref, RepoPullStatus status = RepoPullStatus::Open,
                    RepoPullVisibility visibility = RepoPullVisibility::Public) {
        return must(try_create(source_ref, status, visibility));
    }

    std::string tag;
    UserId alice, bob;
    TeamId core;
    RepoId target, fork;
};

// Two transactions create pulls for one target at the same time. The first takes number 1 and
// stays uncommitted, so the second has to wait before it can know its own number.
TEST_F(PullTest, ConcurrentCreatesGetConsecutiveNumbersAndFailuresUseNone) {
    auto tx1 = begin();
    auto tx2 = begin();
    NewRepoPull a{
        .target_repo_id = target, .target_ref = "main", .source_repo_id = fork, .source_ref = "a", .title = "a", .created_by_id = bob};
    NewRepoPull b = a;
    b.source_ref = "b";
    auto first = must(wait(repo_pull::create(tx1, a)));
    auto second = spawn(repo_pull::create(tx2, b));
    // Drives the second create until the database reports it waiting for a lock. Without this
    // step, finding it not ready would prove nothing, since it might not have started.
    run_until_lock_waiter();
    EXPECT_FALSE(second.ready());
    // The commit has to come before settling the second create, which waits for the lock this
    // transaction holds.
    commit(tx1);
    auto r2 = settle(std::move(second));
    ASSERT_TRUE(r2) << r2.error().debug();
    commit(tx2);
    EXPECT_EQ(first.number, 1);
    EXPECT_EQ(r2->number, 2);
    EXPECT_EQ(first.source_repo, "pbob" + tag + "/fork" + tag);

    // Numbers 1 and 2 are taken. The duplicate of the open pull from branch a fails, and the next
    // pull still gets 3, not 4.
    auto dup = try_create("a");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().constraint_name(), "unique_open_repo_pull_refs");
    EXPECT_EQ(create("c").number, 3);
}

TEST_F(PullTest, BranchNamesCompareExactlyWhereAPullsTargetIsLookedUpInAnyLetterCase) {
    create("feature");
    // Git branch Feature is another branch: an open pull of it may exist beside feature's.
    EXPECT_TRUE(try_create("Feature"));
    // A draft may share its refs with an open pull. The unique rule applies once the draft is to
    // be opened, so that change fails and the pull stays a draft, which the counts below rely on.
    auto draft = create("feature", RepoPullStatus::Draft);
    auto reopen = wait(repo_pull::change_status(db(), draft.id, RepoPullStatus::Open, alice));
    ASSERT_FALSE(reopen);
    EXPECT_EQ(reopen.error().constraint_name(), "unique_open_repo_pull_refs");

    EXPECT_EQ(must(wait(repo_pull::list_open_by_source_ref(db(), fork, "feature"))).size(), 2u);  // open + draft
    // Three pulls aim at main: the open ones from feature and Feature, and the draft from feature.
    EXPECT_EQ(must(wait(repo_pull::list_open_by_target_ref(db(), target, "main"))).size(), 3u);
    // A target branch is found whatever the letter case it is named in.
    EXPECT_EQ(must(wait(repo_pull::list_open_by_target_ref(db(), target, "MAIN"))).size(), 3u);
    // Unlike the lists above, the count leaves the draft out, so three listed pulls give 2.
    EXPECT_EQ(must(wait(repo_pull::count_open(db(), target))), 2);
    // The pulls share one target, which is returned once and not once per pull.
    EXPECT_EQ(must(wait(repo_pull::list_open_target_refs(db(), target))), std::vector<std::string>{"main"});
}

TEST_F(PullTest, StatusChangesKeepAndClearTheRightColumns) {
    auto p = create("topic");
    auto closed = must(wait(repo_pull::change_status(db(), p.id, RepoPullStatus::Closed, alice)));
    EXPECT_EQ(closed.closed_by_id, alice);
    EXPECT_TRUE(closed.closed_at);
    // Reopening clears who closed the pull and when, so those two columns describe a closed pull
    // only.
    auto reopened = must(wait(repo_pull::change_status(db(), p.id, RepoPullStatus::Open, alice)));
    EXPECT_FALSE(reopened.closed_by_id);
    EXPECT_FALSE(reopened.closed_at);

    // Recording a merge needs the merger and the commits; only an indirect merge may lack the target before.
    auto bare = wait(repo_pull::change_status(db(), p.id, RepoPullStatus::Merged, alice));
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().constraint_name(), "valid_repo_pull_merged_metadata");
    // No target commit from before the merge is given here, which is accepted because the origin
    // is Indirect.
    auto merged = must(wait(repo_pull::set_status(db(), p.id,
                                                  {.status = RepoPullStatus::Merged,
                                                   .acted_by_id = alice,
                                                   .merge_commit_oid = "m1",
                                                   .source_oid_at_merge = "s1",
                                                   .merge_origin = RepoPullMergeOrigin::Indirect})));
    EXPECT_EQ(merged.merge_origin, RepoPullMergeOrigin::Indirect);
    EXPECT_EQ(merged.merged_by_username->value, "palice" + tag);
    // A pull already merged can be recorded as merged again: m2 replaces m1. With no origin given
    // the result is Voskarn, and this time the target commit is supplied.
    auto again = must(wait(repo_pull::set_status(db(), p.id,
                                                 {.status = RepoPullStatus::Merged,
                                                  .acted_by_id = alice,
                                                  .merge_commit_oid = "m2",
                                                  .source_oid_at_merge = "s2",
                                                  .target_oid_before_merge = "t2"})));
    EXPECT_EQ(again.merge_origin, RepoPullMergeOrigin::Voskarn);
    EXPECT_EQ(again.merge_commit_oid, "m2");
    // Opening a merged pull keeps its merge columns, in contrast to the closing columns above. Bob
    // opens it, yet alice remains the merger.
    auto open = must(wait(repo_pull::change_status(db(), p.id, RepoPullStatus::Open, bob)));
    EXPECT_EQ(open.merge_commit_oid, "m2");
    EXPECT_EQ(open.merged_by_id, alice);

    auto missing = wait(repo_pull::change_status(db(), RepoPullId{999999}, RepoPullStatus::Closed, alice));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(DbError::Kind::NotFound));
}

TEST_F(PullTest, ListShowsPrivatePullsToAuthorAndMaintainersOnly) {
    auto pub = create("one");
    auto priv = create("two", RepoPullStatus::Open, RepoPullVisibility::Private);
    // Collects pull numbers from the first page of 20 in the order the list returns them, so the
    // comparisons below check order as well as membership.
    auto numbers = [&](RepoPullListFilter f) {
        std::vector<std::int32_t> out;
        for (const auto& p : must(wait(repo_pull::list(db(), target, f, 1, 20)))) out.push_back(p.number);
        return out;
    };
    EXPECT_EQ(numbers({}), std::vector<std::int32_t>{pub.number});
    // Alice created the target repository, but her user id alone does not reveal the private pull.
    // The caller has to state separately that it is a maintainer.
    EXPECT_EQ(numbers({.caller_user_id = alice}), std::vector<std::int32_t>{pub.number});
    // The author sees both pulls, higher number first: 2, then 1.
    EXPECT_EQ(numbers({.caller_user_id = bob}), (std::vector<std::int32_t>{priv.number, pub.number}));
    EXPECT_EQ(numbers({.caller_is_maintainer = true}), (std::vector<std::int32_t>{priv.number, pub.number}));
    // The author filter ignores letter case, while the target filter below compares exactly and
    // finds nothing for Main.
    EXPECT_EQ(numbers({.created_by = "PBOB" + tag, .caller_is_maintainer = true}).size(), 2u);
    EXPECT_TRUE(numbers({.merged_by = "palice" + tag}).empty());
    EXPECT_TRUE(numbers({.target_ref = std::string("Main")}).empty());
    // The repeated 2 yields one pull and the unknown 99 is left out without an error. Pull 2 is
    // private and still returned, because this lookup takes no caller: visibility has to be judged
    // elsewhere.
    EXPECT_EQ(must(wait(repo_pull::find_by_numbers(db(), target, {2, 1, 2, 99}))).size(), 2u);
    EXPECT_TRUE(must(wait(repo_pull::find_by_ids(db(), {}))).empty());
}

TEST_F(PullTest, ReviewsOnePerReviewerApprovalsReset) {
    auto p = create("reviewed");
    auto carol = user("pcarol" + tag);
    auto dave = user("pdave" + tag);
    auto a = must(wait(repo_pull_review::create(db(), p.id, alice, RepoPullReviewStatus::Approved, "ok")));
    auto second = wait(repo_pull_review::create(db(), p.id, alice, RepoPullReviewStatus::Open, "again"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().constraint_name(), "unique_repo_pull_review_user");
    auto c = must(wait(repo_pull_review::create(db(), p.id, carol, RepoPullReviewStatus::Approved, "")));
    must(wait(repo_pull_review::create(db(), p.id, dave, RepoPullReviewStatus::Changes, "")));
    auto gone = must(wait(repo_pull_review::create(db(), p.id, bob, RepoPullReviewStatus::Approved, "")));
    // Bob's approval is deleted before the reset, to show that a reset passes over deleted
    // reviews.
    must(wait(repo_pull_review::remove(db(), gone.id)));

    // Of four reviews, only the live approvals of alice and carol go back to Open. Dave's request
    // for changes is untouched, and a second reset finds nothing to do.
    auto reset = must(wait(repo_pull_review::reset_approvals(db(), p.id)));
    EXPECT_EQ(reset.size(), 2u);
    for (const auto& r : reset) EXPECT_EQ(r.status, RepoPullReviewStatus::Open);
    EXPECT_TRUE(must(wait(repo_pull_review::reset_approvals(db(), p.id))).empty());
    EXPECT_EQ(must(wait(repo_pull_review::find_by_uuid_including_deleted(db(), gone.uuid))).status, RepoPullReviewStatus::Deleted);

    // A deleted review keeps its reviewer's slot: no second review on that pull.
    must(wait(repo_pull_review::remove(db(), a.id)));
    auto deleted_again = wait(repo_pull_review::remove(db(), a.id));
    ASSERT_FALSE(deleted_again);
    EXPECT_TRUE(deleted_again.error().is(DbError::Kind::NotFound));
    // The lookup by reviewer hides a deleted review even though it still blocks a new one, so an
    // empty answer does not mean that a create will succeed.
    EXPECT_FALSE(must(wait(repo_pull_review::find_by_pull_and_creator(db(), p.id, alice))));
    auto fresh = wait(repo_pull_review::create(db(), p.id, alice, RepoPullReviewStatus::Open, "back"));
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().constraint_name(), "unique_repo_pull_review_user");
    EXPECT_FALSE(must(wait(repo_pull_review::find_by_pull_and_creator(db(), p.id, alice))));

    // Paged lists: most recent activity first, never the given user's review.
    auto touched = must(wait(repo_pull_review::update(db(), c.id, std::nullopt, std::nullopt)));
    // An update that gives neither status nor text still counts as activity. It moves carol's
    // review ahead of dave's, which was created later.
    EXPECT_EQ(touched.status, RepoPullReviewStatus::Open);
    auto page = must(wait(repo_pull_review::list_page_for_pull(db(), p.id, 1, 10)));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page.front().id, c.id);
    for (const auto& r : must(wait(repo_pull_review::list_others_page_for_pull(db(), p.id, alice, 0, 10))))
        EXPECT_NE(r.created_by_id, alice);
    // Carol's and dave's reviews remain; the deleted ones of alice and bob are not listed.
    EXPECT_EQ(must(wait(repo_pull_review::list_for_pull(db(), p.id))).size(), 2u);
    auto after_delete = wait(repo_pull_review::update(db(), a.id, RepoPullReviewStatus::Approved, std::nullopt));
    ASSERT_FALSE(after_delete);
    EXPECT_TRUE(after_delete.error().is(DbError::Kind::NotFound));
}

}  // namespace
