#pragma once
// Whether the viewer may open a pull into a repository, worded for the web pages: none when allowed, else the
// sentence to show. The rule itself is the one every face shares (ops::pull::pull_create_access).
#include <optional>
#include <string>
#include <string_view>

#include "state/app_state.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"
#include "web/repo/context.hpp"

namespace web::repo {

inline constexpr const char* kPullArchivedMessage = "Archived repos are read-only.";
inline constexpr const char* kPullMembersMessage = "Pull creation is limited to team members, repo owners, and staff for this public repo.";
inline constexpr const char* kPullOwnersMessage = "Pull creation is limited to repo owners and staff for this public repo.";

// Holds one pooled connection for the whole check (taken first, whatever the repository); a store failure
// is the logged internal error "db_error".
WebTask<std::optional<std::string>> pull_create_access(const core::state::AppState& state, const models::Repo& repo,
                                                       const std::optional<models::User>& viewer);

// A branch the pull forms named and the operation refused (ops::pull::is_ref_refusal), in the forms' words: the
// field it is about and the sentence. A missing branch is named as the form gave it (`source_ref`,
// `target_ref`): a check that could not run names none itself.
struct RefRefusal {
    std::string field, message;
};
RefRefusal ref_refusal(const ops::OpError& e, std::string_view source_ref, std::string_view target_ref);

}  // namespace web::repo
