#include "web/repo/pull_pair.hpp"

#include "core/repo_dir.hpp"
#include "db/repo_fork.hpp"
#include "git/utils/listing.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"
#include "web/repo/revisions.hpp"

namespace web::repo {

namespace {

// The commit the branch points at in the repository at `dir`, when it opens and the branch exists.
std::optional<git::Oid> branch_tip(git_repository* repo, const std::string& branch) {
    git_reference* raw = nullptr;
    const std::string full = "refs/heads/" + branch;
    int valid = 0;
    if (git_reference_name_is_valid(&valid, full.c_str()) != 0 || !valid) return std::nullopt;
    if (git_reference_lookup(&raw, repo, full.c_str()) != 0) return std::nullopt;
    git::RefPtr ref(raw);
    git_reference* resolved_raw = nullptr;
    if (git_reference_resolve(&resolved_raw, ref.get()) != 0) return std::nullopt;
    git::RefPtr resolved(resolved_raw);
    const git_oid* target = git_reference_target(resolved.get());
    if (!target) return std::nullopt;
    return git::Oid(*target);
}

std::string title_from_git(const std::string& source_dir, const std::string& source_ref, const std::string& target_dir,
                           const std::string& target_ref) {
    auto source = git::open_bare_checked(source_dir);
    if (!source) return "";
    auto tip = branch_tip(source->get(), source_ref);
    if (!tip) return "";
    std::optional<git::Oid> base;
    if (target_dir == source_dir) {
        base = branch_tip(source->get(), target_ref);
    } else if (auto target = git::open_bare_checked(target_dir)) {
        base = branch_tip(target->get(), target_ref);
    }
    git_revwalk* walk_raw = nullptr;
    if (git_revwalk_new(&walk_raw, source->get()) != 0) return source_ref;
    git::RevwalkPtr walk(walk_raw);
    if (git_revwalk_push(walk.get(), tip->ptr()) != 0) return source_ref;
    // The target's tip unknown to the source (the upstream moved on): how many commits the pull brings is not
    // known here, and the branch name stands in.
    if (!base || git_revwalk_hide(walk.get(), base->ptr()) != 0) return source_ref;
    git_oid first, next;
    if (git_revwalk_next(&first, walk.get()) != 0) return "";
    if (git_revwalk_next(&next, walk.get()) == 0) return source_ref;
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, source->get(), &first) != 0) return source_ref;
    git::CommitPtr commit(raw);
    std::string subject = commit_headline(commit.get()).title;
    return subject.empty() ? source_ref : subject;
}

// The repository when it is live and the viewer may read it.
WebTask<bool> readable(const core::state::AppState& state, const RepoContext& ctx, const models::Repo& repo) {
    if (repo.status == models::RepoStatus::Deleted || !repo.is_active) co_return false;
    auto decision = co_await repo_access::decide(state.db, ctx.viewer, repo);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    co_return decision->read.allowed();
}

}  // namespace

WebTask<std::optional<PairedRepo>> readable_upstream(const core::state::AppState& state, const RepoContext& ctx) {
    if (!ctx.forked_from) co_return std::optional<PairedRepo>();
    auto fork = co_await models::repo_fork::find_by_repo_id(state.db, ctx.repo.id);
    if (!fork) {
        if (fork.error().is(models::DbError::Kind::NotFound)) co_return std::optional<PairedRepo>();
        co_return std::unexpected(error::from_db_error(std::move(fork.error())));
    }
    if (fork->status != models::RepoForkStatus::Completed) co_return std::optional<PairedRepo>();
    auto upstream = co_await models::repo::find_by_id(state.db, fork->upstream_repo_id);
    if (!upstream) {
        if (upstream.error().is(models::DbError::Kind::NotFound)) co_return std::optional<PairedRepo>();
        co_return std::unexpected(error::from_db_error(std::move(upstream.error())));
    }
    auto may = co_await readable(state, ctx, *upstream);
    if (!may) co_return std::unexpected(std::move(may.error()));
    if (!*may) co_return std::optional<PairedRepo>();
    // The header's upstream path is the locator with its leading slash.
    const std::string& path = *ctx.forked_from;
    co_return PairedRepo{std::move(*upstream), path.substr(1), path};
}

WebTask<std::optional<PairedRepo>> viewer_own_fork(const core::state::AppState& state, const RepoContext& ctx) {
    if (!ctx.viewer) co_return std::optional<PairedRepo>();
    auto fork = co_await models::repo_fork::find_by_upstream_and_user(state.db, ctx.repo.id, ctx.viewer->id);
    if (!fork) {
        if (fork.error().is(models::DbError::Kind::NotFound)) co_return std::optional<PairedRepo>();
        co_return std::unexpected(error::from_db_error(std::move(fork.error())));
    }
    if (fork->status != models::RepoForkStatus::Completed) co_return std::optional<PairedRepo>();
    auto repo = co_await models::repo::find_by_id(state.db, fork->repo_id);
    if (!repo) {
        if (repo.error().is(models::DbError::Kind::NotFound)) co_return std::optional<PairedRepo>();
        co_return std::unexpected(error::from_db_error(std::move(repo.error())));
    }
    // A personal fork is its owner's under their own name.
    if (repo->team_id) co_return std::optional<PairedRepo>();
    auto may = co_await readable(state, ctx, *repo);
    if (!may) co_return std::unexpected(std::move(may.error()));
    if (!*may) co_return std::optional<PairedRepo>();
    std::string locator = ctx.viewer->username.value + "/" + repo->slug;
    std::string path = "/" + locator;
    co_return PairedRepo{std::move(*repo), std::move(locator), std::move(path)};
}

WebTask<std::vector<std::string>> branch_choices(const core::state::AppState& state, const models::Repo& repo) {
    std::string dir = core::repo_dir_path(state.repos_dir, repo.uuid).string();
    auto names = co_await runtime::run_blocking([&dir] {
        std::vector<std::string> out;
        auto handle = git::open_bare_checked(dir);
        if (!handle) return out;
        out = git::utils::list_branches(handle->get());
        if (out.size() > kBranchChoices) out.resize(kBranchChoices);
        return out;
    });
    co_return names;
}

WebTask<std::string> starting_title(const core::state::AppState& state, const models::Repo& source, const std::string& source_ref,
                                    const models::Repo& target, const std::string& target_ref) {
    std::string source_dir = core::repo_dir_path(state.repos_dir, source.uuid).string();
    std::string target_dir = core::repo_dir_path(state.repos_dir, target.uuid).string();
    auto title = co_await runtime::run_blocking([&] { return title_from_git(source_dir, source_ref, target_dir, target_ref); });
    co_return title;
}

}  // namespace web::repo
