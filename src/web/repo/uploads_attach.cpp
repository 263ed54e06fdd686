// The attach actions of the attachment sections of threads, replies, pulls and reviews: link existing
// uploads and upload groups to one target, or store one new file and link it in the same step. Both are
// shared operations (one transaction, one "attachment-created" event per link, published after the commit);
// every outcome they answer returns to the page with a one-shot message.
#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "face/state.hpp"
#include "http/extract.hpp"
#include "files/upload_storage.hpp"
#include "http/multipart.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"
#include "web/flash.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/page.hpp"
#include "web/repo/attachments.hpp"
#include "web/repo/uploads.hpp"

namespace web::repo::uploads {

namespace attach = ops::attachment_ops;

namespace {

WebError bad(std::string text) { return WebError(WebError::Kind::BadRequest, std::move(text)); }

// Thread and reply targets speak through the thread page's messages, pulls and reviews through the pull page's.
struct FlashKeys {
    std::string notice;
    std::string error;
};

FlashKeys flash_keys(const attach::AttachmentTargetSelection& s) {
    const bool on_thread = std::holds_alternative<attach::AttachmentTargetSelection::Thread>(s.value) ||
                           std::holds_alternative<attach::AttachmentTargetSelection::Reply>(s.value);
    if (on_thread) return {"repo_thread_notice", "repo_thread_error"};
    return {"repo_pull_notice", "repo_pull_error"};
}

template <class Id>
std::expected<std::vector<Id>, http::Rejection> uuid_list(const http::Params& form, std::string_view key) {
    std::vector<Id> out;
    for (const auto& text : form.all(key)) {
        auto u = base::uuid::parse(text);
        if (!u) return std::unexpected(form.reject(std::string(key) + ": invalid UUID"));
        out.push_back(Id{*u});
    }
    return out;
}

std::string attached_notice(std::size_t n) { return fmt::format("Attached {} file{}.", n, n == 1 ? "" : "s"); }

PageTask attach_uploads(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    OwnerLocator locator = locator_of(req);
    std::string slug = slug_of(req);
    auto body = co_await http::form_body(req);
    if (!body) co_return co_await session::refused_form(state, *ctx, body.error());
    body->with_prefix("Failed to deserialize form body: ", 422);
    // The sign-in guard before the form's fields: a visitor is sent to sign in whatever the form holds.
    std::optional<std::string> target;
    if (auto next = body->one("next"); next && *next) target = session::local_redirect_target(**next);
    auto user = co_await session::require_user_or_redirect(state, *ctx, target);
    if (!user) co_return std::unexpected(std::move(user.error()));
    auto fields = forms::pick_fields(*body, {"next", "csrf_token"}, {});
    if (!fields) co_return fields.error().response();
    auto uploads = uuid_list<models::FileUploadUuid>(*body, "upload_uuid");
    if (!uploads) co_return uploads.error().response();
    auto groups = uuid_list<models::FileUploadGroupUuid>(*body, "group_uuid");
    if (!groups) co_return groups.error().response();
    auto picked = attachments::read_target_fields(*body);
    if (!picked) co_return picked.error().response();

    auto checked = forms::verify_csrf(req, fields->at("csrf_token"));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // A repository that is deleted or inactive, found for its managers and staff, is refused by the operation
    // after the target fields and the choice, as the flash every attaching failure is.
    auto context = co_await find_repo_even_gone(state, *ctx, locator, slug, target);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto selection = attach::AttachmentTargetSelection::from_parts(picked->thread, picked->reply, picked->pull, picked->review);
    if (!selection) co_return std::unexpected(bad(attach::target_selection_message()));
    const FlashKeys keys = flash_keys(*selection);
    const std::string back = target.value_or(context->repo_path);
    if (uploads->empty() && groups->empty()) {
        flash::set_flash(*ctx->session, keys.error, "Select at least one upload.");
        co_return http::Response::redirect(back);
    }
    auto attached = co_await attach::attach(state, context->repo, *selection, *user, std::move(*uploads), std::move(*groups));
    if (attached) flash::set_flash(*ctx->session, keys.notice, attached_notice(attached->size()));
    else flash::set_flash(*ctx->session, keys.error, attachment_flash_text(attached.error()));
    co_return http::Response::redirect(back);
}

// The parts of the upload-and-attach form; the last of each name wins.
struct SingleUploadForm {
    const http::MultipartPart* file = nullptr;
    std::optional<std::string> description;
    std::optional<std::string> csrf_token;
    std::map<std::string, std::string, std::less<>> kept;  // the target fields and `next`
};

// The text parts of the upload-and-attach form; any other part but `file` passes unread.
constexpr std::string_view kTextFields[] = {"description", "csrf_token",  "thread_number", "reply_number",
                                            "pull_number", "review_uuid", "next"};

// A refused upload-and-attach body, in the words of the part it broke in.
WebError single_upload_refusal(const http::MultipartRefusal& r, const std::string& too_large) {
    using F = http::MultipartFault;
    if (r.fault == F::Storage) return web_refusal(WebError::Kind::Internal, ops::Reason::UploadNotStored);
    if (!r.part) return r.fault == F::BodyLimit ? WebError(WebError::Kind::PayloadTooLarge, too_large) : bad("Invalid multipart upload.");
    if (*r.part == "description") return bad("Could not read file upload description.");
    if (*r.part == "csrf_token") return bad("Could not read file upload CSRF token.");
    if (*r.part != "file") return bad("Could not read file upload form field.");
    if (r.fault == F::FilePart || r.fault == F::BodyLimit) return WebError(WebError::Kind::PayloadTooLarge, too_large);
    return bad("Could not read upload body.");
}

// A selector field of the multipart form: absent or empty is none.
std::expected<std::optional<std::int32_t>, WebError> selector_number(const SingleUploadForm& form, std::string_view name) {
    auto it = form.kept.find(name);
    if (it == form.kept.end() || it->second.empty()) return std::optional<std::int32_t>{};
    auto n = http::Params::parse_int<std::int32_t>(it->second);
    if (!n) return std::unexpected(bad("Invalid " + std::string(name) + " attachment selector."));
    return std::optional<std::int32_t>(*n);
}

std::expected<std::optional<pg::Uuid>, WebError> selector_review(const SingleUploadForm& form) {
    auto it = form.kept.find("review_uuid");
    if (it == form.kept.end() || it->second.empty()) return std::optional<pg::Uuid>{};
    auto u = base::uuid::parse(it->second);
    if (!u) return std::unexpected(bad("Invalid review_uuid attachment selector."));
    return std::optional<pg::Uuid>(*u);
}

// The new file's bytes that could not be written are said so; every other refusal as the attach form's.
std::string pending_failure_text(const ops::OpError& e) {
    if (e.is(ops::OpError::Kind::Internal)) return "Unable to store file upload.";
    return attachment_flash_text(e);
}

PageTask upload_and_attach(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    // An archived repository is refused before its writers are asked for, whoever posts. One that is deleted
    // or inactive, found for its managers and staff, is refused by the operation after the form is read and its
    // target chosen, as the flash every attaching failure is.
    auto poster = co_await upload_poster(req, *ctx, true, true);
    if (!poster) co_return std::move(poster.error());
    const models::User& user = poster->user;
    const RepoContext& context = poster->context;
    const bool gone = context.repo.status == models::RepoStatus::Deleted || !context.repo.is_active;
    if (!poster->refused && !gone) {
        auto scoped = co_await attachments::require_attachment_scope(state, user, context);
        if (!scoped) poster->refused = std::move(scoped.error());
    }
    if (auto answer = poster->without_form()) co_return std::move(*answer);

    const std::uint64_t max_size = state.uploads_max_size;
    const std::string too_large = fmt::format("File upload exceeds the maximum size of {} bytes.", max_size);
    std::optional<WebError> refused;
    http::MultipartOptions opts;
    opts.temp_dir = files::staging_dir(state.uploads_dir);
    opts.names = http::PartNames{{"file"}, std::vector<std::string>(std::begin(kTextFields), std::end(kTextFields))};
    opts.max_file_part = max_size;
    // The token travels ahead of the file: a forged form, or one sent where the poster may not attach a new
    // file, is refused once its token is read, and its file never reaches the disk.
    opts.guard = token_guard(req, poster->refused, refused);
    if (auto unleased = ops::upload_ops::not_leased()) co_return std::unexpected(web_error_from_op(*unleased));
    bool made = co_await files::make_staging_dir(state.uploads_dir);
    if (!made) co_return std::unexpected(web_refusal(WebError::Kind::Internal, ops::Reason::UploadNotStored));
    auto parts = co_await http::multipart_body(req, opts);
    if (!parts) {
        if (refused) co_return std::unexpected(std::move(*refused));
        co_return std::unexpected(single_upload_refusal(parts.error(), too_large));
    }
    SingleUploadForm form;
    for (const auto& p : *parts) {
        if (p.name == "file") {
            form.file = &p;
        } else if (p.name == "description") {
            form.description = p.text;
        } else if (p.name == "csrf_token") {
            form.csrf_token = p.text;
        } else if (p.name == "thread_number" || p.name == "reply_number" || p.name == "pull_number" || p.name == "review_uuid" ||
                   p.name == "next") {
            form.kept[p.name] = p.text;
        }
    }
    // The token first, then what the form holds: a body read whole without one is refused for it.
    if (!form.csrf_token) co_return std::unexpected(bad("CSRF token is required."));
    auto checked = forms::verify_csrf(req, *form.csrf_token);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (poster->refused) co_return std::unexpected(std::move(*poster->refused));
    if (!form.file || !form.file->filename || !form.file->file) co_return std::unexpected(bad("Upload file is required."));
    auto thread = selector_number(form, "thread_number");
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    auto reply = selector_number(form, "reply_number");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto pull = selector_number(form, "pull_number");
    if (!pull) co_return std::unexpected(std::move(pull.error()));
    auto review = selector_review(form);
    if (!review) co_return std::unexpected(std::move(review.error()));
    auto selection = attach::AttachmentTargetSelection::from_parts(*thread, *reply, *pull, *review);
    if (!selection) co_return std::unexpected(bad(attach::target_selection_message()));
    const FlashKeys keys = flash_keys(*selection);
    std::optional<std::string> target;
    if (auto next = form.kept.find("next"); next != form.kept.end()) target = session::local_redirect_target(next->second);
    const std::string back = target.value_or(context.repo_path);

    const auto* part = form.file;
    std::string declared = files::declared_or_octet_stream(part->content_type);
    std::filesystem::path staged = part->file->path();
    auto settled = co_await files::normalize_file_content_type(declared, staged);
    if (!settled) co_return std::unexpected(web_refusal(WebError::Kind::Internal, ops::Reason::UploadNotStored));
    const std::string filename = *part->filename;
    const std::string description = form.description.value_or("");
    // A description over its bound is said beside it on the page the form is on, its section's form open again.
    if (auto refused = attachments::pending_description_too_long(description)) {
        const std::string section = *pull ? "p" + std::to_string(**pull) + "v" + (*review ? (*review)->to_string() : std::string())
                                          : "t" + std::to_string(thread->value_or(0)) + "r" + (*reply ? std::to_string(**reply) : "");
        attachments::keep_refused_section(*ctx->session, section, *refused, description);
        flash::set_flash(*ctx->session, keys.error, *refused);
        co_return http::Response::redirect(back);
    }
    attach::PendingAttachmentFile file{filename, description, *settled, {}, staged, part->size};
    auto stored = co_await attach::upload_and_attach(state, context.repo, *selection, user, file);
    // A server whose lease neared its end while the file came in stores it no more, and says so as it would have before.
    if (!stored && stored.error().is(ops::OpError::Kind::Unavailable)) co_return std::unexpected(web_error_from_op(stored.error()));
    // A repository archived while the file came in is refused as one archived before it.
    if (!stored && stored.error().is(ops::OpError::Kind::Archived))
        co_return std::unexpected(web_refusal(WebError::Kind::Forbidden, ops::Reason::Archived));
    // A text over its bound is the form's fault, refused as every upload form refuses it.
    if (!stored && ops::is_validation(stored.error().reason())) co_return std::unexpected(bad(stored.error().message()));
    if (stored) flash::set_flash(*ctx->session, keys.notice, "Uploaded and attached file.");
    else flash::set_flash(*ctx->session, keys.error, pending_failure_text(stored.error()));
    co_return http::Response::redirect(back);
}

}  // namespace

std::string attachment_flash_text(const ops::OpError& e) {
    // The operation's refusals are sentences already; a failure of the store is not shown as it came.
    if (e.is(ops::OpError::Kind::Store) || e.is(ops::OpError::Kind::Internal)) return "Unable to update attachments.";
    return e.message();
}

void add_attach_routes(http::Router& r, const std::string& owner) {
    const std::string attachments = owner + "/{repo_slug}/attachments";
    r.post(attachments + "/attach", page(attach_uploads));
    r.post(attachments + "/upload", page(upload_and_attach), http::BodyKind::UploadForm);
}

}  // namespace web::repo::uploads
