#pragma once
// Attachments link one upload to exactly one thread, reply version row, pull or pull review. Detaching removes
// the link (never the upload); an attachment outlives the deletion of its upload and shows its status.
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

// The target of an attachment: exactly one of the four is given.
struct AttachmentTarget {
    std::optional<RepoThreadId> thread_id;
    std::optional<RepoThreadReplyId> reply_id;
    std::optional<RepoPullId> pull_id;
    std::optional<RepoPullReviewId> pull_review_id;
};

struct ContentAttachment {
    ContentAttachmentId id;
    FileUploadId file_upload_id;
    std::optional<RepoThreadId> thread_id;
    std::optional<RepoThreadReplyId> reply_id;
    std::optional<RepoPullId> pull_id;
    std::optional<RepoPullReviewId> pull_review_id;
    UserId attached_by_id;
    CreatedAt created_at;
};

struct NewContentAttachment {
    FileUploadId file_upload_id;
    AttachmentTarget target;
    UserId attached_by_id;
};

// An attachment as lists show it: the upload's details, who uploaded it and who attached it.
struct ContentAttachmentDetail {
    ContentAttachmentId id;
    FileUploadUuid uuid;
    std::string filename;
    std::string description;
    std::string content_type;
    std::int64_t size_bytes = 0;
    CreatedAt created_at;
    FileUploadStatus status{};
    UserUuid created_by_uuid;
    Username created_by_username;
    UserId attached_by_id;
    UserUuid attached_by_uuid;
    Username attached_by_username;
    CreatedAt attached_at;
};

namespace content_attachment {

// Constraint "content_attachment_one_entity" unless exactly one target is given; the target kind's unique
// index name ("content_attachment_thread_upload", ...) when the upload is attached there already.
boost::asio::awaitable<DbResult<ContentAttachment>> create(pg::Executor db, const NewContentAttachment& attachment);
// Locks the attachment row (not the upload) until the transaction ends, so two detaches run one after the other.
boost::asio::awaitable<DbResult<ContentAttachment>> find_by_upload_and_target(pg::Transaction& tx, const FileUploadUuid& upload_uuid,
                                                                              const AttachmentTarget& target);
// Removes the row and returns it as it was.
boost::asio::awaitable<DbResult<ContentAttachment>> remove(pg::Executor db, ContentAttachmentId id);
boost::asio::awaitable<DbResult<ContentAttachmentDetail>> find_detail_by_id(pg::Executor db, ContentAttachmentId id);
// The attachments of many replies of one thread at once (a reply's hang on its version 1 row), each with its
// reply number; per reply oldest attachment first.
struct ReplyAttachmentDetail {
    std::int32_t reply_number = 0;
    ContentAttachmentDetail detail;
};
boost::asio::awaitable<DbResult<std::vector<ReplyAttachmentDetail>>> list_for_replies(pg::Executor db, RepoThreadId thread_id,
                                                                                      const std::vector<std::int32_t>& reply_numbers);
// The attachments of many pull reviews at once, each with its review's id; per review oldest first.
struct ReviewAttachmentDetail {
    RepoPullReviewId review_id;
    ContentAttachmentDetail detail;
};
boost::asio::awaitable<DbResult<std::vector<ReviewAttachmentDetail>>> list_for_reviews(pg::Executor db,
                                                                                       const std::vector<RepoPullReviewId>& review_ids);

// Oldest attachment first; no target given lists nothing.
boost::asio::awaitable<DbResult<std::vector<ContentAttachmentDetail>>> list_for_target(pg::Executor db, const AttachmentTarget& target);

}  // namespace content_attachment
}  // namespace models
