// The account operations called directly, as every face calls them: staff create accounts, a user changes
// their own and staff anyone's, only staff set the username and the staff flag, the account rules keep
// their names, an unchanged account stores no event, and the last active staff user stays (also against two
// staff users stepping down at once).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ops/user.hpp"
#include "cast_fixture.hpp"

namespace {

using ops::OpError;
using Kind = OpError::Kind;

class UserOpsTest : public ops_test::CastTest {
protected:
    ops::Result<models::User> create(const models::User& actor, const std::string& username, const std::string& email,
                                     std::string name = "A Person") {
        return wait(ops::user::create(state(), actor, {username, email, std::move(name), false}));
    }
    ops::Result<models::User> update(const models::User& actor, const std::string& username, const models::UserUpdate& changes) {
        return wait(ops::user::update(state(), actor, username, changes));
    }
    std::int64_t active_staff() { return count("select count(*)::bigint as n from user_ where is_staff and is_active"); }
};

TEST_F(UserOpsTest, StaffCreateAccountsAndTheAccountRulesKeepTheirNames) {
    auto made = create(chief_, "dana", "dana@example.org");
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_FALSE(made->is_staff.value);
    EXPECT_EQ(events("user-created"), 1);
    struct Case {
        const char* what;
        ops::Result<models::User> result;
        Kind kind;
        const char* code;
        const char* constraint;
    } cases[] = {
        {"not staff", create(alice_, "erin", "erin@example.org"), Kind::Forbidden, "staff_only", ""},
        {"a username off the rule", create(chief_, "e", "erin@example.org"), Kind::Conflict, "constraint_violation", "valid_user_username"},
        {"a reserved username", create(chief_, "me", "erin@example.org"), Kind::Conflict, "constraint_violation", "reserved_user_username"},
        {"a username taken", create(chief_, "dana", "erin@example.org"), Kind::Conflict, "constraint_violation", "unique_user_username"},
        {"an address taken", create(chief_, "erin", "dana@example.org"), Kind::Conflict, "constraint_violation", "unique_user_email"},
        {"no address", create(chief_, "erin", "not an address"), Kind::Conflict, "valid_user_email", "valid_user_email"},
        {"a name over its limit", create(chief_, "erin", "erin@example.org", std::string(201, 'n')), Kind::Invalid, "validation_error", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refused(c.result, c.kind, c.code);
        if (*c.constraint) { EXPECT_EQ(c.result.error().constraint_name(), c.constraint); }
    }
    EXPECT_EQ(count("select count(*)::bigint as n from user_ where username = 'erin'"), 0);
    EXPECT_EQ(events("user-created"), 1);
}

TEST_F(UserOpsTest, AUserChangesTheirOwnAccountAndStaffAnyAndOnlyStaffTheUsernameOrFlag) {
    struct Case {
        const char* what;
        const models::User* actor;
        std::string username;
        models::UserUpdate changes;
        std::optional<Kind> kind;  // none: accepted
        const char* code;
    } cases[] = {
        {"someone else's account", &olga_, "alice", {.name = std::string("Al")}, Kind::Forbidden, "staff_or_self"},
        {"one's own staff flag", &alice_, "alice", {.is_staff = true}, Kind::Forbidden, "staff_only_fields"},
        {"one's own username", &alice_, "alice", {.username = std::string("alicia")}, Kind::Forbidden, "staff_only_fields"},
        {"an address taken", &alice_, "alice", {.email = std::string("olga@example.com")}, Kind::Conflict, "constraint_violation"},
        {"no such account", &chief_, "ghost", {.name = std::string("Boo")}, Kind::NotFound, "not_found"},
        {"one's own name", &alice_, "alice", {.name = std::string("Alice Ames")}, std::nullopt, ""},
        {"staff, a username", &chief_, "olga", {.username = std::string("olga2")}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        judged(update(*c.actor, c.username, c.changes), c.kind, c.code);
    }
    EXPECT_EQ(events("user-updated"), 2);
    // Sent again as stored, nothing changed and nothing is told.
    auto same = update(alice_, "alice", {.name = std::string("Alice Ames")});
    ASSERT_TRUE(same) << same.error().debug();
    EXPECT_EQ(events("user-updated"), 2);
    EXPECT_EQ(count("select count(*)::bigint as n from user_ where username = 'olga2'"), 1);
}

TEST_F(UserOpsTest, TheLastActiveStaffUserStays) {
    user("retired", {.staff = true, .active = false});
    refused(update(chief_, "chief", {.is_staff = false}), Kind::Conflict, "last_staff");
    refused(update(chief_, "chief", {.is_active = false}), Kind::Conflict, "last_staff");
    refused(wait(ops::user::deactivate(state(), chief_, "chief")), Kind::Conflict, "last_staff");
    EXPECT_EQ(active_staff(), 1) << "an inactive staff account does not count";

    // With a second active staff user, one may step down.
    auto alice = update(chief_, "alice", {.is_staff = true});
    ASSERT_TRUE(alice) << alice.error().debug();
    ASSERT_TRUE(wait(ops::user::deactivate(state(), chief_, "chief")));
    EXPECT_EQ(active_staff(), 1);
    refused(update(*alice, "alice", {.is_staff = false}), Kind::Conflict, "last_staff");
    // A user deactivates their own account; an account already inactive stays so.
    ASSERT_TRUE(wait(ops::user::deactivate(state(), olga_, "olga")));
    ASSERT_TRUE(wait(ops::user::deactivate(state(), *alice, "olga")));
    refused(wait(ops::user::deactivate(state(), olga_, "boss")), Kind::Forbidden, "staff_or_self");
    EXPECT_EQ(count("select count(*)::bigint as n from user_ where not is_active"), 3);
}

// Deactivation changes the flag alone: unlike an update that makes the account inactive, it stores no event.
TEST_F(UserOpsTest, DeactivatingAnAccountChangesOnlyItsFlagAndStoresNoEvent) {
    auto all_events = [&] { return count("select count(*)::bigint as n from event"); };
    const models::User dana = user("dana"), erin = user("erin");
    struct Case {
        const char* what;
        const models::User* actor;
        std::string username;
    } cases[] = {
        {"one's own account", &dana, "dana"},
        {"staff, another's account", &chief_, "erin"},
        {"an account already inactive", &chief_, "erin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = all_events();
        auto deactivated = wait(ops::user::deactivate(state(), *c.actor, c.username));
        ASSERT_TRUE(deactivated) << deactivated.error().debug();
        EXPECT_FALSE(deactivated->is_active.value);
        EXPECT_EQ(all_events(), before);
    }
    // The update that makes an account inactive is told, as every account update is.
    const auto before = events("user-updated");
    exec("update user_ set is_active = true where username = 'erin'");
    ASSERT_TRUE(update(chief_, "erin", {.is_active = false}));
    EXPECT_EQ(events("user-updated"), before + 1);
    // A refused deactivation stores nothing either.
    const auto refused_before = all_events();
    refused(wait(ops::user::deactivate(state(), olga_, "boss")), Kind::Forbidden, "staff_or_self");
    refused(wait(ops::user::deactivate(state(), chief_, "chief")), Kind::Conflict, "last_staff");
    EXPECT_EQ(all_events(), refused_before);
}

TEST_F(UserOpsTest, TwoStaffUsersSteppingDownAtOnceLeaveOne) {
    const auto alice = must(update(chief_, "alice", {.is_staff = true}));
    // Both changes start while the staff rows are held, so each counts the staff only after the other ended.
    const models::UserUpdate step_down{.is_staff = false};
    auto [a, b] =
        both_while_held("select id from user_ where is_staff and is_active for update",
                        ops::user::update(state(), chief_, "alice", step_down), ops::user::update(state(), alice, "chief", step_down));
    EXPECT_NE(a.has_value(), b.has_value());
    EXPECT_EQ(active_staff(), 1);
}

}  // namespace
