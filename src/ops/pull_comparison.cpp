#include "ops/pull_comparison.hpp"

#include <exception>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/repo_dir.hpp"
#include "state/app_state.hpp"
#include "git/utils/pull_head.hpp"
#include "git/utils/revision.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"

namespace asio = boost::asio;

namespace ops::pull_comparison {

namespace {

using Status = models::RepoPullStatus;

// A comparison that cannot be made, in the page's code and the tools' sentence.
std::unexpected<OpError> missing(Reason reason, std::string message) {
    return std::unexpected(OpError::not_found(reason, std::move(message)));
}
std::unexpected<OpError> failed(Reason reason, std::string message) {
    return std::unexpected(OpError::internal(reason, std::move(message)));
}
std::unexpected<OpError> repo_disk() { return missing(Reason::RepoDiskMissing, "Could not open repository."); }
std::unexpected<OpError> unresolved(std::string_view which, const std::string& ref) {
    return missing(Reason::CommitMissing, fmt::format("{} ref '{}' could not be resolved.", which, ref));
}
// The hidden head not brought to the source branch: a branch or repository gone is not found, any other
// failure the server's.
std::unexpected<OpError> sync_failed(git::utils::PullRefError e) {
    constexpr std::string_view text = "Source ref could not be synchronized into the target repo.";
    switch (e) {
        case git::utils::PullRefError::SourceRefNotFound: return missing(Reason::CommitMissing, std::string(text));
        case git::utils::PullRefError::OpenSourceRepo:
        case git::utils::PullRefError::OpenTargetRepo: return missing(Reason::RepoDiskMissing, std::string(text));
        default: break;
    }
    return failed(Reason::PullRefFailed, std::string(text));
}

git::RepoPtr open_dir(const std::filesystem::path& repos_dir, const models::Repo& repo) {
    git::ensure_libgit2();
    return git::open_bare(core::repo_dir_path(repos_dir, repo.uuid).string());
}

// The commit the hidden head of pull `number` names, or none.
std::optional<git::Oid> hidden_head(git_repository* repo, std::int32_t number) {
    const std::string name = git::utils::pull_head_ref_name(number);
    git_oid id;
    if (git_reference_name_to_id(&id, repo, name.c_str()) != 0) return std::nullopt;
    return git::Oid(id);
}

// The changes from the target commit's tree to the source commit's. Blocking.
ops::Result<std::vector<git::diff::TreeChange>> diff_trees(git_repository* repo, const git::Oid& source_id, const git::Oid& target_id) {
    auto source = git::diff::find_commit(repo, source_id);
    if (!source) return missing(Reason::CommitMissing, "Source commit could not be loaded.");
    auto target = git::diff::find_commit(repo, target_id);
    if (!target) return missing(Reason::CommitMissing, "Target commit could not be loaded.");
    git_tree* st = nullptr;
    if (git_commit_tree(&st, source->get()) != 0) return missing(Reason::TreeMissing, "Source tree could not be loaded.");
    git::TreePtr source_tree(st);
    git_tree* tt = nullptr;
    if (git_commit_tree(&tt, target->get()) != 0) return missing(Reason::TreeMissing, "Target tree could not be loaded.");
    git::TreePtr target_tree(tt);
    auto changes = git::diff::tree_changes(repo, target_tree.get(), source_tree.get());
    if (!changes) return failed(Reason::DiffFailed, "Failed to generate diff.");
    return std::move(*changes);
}

ops::Result<Comparison> compare(git::RepoPtr repo, const git::Oid& source_id, const git::Oid& target_id, bool source_in_target) {
    auto changes = diff_trees(repo.get(), source_id, target_id);
    if (!changes) return std::unexpected(std::move(changes.error()));
    return Comparison{std::move(repo), std::move(*changes), source_id, target_id, source_in_target};
}

// What can be settled before the hidden head of a pull from another repository is moved: the whole
// comparison, or the target commit with the source branch's tip to bring the hidden head to.
struct Settled {
    std::optional<Comparison> done;
    git::Oid target_id;
    git::Oid source_tip;
    std::optional<git::Oid> head;  // where the hidden head is now
};

// Whether a pull from another repository whose source cannot be read or whose hidden head cannot be moved is
// compared against the hidden head it has.
bool keeps_head(const models::RepoPull& pull, Basis basis) {
    if (pull.status == Status::Closed) return true;
    return basis == Basis::BranchTips && pull.status == Status::Merged;
}

ops::Result<Settled> settle(const std::filesystem::path& repos_dir, const models::Repo& target, const std::optional<models::Repo>& source,
                            const models::RepoPull& pull, Basis basis) {
    git::RepoPtr repo = open_dir(repos_dir, target);
    if (!repo) return repo_disk();
    Settled out;
    if (pull.status == Status::Merged && basis == Basis::MergeRecord) {
        auto src = pull.source_oid_at_merge ? git::Oid::from_hex(*pull.source_oid_at_merge) : std::nullopt;
        if (!src) return failed(Reason::PullSourceUnreadable, "Source commit could not be loaded.");
        auto dst = pull.target_oid_before_merge ? git::Oid::from_hex(*pull.target_oid_before_merge) : std::nullopt;
        if (!dst) return failed(Reason::PullTargetUnreadable, "Target commit could not be loaded.");
        auto done = compare(std::move(repo), *src, *dst, true);
        if (!done) return std::unexpected(std::move(done.error()));
        out.done = std::move(*done);
        return out;
    }
    if (pull.source_repo_id == target.id) {
        auto src = git::utils::resolve_visible_commit(repo.get(), pull.source_ref);
        if (!src) return unresolved("Source", pull.source_ref);
        auto dst = git::utils::resolve_visible_commit(repo.get(), pull.target_ref);
        if (!dst) return unresolved("Target", pull.target_ref);
        auto done = compare(std::move(repo), *src, *dst, false);
        if (!done) return std::unexpected(std::move(done.error()));
        out.done = std::move(*done);
        return out;
    }
    out.head = hidden_head(repo.get(), pull.number);
    std::optional<git::Oid> tip;
    if (source) {
        if (git::RepoPtr source_repo = open_dir(repos_dir, *source))
            tip = git::utils::resolve_visible_commit(source_repo.get(), pull.source_ref);
    }
    // A source that is gone (its row, its directory or its branch): a closed pull keeps the commit it last
    // compared; a live one has nothing left to compare, and no hidden head to bring up to date.
    if (!tip) {
        if (!keeps_head(pull, basis)) return sync_failed(git::utils::PullRefError::SourceRefNotFound);
        if (!out.head) return unresolved("Source", pull.source_ref);
    }
    auto dst = git::utils::resolve_visible_commit(repo.get(), pull.target_ref);
    if (!dst) return unresolved("Target", pull.target_ref);
    out.target_id = *dst;
    if (!tip) {
        auto done = compare(std::move(repo), *out.head, *dst, true);
        if (!done) return std::unexpected(std::move(done.error()));
        out.done = std::move(*done);
        return out;
    }
    out.source_tip = *tip;
    return out;
}

}  // namespace

asio::awaitable<ops::Result<bool>> may_see(pg::Executor db, const std::optional<models::User>& viewer, const models::Repo& target,
                                           const std::optional<models::Repo>& source) {
    if (!source || source->id == target.id || source->visibility != models::RepoVisibility::Private) co_return true;
    auto decision = co_await repo_access::decide(db, viewer, *source);
    if (!decision) co_return store_fail(std::move(decision.error()));
    co_return decision->read.allowed();
}

asio::awaitable<ops::Result<Comparison>> load(const core::state::AppState& state, const std::optional<models::User>& viewer,
                                              const models::Repo& target, const models::RepoPull& pull, Basis basis) {
    std::optional<models::Repo> source;
    if (pull.source_repo_id == target.id) {
        source = target;
    } else {
        auto found = co_await models::repo::find_by_id(state.db, pull.source_repo_id);
        if (found) source = std::move(*found);
        else if (!found.error().is(models::DbError::Kind::NotFound)) co_return store_fail(std::move(found.error()));
    }
    auto seen = co_await may_see(pg::Executor(state.db), viewer, target, source);
    if (!seen) co_return std::unexpected(std::move(seen.error()));
    if (!*seen) co_return fail(OpError::not_found(Reason::PullChangesHidden, std::string(kHiddenSentence)));

    const std::filesystem::path repos_dir = state.repos_dir;
    auto settled = co_await runtime::run_blocking([&] { return settle(repos_dir, target, source, pull, basis); });
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    if (settled->done) co_return std::move(*settled->done);

    // The hidden head is brought to the source branch's tip when it lags behind.
    git::Oid head = settled->source_tip;
    if (!settled->head || !(*settled->head == settled->source_tip)) {
        std::optional<std::expected<git::utils::PullHeadSync, git::utils::PullRefError>> synced;
        try {
            synced = co_await runtime::run_blocking(
                [&] { return git::utils::sync_pull_head_ref(repos_dir, target, *source, pull.source_ref, pull.number); });
        } catch (const std::exception& e) {
            // The server's own task failed, which the answer's code alone does not show an operator.
            VOSKARN_ERROR("failed to join hidden pull ref sync task repo_uuid={} pull_number={} source_ref={} error={}",
                          target.uuid.to_string(), pull.number, pull.source_ref, e.what());
        }
        // A task that did not finish is not a failed move: nothing says where the hidden head is now.
        if (!synced) co_return failed(Reason::PullRefSyncFailed, "Failed to synchronize pull source ref.");
        if (*synced) {
            head = (*synced)->id;
        } else if (basis == Basis::BranchTips && keeps_head(pull, basis)) {
            // The tools compare a closed or merged pull against whatever its hidden head held before.
            if (!settled->head) co_return unresolved("Source", pull.source_ref);
            head = *settled->head;
        } else {
            // A closed pull on the pages too: comparing the head it had would show a stale comparison as current.
            co_return sync_failed((*synced).error());
        }
    }
    const git::Oid target_id = settled->target_id;
    co_return co_await runtime::run_blocking([&]() -> ops::Result<Comparison> {
        // Opened anew, so that objects a sync just fetched are seen.
        git::RepoPtr repo = open_dir(repos_dir, target);
        if (!repo) return repo_disk();
        return compare(std::move(repo), head, target_id, true);
    });
}

}  // namespace ops::pull_comparison
