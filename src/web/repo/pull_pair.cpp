/*
 * Finds the other half of a fork pair for a repository page and lists branch names for a choice
 * list. Both pair lookups run the same steps: fork record, its status, the repository it names,
 * then the shared access decision. A step that finds nothing or refuses gives an empty optional,
 * while a failed store read gives an error, so callers must tell the two apart. branch_choices
 * reads the bare repository on disk and asks nothing about access, so that must be settled before
 * it is called.
 */
#include "web/repo/pull_pair.hpp"

#include "core/repo_dir.hpp"
#include "db/repo_fork.hpp"
#include "git/utils/listing.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"

namespace web::repo {

namespace {

// The repository when it is live and the viewer may read it.
WebTask<bool> readable(const core::state::AppState& state, const RepoContext& ctx, const models::Repo& repo) {
    // Tested before the access decision: a deleted or inactive repository is refused whatever
    // rights the viewer has on it, and without a query.
    if (repo.status == models::RepoStatus::Deleted || !repo.is_active) co_return false;
    auto decision = co_await repo_access::decide(state.db, ctx.viewer, repo);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    co_return decision->read.allowed();
}

}  // namespace

// The page's repository is the fork side here, so the fork record is looked up by its own id and
// names the upstream. A context without forked_from answers none without touching the store.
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
        // An upstream record that is gone counts as having no upstream, not as a failure of the
        // page.
        if (upstream.error().is(models::DbError::Kind::NotFound)) co_return std::optional<PairedRepo>();
        co_return std::unexpected(error::from_db_error(std::move(upstream.error())));
    }
    // Reading the fork does not imply reading its upstream, so the upstream gets its own decision.
    auto may = co_await readable(state, ctx, *upstream);
    if (!may) co_return std::unexpected(std::move(may.error()));
    if (!*may) co_return std::optional<PairedRepo>();
    // The header's upstream path is the locator with its leading slash.
    const std::string& path = *ctx.forked_from;
    // With forked_from "/ann/demo" the locator becomes "ann/demo" and the path stays "/ann/demo".
    // The text must hold at least its slash, as substr(1) throws on an empty string.
    co_return PairedRepo{std::move(*upstream), path.substr(1), path};
}

WebTask<std::optional<PairedRepo>> viewer_own_fork(const core::state::AppState& state, const RepoContext& ctx) {
    if (!ctx.viewer) co_return std::optional<PairedRepo>();
    // The reverse lookup: the page's repository is the upstream here, and the viewer's id picks
    // out their fork of it.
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
    // Viewer "ann" and slug "demo" give the locator "ann/demo" and the path "/ann/demo". Both are
    // built before the return moves repo and locator away.
    std::string locator = ctx.viewer->username.value + "/" + repo->slug;
    std::string path = "/" + locator;
    co_return PairedRepo{std::move(*repo), std::move(locator), std::move(path)};
}

WebTask<std::vector<std::string>> branch_choices(const core::state::AppState& state, const models::Repo& repo) {
    std::string dir = core::repo_dir_path(state.repos_dir, repo.uuid).string();
    // Opening the repository and listing its branches block, so they run through run_blocking. The
    // lambda holds dir by reference, which stays valid because this coroutine is suspended, with
    // its locals alive, until the call is done.
    auto names = co_await runtime::run_blocking([&dir] {
        std::vector<std::string> out;
        auto handle = git::open_bare_checked(dir);
        if (!handle) return out;
        out = git::utils::list_branches(handle->get());
        // A list of 250 names loses its last 50; one of exactly 200 is left as it is.
        if (out.size() > kBranchChoices) out.resize(kBranchChoices);
        return out;
    });
    co_return names;
}

}  // namespace web::repo
