#pragma once
// Attachments: links from existing uploads to one thread, reply, pull or pull review of a repository. How a
// caller names a target, how it is loaded and authorised, the attach and detach operations (one unit of work,
// one "attachment-created" or "attachment-deleted" event per link, published after the commit), the
// attachment view of the REST API and the MCP tools, and the attachments made by the forms that create
// threads, replies, pulls and reviews.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "db/content_attachment.hpp"
#include "db/error.hpp"
#include "db/event.hpp"
#include "db/event_scope.hpp"
#include "db/file_upload.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"
#include "db/repo_thread.hpp"
#include "db/repo_thread_reply.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"

namespace core::state {
struct AppState;
}
namespace ops {
class UnitOfWork;
}
namespace ops::attachment_ops {

// Every step answers OpError, in the words every face answers with: NotFound "attachment_target"
// "Attachment target not found.", NotFound "file_upload" "File upload not found.", NotFound
// "file_upload_group" "File upload group not found.", Conflict "file_upload_group_empty", NotFound
// "attachment" "Attachment not found.", Forbidden "attachment_write_access", Conflict "upload_deleted",
// Conflict "attachment_target_read_only", Conflict "attachment_exists", NotFound "repo_not_found" (a deleted
// or inactive repository, as the access decision refuses it), Archived, or a store failure.
template <class T>
using AttachTask = boost::asio::awaitable<Result<T>>;

struct AttachmentTargetSelection {
    struct Thread {
        std::int32_t thread_number;
    };
    struct Reply {
        std::int32_t thread_number;
        std::int32_t reply_number;
    };
    struct Pull {
        std::int32_t pull_number;
    };
    struct PullReview {
        std::int32_t pull_number;
        pg::Uuid review_uuid;
    };
    std::variant<Thread, Reply, Pull, PullReview> value;

    // A thread, a thread with a reply, a pull, or a pull with a review; any other combination answers the
    // text of target_selection_message().
    static std::expected<AttachmentTargetSelection, std::string> from_parts(std::optional<std::int32_t> thread,
                                                                            std::optional<std::int32_t> reply,
                                                                            std::optional<std::int32_t> pull,
                                                                            std::optional<pg::Uuid> review);
};

std::string target_selection_message();

// A loaded target. A reply's attachments hang on its version 1 row, whichever version is current.
struct AttachmentTarget {
    struct Thread {
        models::RepoThread thread;
    };
    struct Reply {
        models::RepoThread thread;
        models::RepoThreadReply reply;          // the current version
        models::RepoThreadReply first_version;  // version 1
    };
    struct Pull {
        models::RepoPull pull;
    };
    struct PullReview {
        models::RepoPull pull;
        models::RepoPullReview review;
    };
    std::variant<Thread, Reply, Pull, PullReview> value;

    // The one column of content_attachment this target sets.
    models::AttachmentTarget key() const;
    // Deleted thread or reply, merged pull, deleted review.
    bool is_read_only() const;
};

// The repository scope every face asks before it attaches, detaches or lists attachments: the caller reads
// the repository and it is live. The read's refusal: NotFound Reason::RepoNotFound "Repo not found." (the
// access refusal NotFound), Forbidden Reason::TeamMembersOnly "Only available to team members." for a team's
// repository, Forbidden "repo_access" "You do not have access to this repo." otherwise; a deleted or inactive
// repository its manager may still read is NotFound Reason::RepoNotFound as well.
Result<void> judge_attachment_repo(const core::access::Decision& decision, const models::Repo& repo);

AttachTask<AttachmentTarget> load_target(pg::Executor db, const models::Repo& repo, const AttachmentTargetSelection& selection);
AttachTask<void> ensure_attachment_write_access(const AttachmentTarget& target, pg::Executor db, const models::Repo& repo,
                                                const models::User& user);
// Load, then the pull's visibility (a pull target, or a review of one, that `user` may not see is refused as
// a target that does not exist, "Attachment target not found."), then the read-only rule, then the write rule.
AttachTask<AttachmentTarget> authorize_target(pg::Executor db, const models::Repo& repo, const AttachmentTargetSelection& selection,
                                              const models::User& user);
// What a user may do on a loaded target by the rules attach and detach apply: `attach` when the repository
// takes attachments, the target is not read-only and its write rule admits the user; `detach_any` when the
// write rule admits the user (whoever attached an upload may also take that one off, see detach). Neither in
// a deleted or inactive repository, which the attachment scope refuses (judge_attachment_repo).
struct TargetRights {
    bool attach = false;
    bool detach_any = false;
};
AttachTask<TargetRights> target_rights(pg::Executor db, const models::Repo& repo, const AttachmentTarget& target, const models::User& user);
// The same for a thread, a reply or a review a page has at hand without loading the target: `creator` is the
// thread's, reply's or review's, `read_only` whether it is deleted (a reply: or its thread). No statement.
TargetRights created_target_rights(const models::Repo& repo, models::UserId creator, bool read_only, const models::User& user);
// Whether `user`, holding `rights` on a target they can read, may take off one of its attachments, the one
// `attached_by` linked: any with the target's write rule (`detach_any`); their own while the repository is
// neither deleted nor inactive (archived or not), as `detach` judges it. No statement.
bool may_detach(const TargetRights& rights, const models::Repo& repo, models::UserId attached_by, const models::User& user);
// The owning team's slug of a team repository; none for a personal one (no statement).
AttachTask<std::optional<models::TeamSlug>> load_repo_team(pg::Executor db, const models::Repo& repo);
std::vector<models::EventScope> attachment_event_scopes(const models::Repo& repo, const AttachmentTarget& target, models::UserId actor);

// One attachment as REST answers and MCP results show it; the links are null for a deleted upload.
struct AttachmentView {
    models::ContentAttachmentDetail detail;
    std::optional<std::string> detail_href;
    std::optional<std::string> content_href;

    boost::json::object to_json() const;
};

// `base_path` is the API path of the repository ("/api/v1/teams/<team>/repos/<repo>" or
// "/api/v1/users/<user>/repos/<repo>").
AttachmentView attachment_hrefs(std::string_view base_path, models::ContentAttachmentDetail detail);
// ASCII letters and digits kept, every other byte as %XX, then "%2E" back to ".".
std::string content_filename_segment(std::string_view filename);

// NotFound: NotFound "attachment"; a target's unique-index violation: Conflict "attachment_exists"; anything
// else: the store failure.
OpError map_attach_conflict(models::DbError e);

// Group members first (by position, active only), then the uploads named, each upload once.
AttachTask<std::vector<models::FileUpload>> resolve_uploads(pg::Executor db, const models::Repo& repo,
                                                            const std::vector<models::FileUploadUuid>& uploads,
                                                            const std::vector<models::FileUploadGroupUuid>& groups);
// Links one upload to the target inside the caller's unit of work with its "attachment-created" event (an
// event that cannot be stored is left out; its failure never spoils the change).
AttachTask<models::ContentAttachmentDetail> insert_attachment(UnitOfWork& uow, const AttachmentTarget& target, const models::Repo& repo,
                                                              const models::FileUpload& upload, const models::User& user);

// Refusals in the order the repository, the target, the uploads are judged.
boost::asio::awaitable<Result<std::vector<models::ContentAttachmentDetail>>> attach(
    const core::state::AppState& state, const models::Repo& repo, const AttachmentTargetSelection& selection, const models::User& user,
    std::vector<models::FileUploadUuid> uploads, std::vector<models::FileUploadGroupUuid> groups);
boost::asio::awaitable<Result<models::ContentAttachmentDetail>> attach_upload(const core::state::AppState& state, const models::Repo& repo,
                                                                              const AttachmentTargetSelection& selection,
                                                                              const models::User& user, models::FileUploadUuid upload);
boost::asio::awaitable<Result<std::vector<models::ContentAttachmentDetail>>> attach_group(const core::state::AppState& state,
                                                                                          const models::Repo& repo,
                                                                                          const AttachmentTargetSelection& selection,
                                                                                          const models::User& user,
                                                                                          models::FileUploadGroupUuid group);
// Removes the link between one upload and one target, in one unit of work with its "attachment-deleted"
// event, published after the commit. The upload itself is left as it is. Whoever attached the upload may
// detach it while they can read the repository and it is neither deleted nor inactive, archived or not;
// anyone else needs the target's write
// rule. An upload that is not attached there is NotFound "attachment", before any access rule is applied.
boost::asio::awaitable<Result<void>> detach(const core::state::AppState& state, const models::User& user, const models::Repo& repo,
                                            const AttachmentTargetSelection& selection, models::FileUploadUuid upload);

// The one new file of a thread, reply, pull or review form.
struct PendingAttachmentFile {
    std::string_view filename;
    std::string_view description;
    std::string_view content_type;  // already normalised
    std::string_view bytes;
    // A file part already streamed to disk in the uploads directory's file system: stored by a rename
    // instead of writing `bytes`; `staged_size` is its length.
    std::optional<std::filesystem::path> staged;
    std::uint64_t staged_size = 0;

    std::uint64_t size() const { return staged ? staged_size : bytes.size(); }
};

// The new upload whose bytes are on disk until the form's transaction ends.
struct PendingAttachmentBytes {
    models::FileUploadUuid uuid;
    std::string content_type;
};

// Inside the form handler's unit of work, after its own record was stored: links the ticked uploads
// and groups to that record, then stores the new file as an upload (its texts judged as every upload's are,
// Invalid "validation_error" naming the field; the right to upload as every upload's is, Forbidden
// "file_upload"), writes its bytes (Internal "attachment_upload_write" "Unable to store file upload." when they
// cannot be written) and links it. Events go to the unit of work. On an error any file written is removed;
// the handler must not commit.
boost::asio::awaitable<Result<std::optional<PendingAttachmentBytes>>> attach_pending_uploads(
    UnitOfWork& uow, const models::Repo& repo, const AttachmentTarget& target, const std::vector<models::FileUploadUuid>& uploads,
    const std::vector<models::FileUploadGroupUuid>& groups, std::optional<PendingAttachmentFile> file, const models::User& user);
// One new file stored as an upload of the repository and linked to the target, in one transaction with its
// "attachment-created" event (published after the commit). The repository must take uploads and the user
// write to it (Forbidden "file_upload"), then the target's attach rules apply. Nothing remains of a failure:
// the bytes written before a failed link or commit are removed again.
boost::asio::awaitable<Result<PendingAttachmentBytes>> upload_and_attach(const core::state::AppState& state, const models::Repo& repo,
                                                                         const AttachmentTargetSelection& selection,
                                                                         const models::User& user, PendingAttachmentFile file);

// After a failed commit: removes the new file; a failure is logged, never reported.
boost::asio::awaitable<void> cleanup_pending_bytes(const core::state::AppState& state, const models::Repo& repo,
                                                   PendingAttachmentBytes pending);

}  // namespace ops::attachment_ops
