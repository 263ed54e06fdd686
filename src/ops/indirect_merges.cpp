#include "ops/indirect_merges.hpp"

#include <spdlog/spdlog.h>

#include "state/app_state.hpp"
#include "events/merged_pull.hpp"
#include "events/publish.hpp"
#include "git/indirect_merge.hpp"
#include "git/utils/pull_head.hpp"
#include "runtime/runtime.hpp"

namespace ops::push {

namespace asio = boost::asio;
using git::indirect_merge::DetectedIndirectMerge;
using git::protocol::v1::kNullOid;

namespace {

// Records one detected merge in its own transaction; gives the stored event once it is committed.
asio::awaitable<std::optional<models::Event>> merge_one(const core::state::AppState& state, const models::Repo& repo,
                                                        const std::optional<models::Team>& team, const models::User& pusher,
                                                        const std::string& branch, const std::string& old_oid,
                                                        const DetectedIndirectMerge& d) {
    std::string repo_uuid = repo.uuid.to_string();
    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) {
        spdlog::error("git::http: failed to begin indirect merge transaction error={} repo_uuid={} pull_number={}",
                      models::db_error(tx.error()).message(), repo_uuid, d.number);
        co_return std::nullopt;
    }
    auto locked = co_await models::repo_pull::find_by_number_for_update(*tx, repo.id, d.number);
    if (!locked) {
        spdlog::error("git::http: failed to lock pull for indirect merge error={} repo_uuid={} pull_number={}", locked.error().message(),
                      repo_uuid, d.number);
        co_return std::nullopt;
    }
    // The pull may have changed since the history was inspected: closed, merged in the product, retargeted
    // or moved to another source. The locked row decides, silently.
    bool still = (locked->status == models::RepoPullStatus::Open || locked->status == models::RepoPullStatus::Draft) &&
                 locked->target_ref == branch && locked->source_repo_id == d.source_repo_id && locked->source_ref == d.source_ref;
    if (!still) co_return std::nullopt;
    std::optional<std::string> before = old_oid;
    auto recorded = co_await events_server::pull_merge::record_pull_merged(*tx, locked->id, pusher, repo, d.target_oid, d.source_oid, team,
                                                                           before, models::RepoPullMergeOrigin::Indirect);
    if (!recorded) {
        spdlog::error("git::http: failed to finalize indirect pull merge error={} repo_uuid={} pull_number={} target_ref={}",
                      recorded.error().message(), repo_uuid, d.number, branch);
        co_return std::nullopt;
    }
    auto committed = co_await tx->commit();
    if (!committed) {
        spdlog::error("git::http: failed to commit indirect pull merge error={} repo_uuid={} pull_number={} target_ref={}",
                      models::db_error(committed.error()).message(), repo_uuid, d.number, branch);
        co_return std::nullopt;
    }
    models::Event event = std::move(recorded->second);
    if (recorded->first.source_repo_id != recorded->first.target_repo_id) {
        std::filesystem::path repos_dir = state.repos_dir;
        models::Repo copy = repo;
        std::int32_t number = d.number;
        try {
            auto deleted = co_await runtime::run_blocking([&] { return git::utils::delete_pull_head_ref(repos_dir, copy, number); });
            if (!deleted)
                spdlog::warn("git::http: failed to delete hidden pull ref after indirect merge error={} repo_uuid={} pull_number={}",
                             git::utils::pull_ref_error_name(deleted.error()), repo_uuid, d.number);
        } catch (const std::exception& e) {
            spdlog::warn(
                "git::http: failed to join hidden pull ref delete task after indirect merge error={} repo_uuid={} "
                "pull_number={}",
                e.what(), repo_uuid, d.number);
        }
    }
    co_return event;
}

}  // namespace

asio::awaitable<void> reconcile_indirect_merges(const std::vector<git::protocol::v1::UpdatedRef>& updated,
                                                const std::optional<models::Team>& team, const core::state::AppState& state,
                                                const models::User& pusher, const models::Repo& repo) {
    auto table = git::indirect_merge::pushed_refs_table(updated);
    std::vector<models::Event> pending;
    std::string repo_uuid = repo.uuid.to_string();
    for (const auto& u : updated) {
        if (!u.name.starts_with("refs/heads/") || u.new_ == kNullOid) continue;
        std::string branch = u.name.substr(11);
        auto candidates = co_await models::repo_pull::list_open_by_target_ref(pg::Executor(state.db), repo.id, branch);
        if (!candidates) {
            spdlog::error("git::http: failed to load active pulls for indirect merge reconciliation error={} repo_uuid={} target_ref={}",
                          candidates.error().message(), repo_uuid, branch);
            continue;
        }
        if (candidates->empty()) continue;
        std::filesystem::path repos_dir = state.repos_dir;
        std::expected<std::vector<DetectedIndirectMerge>, std::string> detected;
        try {
            detected = co_await runtime::run_blocking(
                [&] { return git::indirect_merge::find_indirect_merges(repos_dir, repo, *candidates, u.new_, table); });
        } catch (const std::exception& e) {
            spdlog::error("git::http: failed to join indirect merge detection task error={} repo_uuid={} target_ref={}", e.what(),
                          repo_uuid, branch);
            continue;
        }
        if (!detected) {
            spdlog::error("git::http: failed to inspect Git history for indirect pull merges error={} repo_uuid={} target_ref={}",
                          detected.error(), repo_uuid, branch);
            continue;
        }
        for (const auto& d : *detected)
            if (auto event = co_await merge_one(state, repo, team, pusher, branch, u.old, d)) pending.push_back(std::move(*event));
    }
    co_await events_server::publish(state, std::move(pending));
}

}  // namespace ops::push
