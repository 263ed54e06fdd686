#include "ops/push_followups.hpp"

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>

#include "state/app_state.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"
#include "events/event_emit.hpp"
#include "ops/indirect_merges.hpp"
#include "ops/unit_of_work.hpp"
#include "git/utils/pull_head.hpp"
#include "git/utils/pushed_branches.hpp"
#include "runtime/runtime.hpp"

namespace ops::push {

namespace asio = boost::asio;
using git::protocol::v1::kNullOid;

void sync_pull_heads_after_push(const std::filesystem::path& repos_dir, const models::Repo& source, const std::vector<PullToSync>& pulls,
                                const std::map<std::int64_t, models::Repo>& targets) {
    for (const auto& p : pulls) {
        auto target = targets.find(p.target_repo_id.value);
        if (target == targets.end()) {
            spdlog::warn("ops::push: skipping pull ref sync because target repo is missing target_repo_id={} pull_number={}",
                         p.target_repo_id.value, p.number);
            continue;
        }
        auto synced = git::utils::sync_pull_head_ref(repos_dir, target->second, source, p.source_ref, p.number);
        if (!synced)
            spdlog::error(
                "ops::push: failed to sync pull ref after source push error={} source_repo_id={} target_repo_id={} pull_number={}",
                git::utils::pull_ref_error_name(synced.error()), source.id.value, p.target_repo_id.value, p.number);
    }
}

asio::awaitable<void> refresh_pull_heads_after_push(const core::state::AppState& state, const models::Repo& repo,
                                                    const std::vector<UpdatedRef>& updated) {
    auto branches = git::utils::updated_branch_names(updated);
    if (branches.empty()) co_return;
    std::vector<PullToSync> pulls;
    for (const auto& branch : branches) {
        auto listed = co_await models::repo_pull::list_open_by_source_ref(pg::Executor(state.db), repo.id, branch);
        if (!listed) {
            spdlog::error("ops::push: failed to load open pulls for source ref sync error={} source_repo_id={} source_ref={}",
                          listed.error().message(), repo.id.value, branch);
            continue;
        }
        // A pull inside the pushed repository reads its source branch directly and has no hidden head to move.
        for (const auto& p : *listed)
            if (p.target_repo_id != repo.id) pulls.push_back({p.number, p.target_repo_id, p.source_ref});
    }
    if (pulls.empty()) co_return;
    std::vector<models::RepoId> ids;
    for (const auto& p : pulls) ids.push_back(p.target_repo_id);
    std::sort(ids.begin(), ids.end(), [](auto a, auto b) { return a.value < b.value; });
    ids.erase(std::unique(ids.begin(), ids.end(), [](auto a, auto b) { return a.value == b.value; }), ids.end());
    auto repos = co_await models::repo::find_by_ids(pg::Executor(state.db), ids);
    if (!repos) {
        spdlog::error("ops::push: failed to load target repos for pull ref sync error={} source_repo_id={}", repos.error().message(),
                      repo.id.value);
        co_return;
    }
    std::map<std::int64_t, models::Repo> targets;
    for (auto& r : *repos) targets.emplace(r.id.value, std::move(r));
    std::filesystem::path repos_dir = state.repos_dir;
    models::Repo source = repo;
    try {
        co_await runtime::run_blocking([&] { sync_pull_heads_after_push(repos_dir, source, pulls, targets); });
    } catch (...) {
        // The task's outcome is not used; a task that died changes nothing the push reports.
    }
}

asio::awaitable<void> reset_approvals_after_push(const core::state::AppState& state, const models::Repo& repo,
                                                 const std::vector<UpdatedRef>& updated) {
    auto branches = git::utils::updated_branch_names(updated);
    for (const auto& branch : branches) {
        auto listed = co_await models::repo_pull::list_open_by_source_ref(pg::Executor(state.db), repo.id, branch);
        if (!listed) {
            spdlog::error("ops::push: failed to load open pulls for approval reset error={} source_repo_id={} source_ref={}",
                          listed.error().message(), repo.id.value, branch);
            continue;
        }
        for (const auto& p : *listed) {
            auto reset = co_await models::repo_pull_review::reset_approvals(pg::Executor(state.db), p.id);
            if (!reset)
                spdlog::error(
                    "ops::push: failed to reset pull review approvals after source push error={} source_repo_id={} "
                    "pull_number={} source_ref={}",
                    reset.error().message(), repo.id.value, p.number, branch);
        }
    }
}

asio::awaitable<void> record_push_events(const core::state::AppState& state, const models::User& pusher, const models::Repo& repo,
                                         const std::vector<UpdatedRef>& updated, const std::optional<models::TeamSlug>& team_slug) {
    if (updated.empty()) co_return;
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) {
        spdlog::error("ops::push: could not store the push's events error={} repo_id={}", uow.error().debug(), repo.id.value);
        co_return;
    }
    for (const auto& u : updated) uow->event(event_emit::ref_update_event(pusher, repo, u.name, u.old, u.new_, u.forced, team_slug));
    auto done = co_await uow->commit();
    if (!done) spdlog::error("ops::push: could not store the push's events error={} repo_id={}", done.error().debug(), repo.id.value);
}

asio::awaitable<void> run_push_followups(const core::state::AppState& state, const models::Repo& repo,
                                         const std::optional<models::Team>& team, const models::User& pusher,
                                         const std::vector<UpdatedRef>& updated) {
    co_await refresh_pull_heads_after_push(state, repo, updated);
    co_await reset_approvals_after_push(state, repo, updated);
    co_await reconcile_indirect_merges(updated, team, state, pusher, repo);
    std::optional<models::TeamSlug> team_slug;
    if (team) team_slug = team->slug;
    co_await record_push_events(state, pusher, repo, updated, team_slug);
}

}  // namespace ops::push
