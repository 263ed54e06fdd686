#include "ops/pull_merge.hpp"

#include <exception>

#include <spdlog/spdlog.h>

#include "state/app_state.hpp"
#include "events/event_emit.hpp"
#include "events/merged_pull.hpp"
#include "events/publish.hpp"
#include "git/utils/pull_head.hpp"
#include "runtime/runtime.hpp"
#include "ops/pull_protection.hpp"
#include "pg/pool.hpp"

namespace ops::pull_merge {

namespace {

using Kind = MergePullError::Kind;

std::unexpected<MergePullError> refuse(Kind k, std::string reason = {}) {
    return std::unexpected(MergePullError{k, std::move(reason), {}, std::nullopt});
}
std::unexpected<MergePullError> db_fail(models::DbError e) { return std::unexpected(MergePullError{Kind::Db, {}, {}, std::move(e)}); }

// The branch's move is told like a push; behind a savepoint, so that a failed insert costs only this event.
boost::asio::awaitable<std::optional<models::Event>> store_branch_event(pg::Transaction& tx, const models::User& actor,
                                                                        const models::Repo& repo, const std::string& branch,
                                                                        const std::string& old_oid, const std::string& new_oid,
                                                                        const std::optional<models::TeamSlug>& team_slug) {
    auto savepoint = co_await pg::Executor(tx).begin();
    if (!savepoint) co_return std::nullopt;
    auto stored = co_await event_emit::emit_branch_pushed(pg::Executor(*savepoint), actor, repo, branch, old_oid, new_oid, team_slug);
    if (!stored) co_return std::nullopt;
    if (!co_await savepoint->commit()) co_return std::nullopt;
    co_return std::move(*stored);
}

}  // namespace

boost::asio::awaitable<std::expected<MergedPull, MergePullError>> merge_pull(const core::state::AppState& state,
                                                                             const MergePullRequest& req) {
    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return db_fail(models::db_error(tx.error()));
    auto pull = co_await models::repo_pull::find_by_number_for_update(*tx, req.target_repo.id, req.pull_number);
    if (!pull) {
        if (pull.error().is(models::DbError::Kind::NotFound)) co_return refuse(Kind::PullNotFound);
        co_return db_fail(pull.error());
    }
    if (pull->status != models::RepoPullStatus::Open) {
        auto refused = refuse(Kind::PullNotOpen);
        refused.error().status = pull->status;
        co_return refused;
    }

    // Every read below runs on the held connection: a second pooled one could wait on this very transaction.
    pg::Executor db(*tx);
    std::optional<models::User> actor = req.actor;
    auto gate = co_await pull_protection::evaluate_for_user(db, state.repos_dir, actor, req.target_repo, *pull);
    if (!gate) co_return db_fail(gate.error());
    if (gate->merge_blocked) co_return refuse(Kind::BranchProtection, gate->merge_blocked_reason.value_or(""));

    models::Repo source_repo = req.target_repo;
    if (pull->source_repo_id != req.target_repo.id) {
        auto src = co_await models::repo::find_by_id(db, pull->source_repo_id);
        if (!src) co_return db_fail(src.error());
        source_repo = std::move(*src);
    }

    git::merge::PullMergeRequest job{state.repos_dir,          req.target_repo,       source_repo,
                                     pull->target_ref,         pull->source_ref,      pull->number,
                                     req.actor.username.value, req.actor.email.value, req.expected_target_id,
                                     req.expected_source_id,   req.message,           req.allow_merge_commit};
    std::expected<git::merge::PullMergeOutcome, git::merge::PullMergeError> merged;
    try {
        auto work = [&job] { return git::merge::run_merge_task(job); };
        merged = co_await runtime::run_blocking(std::move(work));
    } catch (const std::exception&) { merged = std::unexpected(git::merge::PullMergeError::of(git::merge::PullMergeError::Kind::Failed)); }
    if (!merged) co_return std::unexpected(MergePullError{Kind::Merge, {}, merged.error(), std::nullopt});

    std::optional<std::string> before = merged->target_commit_before.hex();
    auto recorded = co_await events_server::pull_merge::record_pull_merged(*tx, pull->id, req.actor, req.target_repo,
                                                                           merged->result_commit.hex(), merged->source_commit.hex(),
                                                                           req.team, before, models::RepoPullMergeOrigin::Voskarn);
    if (!recorded) co_return db_fail(recorded.error());
    std::vector<models::Event> events{recorded->second};
    std::optional<models::TeamSlug> team_slug;
    if (req.team) team_slug = req.team->slug;
    auto branch_event = co_await store_branch_event(*tx, req.actor, req.target_repo, pull->target_ref, merged->target_commit_before.hex(),
                                                    merged->result_commit.hex(), team_slug);
    if (branch_event) events.push_back(*branch_event);
    auto committed = co_await events_server::commit_and_publish(*tx, state, std::move(events));
    if (!committed) {
        // The branch has moved already; the pull stays open in the store although its source is merged.
        spdlog::warn("git ref updated but db commit failed for pull merge repo_uuid={} pull_number={} target_ref={} merge_oid={}",
                     req.target_repo.uuid.to_string(), pull->number, pull->target_ref, merged->result_commit.hex());
        co_return db_fail(committed.error());
    }

    std::filesystem::path repos_dir = state.repos_dir;
    models::Repo target = req.target_repo;
    std::int32_t number = pull->number;
    try {
        auto drop = [&] { return git::utils::delete_pull_head_ref(repos_dir, target, number); };
        auto deleted = co_await runtime::run_blocking(std::move(drop));
        if (!deleted)
            spdlog::warn("failed to delete hidden pull ref after merge error={} repo_uuid={} pull_number={}",
                         git::utils::pull_ref_error_name(deleted.error()), target.uuid.to_string(), number);
    } catch (const std::exception& e) {
        spdlog::warn("failed to join hidden pull ref delete task after merge error={} repo_uuid={} pull_number={}", e.what(),
                     target.uuid.to_string(), number);
    }
    co_return MergedPull{std::move(recorded->first), *merged, std::move(recorded->second), std::move(branch_event)};
}

}  // namespace ops::pull_merge
