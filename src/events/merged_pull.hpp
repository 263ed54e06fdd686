#pragma once
// The "pull-merged" event of a merge every path records the same way (models::repo_pull::mark_merged, then
// this row in the same transaction): in the product, detected after a push, reconciled by the administration
// program.
#include <optional>

#include "db/event.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/team.hpp"
#include "db/user.hpp"

namespace event_emit {

// For the row mark_merged gave back: the pull's scopes and its author's; the summary has the merge keys and
// no "username", unlike the other pull events. The row, not stored yet.
models::NewEvent pull_merged_event(const models::User& actor, const models::Repo& repo, const models::RepoPull& pull,
                                   const std::optional<models::TeamSlug>& team_slug);

}  // namespace event_emit
