#pragma once
// Replies of a thread: a numbered tree in which every reply keeps its history as version rows. A reply's
// current version is its newest live one (or its newest at all when every version is deleted); a deleted reply
// still shows, masked, while something live hangs beneath it, so the tree keeps its shape.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/repo_thread.hpp"

namespace models {

inline constexpr const char* kDeletedReplyBody = "[deleted]";
inline constexpr const char* kDeletedReplyAuthor = "-deleted-";

// One version of a reply. created_at is when the reply was first written, updated_at when this version was.
struct RepoThreadReply {
    RepoThreadReplyId id;
    RepoThreadId thread_id;
    std::int32_t number = 0;
    std::int32_t version = 0;
    std::optional<std::int32_t> parent_reply_number;
    std::string id_path;
    RepoThreadReplyKind kind{};
    RepoThreadReplyStatus status{};
    bool is_deleted = false;
    std::string body;
    pg::Json links;
    UserId created_by_id;
    UserUuid created_by_uuid;
    Username created_by_username;
    CreatedAt created_at;
    DateTime updated_at;
};

struct ReplyContent {
    RepoThreadReplyKind kind{};
    RepoThreadReplyStatus status{};
    std::string body;
    pg::Json links{"[]"};  // stored as given; the table insists on an array
};

struct ReplyChildCount {
    std::int32_t parent_reply_number = 0;
    std::int64_t child_count = 0;
};

namespace repo_thread {

// One reply version as every face answers it; `parent_reply_number` is left out for a top-level reply and
// `links` is copied as stored.
boost::json::object serialize_reply(const RepoThreadReply& reply);
// The same record written straight to its text, as base::json::write writes serialize_reply's value (with the
// links' objects in byte order of their keys when `sorted_links`), without building the value first.
std::string write_reply(const RepoThreadReply& reply, bool sorted_links = false);

// Who takes the thread row's lock a reply write is numbered under: the write itself, or its caller, who
// already holds it in this transaction (`lock_by_number`) and so spares the write a round trip.
enum class ThreadLock { Take, Held };

// Writes version 1 of a new reply, top-level or under the live reply `parent`. Numbers are taken under a lock
// on the thread row, held until the caller's transaction ends. NotFound when the parent has no live version.
boost::asio::awaitable<DbResult<RepoThreadReply>> create_reply(pg::Transaction& tx, RepoThreadId thread_id,
                                                               std::optional<std::int32_t> parent, const ReplyContent& content,
                                                               UserId author, ThreadLock lock = ThreadLock::Take);
// Version 1 of a new top-level reply to the live thread `thread_number` of the repository, sent right behind
// `lock_by_number_later` on that thread in the same transaction, so both go out in one round. NotFound when
// no live thread has the number.
boost::asio::awaitable<DbResult<RepoThreadReply>> create_reply_behind_lock(pg::Transaction& tx, RepoId repo_id, std::int32_t thread_number,
                                                                           const ReplyContent& content, UserId author);
// Appends a version; the author stays the reply's author. NotFound when the reply has no rows.
boost::asio::awaitable<DbResult<RepoThreadReply>> create_reply_version(pg::Transaction& tx, RepoThreadId thread_id, std::int32_t number,
                                                                       const ReplyContent& content, ThreadLock lock = ThreadLock::Take);

// The current version, masked when the reply is deleted.
boost::asio::awaitable<DbResult<RepoThreadReply>> find_reply(pg::Executor db, RepoThreadId thread_id, std::int32_t number);

// A change of a reply, sent with the lock on its thread (`lock_by_number_later`) so that the whole of it goes
// out in the lock's round: the reply as the change finds it (`find_reply_to_change_later`), then its new
// version (`change_reply_behind_lock`). The server runs both once the lock is granted, so both see what the
// last writer of the thread left.
struct ReplyChange {
    std::optional<RepoThreadReplyKind> kind;
    std::optional<RepoThreadReplyStatus> status;
    std::optional<std::string> body;
    std::optional<pg::Json> links;
};
// The current version as `find_reply` gives it, with the author of the reply it answers (none for a top-level
// reply), unmasked: the change's event names that user.
struct ReplyToChange {
    struct Author {
        UserId id;
        UserUuid uuid;
        Username username;
    };
    RepoThreadReply current;
    std::optional<Author> answered;
};
// Once the round was read: NotFound when no live thread or no reply has the numbers.
using PendingReply = PendingRow<ReplyToChange>;
// On a transaction only.
DbResult<PendingReply> find_reply_to_change_later(pg::Executor tx, RepoId repo_id, std::int32_t thread_number, std::int32_t number);
// Appends a version to the reply of the live thread `thread_number`, each member of `change` left out keeping
// the current version's value; the author stays the reply's author. Nothing is written (nullopt) when the
// numbers find no reply, when its current version is deleted, or when `only_author` is given and the reply is
// not theirs: the caller tells those apart from what the find gave.
boost::asio::awaitable<DbResult<std::optional<RepoThreadReply>>> change_reply_behind_lock(pg::Transaction& tx, RepoId repo_id,
                                                                                          std::int32_t thread_number, std::int32_t number,
                                                                                          const ReplyChange& change,
                                                                                          std::optional<UserId> only_author);
// One live version, unmasked; NotFound when missing or deleted.
boost::asio::awaitable<DbResult<RepoThreadReply>> find_reply_version(pg::Executor db, RepoThreadId thread_id, std::int32_t number,
                                                                     std::int32_t version);
// One version whatever its state, unmasked.
boost::asio::awaitable<DbResult<RepoThreadReply>> find_reply_version_any(pg::Executor db, RepoThreadId thread_id, std::int32_t number,
                                                                         std::int32_t version);
// Live versions, newest first.
boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_reply_versions(pg::Executor db, RepoThreadId thread_id,
                                                                                   std::int32_t number);

// The live version numbers of many replies at once, each reply's newest first; replies with one version
// among them too.
struct ReplyVersionNumber {
    std::int32_t number = 0;
    std::int32_t version = 0;
};
boost::asio::awaitable<DbResult<std::vector<ReplyVersionNumber>>> list_version_numbers(pg::Executor db, RepoThreadId thread_id,
                                                                                       const std::vector<std::int32_t>& numbers);

boost::asio::awaitable<DbResult<void>> soft_delete_reply(pg::Executor db, RepoThreadId thread_id, std::int32_t number);
// True when that version was live and now is deleted.
boost::asio::awaitable<DbResult<bool>> soft_delete_reply_version(pg::Executor db, RepoThreadId thread_id, std::int32_t number,
                                                                 std::int32_t version);
boost::asio::awaitable<DbResult<bool>> has_live_versions(pg::Executor db, RepoThreadId thread_id, std::int32_t number);
// True when a live reply lies anywhere beneath this one.
boost::asio::awaitable<DbResult<bool>> has_descendants(pg::Executor db, RepoThreadId thread_id, std::int32_t number);

// Tree reads: visible replies only (live ones, and deleted ones masked while something live lies beneath).
boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_replies(pg::Executor db, RepoThreadId thread_id);
boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_replies_sorted(pg::Executor db, RepoThreadId thread_id,
                                                                                   ThreadListSort sort);
boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_top_level_replies(pg::Executor db, RepoThreadId thread_id,
                                                                                      std::uint32_t page, std::uint32_t per_page,
                                                                                      ThreadListSort sort);
// A thread page's reads of the whole thread in one pass: a page of top-level replies as
// list_top_level_replies reads it (none unless `with_replies`), the thread's reply summary as reply_summaries
// gives it, and its pull link targets as linked_pull_targets gives them.
struct ThreadPageOverview {
    std::vector<RepoThreadReply> replies;
    ThreadReplySummary summary;
    std::vector<std::string> pull_targets;
};
boost::asio::awaitable<DbResult<ThreadPageOverview>> thread_page_overview(pg::Executor db, RepoThreadId thread_id, std::uint32_t page,
                                                                          std::uint32_t per_page, ThreadListSort sort, bool with_replies);
boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_child_replies(pg::Executor db, RepoThreadId thread_id,
                                                                                  std::int32_t parent, std::uint32_t page,
                                                                                  std::uint32_t per_page);
boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_reply_subtrees(pg::Executor db, RepoThreadId thread_id,
                                                                                   const std::vector<std::int32_t>& roots,
                                                                                   std::int32_t max_depth);
// As above, the first `max_rows` rows only: a page never reads a whole thread's replies.
boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_reply_subtrees(pg::Executor db, RepoThreadId thread_id,
                                                                                   const std::vector<std::int32_t>& roots,
                                                                                   std::int32_t max_depth, std::int64_t max_rows);
// The targets of the "pull" reference links of the thread's live replies, each text once, untrimmed.
boost::asio::awaitable<DbResult<std::vector<std::string>>> linked_pull_targets(pg::Executor db, RepoThreadId thread_id);
// Ancestors, top-level first; deleted ones masked.
boost::asio::awaitable<DbResult<std::vector<RepoThreadReply>>> list_reply_ancestors(pg::Executor db, RepoThreadId thread_id,
                                                                                    std::int32_t number);
boost::asio::awaitable<DbResult<std::vector<ReplyChildCount>>> count_children(pg::Executor db, RepoThreadId thread_id,
                                                                              const std::vector<std::int32_t>& parents);

}  // namespace repo_thread
}  // namespace models
