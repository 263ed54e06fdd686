#pragma once
// The two commits a pull compares and the tree changes between them, read from the pull's target repository:
// a merged pull by its recorded ids, a pull within one repository by its two branches, a pull from another
// repository through its hidden head (refreshed first when it lags behind the source branch; a closed pull
// whose source is gone still compares against it).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/state.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "git/diff/file_diff.hpp"
#include "git/utils/pull_head.hpp"
#include "web/error.hpp"
#include "web/repo/context.hpp"

namespace web::repo {

struct PullComparison {
    git::RepoPtr source_repo;  // a second handle on the target repository (the source side reads through it)
    git::RepoPtr target_repo;
    std::vector<git::diff::TreeChange> changes;  // from the target commit's tree to the source commit's tree
    git::Oid source_oid;
    git::Oid target_oid;
    bool source_in_target = false;  // the source commit was read from the target repository
    bool target_in_source = false;
};

WebTask<PullComparison> load_pull_comparison(const core::state::AppState& state, const models::Repo& target,
                                             const models::RepoPull& pull);

// The changes between two commits of one repository (old side: `target_id`). Blocking.
std::expected<std::vector<git::diff::TreeChange>, WebError> diff_commit_trees(git_repository* repo,
                                                                              const git::Oid& target_id,
                                                                              const git::Oid& source_id);

// For a closed pull only: the comparison against its hidden head, or none when it has none. Blocking.
std::expected<std::optional<PullComparison>, WebError> closed_pull_head_comparison(
    const std::filesystem::path& repos_dir, const models::Repo& target, git::RepoPtr& target_repo,
    models::RepoPullStatus status, const git::Oid& target_id, const std::string& head_name);

// git::utils::sync_pull_head_ref on the blocking pool, its failures as page errors (NotFound "repo_commit" or
// "repo_disk", Internal "repo_pull_ref_failed").
WebTask<git::utils::PullHeadSync> sync_pull_head_in_blocking_task(const std::string& source_ref,
                                                                  const core::state::AppState& state,
                                                                  const models::Repo& target,
                                                                  const models::Repo& source, std::int32_t number);

}  // namespace web::repo
