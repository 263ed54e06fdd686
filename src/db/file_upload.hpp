#pragma once
// Metadata rows of files uploaded into a repository (the bytes live on disk, written elsewhere). Deleting an
// upload only marks it; lookups by id or uuid still return it with its status.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models {

struct FileUpload {
    FileUploadId id;
    FileUploadUuid uuid;
    RepoId repo_id;
    std::string filename;
    std::string description;
    std::string content_type;  // lower case
    std::int64_t size_bytes = 0;
    UserId created_by_id;
    FileUploadStatus status{};
    CreatedAt created_at;
};

struct NewFileUpload {
    RepoId repo_id;
    std::string filename;
    std::string description;
    std::string content_type;
    UserId created_by_id;
    std::int64_t size_bytes = 0;
    FileUploadStatus status = FileUploadStatus::Active;
};

struct FileUploadUpdate {
    std::optional<std::string> description;
    std::optional<FileUploadStatus> status;
};

// Orders of upload lists; ties fall back to the id in the same direction.
enum class UploadListSort { Filename, FilenameDesc, Created, CreatedDesc, Size, SizeDesc };

// The query text of a sort ("filename", "-filename", "created", "-created", "size", "-size").
const char* upload_sort_text(UploadListSort sort);

// Filters of a search. Families are "image", "video", "text" (content types under that name) and "other"
// (none of the three); an absent list filters nothing, an empty one matches nothing. The text matches file
// names and descriptions as a pattern with a wildcard on each side, letter case ignored ("%" and "_" in it
// stay wildcards); with it, the uuid (when given) also matches.
struct UploadSearch {
    std::optional<std::vector<std::string>> families;
    std::optional<std::string> text;
    std::optional<pg::Uuid> uuid;
    UploadListSort sort = UploadListSort::CreatedDesc;
};

namespace file_upload {

boost::asio::awaitable<DbResult<FileUpload>> create(pg::Executor db, const NewFileUpload& upload);
boost::asio::awaitable<DbResult<FileUpload>> find_by_id(pg::Executor db, FileUploadId id);
// Many uploads at once, in no particular order; ids without a row are left out.
boost::asio::awaitable<DbResult<std::vector<FileUpload>>> find_by_ids(pg::Executor db, const std::vector<FileUploadId>& ids);
boost::asio::awaitable<DbResult<FileUpload>> find_by_uuid(pg::Executor db, const FileUploadUuid& uuid);
// Newest first, at most per_page + 1 rows; an absent status lists every status.
boost::asio::awaitable<DbResult<std::vector<FileUpload>>> list(pg::Executor db, RepoId repo_id, std::optional<FileUploadStatus> status,
                                                               std::uint32_t page, std::uint32_t per_page);
// Active uploads only, at most per_page + 1 rows.
boost::asio::awaitable<DbResult<std::vector<FileUpload>>> search(pg::Executor db, RepoId repo_id, const UploadSearch& search,
                                                                 std::uint32_t page, std::uint32_t per_page);
boost::asio::awaitable<DbResult<FileUpload>> set_status(pg::Executor db, FileUploadId id, FileUploadStatus status);
boost::asio::awaitable<DbResult<FileUpload>> update(pg::Executor db, FileUploadId id, const FileUploadUpdate& change);

// Reads the upload columns (id, uuid, repo_id, filename, description, content_type, size_bytes,
// created_by_id, status, created_at) of a row; other stores that select uploads decode with it.
FileUpload read_upload(const pg::Row& row);

}  // namespace file_upload
}  // namespace models
