#pragma once
// The attachment side of the web forms: the body reader of a form that may carry uploads (URL-encoded, or
// multipart with a new file streamed to the staging directory and chosen uploads and groups), the upload
// picker a form offers, the attachment list under a thread, reply, pull or review with the viewer's rights
// there, the page texts of attaching failures, and the detach route.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "db/file_upload.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "http/extract.hpp"
#include "http/multipart.hpp"
#include "http/router.hpp"
#include "http/session.hpp"
#include "ops/attachment_ops.hpp"
#include "web/repo/context.hpp"

namespace web::repo::attachments {

// The new file of a form, on disk in the staging directory until the form's work stores or drops it.
struct PendingUpload {
    std::string filename;      // trimmed, never empty
    std::string description;   // as sent
    std::string content_type;  // normalised
    std::shared_ptr<http::TempFile> file;
    std::uint64_t size = 0;
};

struct FormWithUploads {
    http::Params fields;  // the inner form's pairs
    std::vector<models::FileUploadUuid> upload_uuids;
    std::vector<models::FileUploadGroupUuid> group_uuids;
    std::optional<PendingUpload> pending;
    bool multipart = false;
    // The sender was refused before the rest of the body was read: a visitor (whose body is read only up to its
    // first file, fault or refused part), or a form without a good token ahead of a file or a fault, or whose good token meets
    // the repository's refusal. Answered once the sender is known; `fields` then holds only the text parts read
    // so far, so signing in can still come back to `next`.
    std::optional<WebError> sender_refused;
    // The repository of the path, opened for a signed-in poster of a multipart body before the body was read.
    std::optional<RepoContext> context;

    // The message for fields that do not make the inner form: "Invalid form submission." for a URL-encoded
    // body, "Invalid create form fields." for a multipart one.
    WebError fields_refused() const;
    // What to attach: the chosen uploads and groups and the staged file.
    ops::attachment_ops::PendingAttachmentFile file_view() const;
};

// Reads a form body that may carry uploads. Refusals: 400 "Invalid form submission." (a URL-encoded body the
// reader refuses, one over the route's limit included), "Invalid multipart form." (between parts), "Could not
// read attachment upload.", "Could not read attachment description.", "Could not read attachment
// selection.", "Could not read attachment group selection.", "Could not read create form field." (a part
// that cannot be read, over its own limit or the route's included), "Invalid attachment upload UUID.",
// "Invalid attachment group UUID.", "Only one new attachment may be uploaded."; 413 "File upload exceeds the
// maximum size of N bytes." (the new file, or the body between parts or inside the file). Each part is judged
// as soon as it is read whole, in body order: the first one refused is the answer, and no later part is read
// (a bad UUID ahead of a file over the size is the UUID's 400, not the file's 413). A multipart body is
// read only as far as its sender holds (`sender_refused`): a visitor's up to a file part or a fault; a signed-in
// poster's token, once read, must verify and then the repository of the path must open for them; a file part
// or a fault of the body before a token that verifies ends the read too, before any file is staged.
WebTask<FormWithUploads> form_with_uploads(http::Request& req, const core::state::AppState& state, const RequestContext& ctx);

// Decimal units: "0 B", "999 B", "1.00 kB", "1.54 kB", "10.49 MB".
std::string size_label(std::int64_t bytes);

// The upload picker of a form as its template value: uploads (entries and groups of the repository, newest
// first, at most one page of them; `uploads_truncated` says when more exist), can_upload, max_upload_size,
// selected_upload_uuids, selected_group_uuids, file_reselect_required.
struct UploadChoices {
    boost::json::array entries;
    bool truncated = false;
};
WebTask<UploadChoices> list_attachable_uploads(const core::state::AppState& state, const models::Repo& repo);
// May the viewer add a new file: writes to the repository and it is not archived.
WebTask<bool> viewer_can_upload(const core::state::AppState& state, const models::Repo& repo, const models::User& viewer);
boost::json::object picker_fields(const UploadChoices& choices, bool can_upload, std::uint64_t max_upload_size,
                                  const std::vector<std::string>& selected_uploads, const std::vector<std::string>& selected_groups,
                                  bool file_reselect_required);
WebTask<boost::json::object> load_attachment_picker(const core::state::AppState& state, const models::Repo& repo,
                                                    const models::User& viewer, const std::vector<std::string>& selected_uploads,
                                                    const std::vector<std::string>& selected_groups, bool file_reselect_required);

// The flash key naming the attachment section ("t{thread}r{reply}", "p{pull}v{review}") whose upload form was
// refused for its description, and the refusal; the page marks that form's field while its error is that one
// (a later refusal of another form in its place leaves no mark).
inline constexpr std::string_view kRefusedSection = "repo_attachment_refused_section";
std::string refused_section_text(const std::string& section, const std::string& refusal);
// Leaves the refusal of a section's upload form for the page it leads to, with the description as typed while
// the session has room for it whole (else the section says it was not kept).
void keep_refused_section(http::Session& session, const std::string& section, const std::string& refusal, const std::string& description);
// Takes what keep_refused_section left: the text refused_section_value reads.
std::optional<std::string> take_refused_section(http::Session& session);
// The template's `attachment_refused`: the section, the page's error, the description kept (`description`,
// `description_dropped`), or none.
boost::json::value refused_section_value(const std::optional<std::string>& kept, const std::optional<std::string>& error);

// The new file's description as a refused form sent it, and why it was refused (none: it was not), for the
// picker to show again beside its field.
void keep_pending_description(boost::json::object& picker, const std::string& description, std::optional<std::string> refusal);
// The new file's description over its bound, in the form's own words; none when it fits.
std::optional<std::string> pending_description_too_long(const std::string& description);
// Whether an operation's refusal of a form with a new file is the file's own (its name, its media type), to be
// said beside the file: the form's texts were judged before by the same bounds, so a text refused now is the file's.
bool refuses_new_file(const ops::OpError& refusal, bool file_sent);

// A section's target as pages know it: a thread, a reply of it, a pull, or a review of that pull.
struct TargetRef {
    std::int32_t thread_number = 0;
    std::optional<std::int32_t> reply_number;
    std::optional<std::int32_t> pull_number;
    std::optional<std::string> review_uuid;

    static TargetRef pull(std::int32_t number) { return TargetRef{0, std::nullopt, number, std::nullopt}; }
    static TargetRef review(std::int32_t pull_number, std::string uuid) { return TargetRef{0, std::nullopt, pull_number, std::move(uuid)}; }
};
// What the viewer may do in a section: attach to its target, and detach any of its attachments (besides
// the ones the viewer attached).
struct SectionRights {
    bool attach = false;
    bool detach_any = false;
};
// The attachment list under one target as a template value: label, thread_number, reply_number,
// pull_number, review_uuid (none where the target has no such part), attachments, attached_upload_uuids,
// can_attach, next.
boost::json::object section_value(std::string label, std::string next, const TargetRef& target, std::string_view repo_path,
                                  const std::optional<models::User>& viewer, const SectionRights& rights, const models::Repo& repo,
                                  const std::vector<models::ContentAttachmentDetail>& rows);
// The rights of a thread's or a reply's section by the rule the attach and detach operations apply (see
// ops::attachment_ops::created_target_rights); none without a viewer.
SectionRights created_section_rights(const models::Repo& repo, models::UserId creator, bool read_only,
                                     const std::optional<models::User>& viewer);
// The rights of the attach and detach operations on a loaded target; none without a viewer.
WebTask<SectionRights> target_section_rights(const core::state::AppState& state, const models::Repo& repo,
                                             const ops::attachment_ops::AttachmentTarget& target,
                                             const std::optional<models::User>& viewer);

// The attachment scope of `user` on the page's repository (`ops::attachment_ops::judge_attachment_repo`),
// asked before a form attaches or detaches; a refusal reads as the missing repository every page answers for
// one the viewer may not see.
WebTask<void> require_attachment_scope(const core::state::AppState& state, const models::User& user, const RepoContext& context);

// A refusal of attaching as the page answers it (400 with its sentence, 403 "attachment_create", 500
// "attachment_upload_write", a store failure as every store failure).
WebError attachment_error_message(const ops::OpError& error);

// POST <repo>/attachments/detach.
// The target fields of an attach or detach form (`thread_number`, `reply_number`, `pull_number`,
// `review_uuid`), each absent when empty; which of them name a target is the selection's to judge.
struct TargetFields {
    std::optional<std::int32_t> thread, reply, pull;
    std::optional<pg::Uuid> review;
};
std::expected<TargetFields, http::Rejection> read_target_fields(const http::Params& form);

void add_attachment_routes(http::Router& r, const std::string& owner);

}  // namespace web::repo::attachments
