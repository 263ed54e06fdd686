// The merge form of the pull page: the shared merge (row lock, protection gate, Git merge on the blocking
// pool, the merge and its events, commit, publication, then the hidden head) worded for the browser. Every
// outcome goes back to the pull page; a refusal or a failed merge first leaves its message for that page.
#include "core/access.hpp"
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

// The pull for a refusal that came before the merge locked it, read now, with the answers of the steps that
// go before the merge's own: no such pull, a private pull the viewer may not see.
WebTask<models::RepoPull> pull_as_it_stands(const core::state::AppState& state, const RepoTarget& target, std::int32_t number) {
    auto pull = co_await models::repo_pull::find_by_number(state.db, target.repo.id, number);
    if (!pull) {
        if (pull.error().is(models::DbError::Kind::NotFound)) co_return std::unexpected(missing_pull(number));
        co_return std::unexpected(error::from_db_error(std::move(pull.error())));
    }
    auto visible = co_await ensure_pull_visible(state.db, target.viewer, target.repo, *pull);
    if (!visible) co_return std::unexpected(std::move(visible.error()));
    co_return std::move(*pull);
}

PageTask pull_merge(http::Request& req) {
    const auto& state = core::state::from(req);
    auto number = http::path_integer<std::int32_t>(req, "number");
    if (!number) co_return number.error().response();
    auto post = co_await guarded_target_post<PullMergeForm>(req, pull_merge_form);
    if (!post) co_return std::move(post.error());
    const PullMergeForm& form = post->form;
    const RepoTarget& target = post->guard.repo;
    const models::User& user = post->guard.user;
    http::Session& session = *post->guard.ctx.session;
    const std::string pull_path = target.repo_path + "/pulls/" + std::to_string(*number);
    auto refuse = [&](const PullMergeErrorFlash& flash) {
        return store_pull_merge_error(target.repo_path, session, target.repo, flash, *number);
    };

    // The merge reads the pull under its row lock and judges it there: whoever may merge may also see it, so
    // a merge that goes through reads it only there. A refusal is worded with the row the merge locked.
    std::optional<std::string> asked_wrong;
    if (form.message) asked_wrong = core::validation::too_long("Merge commit message", *form.message, core::validation::text_limit::kBody);
    // A guard that names no commit is what the form asks of the merge too.
    if (!asked_wrong) asked_wrong = core::validation::merge_guards_problem(form.expected_target_oid, form.expected_source_oid);
    std::optional<models::RepoPull> held;
    std::optional<ops::OpError> refused;
    if (!asked_wrong) {
        const ops::pull::MergeInput input{form.expected_target_oid, form.expected_source_oid, form.message,
                                          ops::pull_merge::CommitFailureLog::Warning};
        const ops::OpenRepo opened{target.repo, std::nullopt, target.decision};
        // The merge judges the session again where the branch moves: signed out, deactivated or its password
        // changed meanwhile, the merge does not go through.
        ops::Caller caller(user,
                           ops::SessionStamp{face::session_age::generation(session).value_or(-1), face::session_age::session_id(session)});
        auto merged = co_await ops::pull::merge(state, caller, opened, *number, input, &held);
        if (merged) co_return http::Response::redirect(pull_path);
        if (caller.refused()) {
            session.clear();
            co_return std::unexpected(session::signin_redirect_for(post->guard.ctx, post->guard.target));
        }
        refused = std::move(merged.error());
    }
    // Refused before the lock: the steps before the merge answer first, on the pull as it stands.
    if (!held) {
        auto found = co_await pull_as_it_stands(state, target, *number);
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (found->status == models::RepoPullStatus::Merged) co_return http::Response::redirect(pull_path);
        if (found->status != models::RepoPullStatus::Open) co_return refuse(generic("Pull must be open to merge.", *found));
        held = std::move(*found);
    }
    const models::RepoPull& pull = *held;
    if (asked_wrong) {
        // Who may merge is judged before what the form asks of the merge.
        if (!core::access::may_merge(target.decision)) co_return refuse(generic("You cannot merge this pull.", pull));
        co_return refuse(generic(std::move(*asked_wrong), pull));
    }

    const ops::OpError& op = *refused;
    if (auto flash = merge_flash(op, pull)) co_return refuse(*flash);
    if (op.reason() == ops::Reason::PullAlreadyMerged) co_return http::Response::redirect(pull_path);
    if (op.reason() == ops::Reason::MergeRequiresOpen) co_return refuse(generic("Pull must be open to merge.", pull));
    if (op.reason() == ops::Reason::MergeProtected) co_return refuse(generic(op.message(), pull));
    switch (op.kind()) {
        case ops::OpError::Kind::Forbidden:
        case ops::OpError::Kind::Archived: co_return refuse(generic("You cannot merge this pull.", pull));
        // A guard that names no commit cannot guard the merge: refused with the reason, nothing merged.
        case ops::OpError::Kind::Invalid: co_return refuse(generic(op.message(), pull));
        case ops::OpError::Kind::NotFound:
            if (!op.access_refusal()) co_return std::unexpected(missing_pull(*number));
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
