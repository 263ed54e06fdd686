// The pull edit form: the page, filled from the stored pull, and its submission, which refuses what the user
// can mend on the form again (the submitted values kept, the stored pull beside them) and hands the change of
// content, refs and status to the shared pull operation, in one unit of work.
#include <boost/json/object.hpp>

#include "core/access.hpp"
#include "core/validation.hpp"
#include "face/pull_view.hpp"
#include "face/state.hpp"
#include "ops/pull.hpp"
#include "repo_access/decide.hpp"
#include "tmpl/value.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/repo/form_post.hpp"
#include "web/repo/pull_access.hpp"
#include "web/repo/pull_visibility.hpp"
#include "web/repo/routes.hpp"
#include "web/repo/thread_pages.hpp"
#include "web/repo/threads.hpp"

namespace web::repo {

namespace {

constexpr const char* kMergedMessage = "Merged pulls are read-only.";
constexpr const char* kMergeOnlyMessage = "Merged status is only set by the merge operation.";
constexpr const char* kTitleMessage = "Title is required.";
constexpr const char* kCannotEditMessage = "You cannot edit this pull.";
constexpr const char* kRefsMessage = "Only the pull creator can change refs.";
constexpr const char* kIdenticalMessage = "Source and target refs cannot be identical for the same repo.";

// The six texts the form shows, in their order.
struct PullEditForm {
    // Both handlers fill these six by position, so a change of order here must be repeated in
    // their initialisers; the error texts below are left out there and start empty.
    std::string source_ref, target_ref, title, body, status, next;
    // A text over its limit, said beside its field.
    std::string title_error, body_error;
    // The field a refusal is about (a branch, a blank title), said beside it as well as over the form ("" for none).
    std::string error_field;

    boost::json::object value() const {
        return boost::json::object{{"source_ref", source_ref},
                                   {"target_ref", target_ref},
                                   {"title", title},
                                   {"body", body},
                                   {"status", status},
                                   {"next", next},
                                   {"title_error", title_error},
                                   {"body_error", body_error},
                                   {"error_field", error_field}};
    }
};

// The optional fields keep "not sent" apart from "sent empty". For the refs that difference
// decides a permission: a ref that was sent counts as an attempt to set it.
struct PullUpdateForm {
    std::optional<std::string> source_ref;
    std::optional<std::string> target_ref;
    models::RepoPullStatus status{};
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> next;
    std::string csrf_token;
};

// Stops at the first field that fails and returns its rejection, so a form that comes back is
// complete. An optional field that was not sent stays empty and is no failure; a blank title is
// not judged here but by the handler, which can show the form again.
std::expected<PullUpdateForm, http::Rejection> pull_update_form(const http::Params& p) {
    PullUpdateForm f;
    for (auto [key, into] : {std::pair{"source_ref", &f.source_ref}, std::pair{"target_ref", &f.target_ref}, std::pair{"body", &f.body},
                             std::pair{"next", &f.next}}) {
        auto v = p.one(key);
        if (!v) return std::unexpected(std::move(v.error()));
        *into = std::move(*v);
    }
    auto status = enum_field<models::RepoPullStatus>(p, "status");
    if (!status) return std::unexpected(std::move(status.error()));
    f.status = *status;
    auto title = p.required("title");
    if (!title) return std::unexpected(std::move(title.error()));
    f.title = std::move(*title);
    auto token = p.required("csrf_token");
    if (!token) return std::unexpected(std::move(token.error()));
    f.csrf_token = std::move(*token);
    return f;
}

// Reads the `{number}` part of the route as a 32-bit integer; both handlers answer a failure with
// the rejection's own response.
std::expected<std::int32_t, http::Rejection> pull_number(const http::Request& req) {
    return http::path_integer<std::int32_t>(req, "number");
}

// The page, first shown or again after a refused update: `pull` as stored, `form` as shown.
PageTask render_pull_edit_page(const core::state::AppState& state, const RepoContext& context, const models::RepoPull& pull,
                               const PullEditForm& form, const std::string& csrf_token, const std::optional<std::string>& message) {
    // The source repository, its owner and the pull's creator are looked up again on each render,
    // refused updates included. If one of these lookups fails, the error replaces the page.
    pg::Executor db(state.db);
    auto source = co_await models::repo::find_by_id(db, pull.source_repo_id);
    if (!source) co_return std::unexpected(error::from_db_error(std::move(source.error())));
    auto source_owner = co_await load_repo_owner(db, *source);
    if (!source_owner) co_return std::unexpected(std::move(source_owner.error()));
    const std::string source_label = owner_slug(*source_owner) + "/" + source->slug;
    // The label is the same for both kinds of owner and only the path differs: "core/app" links to
    // "/teams/core/app" when the source belongs to a team, and to "/core/app" otherwise.
    const std::string source_path = (source->team_id ? "/teams/" : "/") + source_label;
    auto creator = co_await models::user::find_by_id(db, pull.created_by_id);
    if (!creator) co_return std::unexpected(error::from_db_error(std::move(creator.error())));

    // The refs are the author's (and staff's) to change, and only while the pull may be edited at all.
    bool can_edit_content = false, can_edit_refs = false;
    // Without a viewer both flags stay false. They only tell the template what to offer; an update
    // is checked again when it is submitted.
    const auto& viewer = context.viewer;
    if (viewer) {
        auto edit = co_await viewer_can_edit_pull(db, context.repo, pull, *viewer);
        if (!edit) co_return std::unexpected(std::move(edit.error()));
        can_edit_content = *edit;
        // The right to change refs is never granted without the right to edit the content, so the
        // template cannot get refs on and content off.
        can_edit_refs = can_edit_content && core::access::may_change_pull_refs(repo_access::viewer_of(*viewer), pull.created_by_id.value);
    }
    boost::json::object created_by = models::user::serialize_user(*creator);
    // The serialized user carries the creator's email, so it is blanked here before the object
    // reaches the template, unless the viewer may see that contact.
    if (!core::access::sees_contact_of(repo_access::viewer_of(viewer), creator->id.value)) created_by["email"] = nullptr;

    boost::json::object c;
    threads::frame_keys(c, context, "pull #" + std::to_string(pull.number), csrf_token);
    // The edit form leads to no comparison: the page's header has no compare link.
    c.erase("compare_path");
    c["pull"] = face::pull_view(pull);
    c["source_repo_path"] = source_path;
    c["source_repo_label"] = source_label;
    c["created_by"] = std::move(created_by);
    c["can_edit_content"] = can_edit_content;
    c["can_edit_refs"] = can_edit_refs;
    c["edit_form"] = form.value();
    // The key is set in both cases, to null when there is no message, so the template finds it on
    // a first view too.
    if (message) c["edit_error"] = *message;
    else c["edit_error"] = nullptr;
    threads::linkify_keys(c, context);
    // A refusal said beside its field is the input error it is.
    const int status = form.title_error.empty() && form.body_error.empty() ? 200 : 400;
    co_return render_page(state.templates, "repo/pull_edit.html", tmpl::Value::from_json(boost::json::value(std::move(c))), status);
}

// Where the form's `next` points when the request names no target: for "/ann/app" and pull 7 it is
// "/ann/app/pulls/7/edit".
std::string edit_path(const RepoContext& context, std::int32_t number) {
    return context.repo_path + "/pulls/" + std::to_string(number) + "/edit";
}

// Shows the form to a signed-in viewer who may see the pull, even one who may not edit it and even
// when the pull is merged; the renderer's flags carry the difference. The number is parsed before
// the sign-in step, so a malformed one is answered without it.
PageTask pull_edit_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto start = page_start(req);
    if (!start) co_return std::unexpected(std::move(start.error()));
    auto number = pull_number(req);
    if (!number) co_return number.error().response();
    auto opened = co_await signed_in_page(req, std::move(*start));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const RequestContext* ctx = &opened->start.ctx;
    const auto& target = opened->start.target;
    const std::string* token = &opened->token;
    auto found = co_await find_visible_pull(state, *ctx, opened->start.locator, opened->start.slug, *number, target);
    if (!found) co_return std::unexpected(std::move(found.error()));
    const models::RepoPull& pull = found->pull;
    const PullEditForm form{pull.source_ref,
                            pull.target_ref,
                            pull.title,
                            pull.body,
                            std::string(models::word(pull.status)),
                            target.value_or(edit_path(found->context, pull.number))};
    const std::optional<std::string> no_message;
    // The renderer is a coroutine that takes these by reference and reads them after its lookups,
    // so they must be locals that outlive the await.
    PageResult page = co_await render_pull_edit_page(state, found->context, pull, form, *token, no_message);
    co_return page;
}

// Checks run from the request inwards: the guarded post, the pull's existence and visibility, the
// refusals the form can show, the text limits, and last the shared operation. Each step returns on
// failure, so nothing is handed to the operation until all the earlier ones pass.
PageTask update_pull(http::Request& req) {
    const auto& state = core::state::from(req);
    auto number = pull_number(req);
    if (!number) co_return number.error().response();
    auto post = co_await guarded_form_post<PullUpdateForm>(req, pull_update_form);
    if (!post) co_return std::move(post.error());
    const PullUpdateForm& form = post->form;
    const auto& user = post->guard.user;
    const RepoContext& context = post->guard.context;
    const auto& target = post->guard.target;

    // The number is looked up within this repository, so the same number in another repository
    // does not match.
    auto loaded = co_await models::repo_pull::find_by_number(state.db, context.repo.id, *number);
    if (!loaded) {
        if (loaded.error().is(models::DbError::Kind::NotFound)) co_return std::unexpected(missing_pull(*number));
        co_return std::unexpected(error::from_db_error(std::move(loaded.error())));
    }
    const models::RepoPull& stored = *loaded;
    // Must come before the first refusal, because a refused form shows the stored pull and would
    // reveal it to someone who may not see it.
    auto visible = co_await ensure_pull_visible(state.db, context.viewer, context.repo, stored);
    if (!visible) co_return std::unexpected(std::move(visible.error()));

    std::optional<std::string> source_ref, target_ref, body;
    // Trimming is done only on what was sent, so an absent ref stays absent in the operation's
    // input, while a blank one arrives there as empty text.
    if (form.source_ref) source_ref = forms::trimmed(*form.source_ref);
    if (form.target_ref) target_ref = forms::trimmed(*form.target_ref);
    if (form.body) body = forms::trimmed(*form.body);
    // A title of only spaces passes the parser as present, becomes empty here and is then refused
    // below with its field marked.
    const std::string title = forms::trimmed(form.title);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // A ref that was not sent is shown as stored. These values also serve later to word a refusal
    // about a branch.
    PullEditForm shown{source_ref.value_or(stored.source_ref),
                       target_ref.value_or(stored.target_ref),
                       title,
                       body.value_or(""),
                       std::string(models::word(form.status)),
                       target.value_or(edit_path(context, stored.number))};
    // The message lives in the caller's named local until the page is rendered.
    auto again = [&](const std::optional<std::string>& message) {
        // `shown` is captured by reference, so errors written into it before the call appear on
        // the page.
        return render_pull_edit_page(state, context, stored, shown, *token, message);
    };

    std::optional<std::string> refusal;
    // The first match wins: when the stored pull and the submitted status are both merged, the
    // user reads that merged pulls are read-only.
    if (stored.status == models::RepoPullStatus::Merged) refusal = kMergedMessage;
    else if (form.status == models::RepoPullStatus::Merged) refusal = kMergeOnlyMessage;
    else if (title.empty() || form.csrf_token.empty()) {
        refusal = kTitleMessage;
        if (title.empty()) shown.error_field = "title";
    }
    // The permission lookup is skipped once a refusal is set, so the earlier message stands.
    if (!refusal) {
        // For example, a viewer who may edit but is neither the author nor staff sends target
        // "main" while "main" is stored: the update is refused with the refs message, though
        // nothing would change.
        auto may_edit = co_await viewer_can_edit_pull(state.db, context.repo, stored, user);
        if (!may_edit) co_return std::unexpected(std::move(may_edit.error()));
        if (!*may_edit) refusal = kCannotEditMessage;
        // Naming a ref at all, even as stored, is the author's or staff's.
        else if ((source_ref || target_ref) &&
                 !core::access::may_change_pull_refs(repo_access::viewer_of(user), stored.created_by_id.value))
            refusal = kRefsMessage;
    }
    if (refusal) {
        PageResult page = co_await again(refusal);
        co_return page;
    }
    namespace limit = core::validation::text_limit;
    // Both texts are measured after trimming and before returning, so a user who exceeds both
    // limits sees both errors at once.
    if (auto long_title = core::validation::too_long("Title", shown.title, limit::kTitle)) shown.title_error = std::move(*long_title);
    if (auto long_body = core::validation::too_long("Description", shown.body, limit::kBody)) shown.body_error = std::move(*long_body);
    if (!shown.title_error.empty() || !shown.body_error.empty()) {
        // An empty message leaves the space over the form blank, and the error texts in `shown`
        // turn the answer into a 400.
        const std::optional<std::string> beside_the_fields;
        PageResult page = co_await again(beside_the_fields);
        co_return page;
    }

    // Status and content travel in one input, so a single call carries the whole edit.
    ops::pull::EditInput input;
    input.change.source_ref = source_ref;
    input.change.target_ref = target_ref;
    input.change.title = title;
    input.change.body = body;
    input.status = form.status;
    const ops::RepoLocator where = post->guard.where();
    // The checks above used a pull read earlier, which may have changed since. The operation's own
    // refusals are therefore handled below, even those already tested here.
    auto edited = co_await ops::pull::edit(state, user, where, *number, input);
    if (!edited) {
        const ops::OpError& e = edited.error();
        // What changed between the page's read and the operation's lock is worded as the form's checks are.
        using ops::Reason;
        // Stays empty for an error the form has no words for; such an error falls through to the
        // page errors further down.
        std::optional<std::string> message;
        if (e.reason() == Reason::PullMergedReadOnly) message = kMergedMessage;
        else if (e.reason() == Reason::MaintainerRequired) message = kCannotEditMessage;
        else if (e.reason() == Reason::PullRefWriteRequired) message = kRefsMessage;
        else if (ops::pull::is_ref_refusal(e.reason())) {
            // The shown refs are passed, not the sent ones: if the form sent no source and the
            // stored branch "topic" is gone, the sentence can still name "topic".
            auto refused = ref_refusal(e, shown.source_ref, shown.target_ref);
            message = std::move(refused.message);
            shown.error_field = std::move(refused.field);
        } else if (e.constraint() == ops::Constraint::PullRefsIdentical) message = kIdenticalMessage;
        // The form comes back with the pull as first read, not read again after the operation
        // refused.
        if (message) {
            PageResult page = co_await again(message);
            co_return page;
        }
        // Identical refs were worded on the form above, so what arrives here is another
        // constraint, answered as a conflict under its name.
        if (e.constraint()) co_return std::unexpected(WebError(WebError::Kind::Conflict, e.constraint_name()));
        // NotFound can mean the repository or the pull. Only the second gets the same error as a
        // failed lookup at the start; a missing repository goes to the general mapping.
        if (e.reason() == Reason::NotFound && !e.is_repo_missing()) co_return std::unexpected(missing_pull(*number));
        co_return std::unexpected(web_error_from_op(e));
    }
    co_return http::Response::redirect(context.repo_path + "/pulls/" + std::to_string(edited->number));
}

}  // namespace

// The placeholder names are part of the contract: `pull_number` asks for "number" by name, so
// renaming it here would break both handlers. The update path is registered for POST only, which
// is why `edit_path` builds the address ending in "/edit".
void add_pull_edit_routes(http::Router& r, const std::string& owner) {
    r.get(owner + "/{repo_slug}/pulls/{number}/edit", page(pull_edit_page));
    r.post(owner + "/{repo_slug}/pulls/{number}/update", page(update_pull));
}

}  // namespace web::repo
