#pragma once
// Upload batches: one or more files stored into a repository as upload rows and byte files, optionally as
// one upload group, all or nothing. The rows are inserted in one unit of work, the bytes written while it is
// open, and on any failure (a write, the commit) every byte file written for the batch is removed again.
// The caller has resolved the repository and the user and normalised each file's content type; the batch
// checks the repository's state, the number of files, the size limits, the texts and the right to upload.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/access.hpp"
#include "db/file_upload.hpp"
#include "db/file_upload_group.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"
#include "ops/form_once.hpp"

namespace core::state {
struct AppState;
}

namespace ops::upload_ops {

struct UploadBatchFile {
    std::string filename;
    std::string description;   // stored as given, untrimmed
    std::string content_type;  // already normalised
    std::string bytes;
    // A file already on disk (a request part streamed there, in the uploads directory's file system) that
    // the batch moves into place instead of writing `bytes`; `staged_size` is its length.
    std::optional<std::filesystem::path> staged;
    std::uint64_t staged_size = 0;

    std::uint64_t size() const { return staged ? staged_size : bytes.size(); }
};

struct UploadBatchGroup {
    std::optional<std::string> name;  // trimmed; absent or blank takes the default name
    std::string description;          // trimmed
};

struct UploadLimits {
    std::uint64_t max_upload_size = 0;
    std::uint64_t max_group_size = 0;
    std::uint32_t max_group_members = 0;

    static UploadLimits from(const core::state::AppState& state);
};

struct UploadBatch {
    std::vector<models::FileUpload> uploads;  // input order
    std::optional<models::FileUploadGroup> group;
};

// One byte file written for a batch, enough to find it again.
struct WrittenUpload {
    models::FileUploadUuid uuid;
    std::string content_type;
};

// What the repository's own state refuses of new files: a deleted or inactive repository is not there for them
// (the access refusal NotFound "repo_not_found" "Repo not found.", as for every write there), an archived one
// is read-only (Archived "repo_archived" "Archived repos are read-only."); nothing for a live one.
std::optional<OpError> upload_state_refusal(const models::Repo& repo);

// Which of the two refusals of the upload scope a face hears first when both hold.
enum class UploadOrder {
    WriterFirst,  // the right to put files there, then the repository's state
    StateFirst,   // the repository's state, for every caller, then the right
    WriterOnly,   // the right alone: the state is the batch's first refusal, once the files are read
};

// Who may put new files (an upload, a group, an attachment's file) into `repo`, the one rule every face asks
// before it reads any body: Forbidden UploadWriteRequired "file_upload" "Repository membership or ownership is
// required to upload files." for a caller who is no writer (`core::access::upload_write`), and the
// repository's state (`upload_state_refusal`), in the face's `order`.
Result<void> judge_upload_scope(const core::access::Decision& d, const models::Repo& repo, UploadOrder order = UploadOrder::WriterFirst);

// What a batch refuses before it looks at any byte or text, in this order: a repository that takes no uploads
// (`upload_state_refusal`); no files; a group of one file; a group of more files than its limit (Invalid
// "file_upload_group"); a file or a group over its size (TooLarge "file_upload_size"). A face that must decode
// its files first asks this before it decodes any.
std::optional<OpError> batch_refusal(const models::Repo& repo, const std::vector<UploadBatchFile>& files, bool group,
                                     const UploadLimits& limits);

// What is wrong with one new file's name, media type or description, in the words every face shows (Invalid
// "validation_error" naming the field), or nothing. The name is stored as sent, an empty one empty, and the
// type as the content-type rule settled it, whatever text that is (a download answers a type that is not a
// valid media type as unknown bytes).
std::optional<OpError> file_text_refusal(std::string_view filename, std::string_view content_type, std::string_view description);

// The repository's row read again on `db` (the unit of work's transaction, where the files are stored) and
// held there in share mode to the commit: the caller read it before the body came in, and a body can take
// long enough for the repository to be archived or deleted meanwhile; held, no such change commits between
// this judgement and the files' rows.
boost::asio::awaitable<Result<models::Repo>> repo_as_it_stands(pg::Executor db, const models::Repo& repo);

// While this server's lease is not renewed it stages and stores no file (another server may soon take its staging
// folder): Unavailable ServerNotLeased "This server is not taking uploads now; retry shortly.", retry after 5 s;
// nothing while it is usable. Each face asks it before it stages a body, and the operations again where a file
// is placed.
std::optional<OpError> not_leased();

// Refusals: those of `batch_refusal`, then of `file_text_refusal` for each file and the group's own texts, the
// repository's state again as it stands in the transaction, then Forbidden "file_upload" for a user who may not upload there (`core::access::upload_write`); a store
// failure; `not_leased` as each file is placed; Internal "upload_write" when a byte file cannot be written.
boost::asio::awaitable<Result<UploadBatch>> create_upload_batch(const core::state::AppState& state, const models::Repo& repo,
                                                                const models::User& user, std::vector<UploadBatchFile> files,
                                                                std::optional<UploadBatchGroup> group, UploadLimits limits);
// The same, for a page form: its one-time value is noted with the uploads.
boost::asio::awaitable<Result<UploadBatch>> create_upload_batch(const core::state::AppState& state, const models::Repo& repo,
                                                                const models::User& user, std::vector<UploadBatchFile> files,
                                                                std::optional<UploadBatchGroup> group, UploadLimits limits,
                                                                const FormOnce<UploadBatch>& once);

// Removes each listed byte file; a failure is logged and the rest still tried. Never fails.
boost::asio::awaitable<void> cleanup_written_files(const core::state::AppState& state, const models::Repo& repo,
                                                   std::vector<WrittenUpload> written);

// Changing an upload (its description, its deletion): staff and whoever manages the repository always; its
// creator whatever their role, as long as the repository is readable to them (archived included); nobody else.
core::access::Right upload_change_right(const core::access::Decision& d, const models::User& user, const models::FileUpload& upload);
// The same rule as a refusal every face shows: Forbidden UploadChangeRequired "file_upload" "You do not have
// permission to update this file upload." (or "... to delete ..." for a deletion).
Result<void> may_change_upload(const core::access::Decision& d, const models::User& user, const models::FileUpload& upload, bool deleting);

// What is too long of a group's new name or description, in the words every face shows, or nothing; an
// absent field is not looked at.
std::optional<std::string> group_text_problem(const std::optional<std::string>& name, const std::optional<std::string>& description);

// Changes one upload of `repo` (its description, or its status: a deletion keeps the row and the bytes)
// after asking `may_change_upload` for `user`, in its own unit of work. Stores no event. Refusals, in this
// order: those of `may_change_upload`; Invalid "validation_error" for a description over its limit.
boost::asio::awaitable<Result<models::FileUpload>> change_upload(const core::state::AppState& state, const models::Repo& repo,
                                                                 const models::User& user, const models::FileUpload& upload,
                                                                 const models::FileUploadUpdate& change);

// "Upload group"; the single file's name; "<first filename> + <n - 1> more".
std::string default_group_name(const std::vector<UploadBatchFile>& files);

}  // namespace ops::upload_ops
