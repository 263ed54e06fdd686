// The merge form of the pull page: the shared merge (row lock, protection gate, Git merge on the blocking
// pool, the merge and its events, commit, publication, then the hidden head) worded for the browser. Every
// outcome goes back to the pull page; a refusal or a failed merge first leaves its message for that page.
#include "face/state.hpp"
#include "ops/pull.hpp"
#include "web/forms.hpp"
#include "web/op_error.hpp"
#include "web/repo/form_post.hpp"
#include "web/repo/pulls.hpp"
#include "web/repo/routes.hpp"

namespace web::repo {

namespace {

using MergeKind = git::merge::PullMergeError::Kind;
using Failure = ops::pull_merge::MergePullError;

struct PullMergeForm {
    std::optional<std::string> expected_target_oid;
    std::optional<std::string> expected_source_oid;
    std::optional<std::string> message;
    std::optional<std::string> next;
    std::string csrf_token;
};

std::expected<PullMergeForm, http::Rejection> pull_merge_form(const http::Params& params) {
    auto f = forms::pick_fields(params, {"csrf_token"}, {"expected_target_oid", "expected_source_oid", "message", "next"});
    if (!f) return std::unexpected(std::move(f.error()));
    return PullMergeForm{f->get("expected_target_oid"), f->get("expected_source_oid"), f->get("message"), f->get("next"),
                         f->at("csrf_token")};
}

PullMergeErrorFlash generic(std::string message, const models::RepoPull& pull) {
    return PullMergeErrorFlash{"generic", std::move(message), pull.source_ref, pull.target_ref, {}};
}

PullMergeErrorFlash merge_flash(const git::merge::PullMergeError& e, const models::RepoPull& pull) {
    switch (e.kind) {
        case MergeKind::InvalidTargetRef: return generic("Pull target ref must be a branch.", pull);
        case MergeKind::RefNotFound: return generic("Unable to resolve source or target ref.", pull);
        case MergeKind::FastForwardRequired:
            return PullMergeErrorFlash{"fast_forward_required",
                                       "This pull cannot be merged until the source branch is updated.",
                                       pull.source_ref,
                                       pull.target_ref,
                                       {}};
        case MergeKind::Conflicts:
            return PullMergeErrorFlash{"content_conflict", "This pull cannot be merged automatically.", pull.source_ref, pull.target_ref,
                                       e.paths};
        case MergeKind::Stale: return generic("Pull refs changed. Refresh and try again.", pull);
        case MergeKind::Failed: break;
    }
    return generic("Merge failed.", pull);
}

PageTask pull_merge(http::Request& req) {
    const auto& state = core::state::from(req);
    auto number = http::path_integer<std::int32_t>(req, "number");
    if (!number) co_return number.error().response();
    auto post = co_await guarded_form_post<PullMergeForm>(req, pull_merge_form);
    if (!post) co_return std::move(post.error());
    const PullMergeForm& form = post->form;
    const RepoContext& context = post->guard.context;
    const models::User& user = post->guard.user;
    http::Session& session = *post->guard.ctx.session;
    const std::string pull_path = context.repo_path + "/pulls/" + std::to_string(*number);
    const std::string missing = "repo pull number '" + std::to_string(*number) + "' not found";

    auto pull = co_await models::repo_pull::find_by_number(state.db, context.repo.id, *number);
    if (!pull) {
        if (pull.error().is(models::DbError::Kind::NotFound)) co_return std::unexpected(WebError(WebError::Kind::NotFound, missing));
        co_return std::unexpected(error::from_db_error(std::move(pull.error())));
    }
    auto visible = co_await ensure_pull_visible(state.db, context.viewer, context.repo, *pull);
    if (!visible) co_return std::unexpected(std::move(visible.error()));
    // The status again under the row lock, inside the shared merge; this look only spares the work.
    if (pull->status == models::RepoPullStatus::Merged) co_return http::Response::redirect(pull_path);
    if (pull->status != models::RepoPullStatus::Open)
        co_return store_pull_merge_error(context.repo_path, session, context.repo, generic("Pull must be open to merge.", *pull), *number);

    const ops::pull::MergeInput input{form.expected_target_oid, form.expected_source_oid, form.message};
    const ops::RepoLocator where = post->guard.where();
    auto merged = co_await ops::pull::merge(state, user, where, *number, input);
    if (merged) co_return http::Response::redirect(pull_path);

    if (const auto* op = std::get_if<ops::OpError>(&merged.error())) {
        switch (op->kind()) {
            case ops::OpError::Kind::Forbidden:
            case ops::OpError::Kind::Archived:
                co_return store_pull_merge_error(context.repo_path, session, context.repo, generic("You cannot merge this pull.", *pull),
                                                 *number);
            // A guard that names no commit cannot guard the merge: refused with the reason, nothing merged.
            case ops::OpError::Kind::Invalid:
                co_return store_pull_merge_error(context.repo_path, session, context.repo, generic(op->message(), *pull), *number);
            case ops::OpError::Kind::NotFound:
                if (!op->access_refusal()) co_return std::unexpected(WebError(WebError::Kind::NotFound, missing));
                break;
            default: break;
        }
        co_return std::unexpected(web_error_from_op(*op));
    }
    const Failure& failure = std::get<Failure>(merged.error());
    // The refs of the row the merge locked: they are what it judged.
    switch (failure.kind) {
        case Failure::Kind::PullNotOpen:
            if (failure.status == models::RepoPullStatus::Merged) co_return http::Response::redirect(pull_path);
            co_return store_pull_merge_error(context.repo_path, session, context.repo, generic("Pull must be open to merge.", *pull),
                                             *number);
        case Failure::Kind::BranchProtection:
            co_return store_pull_merge_error(context.repo_path, session, context.repo, generic(failure.reason, *pull), *number);
        case Failure::Kind::Merge:
            co_return store_pull_merge_error(context.repo_path, session, context.repo, merge_flash(failure.merge, *pull), *number);
        case Failure::Kind::PullNotFound: co_return std::unexpected(WebError(WebError::Kind::NotFound, missing));
        case Failure::Kind::Db: break;
    }
    co_return std::unexpected(error::from_db_error(failure.db.value_or(models::DbError(models::DbError::Kind::Driver))));
}

}  // namespace

void add_pull_merge_routes(http::Router& r, const std::string& owner) {
    r.post(owner + "/{repo_slug}/pulls/{number}/merge", page(pull_merge));
}

}  // namespace web::repo
