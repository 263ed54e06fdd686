/*
 * Checks the fork store against the real schema: who may own a fork, how it is found again, and
 * how its status decides whether another may be made. The fixture prepares one upstream of bob's
 * that alice and the team fork, and each test makes the repositories that become the forks.
 * Statements go straight to the pool and not through a shared transaction, so a refused insert
 * does not disturb the ones after it. Refusals are told apart by the name of the violated
 * constraint, which ties these tests to the names in the schema.
 */
#include "db/repo_fork.hpp"

#include <gtest/gtest.h>

#include "db/repo.hpp"
#include "teamrepo_fixture.hpp"

namespace {

using namespace models;
using teamrepo_test::constraint_of;
using teamrepo_test::is_not_found;

// bob owns the upstream, so alice's forks cross owners, and bob serves as the second creator where
// a rule must not depend on who creates.
class RepoForkStoreTest : public teamrepo_test::StoreTest {
protected:
    UserId alice, bob;
    Team core;
    Repo upstream;

    void SetUp() override {
        StoreTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so this one has to stop by
        // itself before it uses a database that may not be there.
        if (IsSkipped()) return;
        alice = user("alice");
        bob = user("bob");
        core = team("core");
        upstream = repo(bob, "upstream");
    }
};

TEST_F(RepoForkStoreTest, CreateAndFind) {
    auto mine = repo(alice, "mine");
    auto fork = ok(repo_fork::create_for_user(pool, mine.id, upstream.id, alice, alice));
    EXPECT_EQ(fork.status, RepoForkStatus::Pending);
    EXPECT_EQ(fork.created_by_username.value, "alice");
    EXPECT_EQ(fork.owner_user_id, alice);
    EXPECT_FALSE(fork.owner_team_id);
    EXPECT_EQ(fork.repo_id, mine.id);
    EXPECT_EQ(fork.upstream_repo_id, upstream.id);

    EXPECT_EQ(ok(repo_fork::find_by_repo_id(pool, mine.id)).id, fork.id);
    EXPECT_EQ(ok(repo_fork::find_by_uuid(pool, fork.uuid)).id, fork.id);
    EXPECT_EQ(ok(repo_fork::find_by_upstream_and_user(pool, upstream.id, alice)).id, fork.id);
    // The upstream takes part in a fork but is not one itself, so the lookup by fork repository
    // does not find it.
    EXPECT_TRUE(is_not_found(run(repo_fork::find_by_repo_id(pool, upstream.id))));
    EXPECT_TRUE(is_not_found(run(repo_fork::find_by_upstream_and_team(pool, upstream.id, core.id))));

    // A team fork of the same upstream coexists; the user lookup does not see it.
    auto theirs = repo(alice, "theirs", core.id);
    auto team_fork = ok(repo_fork::create_for_team(pool, theirs.id, upstream.id, core.id, alice));
    EXPECT_EQ(team_fork.owner_team_id, core.id);
    EXPECT_FALSE(team_fork.owner_user_id);
    EXPECT_EQ(ok(repo_fork::find_by_upstream_and_team(pool, upstream.id, core.id)).id, team_fork.id);
    // alice created the team fork as well, yet the user lookup still gives her personal one: it
    // goes by owner, not by creator.
    EXPECT_EQ(ok(repo_fork::find_by_upstream_and_user(pool, upstream.id, alice)).id, fork.id);

    // The creator's current username is read at every statement.
    exec("update user_ set username = 'alicia' where id = " + std::to_string(alice.value));
    EXPECT_EQ(ok(repo_fork::find_by_repo_id(pool, mine.id)).created_by_username.value, "alicia");
    // The row returned by an update carries the current name too, not just the rows of the
    // lookups.
    EXPECT_EQ(ok(repo_fork::set_status(pool, fork.id, RepoForkStatus::Completed)).created_by_username.value, "alicia");
}

// Pending and Completed both hold the place of an owner for an upstream; Failed gives it up. The
// user and the team have separate constraints, so both are taken through the refusal and the
// retry.
TEST_F(RepoForkStoreTest, OneLiveForkPerOwnerAndUpstream) {
    auto first = repo(alice, "first");
    auto second = repo(alice, "second");
    auto f1 = ok(repo_fork::create_for_user(pool, first.id, upstream.id, alice, alice));
    EXPECT_EQ(constraint_of(run(repo_fork::create_for_user(pool, second.id, upstream.id, alice, alice))), "unique_repo_fork_by_user");
    ok(repo_fork::set_status(pool, f1.id, RepoForkStatus::Completed));
    EXPECT_EQ(constraint_of(run(repo_fork::create_for_user(pool, second.id, upstream.id, alice, alice))), "unique_repo_fork_by_user");

    // A failed fork no longer holds the owner's place: a new one may be made, and it is the one found.
    ok(repo_fork::set_status(pool, f1.id, RepoForkStatus::Failed));
    EXPECT_TRUE(is_not_found(run(repo_fork::find_by_upstream_and_user(pool, upstream.id, alice))));
    // The failed row is not deleted. It drops out of the lookup by owner but can still be found
    // through its own repository.
    EXPECT_EQ(ok(repo_fork::find_by_repo_id(pool, first.id)).status, RepoForkStatus::Failed);
    // Uses the repository that was refused twice above, which also shows that the refusals left no
    // fork row behind for it.
    auto f2 = ok(repo_fork::create_for_user(pool, second.id, upstream.id, alice, alice));
    EXPECT_EQ(ok(repo_fork::find_by_upstream_and_user(pool, upstream.id, alice)).id, f2.id);

    auto t1 = repo(alice, "t1", core.id);
    auto t2 = repo(alice, "t2", core.id);
    auto tf = ok(repo_fork::create_for_team(pool, t1.id, upstream.id, core.id, alice));
    // bob creates this one while alice created the first, so the refusal comes from the team and
    // not from the creator.
    EXPECT_EQ(constraint_of(run(repo_fork::create_for_team(pool, t2.id, upstream.id, core.id, bob))), "unique_repo_fork_by_team");
    ok(repo_fork::set_status(pool, tf.id, RepoForkStatus::Failed));
    ok(repo_fork::create_for_team(pool, t2.id, upstream.id, core.id, bob));
}

TEST_F(RepoForkStoreTest, ForkRowsMustDescribeARealFork) {
    auto mine = repo(alice, "mine");
    auto team_repo = repo(alice, "shared", core.id);
    auto other = team("other");
    struct Case {
        const char* what;
        DbResult<RepoFork> result;
        std::string constraint;
    };
    // The inserts run while the array is being built, before any result is compared. In the first
    // case bob does own the repository, which leaves the fork onto itself as the sole fault. In
    // the second bob names himself owner of a fork in alice's repository. The last two name a team
    // for a repository of another team and for one without a team.
    Case cases[] = {
        {"onto itself", run(repo_fork::create_for_user(pool, upstream.id, upstream.id, bob, bob)), "valid_repo_fork_upstream"},
        {"owner did not create it", run(repo_fork::create_for_user(pool, mine.id, upstream.id, bob, bob)), "valid_repo_fork_owner_user"},
        {"team does not own it", run(repo_fork::create_for_team(pool, team_repo.id, upstream.id, other.id, alice)),
         "valid_repo_fork_owner_team"},
        {"personal repository as team fork", run(repo_fork::create_for_team(pool, mine.id, upstream.id, core.id, alice)),
         "valid_repo_fork_owner_team"},
    };
    for (const auto& c : cases) EXPECT_EQ(constraint_of(c.result), c.constraint) << c.what;

    ok(repo_fork::create_for_user(pool, mine.id, upstream.id, alice, alice));
    // A second upstream keeps the rule of one fork per owner and upstream out of play, so what
    // fails is the rule that a repository is a fork just once.
    auto other_upstream = repo(bob, "other-upstream");
    EXPECT_EQ(constraint_of(run(repo_fork::create_for_user(pool, mine.id, other_upstream.id, alice, alice))), "unique_repo_fork_repo_id");
}

TEST_F(RepoForkStoreTest, StatusChangesAndTheForkList) {
    auto a = repo(alice, "fork-a");
    auto b = repo(bob, "fork-b");
    auto c = repo(alice, "fork-c", core.id);
    auto fa = ok(repo_fork::create_for_user(pool, a.id, upstream.id, alice, alice));
    auto fb = ok(repo_fork::create_for_user(pool, b.id, upstream.id, bob, bob));
    auto fc = ok(repo_fork::create_for_team(pool, c.id, upstream.id, core.id, alice));
    // Gives all three rows the same time, then moves fc a year back. fa and fb stay tied, so their
    // order has to come from the tie rule: fb was inserted later and comes first.
    exec("update repo_fork set created_at = '2024-01-01 00:00:00+00'");
    exec("update repo_fork set created_at = '2023-01-01 00:00:00+00' where id = " + std::to_string(fc.id));

    EXPECT_EQ(ok(repo_fork::set_status(pool, fa.id, RepoForkStatus::Completed)).status, RepoForkStatus::Completed);
    // A completed fork may go back to Pending; the store does not refuse this step.
    EXPECT_EQ(ok(repo_fork::set_status(pool, fa.id, RepoForkStatus::Pending)).status, RepoForkStatus::Pending);
    EXPECT_EQ(ok(repo_fork::set_status(pool, fb.id, RepoForkStatus::Failed)).status, RepoForkStatus::Failed);
    EXPECT_TRUE(is_not_found(run(repo_fork::set_status(pool, fc.id + 1000, RepoForkStatus::Completed))));

    auto ids = [&](ListPage p) {
        std::vector<std::int64_t> out;
        for (const auto& f : ok(repo_fork::list_for_upstream(pool, upstream.id, p))) out.push_back(f.id);
        return out;
    };
    // Newest first; equal times put the later insert first; failed forks are listed too.
    EXPECT_EQ(ids(ListPage{}), (std::vector<std::int64_t>{fb.id, fa.id, fc.id}));
    // With two rows to a page, the second page starts at the third row, which is the oldest, fc.
    EXPECT_EQ(ids(ListPage{.page_num = 2, .per_page = 2}), (std::vector<std::int64_t>{fc.id}));
    // `a` is a fork but nobody's upstream, and that gives an empty list, not an error.
    EXPECT_TRUE(ok(repo_fork::list_for_upstream(pool, a.id, ListPage{})).empty());
}

}  // namespace
