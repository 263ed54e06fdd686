// The new-upload form and its create: one file becomes one upload, two or more one upload group. File parts
// stream into the uploads staging directory within the three limits (each file, the group's total, the
// number of files), and the form's token, sent ahead of the files, is checked before the first file part
// is stored, then the repository and the writer, so no file of a refused form reaches the disk. The rows and bytes are stored
// all or nothing by the shared upload batch.
#include <fmt/format.h>

#include <filesystem>
#include <tuple>

#include "core/validation.hpp"
#include "face/state.hpp"
#include "files/upload_storage.hpp"
#include "http/extract.hpp"
#include "http/multipart.hpp"
#include "ops/upload_ops.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"
#include "web/form_once.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/page.hpp"
#include "web/repo/attachments.hpp"
#include "web/repo/uploads.hpp"

namespace web::repo::uploads {

namespace upload_ops = ops::upload_ops;

std::optional<WebError> token_ahead(http::Request& req, const std::vector<http::MultipartPart>& earlier) {
    const http::MultipartPart* token = nullptr;
    for (const auto& p : earlier)
        if (p.name == "csrf_token" && !p.file) token = &p;
    if (!token) return WebError(WebError::Kind::BadRequest, "CSRF token is required.");
    if (auto checked = forms::verify_csrf(req, token->text); !checked) return std::move(checked.error());
    return std::nullopt;
}

http::MultipartOptions::Guard token_guard(http::Request& req, const std::optional<WebError>& held, std::optional<WebError>& refused,
                                          std::string* current_file) {
    return [&req, &held, &refused, current_file](http::MultipartStep step, const http::MultipartPart* part,
                                                 const std::vector<http::MultipartPart>& earlier) -> std::optional<http::Rejection> {
        if (step == http::MultipartStep::FileAhead && current_file) *current_file = part->filename.value_or("");
        // A text part other than the token, or a file read whole (its token judged ahead of it), changes nothing
        // the guard judges.
        if (step == http::MultipartStep::FileRead) return std::nullopt;
        if (step == http::MultipartStep::TextRead && part->name != "csrf_token") return std::nullopt;
        refused = token_ahead(req, earlier);
        if (!refused) refused = held;
        if (refused) return http::Rejection{403, "refused"};
        return std::nullopt;
    };
}

namespace {

WebError bad(std::string text) { return WebError(WebError::Kind::BadRequest, std::move(text)); }
WebError too_large(std::string text) { return WebError(WebError::Kind::PayloadTooLarge, std::move(text)); }

// Who may put files into the repository (`ops::upload_ops::judge_upload_scope`), asked before any body is
// read. The form page shows a repository that takes no uploads itself and is refused only to a non-writer;
// `archived_first` refuses an archived repository before the writer is asked for (upload and attach).
WebTask<void> require_upload_access(const core::state::AppState& state, const models::User& user, const RepoContext& context,
                                    bool refuse_archived, bool archived_first = false, bool even_gone = false) {
    if (archived_first && context.repo.status == models::RepoStatus::Archived)
        co_return std::unexpected(web_refusal(WebError::Kind::Forbidden, ops::Reason::Archived));
    auto decision = co_await repo_access::decide(state.db, user, context.repo);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    auto judged = ops::upload_ops::judge_upload_scope(*decision, context.repo);
    if (judged) co_return std::expected<void, WebError>{};
    switch (judged.error().reason()) {
        case ops::Reason::UploadWriteRequired: co_return std::unexpected(web_refusal(WebError::Kind::Forbidden, judged.error().reason()));
        default:
            if (!refuse_archived) co_return std::expected<void, WebError>{};
            // A deleted or inactive repository, shown only to those who manage it, takes no files: it is not
            // there for them, as for every other write.
            if (judged.error().is(ops::OpError::Kind::NotFound)) {
                if (even_gone) co_return std::expected<void, WebError>{};
                co_return std::unexpected(WebError(WebError::Kind::NotFound, "repo with slug '" + context.repo.slug + "' not found"));
            }
            co_return std::unexpected(web_refusal(WebError::Kind::Forbidden, ops::Reason::Archived));
    }
}

}  // namespace

namespace {

// The token of a body that is no multipart form: only URL-encoded pairs can carry one (the last `csrf_token`
// counts, as in the multipart form), read within the small body limit since they carry no file. Any other
// body, or pairs that cannot be read, carry none.
WebTask<void> verify_token_of_other_body(http::Request& req) {
    req.read_as_small_body();
    auto pairs = co_await http::form_body(req);
    std::vector<std::string> posted;
    if (pairs) posted = pairs->all("csrf_token");
    if (posted.empty()) co_return std::unexpected(bad("CSRF token is required."));
    if (auto checked = forms::verify_csrf(req, posted.back()); !checked) co_return std::unexpected(std::move(checked.error()));
    co_return std::expected<void, WebError>{};
}

}  // namespace

std::optional<PageResult> UploadPoster::without_form() {
    if (!unreadable) return std::nullopt;
    if (refused) return PageResult(std::unexpected(std::move(*refused)));
    return PageResult(unreadable->response());
}

boost::asio::awaitable<std::expected<UploadPoster, PageResult>> upload_poster(http::Request& req, const RequestContext& ctx,
                                                                              bool archived_first, bool even_gone) {
    const auto& state = core::state::from(req);
    using Out = std::expected<UploadPoster, PageResult>;
    // Signing in comes first, whatever the body: a visitor is sent to sign in, not told how the body is encoded.
    const std::optional<std::string> no_target;
    auto user = co_await session::require_user_or_redirect(state, ctx, no_target);
    if (!user) co_return Out(std::unexpect, std::unexpected(std::move(user.error())));
    UploadPoster poster{std::move(*user), {}, {}, {}};
    // A body that is no multipart form is judged as every form is: its token, then the repository's refusals,
    // and only then its own fault.
    auto type = req.header("content-type");
    if (!type || !http::multipart_boundary(*type)) {
        auto token = co_await verify_token_of_other_body(req);
        if (!token) co_return Out(std::unexpect, std::unexpected(std::move(token.error())));
        poster.unreadable = http::Rejection{400, "Invalid `boundary` for `multipart/form-data` request"};
    }
    const OwnerLocator locator = locator_of(req);
    const std::string slug = slug_of(req);
    // Each lookup is awaited in a statement of its own: g++ 12 destroys the temporaries of a co_await inside
    // `?:` twice.
    std::expected<RepoContext, WebError> context = std::unexpected(WebError(WebError::Kind::Internal, ""));
    if (even_gone) context = co_await find_repo_even_gone(state, ctx, locator, slug, no_target);
    else context = co_await find_repo_by_owner_slug(state, ctx, locator, slug, no_target);
    if (!context) {
        poster.refused = std::move(context.error());
        co_return poster;
    }
    poster.context = std::move(*context);
    auto allowed = co_await require_upload_access(state, poster.user, poster.context, true, archived_first, even_gone);
    if (!allowed) poster.refused = std::move(allowed.error());
    co_return poster;
}

namespace {

// What the new-upload form shows: empty, or as a refused send held it, with the refusal beside `error_field`
// (the files chosen must be chosen again: a form sent back cannot keep them).
struct UploadFormShown {
    std::string description, group_name, group_description, form_once;
    std::string error_field;
    std::optional<std::string> error;
};

PageResult render_upload_form(const core::state::AppState& state, const RepoContext& context, const std::string& token,
                              const UploadFormShown& shown, int status = 200) {
    boost::json::object c;
    page_keys(c, context, "upload file", token);
    c["form"] = boost::json::object{{"description", shown.description},
                                    {"group_name", shown.group_name},
                                    {"group_description", shown.group_description},
                                    {"form_error", nullptr},
                                    {"error_field", shown.error_field},
                                    {"error", shown.error ? boost::json::value(*shown.error) : boost::json::value(nullptr)},
                                    {"files_again", shown.error.has_value() && shown.error_field != "file"},
                                    {"csrf_token", token},
                                    {"form_once", shown.form_once}};
    c["max_upload_size_display"] = attachments::size_label(static_cast<std::int64_t>(state.uploads_max_size));
    c["max_group_members"] = state.uploads_max_group_members;
    c["max_group_size_display"] = attachments::size_label(static_cast<std::int64_t>(state.uploads_max_group_size));
    c["archived"] = context.repo.status == models::RepoStatus::Archived;
    return render_page(state.templates, "repo/uploads_new.html", tmpl::Value::from_json(boost::json::value(std::move(c))), status);
}

PageTask upload_new_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    OwnerLocator locator = locator_of(req);
    std::string slug = slug_of(req);
    std::optional<std::string> target = session::own_target(*ctx);
    auto user = co_await session::require_user_or_redirect(state, *ctx, target);
    if (!user) co_return std::unexpected(std::move(user.error()));
    auto context = co_await find_repo_by_owner_slug(state, *ctx, locator, slug, target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto allowed = co_await require_upload_access(state, *user, *context, false);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    co_return render_upload_form(state, *context, *token, UploadFormShown{.form_once = form_once::fresh()});
}

// A refused create form, in the words of the field or the limit it broke: a text field whatever the cause,
// the body limit met inside a file as the file's and between parts as the group's.
WebError create_refusal(const http::MultipartRefusal& r, const upload_ops::UploadLimits& limits, const std::string& current_file) {
    using F = http::MultipartFault;
    static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
        {"description", "Could not read file upload description."},        {"group_name", "Could not read upload group name."},
        {"group_description", "Could not read upload group description."}, {"csrf_token", "Could not read file upload CSRF token."},
        {form_once::kField, "Could not read create form field."},
    };
    if (r.part)
        for (const auto& [name, text] : kFields)
            if (*r.part == name) return bad(std::string(text));
    switch (r.fault) {
        case F::FileName: return bad("Every upload must include a filename.");
        case F::FileCount: return bad(fmt::format("An upload group may contain at most {} files.", limits.max_group_members));
        case F::FilePart:
            return too_large(fmt::format("File '{}' exceeds the maximum size of {} bytes.", current_file, limits.max_upload_size));
        case F::FileTotal: return too_large(fmt::format("Upload group exceeds the maximum size of {} bytes.", limits.max_group_size));
        case F::BodyLimit:
            if (r.part) return too_large(fmt::format("File upload exceeds the maximum size of {} bytes.", limits.max_upload_size));
            return too_large(fmt::format("Upload group exceeds the maximum size of {} bytes.", limits.max_group_size));
        case F::Storage: return web_refusal(WebError::Kind::Internal, ops::Reason::UploadNotStored);
        default: break;
    }
    if (r.part) return bad("Could not read upload body.");
    return bad("Invalid multipart upload.");
}

// The parts of the create form that count; the last of each text part wins.
struct UploadCreateForm {
    std::vector<const http::MultipartPart*> files;
    std::string description, group_name, group_description;
    std::optional<std::string> csrf_token;
    std::string form_once;
};

PageTask create_uploads(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto poster = co_await upload_poster(req, *ctx);
    if (!poster) co_return std::move(poster.error());
    if (auto answer = poster->without_form()) co_return std::move(*answer);
    const models::User& user = poster->user;
    const RepoContext& context = poster->context;

    const auto limits = upload_ops::UploadLimits::from(state);
    std::optional<WebError> refused;
    std::string current_file;
    http::MultipartOptions opts;
    opts.temp_dir = files::staging_dir(state.uploads_dir);
    opts.names = http::PartNames{
        {"file"}, std::vector<std::string>{"description", "group_name", "group_description", "csrf_token", std::string(form_once::kField)}};
    opts.filename_required = true;
    opts.max_file_part = limits.max_upload_size;
    opts.max_file_total = limits.max_group_size;
    opts.max_files = limits.max_group_members;
    // The token travels ahead of the files: a forged form, or one sent where the poster may not put files, is
    // refused once its token is read, and no file of it reaches the disk.
    opts.guard = token_guard(req, poster->refused, refused, &current_file);
    if (auto unleased = upload_ops::not_leased()) co_return std::unexpected(web_error_from_op(*unleased));
    bool made = co_await files::make_staging_dir(state.uploads_dir);
    if (!made) co_return std::unexpected(web_refusal(WebError::Kind::Internal, ops::Reason::UploadNotStored));
    auto parts = co_await http::multipart_body(req, opts);
    if (!parts) {
        if (refused) co_return std::unexpected(std::move(*refused));
        co_return std::unexpected(create_refusal(parts.error(), limits, current_file));
    }
    UploadCreateForm form;
    for (const auto& p : *parts) {
        if (p.name == "file") {
            // A file input left empty is sent as a part without a name or a byte: no file was chosen.
            if (p.filename && p.filename->empty() && p.size == 0) continue;
            form.files.push_back(&p);
        } else if (p.name == "description") {
            form.description = p.text;
        } else if (p.name == "group_name") {
            form.group_name = p.text;
        } else if (p.name == "group_description") {
            form.group_description = p.text;
        } else if (p.name == "csrf_token") {
            form.csrf_token = p.text;
        } else if (p.name == form_once::kField) {
            form.form_once = p.text;
        }
    }
    // The token first, then what the form holds: a body read whole without one is refused for it.
    if (!form.csrf_token) co_return std::unexpected(bad("CSRF token is required."));
    auto checked = forms::verify_csrf(req, *form.csrf_token);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (poster->refused) co_return std::unexpected(std::move(*poster->refused));
    const std::string once = form_once::well_formed(form.form_once) ? form.form_once : std::string();
    // The form again, what was typed kept and the refusal said beside `field`.
    auto again = [&](std::string_view field, std::string refusal) -> PageResult {
        auto token = forms::authenticity_token(req);
        if (!token) return std::unexpected(std::move(token.error()));
        return render_upload_form(state, context, *token,
                                  UploadFormShown{form.description, form.group_name, form.group_description,
                                                  once.empty() ? form_once::fresh() : once, std::string(field), std::move(refusal)},
                                  400);
    };
    if (form.files.empty()) co_return again("file", "Upload file is required.");
    // The same form sent again lands on the uploads list the first send went to.
    if (auto landed = co_await form_once::sent_before(req, user, once)) co_return std::move(*landed);

    // Said in the form's own words (the field's label, not its name), beside the field, what was typed kept.
    namespace limit = core::validation::text_limit;
    for (const auto& [field, label, text, most] :
         {std::tuple{"description", "Description", &form.description, limit::kDescription},
          std::tuple{"group_name", "Group name", &form.group_name, limit::kName},
          std::tuple{"group_description", "Group description", &form.group_description, limit::kDescription}}) {
        if (auto refused = core::validation::too_long(label, *text, most)) co_return again(field, std::move(*refused));
    }

    std::vector<upload_ops::UploadBatchFile> batch_files;
    for (const auto* p : form.files) {
        std::string declared = files::declared_or_octet_stream(p->content_type);
        std::filesystem::path staged = p->file->path();
        auto settled = co_await files::normalize_file_content_type(declared, staged);
        if (!settled) co_return std::unexpected(web_refusal(WebError::Kind::Internal, ops::Reason::UploadNotStored));
        upload_ops::UploadBatchFile f;
        f.filename = *p->filename;
        f.description = form.description;
        f.content_type = std::move(*settled);
        f.staged = staged;
        f.staged_size = p->size;
        batch_files.push_back(std::move(f));
    }
    std::optional<upload_ops::UploadBatchGroup> group;
    if (batch_files.size() >= 2) group = upload_ops::UploadBatchGroup{form.group_name, form.group_description};
    const std::string list = context.repo_path + "/uploads";
    const auto note = web::form_once::note<upload_ops::UploadBatch>(req, once, [&list](const upload_ops::UploadBatch&) { return list; });
    auto batch =
        co_await upload_ops::create_upload_batch(state, context.repo, user, std::move(batch_files), std::move(group), limits, note);
    if (!batch) {
        if (auto landed = co_await form_once::sent_before(req, user, once)) co_return std::move(*landed);
        co_return std::unexpected(upload_error_to_web(batch.error()));
    }
    co_return http::Response::redirect(list);
}

}  // namespace

WebError upload_error_to_web(const ops::OpError& e) {
    using K = ops::OpError::Kind;
    switch (e.kind()) {
        case K::Invalid: return bad(e.message());
        case K::TooLarge: return too_large(e.message());
        case K::Internal: return web_refusal(WebError::Kind::Internal, ops::Reason::UploadNotStored);
        default: break;
    }
    return web_error_from_op(e);
}

void add_create_routes(http::Router& r, const std::string& owner) {
    const std::string uploads = owner + "/{repo_slug}/uploads";
    r.get(uploads + "/new", page(upload_new_page));
    r.post(uploads, page(create_uploads), http::BodyKind::UploadForm);
    r.post(uploads + "/new", page(create_uploads), http::BodyKind::UploadForm);
}

}  // namespace web::repo::uploads
