// The edit form of one upload (its description is all that changes), its update, and the delete button.
// Staff and the repository's managers may always; the upload's creator as long as the repository is readable
// to them. The writes are the shared upload change; neither stores an event nor a flash message.
#include "base/time.hpp"
#include "core/validation.hpp"
#include "http/extract.hpp"
#include "face/state.hpp"
#include "repo_access/decide.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/page.hpp"
#include "web/repo/attachments.hpp"
#include "web/repo/uploads.hpp"

namespace web::repo::uploads {

namespace upload_ops = ops::upload_ops;

namespace {

// Built in one place so that the check ahead of the form and a refusal from the operation itself,
// mapped by change_failure, answer with the same status and reason.
WebError forbidden() { return web_refusal(WebError::Kind::Forbidden, ops::Reason::UploadChangeRequired); }

// The operation's change rule, asked where the page answers before any operation runs (the form, a blank
// description shown on the form again).
WebTask<void> require_change_right(const core::state::AppState& state, const models::User& user, const RepoContext& context,
                                   const models::FileUpload& upload) {
    auto decision = co_await repo_access::decide(state.db, user, context.repo);
    // A failed read of the user's rights leaves as a database error and not as a refusal, so a
    // broken lookup is not told to the user as a missing permission.
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    if (!upload_ops::may_change_upload(*decision, user, upload, false)) co_return std::unexpected(forbidden());
    co_return std::expected<void, WebError>{};
}

// What the edit form and its update open with once the user is known: the repository of the path, its upload
// there, the user's right to change it, and the upload's creator the form shows.
struct EditScope {
    // Held by value: the scope owns all three, so handlers may keep references into it across
    // later awaits for as long as the scope itself lives.
    RepoContext context;
    models::FileUpload upload;
    models::User creator;
};

// Each step needs the one before it: the repository bounds the upload lookup, and both feed the
// right check. load_repo_upload answers not found for an upload of another repository or one that
// is no longer Active, so a deleted upload can be neither shown nor edited, and a wrong uuid is a
// 404 before rights are weighed.
WebTask<EditScope> editable_upload(http::Request& req, const RequestContext& ctx, const models::User& user,
                                   const models::FileUploadUuid& id) {
    const auto& state = core::state::from(req);
    const std::optional<std::string> no_target;
    const OwnerLocator locator = locator_of(req);
    const std::string slug = slug_of(req);
    auto context = co_await find_repo_by_owner_slug(state, ctx, locator, slug, no_target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto upload = co_await load_repo_upload(state, *context, id);
    if (!upload) co_return std::unexpected(std::move(upload.error()));
    auto allowed = co_await require_change_right(state, user, *context, *upload);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    // The creator may be someone other than the signed-in user, since managers edit too. If this
    // read fails the whole scope fails, for the update as well, which shows the creator only when
    // it renders the form again.
    auto creator = co_await models::user::find_by_id(state.db, upload->created_by_id);
    if (!creator) co_return std::unexpected(error::from_db_error(std::move(creator.error())));
    // The moves come last because the awaits above still read the context and the upload.
    co_return EditScope{std::move(*context), std::move(*upload), std::move(*creator)};
}

// The reason is tested before the kind, so a missing change right gets the page's own refusal
// whatever kind the error carries. An Invalid error keeps the operation's message as a 400, and
// the rest take the general mapping.
WebError change_failure(const ops::OpError& e) {
    if (e.reason() == ops::Reason::UploadChangeRequired) return forbidden();
    if (e.is(ops::OpError::Kind::Invalid)) return WebError(WebError::Kind::BadRequest, e.message());
    return web_error_from_op(e);
}

// "2024-05-01 09:30:00.250 UTC": the fraction only when there is one, in the fewest of 3, 6 or 9 digits.
std::string utc_text(const models::CreatedAt& at) {
    // For example "2024-05-01T09:30:00.250Z" first gets a space for its T, then loses the Z, then
    // gains the suffix. The suffix must come last: it holds a T of its own.
    std::string text = base::time::format_rfc3339(at.value);
    if (auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
    if (!text.empty() && text.back() == 'Z') text.pop_back();
    return text + " UTC";
}

// The description is passed apart from the upload because the two can differ: the form shows what
// was typed, while the "upload" object keeps the stored text. Without a form_error the template
// gets null, not an empty string.
PageResult render_edit(const core::state::AppState& state, const RepoContext& context, const models::User& user,
                       const models::FileUpload& upload, const models::User& creator, const std::string& description,
                       const std::optional<std::string>& form_error, const std::string& csrf_token) {
    const std::string uuid = upload.uuid.value.to_string();
    boost::json::object c;
    page_keys(c, context, "edit upload", csrf_token);
    c["current_user"] = models::user::serialize_user(user);
    c["upload"] = boost::json::object{{"uuid", uuid},
                                      {"filename", upload.filename},
                                      {"description", upload.description},
                                      {"content_type", upload.content_type},
                                      {"size_bytes", upload.size_bytes},
                                      {"created_at", base::time::format_rfc3339(upload.created_at.value)},
                                      {"status", upload.status == models::FileUploadStatus::Active ? "active" : "deleted"}};
    // The link carries the file's name after "/content/" for readability only; the download route
    // finds the upload by its uuid. created_by_href is the bare username, with no path in front.
    c["form"] = boost::json::object{{"filename", upload.filename},
                                    {"description", description},
                                    {"content_type", upload.content_type},
                                    {"size_label", attachments::size_label(upload.size_bytes)},
                                    {"created_by", creator.name},
                                    {"created_by_href", creator.username.value},
                                    {"created_at", utc_text(upload.created_at)},
                                    {"download_href", context.repo_path + "/uploads/" + uuid + "/content/" +
                                                          ops::attachment_ops::content_filename_segment(upload.filename)},
                                    {"form_error", form_error ? boost::json::value(*form_error) : boost::json::value(nullptr)},
                                    {"csrf_token", csrf_token}};
    c["created_by"] = models::user::serialize_user(creator);
    return render_page(state.templates, "repo/uploads_edit.html", tmpl::Value::from_json(boost::json::value(std::move(c))));
}

PageTask upload_edit_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    // A malformed uuid is answered here, before sign-in and before any repository lookup.
    auto uuid = http::path_uuid(req, "upload_uuid");
    if (!uuid) co_return uuid.error().response();
    const std::optional<std::string> no_target;
    auto user = co_await session::require_user_or_redirect(state, *ctx, no_target);
    if (!user) co_return std::unexpected(std::move(user.error()));
    const models::FileUploadUuid id{*uuid};
    auto scope = co_await editable_upload(req, *ctx, *user, id);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // A first showing starts from the stored description and carries no error.
    co_return render_edit(state, scope->context, *user, scope->upload, scope->creator, scope->upload.description, std::nullopt, *token);
}

PageTask upload_update(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto uuid = http::path_uuid(req, "upload_uuid");
    if (!uuid) co_return uuid.error().response();
    // The body is read ahead of sign-in, but a body that cannot be read is answered through
    // session::refused_form, which is given the request context, and not with the bare rejection.
    auto body = co_await http::form_body(req);
    if (!body) co_return co_await session::refused_form(state, *ctx, body.error());
    body->with_prefix("Failed to deserialize form body: ", 422);

    // Sign-in before the form's fields, and the token before the repository is looked up, as every other
    // form post: a visitor is sent to sign in whatever the form holds, and a forged post learns nothing of
    // which repositories exist.
    const std::optional<std::string> no_target;
    auto user = co_await session::require_user_or_redirect(state, *ctx, no_target);
    if (!user) co_return std::unexpected(std::move(user.error()));
    // Both names are asked for here, and the at() calls below rely on them being present once this
    // has succeeded.
    auto fields = forms::pick_fields(*body, {"description", "csrf_token"}, {});
    if (!fields) co_return fields.error().response();
    const std::string description = fields->at("description");
    const std::string posted_token = fields->at("csrf_token");
    auto checked = forms::verify_csrf(req, posted_token);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    const models::FileUploadUuid id{*uuid};
    auto scope = co_await editable_upload(req, *ctx, *user, id);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    // References into scope, so nothing may be moved out of it while the handler still runs.
    const RepoContext& context = scope->context;
    const models::FileUpload& upload = scope->upload;
    if (description.empty() || posted_token.empty()) {
        auto token = forms::authenticity_token(req);
        if (!token) co_return std::unexpected(std::move(token.error()));
        const std::optional<std::string> message("Description is required.");
        co_return render_edit(state, context, *user, upload, scope->creator, description, message, *token);
    }
    // Said in the form's own words, as the refusal of the operation would be.
    if (auto refused = core::validation::too_long("Description", description, core::validation::text_limit::kDescription))
        co_return std::unexpected(WebError(WebError::Kind::BadRequest, std::move(*refused)));
    // The first member is the description and the second the status; here the status stays unset,
    // so an edit asks for no status change. delete_upload fills them the other way round.
    models::FileUploadUpdate change{description, std::nullopt};
    // The right was already checked in editable_upload, yet the operation gets the user too and
    // can still refuse; change_failure turns that into the same answer.
    auto updated = co_await upload_ops::change_upload(state, context.repo, *user, upload, change);
    if (!updated) co_return std::unexpected(change_failure(updated.error()));
    co_return http::Response::redirect(context.repo_path + "/uploads");
}

// Unlike the update, this does not go through editable_upload: no form is shown, so no creator is
// needed, and the change right is left to change_upload, whose refusal comes back through
// change_failure.
PageTask delete_upload(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    OwnerLocator locator = locator_of(req);
    std::string slug = slug_of(req);
    auto uuid = http::path_uuid(req, "upload_uuid");
    if (!uuid) co_return uuid.error().response();
    auto body = co_await http::form_body(req);
    if (!body) co_return co_await session::refused_form(state, *ctx, body.error());
    body->with_prefix("Failed to deserialize form body: ", 422);

    const std::optional<std::string> no_target;
    auto user = co_await session::require_user_or_redirect(state, *ctx, no_target);
    if (!user) co_return std::unexpected(std::move(user.error()));
    auto fields = forms::pick_fields(*body, {"csrf_token"}, {});
    if (!fields) co_return fields.error().response();
    auto checked = forms::verify_csrf(req, fields->at("csrf_token"));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto context = co_await find_repo_by_owner_slug(state, *ctx, locator, slug, no_target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    const models::FileUploadUuid id{*uuid};
    // Only an Active upload is found, so pressing delete a second time ends in a 404 and not in
    // another redirect.
    auto upload = co_await load_repo_upload(state, *context, id);
    if (!upload) co_return std::unexpected(std::move(upload.error()));
    // Deletion is a change of status sent through the same operation as an edit, with the
    // description left unset.
    models::FileUploadUpdate change{std::nullopt, models::FileUploadStatus::Deleted};
    auto deleted = co_await upload_ops::change_upload(state, context->repo, *user, *upload, change);
    if (!deleted) co_return std::unexpected(change_failure(deleted.error()));
    co_return http::Response::redirect(context->repo_path + "/uploads");
}

}  // namespace

// The "{upload_uuid}" in the pattern must match the name the handlers pass to http::path_uuid. The
// two writes are POST only, and both check the form's token before they look up the repository.
void add_edit_routes(http::Router& r, const std::string& owner) {
    const std::string one = owner + "/{repo_slug}/uploads/{upload_uuid}";
    r.get(one + "/edit", page(upload_edit_page));
    r.post(one + "/update", page(upload_update));
    r.post(one + "/delete", page(delete_upload));
}

}  // namespace web::repo::uploads
