// The sign-up invite operations called directly, as every face calls them: staff invites and what an
// accepted or withdrawn one still takes, and a user's own invites, open only while the site lets anyone
// invite, within the account age and the daily maximum (also against two creations at once).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/uuid.hpp"
#include "ops/signup_invite.hpp"
#include "ops/site_settings.hpp"
#include "ops/user.hpp"
#include "cast_fixture.hpp"

namespace {

using ops::OpError;
using Kind = OpError::Kind;
namespace invite = ops::signup_invite;

// Runs the invite operations against the test database and judges each by its answer and by the
// rows it leaves. The helpers wait for the coroutine operations, so a test reads as a plain
// sequence of results, while invites() looks at the table directly. A user's own invites are
// refused until open_to_users has changed the site settings, so a test calls it before it expects
// own() to succeed for an ordinary user.
class SignupInviteOpsTest : public ops_test::CastTest {
protected:
    // Sign-ups by invite only, invites by anyone, with these limits.
    void open_to_users(const std::string& min_age, std::int32_t max_per_day) {
        // All four settings go in one update, so a second call in the same test replaces the
        // limits of the first.
        must(wait(ops::site_settings::update(state(), nullptr, chief_,
                                             {.signups_require_invite = true,
                                              .signup_invite_min_account_age = min_age,
                                              .signup_invite_max_per_24h = max_per_day,
                                              .signup_invite_creators = std::string("anyone")})));
    }
    // An own invite takes a point in time as its expiry, where the staff create takes a text such
    // as "3d". The 72 hours run from the moment of the call.
    static invite::OwnInput in_three_days(std::optional<std::string> email = std::nullopt) {
        return {models::DateTime{base::time::now() + std::chrono::hours(72)}, std::move(email)};
    }
    ops::Result<models::SignupInviteDetail> create(const models::User& actor, std::string expires_at = "3d",
                                                   std::optional<std::string> email = std::nullopt) {
        return wait(invite::create(state(), actor, {std::move(expires_at), std::move(email)}));
    }
    ops::Result<models::SignupInviteDetail> own(const models::User& actor) {
        return wait(invite::create_own(state(), actor, in_three_days()));
    }
    // Withdrawn invites are left out, so a removal lowers this count just as a creation raises it.
    std::int64_t invites() { return count("select count(*)::bigint as n from signup_invite where status <> 'deleted'"); }
};

TEST_F(SignupInviteOpsTest, StaffInvitesChangeUntilAcceptedOrWithdrawn) {
    refused(create(alice_), Kind::Forbidden, "staff_only");
    refused(create(chief_, "soon"), Kind::Invalid, "signup_invite");
    // A malformed address is answered as a constraint violation, not as Invalid like the
    // unreadable expiry above.
    refused(create(chief_, "3d", std::string("not an address")), Kind::Conflict, "constraint_violation");
    auto addressed = create(chief_, "3d", std::string("  new@example.org "));
    ASSERT_TRUE(addressed) << addressed.error().debug();
    EXPECT_EQ(addressed->invite.email, "new@example.org");
    // The first address was stored without its surrounding blanks, so this one is equal to it and
    // collides.
    refused(create(chief_, "1w", std::string("new@example.org")), Kind::Conflict, "constraint_violation");
    EXPECT_EQ(invites(), 1);

    const auto uuid = addressed->invite.uuid;
    refused(wait(invite::update(state(), alice_, uuid, {.expires_at = std::string("1w")})), Kind::Forbidden, "staff_only");
    // email_set tells an address to be cleared from one left alone; the single blank counts as no
    // address.
    auto cleared = wait(invite::update(state(), chief_, uuid, {.email_set = true, .email = std::string(" ")}));
    ASSERT_TRUE(cleared) << cleared.error().debug();
    EXPECT_FALSE(cleared->invite.email);
    ASSERT_TRUE(wait(invite::remove(state(), chief_, uuid)));
    refused(wait(invite::find(db(), uuid)), Kind::NotFound, "signup_invite");
    refused(wait(invite::update(state(), chief_, uuid, {.expires_at = std::string("1w")})), Kind::NotFound, "signup_invite");
    // A well-formed uuid that no invite carries. Here remove answers not_found, while find and
    // update above answer signup_invite for the withdrawn one.
    refused(wait(invite::remove(state(), chief_, *base::uuid::parse("00000000-0000-4000-8000-000000000000"))), Kind::NotFound, "not_found");

    auto taken = create(chief_);
    ASSERT_TRUE(taken) << taken.error().debug();
    // Signing up with the invite's id is what accepts it; from then on it can be neither changed
    // nor withdrawn.
    ASSERT_TRUE(wait(ops::user::sign_up(state(), {"erin", "erin@example.org", "Erin", "pw one", taken->invite.id})));
    refused(wait(invite::update(state(), chief_, taken->invite.uuid, {.expires_at = std::string("1w")})), Kind::Conflict,
            "signup_invite_accepted");
    auto kept = wait(invite::remove(state(), chief_, taken->invite.uuid));
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().code(), "signup_invite_accepted");
}

TEST_F(SignupInviteOpsTest, OwnInvitesOpenWhileAnyoneMayInviteWithinTheirLimits) {
    // The settings are still untouched here, so the refusal concerns the feature itself and not a
    // limit.
    refused(own(alice_), Kind::Forbidden, "profile_invites");
    open_to_users("any", 2);
    auto first = own(alice_);
    ASSERT_TRUE(first) << first.error().debug();
    ASSERT_TRUE(own(alice_));
    auto third = own(alice_);
    refused(third, Kind::Forbidden, "signup_invite_limit");
    EXPECT_EQ(third.error().message(), "You have reached the maximum number of invites per day.");

    // Nobody reaches another person's invite this way, staff included.
    for (const models::User* other : {&olga_, &chief_}) {
        SCOPED_TRACE(other->username.value);
        refused(wait(invite::update_own(state(), *other, first->invite.uuid, in_three_days())), Kind::NotFound, "signup_invite");
        auto removed = wait(invite::remove_own(state(), *other, first->invite.uuid));
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().code(), "signup_invite");
    }
    auto changed = wait(invite::update_own(state(), alice_, first->invite.uuid, in_three_days(std::string("pal@example.org"))));
    ASSERT_TRUE(changed) << changed.error().debug();
    EXPECT_EQ(changed->invite.email, "pal@example.org");
    ASSERT_TRUE(wait(invite::remove_own(state(), alice_, first->invite.uuid)));
    // With a maximum of 2, alice made two and withdrew one, which leaves one counted. This
    // creation fills the second place again, so the next is refused.
    EXPECT_TRUE(own(alice_)) << "a withdrawn invite gives its place for the day back";
    refused(own(alice_), Kind::Forbidden, "signup_invite_limit");

    // A young account waits; staff have no limits.
    open_to_users("1h", 0);
    // The maximum is 0 as well, yet the answer names the account's age, so that is the limit
    // reported when both are set this tight.
    auto young = own(olga_);
    refused(young, Kind::Forbidden, "signup_invite_limit");
    EXPECT_EQ(young.error().message(), "Your account must be at least 1 hour old to create invites.");
    EXPECT_TRUE(own(chief_));
    // Two of alice's three accepted invites remain after her withdrawal, and chief_ adds one: 2 +
    // 1 = 3.
    EXPECT_EQ(invites(), 3);
}

TEST_F(SignupInviteOpsTest, TwoOwnInvitesAtOnceStayWithinTheDailyMaximum) {
    open_to_users("any", 1);
    // Both creations start while alice's row is held, so each counts her invites only after the other ended.
    const auto input = in_three_days();
    auto [a, b] = both_while_held("select id from user_ where username = 'alice' for update", invite::create_own(state(), alice_, input),
                                  invite::create_own(state(), alice_, input));
    // Exactly one creation succeeds. Which one is left open, since the test does not fix the order
    // in which they get the row.
    EXPECT_NE(a.has_value(), b.has_value());
    EXPECT_EQ(invites(), 1);
}

}  // namespace
