#pragma once
// Whether the viewer may open a pull into a repository, worded for the web pages: none when allowed, else the
// sentence to show. The rule itself is the one every face shares (ops::pull::pull_create_access).
#include <optional>
#include <string>

#include "state/app_state.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "web/repo/context.hpp"

namespace web::repo {

inline constexpr const char* kPullArchivedMessage = "Archived repos are read-only.";
inline constexpr const char* kPullMembersMessage = "Pull creation is limited to team members, repo owners, and staff for this public repo.";
inline constexpr const char* kPullOwnersMessage = "Pull creation is limited to repo owners and staff for this public repo.";

// Holds one pooled connection for the whole check (taken first, whatever the repository); a store failure
// is the logged internal error "db_error".
WebTask<std::optional<std::string>> pull_create_access(const core::state::AppState& state, const models::Repo& repo,
                                                       const std::optional<models::User>& viewer);

}  // namespace web::repo
