// The review operations called directly, as every face calls them: one review per pull and author, who may
// change and delete a review, what an archived repository still allows, and the one event of each change.
#include <gtest/gtest.h>

#include <string>

#include "db/repo_pull_review.hpp"
#include "ops/review.hpp"
#include "cast_fixture.hpp"

namespace {

using ops::OpError;
using Kind = OpError::Kind;
using Status = models::RepoPullReviewStatus;

// boss's public repository "shop" with pull 1 by alice; olga and bob read it, chief is staff.
class ReviewOpsTest : public ops_test::CastTest {
protected:
    // Stops when the base setup failed fatally, because a fatal assertion only leaves the function
    // it stands in, and the lines below would go on to use users that may not exist. The pull made
    // here is the shop's first, which is why the helpers can address it as 1.
    void SetUp() override {
        CastTest::SetUp();
        if (HasFatalFailure()) return;
        bob_ = user("bob");
        shop_ = repo(boss_, "shop");
        pull_ = world().pull(shop_, alice_);
    }

    // Names the repository by owner and name instead of handing over the shop_ row, so a status
    // changed in the database reaches the operations although shop_ is never reloaded.
    static ops::RepoLocator at() { return {ops::RepoLocator::User{"boss", "shop"}}; }

    ops::Result<ops::review::Written> create(const models::User& actor, Status status = Status::Approved, std::int64_t pull = 1) {
        return wait(ops::review::create(state(), actor, at(), pull, ops::review::CreateInput{status, "by " + actor.username.value}));
    }
    // The pull number is fixed at 1, so a test that names a review under another pull has to call
    // the operation itself.
    ops::Result<ops::review::Written> update(const models::User& actor, const pg::Uuid& review, ops::review::UpdateInput input) {
        return wait(ops::review::update(state(), actor, at(), 1, review, input));
    }
    ops::Result<void> remove(const models::User& actor, const pg::Uuid& review) {
        return wait(ops::review::remove(state(), actor, at(), 1, review));
    }

    models::User bob_;
    models::Repo shop_;
    models::RepoPull pull_;
};

TEST_F(ReviewOpsTest, OneReviewAPullAndAuthor) {
    auto first = create(olga_);
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(first->review.status, Status::Approved);
    EXPECT_EQ(first->author.id, olga_.id);
    EXPECT_EQ(events("pull-review-created"), 1);

    // The status differs from the first review's, so the conflict comes from the pull and author
    // alone, not from equal content.
    auto second = create(olga_, Status::Changes);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), Kind::Conflict) << second.error().debug();
    EXPECT_EQ(second.error().code(), "constraint_violation");
    // A deleted review still holds its author's place.
    ASSERT_TRUE(remove(olga_, first->review.uuid));
    EXPECT_FALSE(create(olga_));

    // bob has no review yet, so the missing pull 9 is the only ground for refusal.
    auto missing = create(bob_, Status::Approved, 9);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::NotFound) << missing.error().debug();
    // Still 1 after three refused attempts: a refusal leaves no event.
    EXPECT_EQ(events("pull-review-created"), 1);
}

TEST_F(ReviewOpsTest, OnlyTheAuthorAndStaffChangeAReview) {
    auto made = create(olga_);
    ASSERT_TRUE(made) << made.error().debug();
    const auto uuid = made->review.uuid;
    // boss owns the repository and alice the pull, yet neither role lets them edit another's
    // review.
    for (const models::User* actor : {&bob_, &boss_, &alice_}) {
        auto r = update(*actor, uuid, {.status = Status::Changes});
        ASSERT_FALSE(r) << actor->username.value;
        EXPECT_EQ(r.error().code(), "repo_pull_review_update") << actor->username.value;
    }
    auto own = update(olga_, uuid, {.body = std::string("on second thought")});
    ASSERT_TRUE(own) << own.error().debug();
    EXPECT_EQ(own->review.body, "on second thought");
    // Only the body was given, so the status keeps its earlier value.
    EXPECT_EQ(own->review.status, Status::Approved);
    auto staff = update(chief_, uuid, {.status = Status::Changes});
    ASSERT_TRUE(staff) << staff.error().debug();
    EXPECT_EQ(staff->review.status, Status::Changes);
    // One update by olga and one by chief make 2; the three refused ones add nothing.
    EXPECT_EQ(events("pull-review-updated"), 2);

    // A review named under another pull is not found there.
    auto other = world().pull(shop_, bob_);
    // olga may edit this review and the other pull exists, so the refusal can only come from the
    // two not belonging together. The code is therefore the review's own, not that of the missing
    // permission.
    auto elsewhere = wait(ops::review::update(state(), olga_, at(), other.number, uuid, {.body = std::string("x")}));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().code(), "repo_pull_review") << elsewhere.error().debug();
}

TEST_F(ReviewOpsTest, DeletionByAuthorStaffOrOwnerAlsoWhenArchived) {
    auto by_olga = create(olga_);
    auto by_bob = create(bob_);
    auto by_chief = create(chief_);
    ASSERT_TRUE(by_olga && by_bob && by_chief);
    // Tried before archiving, so the refusal is about permission; writing the pull gives alice no
    // right over its reviews.
    auto refused = remove(alice_, by_olga->review.uuid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "repo_pull_review_delete") << refused.error().debug();

    world().alter_repo(shop_, "status = 'archived'");
    // alice has no review here yet, so a conflict cannot hide the archived refusal.
    auto late = create(alice_);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), Kind::Archived) << late.error().debug();
    EXPECT_TRUE(remove(olga_, by_olga->review.uuid)) << "author";
    EXPECT_TRUE(remove(boss_, by_bob->review.uuid)) << "owner";
    EXPECT_TRUE(remove(chief_, by_chief->review.uuid)) << "staff";
    EXPECT_EQ(events("pull-review-deleted"), 3);
    // Deleting keeps the row and marks it, so the query counts what is not marked instead of
    // expecting an empty table.
    EXPECT_EQ(count("select count(*)::bigint as n from repo_pull_review where status <> 'deleted'"), 0);
}

}  // namespace
