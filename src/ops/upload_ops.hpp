#pragma once
// Upload batches: one or more files stored into a repository as upload rows and byte files, optionally as
// one upload group, all or nothing. The rows are inserted in one transaction, the bytes written while it is
// open, and on any failure (a write, the commit) every byte file written for the batch is removed again.
// The caller has resolved the repository and the user, judged the right to upload, and normalised each
// file's content type; the batch checks the repository's state, the number of files and the size limits.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/access.hpp"
#include "db/error.hpp"
#include "db/file_upload.hpp"
#include "db/file_upload_group.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"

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

class UploadError {
public:
    enum class Kind { Db, RepoArchived, NoFiles, GroupNeedsTwoFiles, TooManyFiles, FileTooLarge, GroupTooLarge, TextTooLong, Write };

    static UploadError db(models::DbError e) { return UploadError(Kind::Db, std::move(e)); }
    static UploadError of(Kind k) { return UploadError(k, std::monostate{}); }
    static UploadError too_many_files(std::uint32_t limit) { return UploadError(Kind::TooManyFiles, std::uint64_t{limit}); }
    static UploadError file_too_large(std::string filename, std::uint64_t limit) {
        UploadError e(Kind::FileTooLarge, limit);
        e.filename_ = std::move(filename);
        return e;
    }
    static UploadError group_too_large(std::uint64_t limit) { return UploadError(Kind::GroupTooLarge, limit); }
    // A file name, media type, description or group name over its length limit; `message` names the field.
    static UploadError text_too_long(std::string message) {
        UploadError e(Kind::TextTooLong, std::monostate{});
        e.filename_ = std::move(message);
        return e;
    }

    Kind kind() const { return kind_; }
    // The store error of Db.
    const models::DbError* db_error() const { return std::get_if<models::DbError>(&payload_); }
    // The limit of TooManyFiles, FileTooLarge and GroupTooLarge.
    std::uint64_t limit() const;
    // The file of FileTooLarge; the refusal's words for TextTooLong.
    const std::string& filename() const { return filename_; }
    std::string message() const;

private:
    UploadError(Kind k, std::variant<std::monostate, models::DbError, std::uint64_t> p) : kind_(k), payload_(std::move(p)) {}
    Kind kind_;
    std::variant<std::monostate, models::DbError, std::uint64_t> payload_;
    std::string filename_;
};

boost::asio::awaitable<std::expected<UploadBatch, UploadError>> create_upload_batch(const core::state::AppState& state,
                                                                                    const models::Repo& repo, const models::User& user,
                                                                                    std::vector<UploadBatchFile> files,
                                                                                    std::optional<UploadBatchGroup> group,
                                                                                    UploadLimits limits);

// Removes each listed byte file; a failure is logged and the rest still tried. Never fails.
boost::asio::awaitable<void> cleanup_written_files(const core::state::AppState& state, const models::Repo& repo,
                                                   std::vector<WrittenUpload> written);

// Changing an upload (its description, its deletion): staff and whoever manages the repository always; its
// creator only while the repository is writable and readable to them (as a pull's author keeps a pull);
// nobody else.
core::access::Right upload_change_right(const core::access::Decision& d, const models::User& user, const models::FileUpload& upload);

// Why an upload was not changed: the rule's refusal, a description over its length limit (the refusal's
// words, naming the field), or the store's failure.
struct UploadChangeError {
    std::optional<core::access::Refusal> refusal;
    std::optional<models::DbError> db;
    std::optional<std::string> invalid;
};

// What is too long of a group's new name or description, in the words every face shows, or nothing; an
// absent field is not looked at.
std::optional<std::string> group_text_problem(const std::optional<std::string>& name, const std::optional<std::string>& description);

// Changes one upload of `repo` (its description, or its status: a deletion keeps the row and the bytes)
// after asking `upload_change_right` for `user` again, on `db`. Stores no event.
boost::asio::awaitable<std::expected<models::FileUpload, UploadChangeError>> change_upload(pg::Executor db, const models::Repo& repo,
                                                                                           const models::User& user,
                                                                                           const models::FileUpload& upload,
                                                                                           const models::FileUploadUpdate& change);

// "Upload group"; the single file's name; "<first filename> + <n - 1> more".
std::string default_group_name(const std::vector<UploadBatchFile>& files);

}  // namespace ops::upload_ops
