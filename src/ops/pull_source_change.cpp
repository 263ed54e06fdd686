/*
 * Resets the pull's approvals in the database first, then, for a pull whose source and target
 * repositories differ, loads the source repository and syncs the pull's head ref on the blocking
 * pool. The two steps share no transaction, so one can take effect while the other fails.
 */
#include "ops/pull_source_change.hpp"

#include <exception>

#include "state/app_state.hpp"
#include "db/repo_pull_review.hpp"
#include "git/utils/pull_head.hpp"
#include "pg/pool.hpp"
#include "runtime/runtime.hpp"
#include "base/log.hpp"

namespace ops::pull_source_change {

// The parameters are references held across suspensions: the caller must keep all four alive until
// the awaited coroutine ends.
boost::asio::awaitable<void> refresh_after_source_ref_change(const core::state::AppState& state, const models::Repo& repo,
                                                             const models::RepoPull& pull, const std::string& previous_source_ref) {
    if (pull.source_ref == previous_source_ref) co_return;
    std::string repo_uuid = repo.uuid.to_string();
    pg::Executor db(state.db);
    auto reset = co_await models::repo_pull_review::reset_approvals(db, pull.id);
    // No return here: the ref sync does not depend on the reset, so it still runs.
    if (!reset)
        VOSKARN_WARN("failed to reset pull review approvals after source ref change repo_uuid={} pull_number={} error={}", repo_uuid,
                     pull.number, reset.error().message());
    if (pull.source_repo_id == pull.target_repo_id) co_return;
    auto source = co_await models::repo::find_by_id(db, pull.source_repo_id);
    if (!source) {
        VOSKARN_WARN("failed to load source repo for hidden pull ref sync repo_uuid={} pull_number={} error={}", repo_uuid, pull.number,
                     source.error().message());
        co_return;
    }
    std::filesystem::path dir = state.repos_dir;
    models::Repo target = repo;
    models::Repo from = *source;
    std::string source_ref = pull.source_ref;
    std::int32_t number = pull.number;
    try {
        // Captures by reference are sound only because this coroutine awaits the job at once,
        // keeping its locals in the suspended frame; a detached job would need copies.
        auto sync = [&] { return git::utils::sync_pull_head_ref(dir, target, from, source_ref, number); };
        auto synced = co_await runtime::run_blocking(std::move(sync));
        if (!synced)
            VOSKARN_WARN("failed to sync hidden pull ref after source ref change repo_uuid={} pull_number={} source_ref={} error={}",
                         repo_uuid, number, source_ref, git::utils::pull_ref_error_text(synced.error()));
    } catch (const std::exception& e) {
        // Reached when the job throws; an error the sync returns is logged above instead.
        VOSKARN_ERROR("failed to join hidden pull ref sync task repo_uuid={} pull_number={} source_ref={} error={}", repo_uuid, number,
                      source_ref, e.what());
    }
}

}  // namespace ops::pull_source_change
