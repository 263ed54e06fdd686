/*
 * Turns the branch updates of a push into merged pulls: for each updated branch that still exists,
 * it loads the open pulls targeting it, searches the Git history for those the new tip brought in,
 * and records each hit in its own transaction. Detection runs before that transaction begins, so
 * its result is only a hint: the recording step takes the pull's merge lock, then its row, and
 * checks again before writing. A failure is logged and skips only the branch or pull it struck.
 */
#include "ops/indirect_merges.hpp"

#include <spdlog/spdlog.h>

#include "db/repo_pull_merge_intent.hpp"
#include "state/app_state.hpp"
#include "git/indirect_merge.hpp"
#include "git/utils/pull_head.hpp"
#include "ops/pull_merge.hpp"
#include "ops/pull_merged.hpp"
#include "ops/unit_of_work.hpp"
#include "runtime/runtime.hpp"

namespace ops::push {

namespace asio = boost::asio;
using git::indirect_merge::DetectedIndirectMerge;
using git::protocol::v1::kNullOid;

namespace {

// What became of one detected merge.
enum class Recorded { Indirect, AsInterruptedMerge, PassedOver };

// Records one detected merge in its own unit of work, published once committed.
asio::awaitable<Result<Recorded>> merge_one(const core::state::AppState& state, const models::Repo& repo,
                                            const std::optional<models::Team>& team, const models::User& pusher, const std::string& branch,
                                            const std::string& old_oid, const DetectedIndirectMerge& d) {
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    // A merge of this pull still moving the branch records itself; the merge lock comes before the row, in
    // the order a merge takes them.
    auto seen = co_await models::repo_pull::find_by_number(uow->db(), repo.id, d.number);
    if (!seen) co_return store_fail(std::move(seen.error()));
    auto free = co_await models::repo_pull_merge_intent::try_merge_lock(uow->db(), seen->id);
    if (!free) co_return store_fail(std::move(free.error()));
    // Leaving here, or at any return before the commit below, drops the unit of work uncommitted,
    // so nothing is recorded.
    if (!*free) co_return Recorded::PassedOver;
    // The first read held no row lock and serves only to find the id for the merge lock; every
    // later decision uses this locked row.
    auto locked = co_await models::repo_pull::find_by_number_for_update(uow->transaction(), repo.id, d.number);
    if (!locked) co_return store_fail(std::move(locked.error()));
    // A merge of this pull that moved the branch and was cut off before recording it is what brought the
    // source in: it is recorded as that merge, with its own merge commit.
    auto settled = co_await pull_merge::settle_interrupted(*uow, repo, *locked);
    if (!settled) co_return fail(std::move(settled.error()));
    Recorded what = Recorded::AsInterruptedMerge;
    if (!*settled) {
        // The pull was matched before this transaction began, so its target branch or source may
        // have changed since; one that no longer fits what was detected is left alone.
        if (!models::repo_pull::still_as_detected(*locked, branch, d.source_repo_id, d.source_ref)) co_return Recorded::PassedOver;
        // Named, not a temporary of the awaited call: g++ 12 destroys such a temporary twice.
        const models::RepoPullMerge merge{.by = pusher.id,
                                          .merge_commit_oid = d.target_oid,
                                          .source_oid = d.source_oid,
                                          .target_oid_before = old_oid,
                                          .origin = models::RepoPullMergeOrigin::Indirect};
        auto recorded = co_await pull_merge::record_merged(*uow, pusher, repo, team, locked->id, merge);
        if (!recorded) co_return fail(std::move(recorded.error()));
        what = Recorded::Indirect;
    }
    // Both ways of recording commit here.
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    // Only a pull from another repository has its hidden ref deleted here. This waits for the
    // commit, since a rollback after the deletion would leave an unmerged pull without its ref.
    if (locked->source_repo_id != locked->target_repo_id) {
        std::filesystem::path repos_dir = state.repos_dir;
        models::Repo copy = repo;
        std::int32_t number = d.number;
        // The merge is already committed, so a failed deletion, returned or thrown, is only a
        // warning and the outcome stands.
        try {
            auto deleted = co_await runtime::run_blocking([&] { return git::utils::delete_pull_head_ref(repos_dir, copy, number); });
            if (!deleted)
                spdlog::warn("ops::push: failed to delete hidden pull ref after indirect merge error={} repo_uuid={} pull_number={}",
                             git::utils::pull_ref_error_name(deleted.error()), repo.uuid.to_string(), d.number);
        } catch (const std::exception& e) {
            spdlog::warn("ops::push: failed to join hidden pull ref delete task after indirect merge error={} repo_uuid={} pull_number={}",
                         e.what(), repo.uuid.to_string(), d.number);
        }
    }
    co_return what;
}

}  // namespace

asio::awaitable<void> reconcile_indirect_merges(const std::vector<git::protocol::v1::UpdatedRef>& updated,
                                                const std::optional<models::Team>& team, const core::state::AppState& state,
                                                const models::User& pusher, const models::Repo& repo) {
    // Built once from the whole push, so the search for each branch sees every ref updated with
    // it.
    auto table = git::indirect_merge::pushed_refs_table(updated);
    std::string repo_uuid = repo.uuid.to_string();
    for (const auto& u : updated) {
        // Tags and other refs are no pull targets here, and a deleted branch, whose new id is
        // null, has no tip to search.
        if (!u.name.starts_with("refs/heads/") || u.new_ == kNullOid) continue;
        // Drops the 11 characters of "refs/heads/": "refs/heads/feature/x" gives "feature/x".
        std::string branch = u.name.substr(11);
        auto candidates = co_await models::repo_pull::list_open_by_target_ref(pg::Executor(state.db), repo.id, branch);
        if (!candidates) {
            spdlog::error("ops::push: failed to load active pulls for indirect merge reconciliation error={} repo_uuid={} target_ref={}",
                          candidates.error().message(), repo_uuid, branch);
            continue;
        }
        if (candidates->empty()) continue;
        std::filesystem::path repos_dir = state.repos_dir;
        std::expected<std::vector<DetectedIndirectMerge>, std::string> detected;
        // Walking the history blocks, so it runs through run_blocking. A thrown exception and a
        // returned error are logged apart, and both move on to the next branch.
        try {
            detected = co_await runtime::run_blocking(
                [&] { return git::indirect_merge::find_indirect_merges(repos_dir, repo, *candidates, u.new_, table); });
        } catch (const std::exception& e) {
            spdlog::error("ops::push: failed to join indirect merge detection task error={} repo_uuid={} target_ref={}", e.what(),
                          repo_uuid, branch);
            continue;
        }
        if (!detected) {
            spdlog::error("ops::push: failed to inspect Git history for indirect pull merges error={} repo_uuid={} target_ref={}",
                          detected.error(), repo_uuid, branch);
            continue;
        }
        for (const auto& d : *detected) {
            // Pulls are recorded one after another, and all those found on one branch get the same
            // u.old as their target's earlier commit. A pull passed over is not logged.
            auto recorded = co_await merge_one(state, repo, team, pusher, branch, u.old, d);
            if (!recorded)
                spdlog::error("ops::push: failed to record indirect pull merge error={} repo_uuid={} pull_number={} target_ref={}",
                              recorded.error().debug(), repo_uuid, d.number, branch);
        }
    }
}

}  // namespace ops::push
