#include "web/repo/pull_comparison.hpp"

#include "core/repo_dir.hpp"
#include "git/utils/revision.hpp"
#include "runtime/runtime.hpp"

namespace web::repo {

namespace {

WebError not_found(std::string text) { return WebError(WebError::Kind::NotFound, std::move(text)); }
WebError internal(std::string text) { return WebError(WebError::Kind::Internal, std::move(text)); }

git::RepoPtr open_dir(const std::filesystem::path& repos_dir, const models::Repo& repo) {
    return git::open_repo(core::repo_dir_path(repos_dir, repo.uuid).string());
}

// A branch, tag, HEAD or full id the repository's branches and tags reach, peeled to its commit.
std::optional<git::Oid> resolve_commit_name(git_repository* repo, const std::string& name) {
    auto named = git::utils::resolve_visible_name(repo, name);
    if (!named) return std::nullopt;
    auto peeled = git::utils::peel_to_commit_id(repo, *named);
    if (!peeled || !*peeled) return std::nullopt;
    return **peeled;
}

// The commit the hidden head names, or none.
std::optional<git::Oid> hidden_head(git_repository* repo, const std::string& name) {
    git_oid id;
    if (git_reference_name_to_id(&id, repo, name.c_str()) != 0) return std::nullopt;
    return git::Oid(id);
}

WebError sync_error(git::utils::PullRefError e) {
    using E = git::utils::PullRefError;
    switch (e) {
        case E::SourceRefNotFound: return not_found("repo_commit");
        case E::OpenSourceRepo:
        case E::OpenTargetRepo: return not_found("repo_disk");
        default: break;
    }
    return internal("repo_pull_ref_failed");
}

}  // namespace

std::expected<std::vector<git::diff::TreeChange>, WebError> diff_commit_trees(git_repository* repo,
                                                                              const git::Oid& target_id,
                                                                              const git::Oid& source_id) {
    auto source = git::diff::find_commit(repo, source_id);
    if (!source) return std::unexpected(not_found("repo_commit"));
    auto target = git::diff::find_commit(repo, target_id);
    if (!target) return std::unexpected(not_found("repo_commit"));
    git_tree* st = nullptr;
    if (git_commit_tree(&st, source->get()) != 0) return std::unexpected(not_found("repo_tree"));
    git::TreePtr source_tree(st);
    git_tree* tt = nullptr;
    if (git_commit_tree(&tt, target->get()) != 0) return std::unexpected(not_found("repo_tree"));
    git::TreePtr target_tree(tt);
    auto changes = git::diff::tree_changes(repo, target_tree.get(), source_tree.get());
    if (!changes) return std::unexpected(internal("repo_diff"));
    return std::move(*changes);
}

std::expected<std::optional<PullComparison>, WebError> closed_pull_head_comparison(
    const std::filesystem::path& repos_dir, const models::Repo& target, git::RepoPtr& target_repo,
    models::RepoPullStatus status, const git::Oid& target_id, const std::string& head_name) {
    if (status != models::RepoPullStatus::Closed) return std::optional<PullComparison>();
    auto head = hidden_head(target_repo.get(), head_name);
    if (!head) return std::optional<PullComparison>();
    auto changes = diff_commit_trees(target_repo.get(), target_id, *head);
    if (!changes) return std::unexpected(std::move(changes.error()));
    git::RepoPtr second = open_dir(repos_dir, target);
    if (!second) return std::unexpected(not_found("repo_disk"));
    PullComparison out;
    out.source_repo = std::move(second);
    out.target_repo = std::move(target_repo);
    out.changes = std::move(*changes);
    out.source_oid = *head;
    out.target_oid = target_id;
    out.source_in_target = true;
    return std::optional<PullComparison>(std::move(out));
}

WebTask<git::utils::PullHeadSync> sync_pull_head_in_blocking_task(const std::string& source_ref,
                                                                  const core::state::AppState& state,
                                                                  const models::Repo& target,
                                                                  const models::Repo& source, std::int32_t number) {
    std::filesystem::path repos_dir = state.repos_dir;
    auto synced = co_await runtime::run_blocking(
        [&] { return git::utils::sync_pull_head_ref(repos_dir, target, source, source_ref, number); });
    if (!synced) co_return std::unexpected(sync_error(synced.error()));
    co_return std::move(*synced);
}

WebTask<PullComparison> load_pull_comparison(const core::state::AppState& state, const models::Repo& target,
                                             const models::RepoPull& pull) {
    std::optional<models::Repo> source;
    auto found = co_await models::repo::find_by_id(state.db, pull.source_repo_id);
    if (found) source = std::move(*found);
    else if (!found.error().is(models::DbError::Kind::NotFound))
        co_return std::unexpected(error::from_db_error(std::move(found.error())));
    const std::filesystem::path repos_dir = state.repos_dir;
    const std::string head_name = git::utils::pull_head_ref_name(pull.number);

    // What can be settled before a sync of the hidden head; `needs_sync` asks for one.
    struct First {
        std::optional<PullComparison> done;
        git::RepoPtr target_repo;
        git::Oid target_id;
        bool needs_sync = false;
    };
    auto first = co_await runtime::run_blocking([&]() -> std::expected<First, WebError> {
        First f;
        f.target_repo = open_dir(repos_dir, target);
        if (!f.target_repo) return std::unexpected(not_found("repo_disk"));
        if (pull.status == models::RepoPullStatus::Merged) {
            git::RepoPtr second = open_dir(repos_dir, target);
            if (!second) return std::unexpected(not_found("repo_disk"));
            auto src = pull.source_oid_at_merge ? git::Oid::from_hex(*pull.source_oid_at_merge) : std::nullopt;
            if (!src) return std::unexpected(internal("repo_pull_source_oid"));
            auto dst = pull.target_oid_before_merge ? git::Oid::from_hex(*pull.target_oid_before_merge) : std::nullopt;
            if (!dst) return std::unexpected(internal("repo_pull_target_before_oid"));
            auto changes = diff_commit_trees(f.target_repo.get(), *dst, *src);
            if (!changes) return std::unexpected(std::move(changes.error()));
            PullComparison c{std::move(second), std::move(f.target_repo), std::move(*changes), *src, *dst, true, false};
            f.done = std::move(c);
            return f;
        }
        if (pull.source_repo_id == target.id) {
            git::RepoPtr second = open_dir(repos_dir, target);
            if (!second) return std::unexpected(not_found("repo_disk"));
            auto src = resolve_commit_name(second.get(), pull.source_ref);
            auto dst = resolve_commit_name(f.target_repo.get(), pull.target_ref);
            if (!src || !dst) return std::unexpected(not_found("repo_commit"));
            auto changes = diff_commit_trees(f.target_repo.get(), *dst, *src);
            if (!changes) return std::unexpected(std::move(changes.error()));
            PullComparison c{std::move(second), std::move(f.target_repo), std::move(*changes), *src, *dst, false, false};
            f.done = std::move(c);
            return f;
        }
        auto dst = resolve_commit_name(f.target_repo.get(), pull.target_ref);
        if (!dst) return std::unexpected(not_found("repo_commit"));
        f.target_id = *dst;
        std::optional<git::Oid> src;
        if (source) {
            if (git::RepoPtr source_repo = open_dir(repos_dir, *source)) src = resolve_commit_name(source_repo.get(), pull.source_ref);
        }
        if (!src) {
            auto closed = closed_pull_head_comparison(repos_dir, target, f.target_repo, pull.status, *dst, head_name);
            if (!closed) return std::unexpected(std::move(closed.error()));
            if (!*closed) return std::unexpected(not_found("repo_commit"));
            f.done = std::move(**closed);
            return f;
        }
        auto head = hidden_head(f.target_repo.get(), head_name);
        f.needs_sync = !head || !(*head == *src);
        return f;
    });
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (first->done) co_return std::move(*first->done);
    git::RepoPtr target_repo = std::move(first->target_repo);
    if (first->needs_sync) {
        auto synced = co_await sync_pull_head_in_blocking_task(pull.source_ref, state, target, *source, pull.number);
        if (!synced) co_return std::unexpected(std::move(synced.error()));
        if (synced->fetched) target_repo.reset();  // reopened below so the fetched objects are seen
    }
    const git::Oid target_id = first->target_id;
    auto rest = co_await runtime::run_blocking([&]() -> std::expected<PullComparison, WebError> {
        if (!target_repo) target_repo = open_dir(repos_dir, target);
        if (!target_repo) return std::unexpected(not_found("repo_disk"));
        auto head = hidden_head(target_repo.get(), head_name);
        if (!head) return std::unexpected(not_found("repo_commit"));
        auto changes = diff_commit_trees(target_repo.get(), target_id, *head);
        if (!changes) return std::unexpected(std::move(changes.error()));
        git::RepoPtr second = open_dir(repos_dir, target);
        if (!second) return std::unexpected(not_found("repo_disk"));
        return PullComparison{std::move(second), std::move(target_repo), std::move(*changes), *head, target_id, true, false};
    });
    co_return rest;
}

}  // namespace web::repo
