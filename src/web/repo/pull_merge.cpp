// The merge form of the pull page: the shared merge (row lock, protection gate, Git merge on the blocking
// pool, the merge and its events, commit, publication, then the hidden head) worded for the browser. Every
// outcome goes back to the pull page; a refusal or a failed merge first leaves its message for that page.
#include <boost/json/object.hpp>

#include "core/validation.hpp"
#include "face/session_age.hpp"
#include "face/state.hpp"
#include "ops/pull.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/repo/form_post.hpp"
#include "web/repo/pull_visibility.hpp"
#include "web/repo/pull_merge_flash.hpp"
#include "web/repo/routes.hpp"

namespace web::repo {

namespace {

using MergeKind = git::merge::PullMergeError::Kind;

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

// The Git side's refusal, told apart by the code the merge gives each kind; nothing when `e` is none of them.
std::optional<PullMergeErrorFlash> merge_flash(const ops::OpError& e, const models::RepoPull& pull) {
    auto is = [&e](MergeKind kind) { return e.reason() == ops::pull_merge::merge_refusal_reason(kind); };
    if (is(MergeKind::InvalidTargetRef)) return generic("Pull target ref must be a branch.", pull);
    if (is(MergeKind::RefNotFound)) return generic("Unable to resolve source or target ref.", pull);
    if (is(MergeKind::FastForwardRequired))
        return PullMergeErrorFlash{"fast_forward_required",
                                   "This pull cannot be merged until the source branch is updated.",
                                   pull.source_ref,
                                   pull.target_ref,
                                   {}};
    if (is(MergeKind::Conflicts))
        return PullMergeErrorFlash{"content_conflict", "This pull cannot be merged automatically.", pull.source_ref, pull.target_ref,
                                   e.paths()};
    if (is(MergeKind::Stale)) return generic("Pull refs changed. Refresh and try again.", pull);
    if (is(MergeKind::Failed)) return generic("Merge failed.", pull);
    return std::nullopt;
}

// The pull with the refs of the row the merge judged under its lock, when the refusal came from there.
models::RepoPull judged_row(const ops::OpError& e, models::RepoPull pull) {
    const boost::json::object* row = e.record();
    if (!row) return pull;
    if (const auto* source = row->if_contains("source_ref"); source && source->is_string())
        pull.source_ref = std::string(source->as_string());
    if (const auto* target = row->if_contains("target_ref"); target && target->is_string())
        pull.target_ref = std::string(target->as_string());
    return pull;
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

    if (form.message)
        if (auto refused = core::validation::too_long("Merge commit message", *form.message, core::validation::text_limit::kBody))
            co_return store_pull_merge_error(context.repo_path, session, context.repo, generic(std::move(*refused), *pull), *number);
    const ops::pull::MergeInput input{form.expected_target_oid, form.expected_source_oid, form.message,
                                      ops::pull_merge::CommitFailureLog::Warning};
    const ops::RepoLocator where = post->guard.where();
    // The merge judges the session again where the branch moves: signed out, deactivated or its password
    // changed meanwhile, the merge does not go through.
    ops::Caller caller(user,
                       ops::SessionStamp{face::session_age::generation(session).value_or(-1), face::session_age::session_id(session)});
    auto merged = co_await ops::pull::merge(state, caller, where, *number, input);
    if (merged) co_return http::Response::redirect(pull_path);
    if (caller.refused()) {
        session.clear();
        co_return std::unexpected(session::signin_redirect_for(post->guard.ctx, post->guard.target));
    }

    const ops::OpError& op = merged.error();
    // A refusal of the row the merge locked names that row's refs, which may have changed since the read above.
    const models::RepoPull judged = judged_row(op, *pull);
    if (auto flash = merge_flash(op, judged)) co_return store_pull_merge_error(context.repo_path, session, context.repo, *flash, *number);
    if (op.reason() == ops::Reason::PullAlreadyMerged) co_return http::Response::redirect(pull_path);
    if (op.reason() == ops::Reason::MergeRequiresOpen)
        co_return store_pull_merge_error(context.repo_path, session, context.repo, generic("Pull must be open to merge.", judged), *number);
    if (op.reason() == ops::Reason::MergeProtected)
        co_return store_pull_merge_error(context.repo_path, session, context.repo, generic(op.message(), *pull), *number);
    switch (op.kind()) {
        case ops::OpError::Kind::Forbidden:
        case ops::OpError::Kind::Archived:
            co_return store_pull_merge_error(context.repo_path, session, context.repo, generic("You cannot merge this pull.", *pull),
                                             *number);
        // A guard that names no commit cannot guard the merge: refused with the reason, nothing merged.
        case ops::OpError::Kind::Invalid:
            co_return store_pull_merge_error(context.repo_path, session, context.repo, generic(op.message(), *pull), *number);
        case ops::OpError::Kind::NotFound:
            if (!op.access_refusal()) co_return std::unexpected(WebError(WebError::Kind::NotFound, missing));
            break;
        default: break;
    }
    co_return std::unexpected(web_error_from_op(op));
}

}  // namespace

void add_pull_merge_routes(http::Router& r, const std::string& owner) {
    r.post(owner + "/{repo_slug}/pulls/{number}/merge", page(pull_merge));
}

}  // namespace web::repo
