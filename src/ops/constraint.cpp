/*
 * Turns the name of a store rule into the kind that faces switch on, by comparing it with a fixed
 * table of names. OpError::with_constraint calls it while it still holds the name.
 */
#include "ops/constraint.hpp"

#include <array>
#include <utility>

namespace ops {

Constraint constraint_of(std::string_view name) {
    // The size is written out: a nineteenth row does not compile until it is raised, and a row
    // taken out leaves an empty name paired with Other.
    static constexpr std::array<std::pair<std::string_view, Constraint>, 18> kNamed{{
        {"valid_user_username", Constraint::UsernameShape},
        {"reserved_user_username", Constraint::UsernameReserved},
        {"unique_user_username", Constraint::UsernameTaken},
        {"valid_user_email", Constraint::EmailShape},
        {"unique_user_email", Constraint::EmailTaken},
        {"valid_user_activity", Constraint::ActivityTooLong},
        {"unique_team_member", Constraint::TeamMemberExists},
        {"valid_team_slug", Constraint::TeamSlugShape},
        {"reserved_team_slug", Constraint::TeamSlugReserved},
        {"unique_team_slug", Constraint::TeamSlugTaken},
        {"unique_team_repo_slug", Constraint::TeamRepoSlugTaken},
        {"unique_created_by_repo_slug", Constraint::UserRepoSlugTaken},
        {"reserved_repo_slug", Constraint::RepoSlugReserved},
        {"valid_repo_visibility", Constraint::RepoVisibility},
        {"valid_repo_pull_refs", Constraint::PullRefsIdentical},
        {"unique_open_repo_pull_refs", Constraint::PullRefsOpenTwice},
        {"unique_repo_pull_review_user", Constraint::PullReviewExists},
        {"valid_signup_invite_email", Constraint::InviteEmailShape},
    }};
    for (const auto& [known, kind] : kNamed)
        if (known == name) return kind;
    // The match is exact and case-sensitive, so a renamed rule lands here without any error.
    return Constraint::Other;
}

}  // namespace ops
