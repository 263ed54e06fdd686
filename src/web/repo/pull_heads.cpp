/*
 * Gathers the ref names of the pull heads a viewer may be shown, after first deciding whether they
 * are needed at all. The single-id lookup hands over to the one for several revisions, which tests
 * them against the page's Git repository and goes on to the database only when one of them asks
 * for it. The pulls are then listed, their source repositories judged, and the list filtered by
 * those answers, all on one held session. A database error on the way ends the call with that
 * error, not with a shorter list.
 */
#include "web/repo/pull_heads.hpp"

#include <algorithm>
#include <map>

#include "git/utils/pull_head.hpp"
#include "ops/pull.hpp"
#include "ops/pull_comparison.hpp"
#include "runtime/runtime.hpp"
#include "web/op_error.hpp"
#include "web/repo/pull_visibility.hpp"
#include "web/repo/revisions.hpp"

namespace web::repo {

WebTask<std::vector<std::string>> visible_pull_heads(const core::state::AppState& state, const RepoContext& ctx) {
    using Status = models::RepoPullStatus;
    std::vector<std::string> heads;
    auto held = co_await state.db->session();
    if (!held) co_return std::unexpected(error::from_db_error(models::db_error(std::move(held.error()))));
    pg::Executor db(*held);
    auto sees_private = co_await sees_private_pulls(db, ctx.viewer, ctx.repo);
    if (!sees_private) co_return std::unexpected(std::move(sees_private.error()));

    std::vector<models::RepoPull> pulls;
    // Each status has its own query and its own cap, so a long run of merged pulls cannot crowd
    // out the open ones; at most 3 x 100 = 300 pulls are gathered. The result runs open, draft,
    // merged, so it is not in one order by age.
    for (Status status : {Status::Open, Status::Draft, Status::Merged}) {
        models::RepoPullListFilter filter;
        filter.status = status;
        if (ctx.viewer) filter.caller_user_id = ctx.viewer->id;
        filter.caller_is_maintainer = *sees_private;
        auto rows = co_await models::repo_pull::list(db, ctx.repo.id, filter, 1, kPullHeadsPerStatus);
        if (!rows) co_return std::unexpected(error::from_db_error(std::move(rows.error())));
        // The list reads one row past the page to tell that more follow; that row is left to the next page.
        if (rows->size() > kPullHeadsPerStatus) rows->resize(kPullHeadsPerStatus);
        for (auto& p : *rows) pulls.push_back(std::move(p));
    }

    // A private source other than the target hides the pull's changes from who may not read it.
    std::vector<models::RepoId> source_ids;
    for (const auto& p : pulls)
        if (p.source_repo_id != ctx.repo.id) source_ids.push_back(p.source_repo_id);
    // unique drops only neighbouring duplicates, so the sort must come first: 7, 4, 7 becomes 4,
    // 7, 7 and then 4, 7. Each source is then judged once, however many pulls come from it.
    std::sort(source_ids.begin(), source_ids.end());
    source_ids.erase(std::unique(source_ids.begin(), source_ids.end()), source_ids.end());
    std::map<models::RepoId, bool> readable;
    if (!source_ids.empty()) {
        auto sources = co_await models::repo::find_by_ids(db, source_ids);
        if (!sources) co_return std::unexpected(error::from_db_error(std::move(sources.error())));
        for (const auto& source : *sources) {
            auto seen = co_await ops::pull_comparison::may_see(db, ctx.viewer, ctx.repo, source);
            if (!seen) co_return std::unexpected(error::from_db_error(*seen.error().db()));
            readable[source.id] = *seen;
        }
    }
    for (const auto& p : pulls) {
        if (p.source_repo_id != ctx.repo.id) {
            auto found = readable.find(p.source_repo_id);
            // A source no longer stored hides nothing: the head is all that is left of it, as the pull page shows.
            if (found != readable.end() && !found->second) continue;
        }
        heads.push_back(git::utils::pull_head_ref_name(p.number));
    }
    co_return heads;
}

WebTask<std::vector<std::string>> pull_heads_for(const core::state::AppState& state, const RepoPage& page, const std::string& oid) {
    // The vector lives in this coroutine's frame until the awaited call ends, which keeps the
    // reference passed on valid.
    const std::vector<std::string> one{oid};
    co_return co_await pull_heads_for(state, page, one);
}

WebTask<std::vector<std::string>> pull_heads_for(const core::state::AppState& state, const RepoPage& page,
                                                 const std::vector<std::string>& revisions) {
    git_repository* repo = page.git_repo.get();
    // The lambda borrows the repository and the revisions by reference, which holds because the
    // coroutine waits here for it to end. The first match stops the loop; an empty list wants no
    // heads.
    bool wanted = co_await runtime::run_blocking([&] {
        for (const auto& revision : revisions)
            if (wants_pull_heads(repo, revision)) return true;
        return false;
    });
    if (!wanted) co_return std::vector<std::string>{};
    co_return co_await visible_pull_heads(state, page.context);
}

}  // namespace web::repo
