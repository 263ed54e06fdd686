#pragma once
// Discussion threads of a repository: the thread rows themselves, their numbering, the filtered thread list,
// and the per-thread summaries (reply counts, participants, links) that list and code pages show.
// Reply rows of the same module live in db/repo_thread_reply.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/ids.hpp"
#include "db/pending_row.hpp"
#include "db/repo.hpp"
#include "pg/pool.hpp"

namespace models {

// Order of the thread list. The reply tree reads reuse it (see db/repo_thread_reply.hpp).
enum class ThreadListSort { Activity, ActivityDesc, Created, CreatedDesc, Number, NumberDesc };

struct RepoThread {
    RepoThreadId id;
    pg::Uuid uuid;
    RepoId repo_id;
    std::int32_t number = 0;
    std::string title;
    std::string body;
    RepoThreadKind kind{};
    RepoThreadStatus status{};
    bool is_deleted = false;
    RepoThreadPriority priority{};
    RepoThreadSize size{};
    UserId created_by_id;
    UserUuid created_by_uuid;
    Username created_by_username;
    CreatedAt created_at;
    DateTime updated_at;
};

struct RepoThreadListRow {
    RepoThread thread;
    std::optional<DateTime> activity_at;  // only when the list is sorted by activity
};

struct LinkedThreadRow {
    std::int32_t number = 0;
    std::string title;
    RepoThreadKind kind{};
    RepoThreadStatus status{};
    bool is_deleted = false;
    RepoThreadPriority priority{};
    RepoThreadSize size{};
};

struct ThreadReplySummary {
    RepoThreadId thread_id;
    std::int64_t reply_count = 0;
    bool has_proposal = false;
    bool has_decision = false;
    bool has_implementation = false;
};

struct ThreadParticipantRow {
    RepoThreadId thread_id;
    std::string participant_username;
    std::int64_t participant_rank = 0;
    std::int64_t participant_count = 0;
};

struct NewRepoThread {
    RepoId repo_id;
    std::string title;
    std::string body;
    RepoThreadKind kind{};
    RepoThreadStatus status{};
    RepoThreadPriority priority{};
    RepoThreadSize size{};
    UserId created_by_id;
};

struct RepoThreadUpdate {
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<RepoThreadKind> kind;
    std::optional<RepoThreadStatus> status;
    std::optional<RepoThreadPriority> priority;
    std::optional<RepoThreadSize> size;
};

// Filters of the thread list; an absent list filters nothing, a present empty one matches nothing.
struct ThreadListFilter {
    std::optional<std::vector<RepoThreadStatus>> status;
    std::optional<std::vector<RepoThreadPriority>> priority;
    std::optional<std::vector<RepoThreadKind>> kind;
    std::optional<std::vector<RepoThreadSize>> size;
    std::optional<std::string> search;  // phrase search over title, body and current reply texts
};

namespace repo_thread {

// The thread as every face answers it: 13 members in a fixed order, no internal ids.
boost::json::object serialize_thread(const RepoThread& thread);

// Numbers the thread max+1 under a lock on the repository row, held until the caller's transaction ends.
boost::asio::awaitable<DbResult<RepoThread>> create(pg::Transaction& tx, const NewRepoThread& thread);
// The same, with the standing of the repository as that lock holds it: who may see the new thread cannot change
// before the commit.
struct CreatedThread {
    RepoThread thread;
    RepoStanding repo;
};
boost::asio::awaitable<DbResult<CreatedThread>> create_holding_repo(pg::Transaction& tx, const NewRepoThread& thread);
// A change naming neither title nor body leaves the search document as it is.
boost::asio::awaitable<DbResult<RepoThread>> update(pg::Executor db, RepoThreadId id, const RepoThreadUpdate& change);
// Soft delete; NotFound when the thread is missing or already deleted.
boost::asio::awaitable<DbResult<RepoThreadId>> remove(pg::Executor db, RepoThreadId id);

boost::asio::awaitable<DbResult<RepoThread>> find_by_number(pg::Executor db, RepoId repo_id, std::int32_t number);
// find_by_number, locking the thread row until the transaction ends: the reply writes of a thread run one
// after the other from their first check on.
boost::asio::awaitable<DbResult<RepoThread>> lock_by_number(pg::Executor db, RepoId repo_id, std::int32_t number);
// `lock_by_number` sent with the transaction's next statement rather than in a round of its own
// (pg::Executor::later): the server runs that statement once the lock is granted, so a write numbered under
// the lock goes out with it. `take` gives the locked thread once that round was read: NotFound when no live
// thread has the number, the round's failure when the lock failed.
using PendingThread = PendingRow<RepoThread>;
// On a transaction only.
DbResult<PendingThread> lock_by_number_later(pg::Executor tx, RepoId repo_id, std::int32_t number);
boost::asio::awaitable<DbResult<RepoThread>> find_by_number_any(pg::Executor db, RepoId repo_id, std::int32_t number);
// Deleted threads are left out; an empty list sends no statement.
boost::asio::awaitable<DbResult<std::vector<RepoThread>>> find_by_ids(pg::Executor db, const std::vector<RepoThreadId>& ids);

// What of the threads and replies a list of events names is gone, in one statement: the threads of `thread_ids`
// that are deleted or missing, and the replies (`reply_threads[i]`, `reply_numbers[i]`) that have no live version,
// each row with the number 0 for a thread.
struct GoneContent {
    RepoThreadId thread_id;
    std::int32_t reply_number = 0;
};
boost::asio::awaitable<DbResult<std::vector<GoneContent>>> gone_content(pg::Executor db, const std::vector<RepoThreadId>& thread_ids,
                                                                        const std::vector<RepoThreadId>& reply_threads,
                                                                        const std::vector<std::int32_t>& reply_numbers);

// At most per_page + 1 rows; the extra row tells the caller a next page exists.
boost::asio::awaitable<DbResult<std::vector<RepoThreadListRow>>> list(pg::Executor db, RepoId repo_id, const ThreadListFilter& filter,
                                                                      ThreadListSort sort, std::uint32_t page, std::uint32_t per_page);

boost::asio::awaitable<DbResult<std::vector<ThreadReplySummary>>> reply_summaries(pg::Executor db, const std::vector<RepoThreadId>& ids);
boost::asio::awaitable<DbResult<std::vector<ThreadParticipantRow>>> participants_for_threads(pg::Executor db,
                                                                                             const std::vector<RepoThreadId>& ids);
boost::asio::awaitable<DbResult<std::vector<ThreadParticipantRow>>> list_participants(pg::Executor db, RepoThreadId id, std::int64_t limit,
                                                                                      std::int64_t offset);

boost::asio::awaitable<DbResult<std::vector<LinkedThreadRow>>> find_by_link(pg::Executor db, RepoId repo_id, const std::string& path);
boost::asio::awaitable<DbResult<std::vector<LinkedThreadRow>>> find_by_pull_link(pg::Executor db, RepoId repo_id, std::int32_t pull_number);
boost::asio::awaitable<DbResult<std::vector<LinkedThreadRow>>> find_by_commit(pg::Executor db, RepoId repo_id,
                                                                              const std::string& commit_id);

}  // namespace repo_thread
}  // namespace models
