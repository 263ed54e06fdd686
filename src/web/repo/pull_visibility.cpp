/*
 * Applies the rules on who may see and who may edit a pull, and finds a pull by its number for a
 * page. find_visible_pull resolves the repository, loads the pull and passes it to
 * ensure_pull_visible, which asks sees_private_pulls only when cheaper tests leave the answer
 * open. Refusals take the form of missing_pull, while store failures stay errors of their own.
 */
#include "web/repo/pull_visibility.hpp"

#include "ops/pull.hpp"
#include "repo_access/decide.hpp"
#include "web/op_error.hpp"

namespace web::repo {

WebError missing_pull(std::int32_t number) {
    return WebError(WebError::Kind::NotFound, "repo pull number '" + std::to_string(number) + "' not found");
}

// A private pull shows on the pages to its author and to those who may see the repository's private pulls
// (staff, the owner of a personal repository, the members of a team's), whatever the repository's status:
// reading it changes nothing.
WebTask<bool> sees_private_pulls(pg::Executor db, const std::optional<models::User>& viewer, const models::Repo& target) {
    // There is no access decision to ask for without a user, so an anonymous viewer is answered
    // without a query.
    if (!viewer) co_return false;
    auto decision = co_await repo_access::decide(db, *viewer, target);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    co_return core::access::owner_side(*decision);
}

// Tests in order of cost: a public pull, no viewer and the pull's author are settled from data at
// hand, and only the rest need the access decision. A public pull passes without a look at the
// repository, so the caller must have checked that the viewer may read it.
WebTask<void> ensure_pull_visible(pg::Executor db, const std::optional<models::User>& viewer, const models::Repo& target,
                                  const models::RepoPull& pull) {
    if (pull.visibility == models::RepoPullVisibility::Public) co_return std::expected<void, WebError>();
    if (!viewer) co_return std::unexpected(missing_pull(pull.number));
    if (viewer->id == pull.created_by_id) co_return std::expected<void, WebError>();
    auto sees = co_await sees_private_pulls(db, viewer, target);
    // A failed decision is passed on as an error, so a store fault is not mistaken for a hidden
    // pull.
    if (!sees) co_return std::unexpected(std::move(sees.error()));
    if (*sees) co_return std::expected<void, WebError>();
    co_return std::unexpected(missing_pull(pull.number));
}

// Authorship alone does not settle it: the flag goes into the shared decision, which weighs it
// together with the viewer's rights on the repository.
WebTask<bool> viewer_can_edit_pull(pg::Executor db, const models::Repo& target, const models::RepoPull& pull, const models::User& viewer) {
    auto decision = co_await repo_access::decide(db, viewer, target);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    const bool author = viewer.id == pull.created_by_id;
    co_return core::access::pull_author_write(*decision, author).allowed();
}

// The repository lookup comes first because the number is only unique within it and its context
// supplies the viewer for the visibility test.
WebTask<PullRef> find_visible_pull(const core::state::AppState& state, const RequestContext& ctx, const OwnerLocator& locator,
                                   const std::string& slug, std::int32_t number, const std::optional<std::string>& target) {
    auto context = co_await find_repo_by_owner_slug(state, ctx, locator, slug, target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto pull = co_await models::repo_pull::find_by_number(state.db, context->repo.id, number);
    if (!pull) {
        if (pull.error().is(models::DbError::Kind::NotFound)) co_return std::unexpected(missing_pull(number));
        co_return std::unexpected(error::from_db_error(std::move(pull.error())));
    }
    auto visible = co_await ensure_pull_visible(state.db, context->viewer, context->repo, *pull);
    if (!visible) co_return std::unexpected(std::move(visible.error()));
    // Context and pull are moved out last, after the visibility test has used both.
    co_return PullRef{std::move(*context), std::move(*pull)};
}

}  // namespace web::repo
