// A store rule a refusal stands for is a kind faces switch on; its name stays for the answers that show it.
#include <gtest/gtest.h>

#include <string>

#include "ops/error.hpp"

namespace {

// Runs store rule names through with_constraint on a conflict error, then reads them back two
// ways: constraint() must sort each name into its kind, and constraint_name() must return the name
// just as it was given. No world or database is involved, so a plain TEST serves.
TEST(OpConstraint, EachNamedRuleIsItsKindAndEveryOtherNameIsOther) {
    // UNIQUE_USER_EMAIL differs from the EmailTaken row only in case and must come out as Other,
    // so names are matched exactly; valid_repo_name_length reads like a store rule yet has no kind
    // of its own.
    const std::pair<std::string, ops::Constraint> cases[] = {
        {"valid_user_username", ops::Constraint::UsernameShape},
        {"reserved_user_username", ops::Constraint::UsernameReserved},
        {"unique_user_username", ops::Constraint::UsernameTaken},
        {"valid_user_email", ops::Constraint::EmailShape},
        {"unique_user_email", ops::Constraint::EmailTaken},
        {"valid_user_activity", ops::Constraint::ActivityTooLong},
        {"unique_team_member", ops::Constraint::TeamMemberExists},
        {"unique_team_repo_slug", ops::Constraint::TeamRepoSlugTaken},
        {"unique_created_by_repo_slug", ops::Constraint::UserRepoSlugTaken},
        {"reserved_repo_slug", ops::Constraint::RepoSlugReserved},
        {"valid_repo_pull_refs", ops::Constraint::PullRefsIdentical},
        {"unique_open_repo_pull_refs", ops::Constraint::PullRefsOpenTwice},
        {"unique_repo_pull_review_user", ops::Constraint::PullReviewExists},
        {"valid_signup_invite_email", ops::Constraint::InviteEmailShape},
        {"valid_repo_name_length", ops::Constraint::Other},
        {"UNIQUE_USER_EMAIL", ops::Constraint::Other},
        {"", ops::Constraint::Other},
    };
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        auto e = ops::OpError::conflict(ops::Reason::Constraint, "Constraint violation.").with_constraint(name);
        EXPECT_EQ(e.constraint(), kind);
        EXPECT_EQ(e.constraint_name(), name);
    }
    // An error built without with_constraint answers nullopt, which is not the same as Other:
    // Other says a rule was named but has no kind.
    const auto plain = ops::OpError::archived();
    EXPECT_EQ(plain.constraint(), std::nullopt);
    EXPECT_EQ(plain.constraint_name(), "");
}

}  // namespace
