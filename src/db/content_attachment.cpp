/*
 * Keeps the links between uploaded files and the thread, reply, pull or pull review they are
 * attached to. Creating, removing and the lookup by target yield the bare link row through
 * read_attachment; the detail reads join the file, its uploader and the attaching user and go
 * through read_detail. The statements are pieced together from macros whose literals the compiler
 * joins, so the blanks at their ends are part of the SQL.
 */
#include "db/content_attachment.hpp"

#include "db/fetch.hpp"

namespace models::content_attachment {
namespace {

// Every column is qualified because kFindByUploadAndTarget joins file_upload, which has an id and
// a created_at too. The blanks at both ends let the list directly follow returning or select and
// precede from.
#define ATTACHMENT_COLUMNS                                                                         \
    " content_attachment.id, content_attachment.file_upload_id, content_attachment.thread_id, "    \
    "content_attachment.reply_id, content_attachment.pull_id, content_attachment.pull_review_id, " \
    "content_attachment.attached_by_id, content_attachment.created_at "

// One given id selects that target; none selects nothing.
#define TARGET_MATCH(T, R, P, V)                                          \
    "((" T "::bigint is not null and content_attachment.thread_id = " T   \
    "::bigint) "                                                          \
    " or (" R "::bigint is not null and content_attachment.reply_id = " R \
    "::bigint) "                                                          \
    " or (" P "::bigint is not null and content_attachment.pull_id = " P  \
    "::bigint) "                                                          \
    " or (" V "::bigint is not null and content_attachment.pull_review_id = " V "::bigint))"

constexpr const char* kCreate =
    "-- $1 - file_upload_id\n"
    "-- $2 - thread_id (may be null)\n"
    "-- $3 - reply_id (may be null)\n"
    "-- $4 - pull_id (may be null)\n"
    "-- $5 - pull_review_id (may be null)\n"
    "-- $6 - attached_by_id\n"
    "insert into content_attachment (file_upload_id, thread_id, reply_id, pull_id, pull_review_id, attached_by_id) "
    "values ($1::bigint, $2::bigint, $3::bigint, $4::bigint, $5::bigint, $6::bigint) "
    "returning" ATTACHMENT_COLUMNS;

// With $3 = 42 and the other target ids NULL, TARGET_MATCH can be true through its reply arm
// alone. The arms are joined by or, so a target with two ids set would match links of either. The
// lock names content_attachment, so the joined file_upload row is not locked with it.
constexpr const char* kFindByUploadAndTarget =
    "-- $1 - upload uuid\n"
    "-- $2 - thread_id (may be null)\n"
    "-- $3 - reply_id (may be null)\n"
    "-- $4 - pull_id (may be null)\n"
    "-- $5 - pull_review_id (may be null)\n"
    "select" ATTACHMENT_COLUMNS "from content_attachment "
    "join file_upload on file_upload.id = content_attachment.file_upload_id "
    "where file_upload.uuid = $1::uuid and " TARGET_MATCH("$2", "$3", "$4", "$5") " "
    "limit 1 "
    "for update of content_attachment";

// Returning the deleted row makes a missing id visible, as no row comes back for it.
constexpr const char* kDelete =
    "-- $1 - id\n"
    "delete from content_attachment where id = $1 returning" ATTACHMENT_COLUMNS;

// Two users and two times meet here: created_at and created_by belong to the file, attached_at and
// attached_by to the link. Likewise id is the link's, while uuid is the file's. The file's status
// is returned but not filtered on, so callers must look at it themselves where it matters.
#define DETAIL_SELECT                                                                                      \
    "select content_attachment.id, f.uuid, f.filename, f.description, f.content_type, f.size_bytes, "      \
    "f.created_at, f.status, uploader.uuid as created_by_uuid, uploader.username as created_by_username, " \
    "content_attachment.attached_by_id, attacher.uuid as attached_by_uuid, "                               \
    "attacher.username as attached_by_username, content_attachment.created_at as attached_at "             \
    "from content_attachment "                                                                             \
    "join file_upload f on f.id = content_attachment.file_upload_id "                                      \
    "join user_ uploader on uploader.id = f.created_by_id "                                                \
    "join user_ attacher on attacher.id = content_attachment.attached_by_id "

constexpr const char* kFindDetailById = "-- $1 - id\n" DETAIL_SELECT "where content_attachment.id = $1";

// The target ids are numbered from $1 here, but from $2 in kFindByUploadAndTarget. The link's id
// settles the order of links made at the same moment.
constexpr const char* kListForTarget =
    "-- $1 - thread_id (may be null)\n"
    "-- $2 - reply_id (may be null)\n"
    "-- $3 - pull_id (may be null)\n"
    "-- $4 - pull_review_id (may be null)\n" DETAIL_SELECT
    "where " TARGET_MATCH("$1", "$2", "$3", "$4") " "
    "order by content_attachment.created_at, content_attachment.id";

// The lateral select sees the r.id of each reply row. Just the row with version 1 is joined, so
// links are looked up under that row's id. A reply without links gives no row, and a number given
// twice, as in {3, 3, 5}, still yields reply 3's links once, because any merely tests membership.
constexpr const char* kListForReplies =
    "-- $1 - thread_id\n"
    "-- $2 - reply numbers\n"
    "select r.number as reply_number, d.* from repo_thread_reply r "
    "join lateral (" DETAIL_SELECT
    "where content_attachment.reply_id = r.id) d on true "
    "where r.thread_id = $1 and r.version = 1 and r.number = any($2::int[]) "
    "order by r.number, d.attached_at, d.id";

// Here the ids are expanded into rows, so unlike in kListForReplies a repeated id counts: {7, 7}
// lists the links of review 7 twice. The statement does not tie a review to a pull or repository;
// the ids select by themselves.
constexpr const char* kListForReviews =
    "-- $1 - pull review ids\n"
    "select v.id as pull_review_id, d.* from unnest($1::bigint[]) as v(id) "
    "join lateral (" DETAIL_SELECT
    "where content_attachment.pull_review_id = v.id) d on true "
    "order by v.id, d.attached_at, d.id";

ContentAttachment read_attachment(const pg::Row& row) {
    return ContentAttachment{
        .id = row.get<ContentAttachmentId>("id"),
        .file_upload_id = row.get<FileUploadId>("file_upload_id"),
        .thread_id = row.get<std::optional<RepoThreadId>>("thread_id"),
        .reply_id = row.get<std::optional<RepoThreadReplyId>>("reply_id"),
        .pull_id = row.get<std::optional<RepoPullId>>("pull_id"),
        .pull_review_id = row.get<std::optional<RepoPullReviewId>>("pull_review_id"),
        .attached_by_id = row.get<UserId>("attached_by_id"),
        .created_at = row.get<CreatedAt>("created_at"),
    };
}

// Reads by name, so it also decodes rows that carry a leading reply_number or pull_review_id.
ContentAttachmentDetail read_detail(const pg::Row& row) {
    return ContentAttachmentDetail{
        .id = row.get<ContentAttachmentId>("id"),
        .uuid = row.get<FileUploadUuid>("uuid"),
        .filename = row.get<std::string>("filename"),
        .description = row.get<std::string>("description"),
        .content_type = row.get<std::string>("content_type"),
        .size_bytes = row.get<std::int64_t>("size_bytes"),
        .created_at = row.get<CreatedAt>("created_at"),
        .status = row.get<FileUploadStatus>("status"),
        .created_by_uuid = row.get<UserUuid>("created_by_uuid"),
        .created_by_username = row.get<Username>("created_by_username"),
        .attached_by_id = row.get<UserId>("attached_by_id"),
        .attached_by_uuid = row.get<UserUuid>("attached_by_uuid"),
        .attached_by_username = row.get<Username>("attached_by_username"),
        .attached_at = row.get<CreatedAt>("attached_at"),
    };
}

}  // namespace

boost::asio::awaitable<DbResult<ContentAttachment>> create(pg::Executor db, const NewContentAttachment& a) {
    const auto& t = a.target;
    co_return co_await fetch::one(db, kCreate, read_attachment, a.file_upload_id, t.thread_id, t.reply_id, t.pull_id, t.pull_review_id,
                                  a.attached_by_id);
}

// Takes a transaction rather than an executor, so the row lock outlives the statement and the link
// cannot be removed by another session before the caller acts on it.
boost::asio::awaitable<DbResult<ContentAttachment>> find_by_upload_and_target(pg::Transaction& tx, const FileUploadUuid& upload_uuid,
                                                                              const AttachmentTarget& t) {
    pg::Executor db(tx);
    co_return co_await fetch::one(db, kFindByUploadAndTarget, read_attachment, upload_uuid, t.thread_id, t.reply_id, t.pull_id,
                                  t.pull_review_id);
}

// Removes the link alone; the statement leaves the file_upload row in place.
boost::asio::awaitable<DbResult<ContentAttachment>> remove(pg::Executor db, ContentAttachmentId id) {
    co_return co_await fetch::one(db, kDelete, read_attachment, id);
}

boost::asio::awaitable<DbResult<std::vector<ReplyAttachmentDetail>>> list_for_replies(pg::Executor db, RepoThreadId thread_id,
                                                                                      const std::vector<std::int32_t>& reply_numbers) {
    // One row feeds both parts: the reply number here, the rest through read_detail. The list is
    // flat but ordered by number, so a caller can group it by reply in one pass.
    auto read = [](const pg::Row& row) { return ReplyAttachmentDetail{row.get<std::int32_t>("reply_number"), read_detail(row)}; };
    co_return co_await fetch::all(db, kListForReplies, read, thread_id, reply_numbers);
}

boost::asio::awaitable<DbResult<std::vector<ReviewAttachmentDetail>>> list_for_reviews(pg::Executor db,
                                                                                       const std::vector<RepoPullReviewId>& review_ids) {
    auto read = [](const pg::Row& row) { return ReviewAttachmentDetail{row.get<RepoPullReviewId>("pull_review_id"), read_detail(row)}; };
    co_return co_await fetch::all(db, kListForReviews, read, review_ids);
}

boost::asio::awaitable<DbResult<ContentAttachmentDetail>> find_detail_by_id(pg::Executor db, ContentAttachmentId id) {
    co_return co_await fetch::one(db, kFindDetailById, read_detail, id);
}

// The arguments follow the statement's order of thread, reply, pull, review. All four are cast to
// bigint, so the database would not notice a swap.
boost::asio::awaitable<DbResult<std::vector<ContentAttachmentDetail>>> list_for_target(pg::Executor db, const AttachmentTarget& t) {
    co_return co_await fetch::all(db, kListForTarget, read_detail, t.thread_id, t.reply_id, t.pull_id, t.pull_review_id);
}

}  // namespace models::content_attachment
