/*
 * Stores and reads the metadata rows of uploads with fixed SQL texts, run through the fetch
 * helpers and decoded by one reader. Each statement selects or returns the same column list, which
 * lets that reader serve them all. Parameters are bound by position, so the arguments of a call
 * must follow the $ numbers of its statement. Listing and searching ask for one row beyond the
 * page and hand it on untrimmed.
 */
#include "db/file_upload.hpp"

#include "db/fetch.hpp"
#include "db/listing.hpp"

namespace models {

const char* upload_sort_text(UploadListSort sort) {
    switch (sort) {
        case UploadListSort::Filename: return "filename";
        case UploadListSort::FilenameDesc: return "-filename";
        case UploadListSort::Created: return "created";
        case UploadListSort::CreatedDesc: return "-created";
        case UploadListSort::Size: return "size";
        case UploadListSort::SizeDesc: return "-size";
    }
    // Reached only by a value outside the enumerators. search_statement falls back to the same
    // order, so the text named here and the order used stay in step.
    return "-created";
}

namespace file_upload {
namespace {

// Both ends carry a space, so the list can be glued straight after "returning" or "select" and
// before "from". read_upload looks these names up, so the two must change together.
#define UPLOAD_COLUMNS                                                                                        \
    " file_upload.id, file_upload.uuid, file_upload.repo_id, file_upload.filename, file_upload.description, " \
    "file_upload.content_type, file_upload.size_bytes, file_upload.created_by_id, file_upload.status, "       \
    "file_upload.created_at "

// Each parameter note must end in a newline: an SQL "--" comment runs to the end of its line and
// would otherwise swallow the statement. The id, uuid and created_at are not inserted, so the
// database fills them in and "returning" hands them back without a second read.
constexpr const char* kCreate =
    "-- $1 - repo_id\n"
    "-- $2 - filename\n"
    "-- $3 - description\n"
    "-- $4 - content_type\n"
    "-- $5 - size_bytes\n"
    "-- $6 - created_by_id\n"
    "-- $7 - status\n"
    "insert into file_upload (repo_id, filename, description, content_type, size_bytes, created_by_id, status) "
    "values ($1::bigint, $2::text, $3::text, $4::text, $5::bigint, $6::bigint, $7::text) "
    "returning" UPLOAD_COLUMNS;

// One array parameter serves any number of ids. An id given twice still yields its row once, and
// an empty array matches nothing.
constexpr const char* kFindByIds =
    "-- $1 - ids\n"
    "select" UPLOAD_COLUMNS "from file_upload where file_upload.id = any($1::bigint[])";

constexpr const char* kFindById =
    "-- $1 - id\n"
    "select" UPLOAD_COLUMNS "from file_upload where file_upload.id = $1::bigint";

constexpr const char* kFindByUuid =
    "-- $1 - uuid\n"
    "select" UPLOAD_COLUMNS "from file_upload where file_upload.uuid = $1::uuid";

// A null $2 makes the status test true for every row. The id settles equal creation times; without
// it such rows could change places between two pages and be shown twice or missed.
constexpr const char* kList =
    "-- $1 - repo_id\n"
    "-- $2 - status (null for every status)\n"
    "-- $3 - limit\n"
    "-- $4 - offset\n"
    "select" UPLOAD_COLUMNS
    "from file_upload "
    "where file_upload.repo_id = $1::bigint and ($2::text is null or file_upload.status = $2::text) "
    "order by file_upload.created_at desc, file_upload.id desc "
    "limit $3::bigint offset $4::bigint";

// The search text sits between two wildcards (substring_pattern) and its own "%" and "_" stay wildcards; a
// backslash makes the character after it literal (the database's default escape).
#define UPLOAD_SEARCH(ORDER)                                                                                 \
    "-- $1 - repo_id\n"                                                                                      \
    "-- $2 - content-type families (text[], null for no family filter)\n"                                    \
    "-- $3 - search pattern: the search text between two wildcards (null for none)\n"                        \
    "-- $4 - search uuid (null for none; only with a search text)\n"                                         \
    "-- $5 - limit\n"                                                                                        \
    "-- $6 - offset\n"                                                                                       \
    "with pattern as ( "                                                                                     \
    "    select $3::text as p "                                                                              \
    ") "                                                                                                     \
    "select" UPLOAD_COLUMNS                                                                                  \
    "from file_upload, pattern "                                                                             \
    "where file_upload.repo_id = $1::bigint and file_upload.status = 'active' "                              \
    "  and ($2::text[] is null "                                                                             \
    "       or file_upload.content_type like any (array(select f || '/%' "                                   \
    "                                                   from unnest(array_remove($2::text[], 'other')) f)) " \
    "       or ('other' = any($2::text[]) and file_upload.content_type not like 'image/%' "                  \
    "           and file_upload.content_type not like 'video/%' "                                            \
    "           and file_upload.content_type not like 'text/%')) "                                           \
    "  and ($3::text is null "                                                                               \
    "       or ($4::uuid is not null and file_upload.uuid = $4::uuid) "                                      \
    "       or file_upload.filename ilike pattern.p"                                                         \
    "       or file_upload.description ilike pattern.p) "                                                    \
    "order by " ORDER                                                                                        \
    " "                                                                                                      \
    "limit $5::bigint offset $6::bigint"

// The order is pasted in at compile time because a bound parameter can carry a value but not a
// column or direction. For the families {image, other}, array_remove leaves image, which becomes
// the pattern 'image/%', and the 'other' branch admits types outside image, video and text:
// image/png and application/pdf match, text/plain does not.
constexpr const char* kSearchByFilename = UPLOAD_SEARCH("lower(file_upload.filename) asc, file_upload.id asc");
constexpr const char* kSearchByFilenameDesc = UPLOAD_SEARCH("lower(file_upload.filename) desc, file_upload.id desc");
constexpr const char* kSearchByCreated = UPLOAD_SEARCH("file_upload.created_at asc, file_upload.id asc");
constexpr const char* kSearchByCreatedDesc = UPLOAD_SEARCH("file_upload.created_at desc, file_upload.id desc");
constexpr const char* kSearchBySize = UPLOAD_SEARCH("file_upload.size_bytes asc, file_upload.id asc");
constexpr const char* kSearchBySizeDesc = UPLOAD_SEARCH("file_upload.size_bytes desc, file_upload.id desc");

// An unknown id updates nothing and returns no row, which fetch::one turns into not found, so no
// lookup is needed first.
constexpr const char* kSetStatus =
    "-- $1 - id\n"
    "-- $2 - status\n"
    "update file_upload set status = $2::text where file_upload.id = $1::bigint "
    "returning" UPLOAD_COLUMNS;

// coalesce falls back to the stored value, so a null leaves a column alone, while an empty
// description, not being null, replaces the old text.
constexpr const char* kUpdate =
    "-- $1 - id\n"
    "-- $2 - description (null keeps)\n"
    "-- $3 - status (null keeps)\n"
    "update file_upload "
    "set description = coalesce($2::text, file_upload.description), status = coalesce($3::text, file_upload.status) "
    "where file_upload.id = $1::bigint "
    "returning" UPLOAD_COLUMNS;

// All six statements take the same parameters in the same order, so search can bind one argument
// list whichever is picked.
const char* search_statement(UploadListSort sort) {
    switch (sort) {
        case UploadListSort::Filename: return kSearchByFilename;
        case UploadListSort::FilenameDesc: return kSearchByFilenameDesc;
        case UploadListSort::Created: return kSearchByCreated;
        case UploadListSort::CreatedDesc: return kSearchByCreatedDesc;
        case UploadListSort::Size: return kSearchBySize;
        case UploadListSort::SizeDesc: return kSearchBySizeDesc;
    }
    return kSearchByCreatedDesc;
}

}  // namespace

// A failed get does not stop the reader; the row remembers it and pg::decode_row reports it
// afterwards. Code calling this outside the fetch helpers needs that check too.
FileUpload read_upload(const pg::Row& row) {
    return FileUpload{
        .id = row.get<FileUploadId>("id"),
        .uuid = row.get<FileUploadUuid>("uuid"),
        .repo_id = row.get<RepoId>("repo_id"),
        .filename = row.get<std::string>("filename"),
        .description = row.get<std::string>("description"),
        .content_type = row.get<std::string>("content_type"),
        .size_bytes = row.get<std::int64_t>("size_bytes"),
        .created_by_id = row.get<UserId>("created_by_id"),
        .status = row.get<FileUploadStatus>("status"),
        .created_at = row.get<CreatedAt>("created_at"),
    };
}

// The coroutine body runs only once awaited, so `upload` must stay alive until then. size_bytes is
// passed before created_by_id, the reverse of their order in the struct.
boost::asio::awaitable<DbResult<FileUpload>> create(pg::Executor db, const NewFileUpload& upload) {
    co_return co_await fetch::one(db, kCreate, read_upload, upload.repo_id, upload.filename, upload.description, upload.content_type,
                                  upload.size_bytes, upload.created_by_id, upload.status);
}

boost::asio::awaitable<DbResult<FileUpload>> find_by_id(pg::Executor db, FileUploadId id) {
    co_return co_await fetch::one(db, kFindById, read_upload, id);
}

// Unlike the single lookups, finding nothing gives an empty list, not an error. Match results by
// id, not by position in `ids`.
boost::asio::awaitable<DbResult<std::vector<FileUpload>>> find_by_ids(pg::Executor db, const std::vector<FileUploadId>& ids) {
    co_return co_await fetch::all(db, kFindByIds, read_upload, ids);
}

boost::asio::awaitable<DbResult<FileUpload>> find_by_uuid(pg::Executor db, const FileUploadUuid& uuid) {
    co_return co_await fetch::one(db, kFindByUuid, read_upload, uuid);
}

boost::asio::awaitable<DbResult<std::vector<FileUpload>>> list(pg::Executor db, RepoId repo_id, std::optional<FileUploadStatus> status,
                                                               std::uint32_t page, std::uint32_t per_page) {
    // The extra row tells the caller whether another page follows: with 20 rows a page, a 21st
    // means yes.
    const ListPage window{page, per_page};
    co_return co_await fetch::all(db, kList, read_upload, repo_id, status, window.limit_plus_one(), window.offset());
}

// The uuid test sits inside the text filter. Without a text that filter already passes every row,
// so a uuid alone narrows nothing.
boost::asio::awaitable<DbResult<std::vector<FileUpload>>> search(pg::Executor db, RepoId repo_id, const UploadSearch& search,
                                                                 std::uint32_t page, std::uint32_t per_page) {
    const ListPage window{page, per_page};
    co_return co_await fetch::all(db, search_statement(search.sort), read_upload, repo_id, search.families, substring_pattern(search.text),
                                  search.uuid, window.limit_plus_one(), window.offset());
}

// The current status is not checked here, so setting the same one again returns the row as before.
boost::asio::awaitable<DbResult<FileUpload>> set_status(pg::Executor db, FileUploadId id, FileUploadStatus status) {
    co_return co_await fetch::one(db, kSetStatus, read_upload, id, status);
}

boost::asio::awaitable<DbResult<FileUpload>> update(pg::Executor db, FileUploadId id, const FileUploadUpdate& change) {
    co_return co_await fetch::one(db, kUpdate, read_upload, id, change.description, change.status);
}

}  // namespace file_upload
}  // namespace models
