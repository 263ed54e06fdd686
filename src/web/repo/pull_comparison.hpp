#pragma once
// The comparison of a pull as the pull pages use it: the one comparison every face shares
// (ops::pull_comparison), its failures worded as page errors.
#include <optional>

#include "state/app_state.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/user.hpp"
#include "ops/pull_comparison.hpp"
#include "web/error.hpp"
#include "web/repo/context.hpp"

namespace web::repo {

using PullComparison = ops::pull_comparison::Comparison;

// A failure of the comparison as a page error: the source hidden from the viewer and a missing commit,
// branch or repository are NotFound ("commit_diff", "repo_commit", "repo_tree", "repo_disk"); a merged pull
// without its recorded commits, a hidden head that could not be moved and a failed diff are Internal.
WebError pull_comparison_error(const ops::pull_comparison::Error& error);

WebTask<PullComparison> load_pull_comparison(const core::state::AppState& state, const std::optional<models::User>& viewer,
                                             const models::Repo& target, const models::RepoPull& pull);

}  // namespace web::repo
