// The review form of a pull: the fragment the reviews tab loads (a new review, or the viewer's own to edit)
// and its submit, which writes or changes the viewer's one review through the shared review operations.
// Approved is offered by the protection's rule of who may approve (`ops::pull_protection::approval_right`).
#include "core/validation.hpp"
#include "face/state.hpp"
#include "ops/pull_protection.hpp"
#include "ops/review.hpp"
#include "tmpl/value.hpp"
#include "web/flash.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/repo/attachments.hpp"
#include "web/repo/form_post.hpp"
#include "web/repo/pull_reviews.hpp"
#include "web/repo/pull_visibility.hpp"
#include "web/repo/routes.hpp"
#include "web/repo/thread_pages.hpp"
#include "web/repo/threads.hpp"

namespace web::repo {

namespace {

namespace protection = ops::pull_protection;
using ReviewStatus = models::RepoPullReviewStatus;

// Finds a pull in a repository that the caller has already resolved. A number with no pull and a
// pull hidden from the viewer both end in missing_pull, so the two answers cannot be told apart;
// other store errors keep their own kind.
WebTask<models::RepoPull> visible_pull(const core::state::AppState& state, const RepoContext& context, std::int32_t number) {
    auto pull = co_await models::repo_pull::find_by_number(state.db, context.repo.id, number);
    if (!pull) {
        if (pull.error().is(models::DbError::Kind::NotFound)) co_return std::unexpected(missing_pull(number));
        co_return std::unexpected(error::from_db_error(std::move(pull.error())));
    }
    auto visible = co_await ensure_pull_visible(state.db, context.viewer, context.repo, *pull);
    if (!visible) co_return std::unexpected(std::move(visible.error()));
    co_return std::move(*pull);
}

// Whether `user` may set Approved on `pull`, and why not, by the protection's own rule; on one held connection.
WebTask<protection::ApprovalRight> approval_of(const core::state::AppState& state, const models::Repo& repo, const models::RepoPull& pull,
                                               const models::User& user) {
    // The executor works on the held session, so held must outlive both loads below.
    auto held = co_await state.db->session();
    if (!held) co_return std::unexpected(error::from_db_error(models::db_error(std::move(held.error()))));
    pg::Executor db(*held);
    auto rules = co_await protection::load_protection(db, repo, pull);
    if (!rules) co_return std::unexpected(web_error_from_read_op(rules.error()));
    // The review list is left empty because only the right of `user` is asked here, who is passed
    // as the actor instead.
    const std::vector<models::RepoPullReview> no_reviews;
    const std::optional<models::User> actor(user);
    auto who = co_await protection::load_reviewer_eligibility(db, repo, *rules, no_reviews, actor);
    if (!who) co_return std::unexpected(web_error_from_read_op(who.error()));
    co_return protection::approval_right(*rules, *who, pull, user.id);
}

// Serves both form fragments; is_edit decides whether the viewer's stored review or an empty form
// with an attachment picker is shown. What it shows about approval is advice to the page:
// pull_review_submit asks approval_of again.
PageTask review_form_page(http::Request& req, bool is_edit) {
    const auto& state = core::state::from(req);
    auto start = page_start(req);
    if (!start) co_return std::unexpected(std::move(start.error()));
    // Points into start, which therefore has to live as long as ctx is used.
    const RequestContext* ctx = &start->ctx;
    auto number = http::path_integer<std::int32_t>(req, "number");
    if (!number) co_return number.error().response();
    auto context = co_await find_repo_by_owner_slug(state, *ctx, start->locator, start->slug, start->target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    const std::string pull_path = context->repo_path + "/pulls/" + std::to_string(*number);
    // The fragment is for the reviews tab; a plain request gets the pull page with the form in place.
    if (!ctx->htmx) co_return http::Response::redirect(pull_path + "?tab=reviews&review_action=" + (is_edit ? "edit" : "new"));
    // Runs before the sign-in step, so an anonymous viewer of a private pull gets missing_pull and
    // not a sign-in redirect that would tell the pull exists.
    auto pull = co_await visible_pull(state, *context, *number);
    if (!pull) co_return std::unexpected(std::move(pull.error()));
    // After sign-in the viewer returns to the reviews tab of the whole page, not to the address of
    // this bare fragment.
    const std::optional<std::string> back = session::local_redirect_target(pull_path + "?tab=reviews");
    auto user = co_await session::require_user_or_redirect(state, *ctx, back);
    if (!user) co_return std::unexpected(std::move(user.error()));
    auto approve = co_await approval_of(state, context->repo, *pull, *user);
    if (!approve) co_return std::unexpected(std::move(approve.error()));

    // The values of an empty form, which also stand when an edit is asked for and the viewer has
    // no review on this pull.
    std::string status = "open", body;
    boost::json::value picker = nullptr;
    if (is_edit) {
        auto mine = co_await models::repo_pull_review::find_by_pull_and_creator(state.db, pull->id, user->id);
        // Only a failed read is an error here; having no review is an empty optional inside a good
        // result.
        if (!mine) co_return std::unexpected(error::from_db_error(std::move(mine.error())));
        if (*mine) {
            status = models::word((*mine)->status);
            body = (*mine)->body;
        }
    } else {
        // A fresh form starts with no chosen uploads or groups. The edit branch leaves picker
        // null, because an update attaches nothing.
        const std::vector<std::string> none;
        auto loaded = co_await attachments::load_attachment_picker(state, context->repo, *user, none, none, false);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        picker = std::move(*loaded);
    }
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(WebError(WebError::Kind::Internal, "csrf_error"));

    boost::json::object c;
    c["repo_path"] = context->repo_path;
    c["pull_number"] = pull->number;
    c["csrf_token"] = *token;
    c["next"] = pull_path + "?tab=reviews";
    // Only tells the template how to draw the form. The submit does not read it back: it decides
    // between create and update by looking the review up.
    c["is_update"] = is_edit;
    c["status"] = status;
    c["body"] = body;
    c["can_submit_approved"] = approve->allowed;
    // The reason is written as an explicit null when there is none, so the key is present in both
    // cases.
    if (approve->reason) c["approved_disabled_reason"] = *approve->reason;
    else c["approved_disabled_reason"] = nullptr;
    c["pending_attachments"] = std::move(picker);
    // Only a new review needs a one-time value: sending an edit twice writes the same text and
    // status again, while a new review sent twice would be a second create.
    if (!is_edit) c["form_once"] = form_once::fresh();
    threads::linkify_keys(c, *context);
    co_return render_page(state.templates, "partials/repo_pull_review_form.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

PageTask review_new_page(http::Request& req) { co_return co_await review_form_page(req, false); }
PageTask review_edit_page(http::Request& req) { co_return co_await review_form_page(req, true); }

// The fields of the posted form in the order read_review_form fills them. An absent body is kept
// apart from an empty one here, though the submit turns both into empty text.
struct PullReviewForm {
    ReviewStatus status{};
    std::optional<std::string> body;
    std::optional<std::string> next;
    std::string csrf_token;
    std::string form_once;  // a new review's one-time value (web/form_once.hpp)
};

// None when a field is missing, repeated or does not fit. Every review status is a choice, "deleted" too, as
// over REST: it takes the review down and keeps its author's slot.
std::optional<PullReviewForm> read_review_form(const http::Params& p) {
    auto status = p.required("status");
    auto body = p.one("body");
    auto next = p.one("next");
    auto token = p.required("csrf_token");
    // The four reads are judged together, so one bad field refuses the whole form. form_once is
    // not among them.
    if (!status || !body || !next || !token) return std::nullopt;
    auto word = models::from_word<ReviewStatus>(*status);
    if (!word) return std::nullopt;
    // Filled by position, so the order must follow the struct: body and next have the same type,
    // and swapping them would still compile.
    return PullReviewForm{*word, std::move(*body), std::move(*next), std::move(*token), form_once::posted(p)};
}

// Turns a failed create or update into the page's error. The special cases come first, and
// whatever matches none of them falls through to the shared web_error_from_op.
WebError review_op_error(const ops::OpError& e, std::int32_t number) {
    // The viewer already has a review on this pull, for example because another request created it
    // after the submit had looked and found none. It is answered as a conflict.
    if (e.constraint() == ops::Constraint::PullReviewExists) return WebError(WebError::Kind::Conflict, e.constraint_name());
    // An access refusal can also carry the NotFound reason; it is left to the shared mapping, so
    // that it is not reported as a missing pull.
    if (e.reason() == ops::Reason::NotFound && !e.access_refusal()) return missing_pull(number);
    // A transaction that cannot begin or commit is logged under the step of the submit that failed.
    if (e.is(ops::OpError::Kind::Store) && e.db()) {
        if (e.stage() == ops::OpError::Stage::Connect) return error::internal_db_error("pull_owner_review_create.begin", *e.db());
        if (e.stage() == ops::OpError::Stage::Commit) return error::internal_db_error("pull_owner_review_create.commit", *e.db());
    }
    return web_error_from_op(e);
}

// Runs in a fixed order: guarded read of the form, visibility of the pull, one-time check,
// approval right, lookup of the viewer's own review, text bounds, then the write. Refused texts
// show the pull page again with what was typed, a refused Approved goes back with a flash message,
// and success redirects with a notice.
PageTask pull_review_submit(http::Request& req) {
    const auto& state = core::state::from(req);
    auto number = http::path_integer<std::int32_t>(req, "number");
    if (!number) co_return number.error().response();
    auto post = co_await guarded_upload_post<PullReviewForm>(req, read_review_form);
    if (!post) co_return std::move(post.error());
    // This pointer and the references below look into post, which must stay whole until the
    // handler ends.
    const auto* read = &post->read;
    const PullReviewForm& form = post->form;
    const RepoContext& context = post->guard.context;
    const models::User& user = post->guard.user;
    http::Session& session = *post->guard.ctx.session;
    auto pull = co_await visible_pull(state, context, *number);
    if (!pull) co_return std::unexpected(std::move(pull.error()));
    // The guard's target wins; without one the viewer lands on the plain pull page, such as
    // "/ann/demo/pulls/7".
    const std::string back = post->guard.target.value_or(context.repo_path + "/pulls/" + std::to_string(*number));
    // The same new-review form sent again (going back after it, or after an edit since) lands where the first
    // send went and changes nothing.
    if (auto landed = co_await form_once::sent_before(req, user, form.form_once)) co_return std::move(*landed);

    // The right is loaded afresh because a form can be posted with Approved although the page
    // disabled that choice, and rights may have changed since it was drawn. Other statuses skip
    // these reads.
    if (form.status == ReviewStatus::Approved) {
        auto approve = co_await approval_of(state, context.repo, *pull, user);
        if (!approve) co_return std::unexpected(std::move(approve.error()));
        if (!approve->allowed) {
            flash::set_flash(session, "repo_pull_error", "You cannot set Approved for this pull with your current access.");
            co_return http::Response::redirect(back);
        }
    }

    // Must come after the one-time check above. Once the first send has created the review, this
    // lookup finds it, so a resent new-review form would be taken for an update and overwrite
    // later edits.
    auto mine = co_await models::repo_pull_review::find_by_pull_and_creator(state.db, pull->id, user.id);
    if (!mine) co_return std::unexpected(error::from_db_error(std::move(mine.error())));
    // Texts over their bounds, said beside their fields on the pull page's form as it was sent. An update
    // attaches nothing, so only a new review's file description is judged.
    RefusedReview refused{
        .update = mine->has_value(), .review_status = std::string(models::word(form.status)), .body = form.body.value_or("")};
    // The length is judged on the trimmed text, the same text that is stored, so blanks around it
    // do not count. refused.body keeps the untrimmed text for showing again.
    if (form.body)
        refused.body_error = core::validation::too_long("Review", forms::trimmed(*form.body), core::validation::text_limit::kBody);
    if (!*mine && read->pending) {
        refused.description = read->pending->description;
        refused.description_error = attachments::pending_description_too_long(refused.description);
    }
    // Copies what a refused new review needs to be shown again, chosen uploads and groups
    // included. The same one-time value goes back into the form, as this attempt stored no review.
    // Updates do not call it, since they have neither attachments nor a one-time value.
    auto keep_new_review = [&] {
        refused.form_once = form.form_once;
        refused.uploads = uuid_texts(read->upload_uuids);
        refused.groups = uuid_texts(read->group_uuids);
        refused.file_sent = read->pending.has_value();
    };
    // Both texts are checked before either refusal is answered, so the page can show both messages
    // at once.
    if (refused.body_error || refused.description_error) {
        if (!*mine) keep_new_review();
        co_return co_await pull_page_with_refused_review(req, refused);
    }
    const ops::RepoLocator where = post->guard.where();
    std::string notice;
    if (*mine) {
        // The form states the whole review: without a body the text is cleared. An update attaches nothing.
        ops::review::UpdateInput change;
        change.status = form.status;
        change.body = form.body ? forms::trimmed(*form.body) : std::string();
        // The uuid comes from the viewer's own review found above and not from the form, so a post
        // cannot name somebody else's review.
        auto updated = co_await ops::review::update(state, user, where, *number, (*mine)->uuid, change);
        if (!updated) co_return std::unexpected(review_op_error(updated.error(), *number));
        notice = "Review updated.";
    } else {
        ops::review::CreateInput input{form.status, form.body ? forms::trimmed(*form.body) : std::string()};
        ops::Attachments attach;
        attach.uploads = read->upload_uuids;
        attach.groups = read->group_uuids;
        if (read->pending) attach.file = read->file_view();
        // Ties the one-time value to the address a resend should land on, which is `back` whatever
        // review gets created. The lambda holds back by reference; back outlives the awaited
        // create below.
        const auto note =
            web::form_once::note<models::RepoPullReview>(req, form.form_once, [&back](const models::RepoPullReview&) { return back; });
        auto created = co_await ops::review::create_with_attachments(state, user, where, *number, input, attach, note);
        if (!created) {
            // Two sends of one form can both pass the first check before either has written. The
            // one whose create then fails looks again and follows the first to its landing page
            // instead of showing an error.
            if (auto landed = co_await form_once::sent_before(req, user, form.form_once)) co_return std::move(*landed);
            const auto& op = created.error();
            // A refusal of the new file itself is something the viewer can correct, so the form
            // comes back with the message at the file field.
            if (attachments::refuses_new_file(op, read->pending.has_value())) {
                keep_new_review();
                refused.file_error = op.message();
                co_return co_await pull_page_with_refused_review(req, refused);
            }
            // Attachment refusals and an archived repository go to create_failure below; every
            // other error is a matter of the review and gets review_op_error.
            if (!ops::refuses_attachment(op) && !op.is(ops::OpError::Kind::Archived))
                co_return std::unexpected(review_op_error(op, *number));
            co_return std::unexpected(create_failure(created.error()));
        }
        notice = "Review submitted.";
    }
    // Reached only after a successful write, by update and create alike. The notice is kept in the
    // session so that the page after the redirect can show it.
    flash::set_flash(session, "repo_pull_notice", notice);
    co_return http::Response::redirect(back);
}

}  // namespace

// Creating and changing share one post address without a review uuid, because the handler finds
// the viewer's review itself. The post takes an upload form since a new review can carry a file.
void add_pull_review_routes(http::Router& r, const std::string& owner) {
    r.get(owner + "/{repo_slug}/pulls/{number}/reviews/new", page(review_new_page));
    r.get(owner + "/{repo_slug}/pulls/{number}/reviews/edit", page(review_edit_page));
    r.post(owner + "/{repo_slug}/pulls/{number}/reviews", page(pull_review_submit), http::BodyKind::UploadForm);
}

}  // namespace web::repo
