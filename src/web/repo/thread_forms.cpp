// The thread forms: the new-thread page and its creation (with uploads), the edit page and the update, and
// the delete button. Every write is the shared thread operation; these pages read the form, guard, and word
// the result.
#include <tuple>

#include "base/unicode.hpp"
#include "core/validation.hpp"
#include "face/state.hpp"
#include "ops/open_repo.hpp"
#include "ops/thread.hpp"
#include "repo_access/decide.hpp"
#include "tmpl/value.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/repo/attachments.hpp"
#include "web/repo/form_post.hpp"
#include "web/repo/routes.hpp"
#include "web/repo/thread_pages.hpp"
#include "web/repo/thread_values.hpp"
#include "web/repo/threads.hpp"

namespace web::repo {

namespace {

std::string duplicate(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// One pair of the thread form taken into its field; the refusal's text when the field was given already or
// the word is outside its list.
std::optional<std::string> take_text(std::string_view key, const std::string& value, std::optional<std::string>& out) {
    if (out) return duplicate(key);
    out = value;
    return std::nullopt;
}

template <class E>
std::optional<std::string> take_word(std::string_view key, const std::string& value, std::optional<E>& out) {
    // The repeat is looked for before the word is read, so a second kind with an unknown word is
    // refused as a duplicate and not as an unknown variant.
    if (out) return duplicate(key);
    auto word = models::from_word<E>(value);
    if (!word) return unknown_variant<E>(key, value);
    out = *word;
    return std::nullopt;
}

}  // namespace

std::expected<ThreadForm, http::Rejection> read_thread_form(const http::Params& p) {
    // One pass in the order the pairs came: the first bad pair (a repeated field, a word outside its list) is
    // the one refused; required fields are looked for only once every pair was read.
    std::optional<std::string> title, body, next, token;
    std::optional<models::RepoThreadKind> kind;
    std::optional<models::RepoThreadStatus> status;
    std::optional<models::RepoThreadPriority> priority;
    std::optional<models::RepoThreadSize> size;
    for (const auto& [key, value] : p.pairs()) {
        std::optional<std::string> refused;
        if (key == "title") refused = take_text(key, value, title);
        else if (key == "body") refused = take_text(key, value, body);
        else if (key == "next") refused = take_text(key, value, next);
        else if (key == "csrf_token") refused = take_text(key, value, token);
        else if (key == "kind") refused = take_word(key, value, kind);
        else if (key == "status") refused = take_word(key, value, status);
        else if (key == "priority") refused = take_word(key, value, priority);
        else if (key == "size") refused = take_word(key, value, size);
        // Any other pair (the create form's attachment fields, say) is not this form's.
        if (refused) return std::unexpected(p.reject(std::move(*refused)));
    }
    // Only the first gap in this fixed order is reported: a form with neither kind nor size is
    // refused for kind. Title, body and next may be absent and then stay empty optionals.
    auto missing = [&](std::string_view field) { return std::unexpected(p.reject("missing field `" + std::string(field) + "`")); };
    if (!kind) return missing("kind");
    if (!status) return missing("status");
    if (!priority) return missing("priority");
    if (!size) return missing("size");
    if (!token) return missing("csrf_token");
    return ThreadForm{.title = std::move(title),
                      .body = std::move(body),
                      .kind = *kind,
                      .status = *status,
                      .priority = *priority,
                      .size = *size,
                      .next = std::move(next),
                      .csrf_token = std::move(*token)};
}

boost::json::object thread_form_values(const std::string& title, const std::string& body, models::RepoThreadKind kind,
                                       models::RepoThreadStatus status, models::RepoThreadPriority priority, models::RepoThreadSize size,
                                       const std::string& next, const std::string& csrf_token) {
    // The enum values go in as their words, the same spelling read_thread_form takes back through
    // from_word, so a value shown in the form can be posted unchanged. The form_once key is not
    // set here: the new-thread page and its redrawn form add it themselves, and the edit form goes
    // without it.
    return boost::json::object{{"title", title},
                               {"body", body},
                               {"kind", models::word(kind)},
                               {"status", models::word(status)},
                               {"priority", models::word(priority)},
                               {"size", models::word(size)},
                               {"next", next},
                               {"csrf_token", csrf_token}};
}

ops::RepoLocator ops_locator(const RepoContext& context) {
    if (const auto* team = std::get_if<models::Team>(&context.owner))
        return ops::RepoLocator{ops::RepoLocator::Team{team->slug.value, context.repo.slug}};
    // An owner that is not a team must be a user here. If the variant ever gained a third kind of
    // owner, std::get would throw for it until a branch was added above.
    return ops::RepoLocator{ops::RepoLocator::User{std::get<models::User>(context.owner).username.value, context.repo.slug}};
}

ThreadRights thread_rights(const RepoContext& context, const models::RepoThread& thread) {
    ThreadRights out;
    // A signed-out viewer gets the default ThreadRights, and the right checks below can
    // dereference the viewer.
    if (!context.viewer) return out;
    // The last argument says whether the text itself is to change: true asks about title and body,
    // false about the classification alone. A viewer can therefore hold the second right without
    // the first.
    out.can_edit = static_cast<bool>(ops::thread::write_right(context.decision, context.repo, *context.viewer, thread, true));
    out.can_update_metadata = static_cast<bool>(ops::thread::write_right(context.decision, context.repo, *context.viewer, thread, false));
    out.can_delete = static_cast<bool>(ops::thread::delete_right(context.decision, context.repo, *context.viewer, thread));
    return out;
}

WebError thread_not_found(std::int64_t number) {
    return WebError(WebError::Kind::NotFound, "repo thread number '" + std::to_string(number) + "' not found");
}

WebTask<models::RepoThread> load_thread(const core::state::AppState& state, const models::Repo& repo, std::int32_t number) {
    auto thread = co_await models::repo_thread::find_by_number(state.db, repo.id, number);
    if (!thread) {
        // Only a missing row is worded with the thread's number; any other store failure goes
        // through the general conversion, so a database fault does not read as a missing thread.
        if (thread.error().is(models::DbError::Kind::NotFound)) co_return std::unexpected(thread_not_found(number));
        co_return std::unexpected(error::from_db_error(std::move(thread.error())));
    }
    co_return std::move(*thread);
}

// A missing row is taken to be the thread itself. That holds only where no other row could be the
// missing one, which is why create_reply comes here only when the form named no parent reply.
WebError thread_op_error(const ops::OpError& error, std::int64_t number) {
    // The kind is tested first because db() is dereferenced right after it, which is meant for
    // store errors only.
    if (error.is(ops::OpError::Kind::Store) && error.db()->is(models::DbError::Kind::NotFound)) return thread_not_found(number);
    return web_error_from_op(error);
}

// Thread and reply creation share this wording. Attachment refusals are picked out first, then an
// archived repository, which becomes Forbidden; whatever is left gets the general conversion.
WebError create_failure(const ops::OpError& error) {
    if (ops::refuses_attachment(error)) return attachments::attachment_error_message(error);
    if (error.is(ops::OpError::Kind::Archived)) return WebError(WebError::Kind::Forbidden, "attachment_create");
    return web_error_from_op(error);
}

namespace {

std::expected<std::int32_t, http::Rejection> thread_number(const http::Request& req) {
    return http::path_integer<std::int32_t>(req, "number");
}

// The new file's description, a field of the attachment picker.
constexpr std::string_view kFileDescription = "attachment_description";
// These two names are also what create_thread compares a refused field with, to decide whether the
// message belongs to the attachment picker or to the thread form.
constexpr std::string_view kFile = "attachment_file";

// Why a posted form was refused, shown beside the field it is about.
struct FieldError {
    std::string field;  // "title" or "body"
    std::string message;
};

// The new-thread page, fresh or again with the posted values and an error.
PageTask render_new_page(const core::state::AppState& state, const RepoContext& context, const boost::json::object& form,
                         const std::optional<FieldError>& refused, const boost::json::object& picker, const std::string& csrf_token,
                         int status = 200) {
    boost::json::object c;
    threads::frame_keys(c, context, "new thread", csrf_token);
    c["form"] = form;
    // Both error keys start as null, so they are present even on a fresh page. A refusal then
    // fills one of them: "body" goes to body_error and any other field, such as "title", to
    // form_error.
    c["form_error"] = nullptr;
    c["body_error"] = nullptr;
    if (refused) c[refused->field == "body" ? "body_error" : "form_error"] = refused->message;
    c["pending_attachments"] = picker;
    threads::linkify_keys(c, context);
    co_return render_page(state.templates, "repo/thread_new.html", tmpl::Value::from_json(boost::json::value(std::move(c))), status);
}

PageTask new_thread_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    OwnerLocator locator = locator_of(req);
    std::string slug = slug_of(req);
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // The target serves three purposes here: it goes to the sign-in check, to the repository
    // lookup, and into the form as its next value.
    std::optional<std::string> target = session::own_target(*ctx);
    // Signing in comes before the repository lookup, so a signed-out visitor gets the same answer
    // whether or not the repository exists.
    auto user = co_await session::require_user_or_redirect(state, *ctx, target);
    if (!user) co_return std::unexpected(std::move(user.error()));
    auto context = co_await find_repo_by_owner_slug(state, *ctx, locator, slug, target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    const std::vector<std::string> none;
    // On a fresh page nothing is chosen yet, so both selection lists are empty and the last
    // argument says that no new file was sent.
    auto picker = co_await attachments::load_attachment_picker(state, context->repo, *user, none, none, false);
    if (!picker) co_return std::unexpected(std::move(picker.error()));
    const std::string next = target.value_or(context->repo_path + "/threads/new");
    auto form = thread_form_values("", "", models::RepoThreadKind::Discussion, models::RepoThreadStatus::Open,
                                   models::RepoThreadPriority::Now, models::RepoThreadSize::Small, next, *token);
    // The fresh value marks this one showing of the form. It comes back with the post, where
    // create_thread uses it to recognise the same form sent twice.
    form["form_once"] = form_once::fresh();
    // The render coroutine takes its arguments by reference, so they are named locals that live
    // until the co_await below has finished.
    const std::optional<FieldError> no_error;
    PageResult page = co_await render_new_page(state, *context, form, no_error, *picker, *token);
    co_return page;
}

// The upload guard is given a reader that returns an optional, so the rejection and its text are
// dropped here. The update route passes read_thread_form itself and keeps them.
std::optional<ThreadForm> thread_form_or_none(const http::Params& p) {
    auto form = read_thread_form(p);
    if (!form) return std::nullopt;
    return std::move(*form);
}

PageTask create_thread(http::Request& req) {
    const auto& state = core::state::from(req);
    auto post = co_await guarded_upload_post<ThreadForm>(req, thread_form_or_none);
    if (!post) co_return std::move(post.error());
    // These pointers and references look into post, which stays in this coroutine's frame to the
    // end. They hold across every co_await below as long as post is neither moved nor reassigned.
    const auto* read = &post->read;
    const auto* form = &post->form;
    const auto& user = post->guard.user;
    const auto* context = &post->guard.context;
    const auto& target = post->guard.target;

    // The same form sent again lands on the thread it made.
    const std::string once = form_once::posted(read->fields);
    if (auto landed = co_await form_once::sent_before(req, user, once)) co_return std::move(*landed);

    // A missing title and one of blanks alone are treated alike: both become "" and meet the
    // required check below. The trimmed text is what is measured, stored and shown again.
    const std::string title = forms::trimmed(form->title.value_or(""));
    const std::string body = forms::trimmed(form->body.value_or(""));
    // The form again with what was typed and why it was refused, beside the field at fault.
    const std::string file_description = read->pending ? read->pending->description : std::string();
    // This is a coroutine lambda that captures by reference, so its callers await it at once,
    // while the closure and the captured locals still exist. The title, field and message are
    // taken by value because callers pass temporaries and moved strings.
    auto again = [&](std::string shown_title, std::string field, std::string message, int status) -> PageTask {
        auto token = forms::authenticity_token(req);
        if (!token) co_return std::unexpected(std::move(token.error()));
        // The uploads and groups already chosen go back to the picker so that a refusal does not
        // lose the selection. The last argument of the load tells it whether the post carried a
        // new file.
        const auto chosen_uploads = uuid_texts(read->upload_uuids);
        const auto chosen_groups = uuid_texts(read->group_uuids);
        auto picker = co_await attachments::load_attachment_picker(state, context->repo, user, chosen_uploads, chosen_groups,
                                                                   read->pending.has_value());
        if (!picker) co_return std::unexpected(std::move(picker.error()));
        // The new file's description, and the file itself, are the picker's to say beside their fields.
        std::optional<std::string> beside_file;
        // This decides where the message is shown. It is set only for the two picker fields, and
        // in that case no FieldError is made further down, so the text does not appear twice.
        if (field == kFileDescription || field == kFile) beside_file = message;
        // The typed description is kept whatever field was refused; a message goes with it only
        // when the description itself is at fault.
        attachments::keep_pending_description(*picker, file_description, field == kFileDescription ? beside_file : std::nullopt);
        if (field == kFile) (*picker)["file_error"] = message;
        const std::string next = target.value_or(context->repo_path + "/threads/new");
        auto echo = thread_form_values(shown_title, body, form->kind, form->status, form->priority, form->size, next, *token);
        // The posted value is put back instead of a fresh one, so the corrected form still counts
        // as the same form. An empty value leaves the key out.
        if (!once.empty()) echo["form_once"] = once;
        std::optional<FieldError> refused;
        // The field and message are moved from here, so this must stay after the comparisons and
        // copies above.
        if (!beside_file) refused.emplace(FieldError{std::move(field), std::move(message)});
        co_return co_await render_new_page(state, *context, echo, refused, *picker, *token, status);
    };
    // A blank title shows the form again with status 200, while the length and operation refusals
    // below answer 400.
    if (title.empty()) co_return co_await again("", "title", "Title is required.", 200);
    namespace limit = core::validation::text_limit;
    // Said in the form's own words: the field's label, not its name.
    for (const auto& [field, label, text, most] :
         {std::tuple{"title", "Title", &title, limit::kTitle}, std::tuple{"body", "Body", &body, limit::kBody}})
        if (auto refused = core::validation::too_long(label, *text, most)) co_return co_await again(title, field, std::move(*refused), 400);
    // One refusal is shown at a time: the title's length is checked first, then the body's, then
    // this description's.
    if (auto refused = attachments::pending_description_too_long(file_description))
        co_return co_await again(title, std::string(kFileDescription), std::move(*refused), 400);
    const ops::thread::CreateInput input{title, body, form->kind, form->status, form->priority, form->size};
    ops::Attachments attach;
    attach.uploads = read->upload_uuids;
    attach.groups = read->group_uuids;
    // The file is set only when the post carried one; otherwise attach.file keeps its default.
    if (read->pending) attach.file = read->file_view();
    const ops::RepoLocator where = post->guard.where();
    // The lambda below captures this string by reference, so it must stay alive until the create
    // call has returned.
    const std::string threads_path = context->repo_path + "/threads/";
    // The thread's number is known only once the row is made, so the note takes a function and not
    // a finished address. For thread 12 it gives the repository path followed by "/threads/12",
    // the address of the redirect at the end.
    const auto note = web::form_once::note<models::RepoThread>(
        req, once, [&threads_path](const models::RepoThread& made) { return threads_path + std::to_string(made.number); });
    auto created = co_await ops::thread::create_with_attachments(state, user, where, input, attach, note);
    if (!created) {
        // The first check can pass for two sends that overlap. If the other one has made the
        // thread in the meantime, this second look leads to that thread and not to an error page.
        if (auto landed = co_await form_once::sent_before(req, user, once)) co_return std::move(*landed);
        const auto& op = created.error();
        // This is tested ahead of the general validation case, so a refusal of the new file is
        // shown beside the file field even if it also counts as a validation error.
        if (attachments::refuses_new_file(op, read->pending.has_value()))
            co_return co_await again(title, std::string(kFile), op.message(), 400);
        // Other validation refusals carry no field name that is used here, so they are shown in
        // the title's place. Whatever remains leaves the form and becomes an error page through
        // create_failure.
        if (ops::is_validation(op.reason())) co_return co_await again(title, "title", op.message(), 400);
        co_return std::unexpected(create_failure(created.error()));
    }
    co_return http::Response::redirect(context->repo_path + "/threads/" + std::to_string(created->number));
}

// The edit page, first shown or again after a refused update.
PageTask render_edit_page(const core::state::AppState& state, const RepoContext& context, const models::RepoThread& thread,
                          const boost::json::object& form, const ThreadRights& rights, const std::optional<std::string>& edit_error,
                          const std::string& csrf_token, const std::optional<std::string>& body_error = std::nullopt, int status = 200) {
    boost::json::object c;
    threads::frame_keys(c, context, "edit thread", csrf_token);
    c["thread"] = thread_value(thread);
    c["form"] = form;
    c["can_edit"] = rights.can_edit;
    c["can_update_metadata"] = rights.can_update_metadata;
    // A title refusal arrives as edit_error and a body refusal as body_error. Both keys are set on
    // every render, with null when there is nothing to say.
    if (edit_error) c["edit_error"] = *edit_error;
    else c["edit_error"] = nullptr;
    if (body_error) c["body_error"] = *body_error;
    else c["body_error"] = nullptr;
    threads::linkify_keys(c, context);
    co_return render_page(state.templates, "repo/thread_edit.html", tmpl::Value::from_json(boost::json::value(std::move(c))), status);
}

PageTask edit_thread_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    OwnerLocator locator = locator_of(req);
    std::string slug = slug_of(req);
    // The number is read before the session and the database are asked, so a malformed one is
    // answered without either.
    auto number = thread_number(req);
    if (!number) co_return number.error().response();
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    std::optional<std::string> target = session::own_target(*ctx);
    auto user = co_await session::require_user_or_redirect(state, *ctx, target);
    if (!user) co_return std::unexpected(std::move(user.error()));
    auto context = co_await find_repo_by_owner_slug(state, *ctx, locator, slug, target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto thread = co_await load_thread(state, context->repo, *number);
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    // The rights reach the page as two flags. The update route works them out anew from its own
    // request and does not rely on what the page showed.
    const ThreadRights rights = thread_rights(*context, *thread);
    const std::string next = target.value_or(context->repo_path + "/threads/" + std::to_string(*number) + "/edit");
    // The form starts from the stored thread; after a refusal update_thread builds the same object
    // from the posted values instead.
    auto form = thread_form_values(thread->title, thread->body, thread->kind, thread->status, thread->priority, thread->size, next, *token);
    const std::optional<std::string> no_error;
    PageResult page = co_await render_edit_page(state, *context, *thread, form, rights, no_error, *token);
    co_return page;
}

PageTask update_thread(http::Request& req) {
    const auto& state = core::state::from(req);
    auto number = thread_number(req);
    if (!number) co_return number.error().response();
    // The reader is passed as it is, so its rejection, with the text naming the bad field, reaches
    // the guard.
    auto post = co_await guarded_form_post<ThreadForm>(req, read_thread_form);
    if (!post) co_return std::move(post.error());
    const auto* form = &post->form;
    const auto& user = post->guard.user;
    const auto* context = &post->guard.context;
    const auto& target = post->guard.target;
    // An archived repository's answer comes before the thread is looked for and before what was typed is judged.
    auto open = ops::require_open(context->decision, context->repo);
    if (!open) co_return std::unexpected(thread_op_error(open.error(), *number));
    auto thread = co_await load_thread(state, context->repo, *number);
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    // The rights are taken from the thread as just loaded, since they can depend on the thread as
    // well as on the repository and viewer.
    const ThreadRights rights = thread_rights(*context, *thread);

    const std::string title = forms::trimmed(form->title.value_or(""));
    const std::string body = forms::trimmed(form->body.value_or(""));
    // The classification is part of every update. Title and body start unset and are filled only
    // in the branch below, so text posted by someone without the edit right is ignored and not
    // written.
    models::RepoThreadUpdate change{.kind = form->kind, .status = form->status, .priority = form->priority, .size = form->size};
    // Only those who may change the text send it; a team member's form changes the classification alone.
    if (rights.can_edit) {
        namespace limit = core::validation::text_limit;
        std::optional<std::string> title_error, body_error;
        if (title.empty()) title_error = "Title is required.";
        else title_error = core::validation::too_long("Title", title, limit::kTitle);
        // The body is measured only when the title has passed, so at most one of the two messages
        // is set.
        if (!title_error) body_error = core::validation::too_long("Body", body, limit::kBody);
        if (title_error || body_error) {
            // The form again with what was typed, the refusal beside its field.
            auto token = forms::authenticity_token(req);
            if (!token) co_return std::unexpected(std::move(token.error()));
            const std::string next = target.value_or(context->repo_path + "/threads/" + std::to_string(*number) + "/edit");
            // The form echoes the trimmed input, while the thread object passed to the page beside
            // it still holds the stored values.
            auto echo = thread_form_values(title, body, form->kind, form->status, form->priority, form->size, next, *token);
            // As on the new-thread form, a blank title answers 200 and text that is too long
            // answers 400.
            const int status = title.empty() ? 200 : 400;
            PageResult page = co_await render_edit_page(state, *context, *thread, echo, rights, title_error, *token, body_error, status);
            co_return page;
        }
        // Both fields are set together once they have passed, even if only one was edited. An
        // empty body is accepted and clears the text, whereas an empty title never gets this far.
        change.title = title;
        change.body = body;
    }
    const ops::RepoLocator where = post->guard.where();
    auto updated = co_await ops::thread::update(state, user, where, *number, change);
    // The thread may vanish between the load above and this write; thread_op_error then gives the
    // same not-found text as load_thread.
    if (!updated) co_return std::unexpected(thread_op_error(updated.error(), *number));
    co_return http::Response::redirect(context->repo_path + "/threads/" + std::to_string(*number));
}

// The delete button's form: its token alone.
struct DeleteForm {
    // This stays empty, because read_delete_form takes no next value from the post.
    std::optional<std::string> next;
    std::string csrf_token;
};

std::expected<DeleteForm, http::Rejection> read_delete_form(const http::Params& params) {
    // The token is asked for as the required field, so at() below finds it once pick_fields has
    // succeeded.
    auto form = forms::pick_fields(params, {"csrf_token"}, {});
    if (!form) return std::unexpected(std::move(form.error()));
    return DeleteForm{std::nullopt, form->at("csrf_token")};
}

PageTask delete_thread(http::Request& req) {
    const auto& state = core::state::from(req);
    auto number = thread_number(req);
    if (!number) co_return number.error().response();
    auto post = co_await guarded_form_post<DeleteForm>(req, read_delete_form);
    if (!post) co_return std::move(post.error());
    const auto& user = post->guard.user;
    const auto* context = &post->guard.context;
    const ops::RepoLocator where = post->guard.where();
    // The thread is not loaded first. If the operation finds no such row, its store error is
    // reworded by thread_op_error with the number from the path.
    auto removed = co_await ops::thread::remove(state, user, where, *number);
    if (!removed) co_return std::unexpected(thread_op_error(removed.error(), *number));
    // The reader lands on the thread list, not on the page of the thread just deleted.
    co_return http::Response::redirect(context->repo_path + "/threads");
}

}  // namespace

void add_thread_routes(http::Router& r, const std::string& owner) {
    // For the owner prefix "/{username}" this gives "/{username}/{repo_slug}/threads", the stem of
    // the thread routes below.
    const std::string threads = owner + "/{repo_slug}/threads";
    r.get(threads + "/new", page(new_thread_page));
    // The upload body kind goes with handlers that read through guarded_upload_post, here and for
    // new replies. Update and delete carry no files, read through guarded_form_post and keep the
    // router's default kind.
    r.post(threads + "/new", page(create_thread), http::BodyKind::UploadForm);
    r.get(threads + "/{number}", page(thread_page));
    r.get(threads + "/{number}/edit", page(edit_thread_page));
    r.post(threads + "/{number}/update", page(update_thread));
    r.post(threads + "/{number}/delete", page(delete_thread));
    r.post(threads + "/{number}/replies", page(create_reply), http::BodyKind::UploadForm);
    // The attachment routes are added from here, so they come once for each owner prefix this
    // function is called with; adding them in router() as well would register them twice.
    attachments::add_attachment_routes(r, owner);
}

}  // namespace web::repo
