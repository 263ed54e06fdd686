#pragma once
// The store rules a refusal can stand for, as a kind: a face that words one of them its own way switches on
// it, and only this layer reads the store's names. The name itself stays with the refusal
// (`OpError::constraint_name`) for an answer that shows it.
#include <cstdint>
#include <string_view>

namespace ops {

enum class Constraint : std::uint8_t {
    Other,              // a rule no face words its own way; its name says which
    UsernameShape,      // "valid_user_username"
    UsernameReserved,   // "reserved_user_username"
    UsernameTaken,      // "unique_user_username"
    EmailShape,         // "valid_user_email"
    EmailTaken,         // "unique_user_email"
    ActivityTooLong,    // "valid_user_activity"
    TeamMemberExists,   // "unique_team_member"
    TeamSlugShape,      // "valid_team_slug"
    TeamSlugReserved,   // "reserved_team_slug"
    TeamSlugTaken,      // "unique_team_slug"
    TeamRepoSlugTaken,  // "unique_team_repo_slug"
    UserRepoSlugTaken,  // "unique_created_by_repo_slug"
    RepoSlugReserved,   // "reserved_repo_slug"
    RepoVisibility,     // "valid_repo_visibility"
    PullRefsIdentical,  // "valid_repo_pull_refs"
    PullRefsOpenTwice,  // "unique_open_repo_pull_refs"
    PullReviewExists,   // "unique_repo_pull_review_user"
    InviteEmailShape,   // "valid_signup_invite_email"
};

// The kind of the store rule `name`: Other for a name no face words.
Constraint constraint_of(std::string_view name);

}  // namespace ops
