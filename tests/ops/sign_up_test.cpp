// Sign-up: the account both sign-up forms make, with and without an invite, and what it refuses.
#include <gtest/gtest.h>

#include "db/signup_invite.hpp"
#include "db/user.hpp"
#include "ops/signup_invite.hpp"
#include "ops/user.hpp"
#include "vtest/world.hpp"

namespace {

using ops::user::SignUpInput;

// Works on the database directly: the two counters take in whole tables, so a test reads them
// before and after a call and compares, rather than expecting a fixed number.
class SignUp : public vtest::WorldTest {
protected:
    ops::Result<models::User> sign_up(SignUpInput input) { return wait(ops::user::sign_up(state(), input)); }
    std::int64_t users() { return count("select count(*)::bigint as n from user_"); }
    std::int64_t events() { return count("select count(*)::bigint as n from event"); }
};

TEST_F(SignUp, MakesAnAccountThatSignsInAndStoresNoEvent) {
    const auto before = events();
    // The fields are given by position: username, e-mail, name, password and the id of an invite,
    // here none.
    auto made = sign_up({"dana", "dana@example.org", "Dana", "correct horse", std::nullopt});
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_FALSE(made->is_staff.value);
    EXPECT_TRUE(made->is_active.value);
    // The star takes the verdict out of the result; without it the check would ask whether the
    // query ran, not whether the password matched.
    EXPECT_TRUE(*wait(models::user::verify_password(db(), made->id, "correct horse")));
    EXPECT_FALSE(*wait(models::user::verify_password(db(), made->id, "wrong")));
    EXPECT_EQ(events(), before) << "a sign-up is no user-created event";
}

TEST_F(SignUp, RefusalsNameTheirRuleAndCreateNothing) {
    // This one account serves the first two cases. Each repeats just one of its values, so only
    // the constraint named in that case can refuse it.
    world().user("taken", vtest::UserOptions{.email = "taken@example.org"});
    const auto before = users();
    struct Case {
        const char* what;
        SignUpInput input;
        const char* constraint;  // empty: a field refusal
    } cases[] = {
        {"username in use, any case", {"TAKEN", "new@example.org", "N", "pw", std::nullopt}, "unique_user_username"},
        {"e-mail in use", {"fresh", "taken@example.org", "N", "pw", std::nullopt}, "unique_user_email"},
        {"reserved username", {"me", "me@example.org", "N", "pw", std::nullopt}, "reserved_user_username"},
        {"name over its length", {"longname", "l@example.org", std::string(10'000, 'n'), "pw", std::nullopt}, ""},
    };
    for (const auto& c : cases) {
        auto r = sign_up(c.input);
        // Ends the test on an unexpected success, since the lines below read an error that would
        // not be there.
        ASSERT_FALSE(r) << c.what;
        if (*c.constraint) {
            ASSERT_TRUE(r.error().constraint()) << c.what << ": " << r.error().debug();
            EXPECT_EQ(r.error().constraint_name(), c.constraint) << c.what;
        } else {
            EXPECT_EQ(r.error().code(), "validation_error") << c.what << ": " << r.error().debug();
        }
    }
    // One check after the loop covers all the cases, as a row left by any of them would raise the
    // count.
    EXPECT_EQ(users(), before);
}

TEST_F(SignUp, AnInviteIsAcceptedOnceWithItsAccount) {
    auto staff = world().user("chief", vtest::UserOptions{.staff = true});
    auto invite = wait(ops::signup_invite::create(state(), staff, {"3d", std::nullopt}));
    ASSERT_TRUE(invite) << invite.error().debug();
    // Sign-up takes the invite's row id, while the lookup below goes by its uuid.
    const std::int64_t id = invite->invite.id;

    auto first = sign_up({"erin", "erin@example.org", "Erin", "pw one", id});
    ASSERT_TRUE(first) << first.error().debug();
    // Read again from the database, because the invite in hand still shows its state at creation.
    auto stored = wait(models::signup_invite::find_by_uuid(db(), invite->invite.uuid));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, models::SignupInviteStatus::Accepted);
    ASSERT_TRUE(stored->user_id);
    EXPECT_EQ(stored->user_id->value, first->id.value);

    // The same invite again: refused as no longer open, and the second account rolled back with it.
    const auto before = users();
    // Username and address are both new, so nothing but the used invite can refuse this.
    auto second = sign_up({"frank", "frank@example.org", "Frank", "pw two", id});
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(ops::OpError::Kind::NotFound));
    EXPECT_EQ(second.error().code(), "signup_invite");
    // The count was taken after erin's account was made, so an account left over for frank would
    // show as one more.
    EXPECT_EQ(users(), before);
}

}  // namespace
