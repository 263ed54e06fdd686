/*
 * Moves a bare repository's HEAD to the record's default branch by running the git call on the
 * blocking pool and awaiting its answer.
 */
#include "ops/repo_head.hpp"

#include <string>

#include "base/test_hold.hpp"
#include "core/repo_dir.hpp"
#include "state/app_state.hpp"
#include "runtime/runtime.hpp"

namespace ops::repo_head {

boost::asio::awaitable<std::expected<void, git::utils::HeadSyncError>> sync_head(const core::state::AppState& state,
                                                                                 const models::Repo& repo) {
    std::string dir = core::repo_dir_path(state.repos_dir, repo.uuid).string();
    std::string branch = repo.default_branch;
    // Capturing by reference holds because both strings live in this coroutine's frame, which
    // stays suspended until the work has finished; a call not awaited here would leave them
    // dangling.
    auto work = [&dir, &branch] {
        auto set = git::utils::set_default_branch(dir, branch);
        // Where a suite makes the task throw once HEAD has moved.
        base::test_hold::at("repo-head-set");
        return set;
    };
    auto r = co_await runtime::run_blocking(work);
    if (!r) co_return std::unexpected(r.error());
    co_return std::expected<void, git::utils::HeadSyncError>{};
}

}  // namespace ops::repo_head
