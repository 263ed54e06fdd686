#pragma once
// Merges in progress: what an in-product merge is about to write to its target branch, committed before the
// branch moves and removed by the transaction that records the pull merged. A row left behind is a merge cut
// off between the two, settled by whoever next touches the pull (or at start).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models::repo_pull_merge_intent {

struct MergeIntent {
    RepoPullId pull_id;
    RepoId target_repo_id;
    std::int32_t pull_number = 0;
    std::string target_ref;
    UserId actor_id;
    std::string target_oid_before;
    std::string merge_commit_oid;
    std::string source_oid;
};

// Kept once per pull and planned commit; recording it again is no fault.
boost::asio::awaitable<DbResult<void>> record(pg::Executor db, const MergeIntent& intent);
// The pull's rows, oldest first.
boost::asio::awaitable<DbResult<std::vector<MergeIntent>>> list_for_pull(pg::Executor db, RepoPullId pull_id);
// The same for the pull `number` of a repository; none when there is no such pull.
boost::asio::awaitable<DbResult<std::vector<MergeIntent>>> list_for_pull_number(pg::Executor db, RepoId target_repo_id,
                                                                                std::int32_t number);
// Removing rows that are not there is no fault.
boost::asio::awaitable<DbResult<void>> clear(pg::Executor db, RepoPullId pull_id);
boost::asio::awaitable<DbResult<void>> clear_one(pg::Executor db, RepoPullId pull_id, const std::string& merge_commit_oid);
// One row (its oldest) of each pull that has any, up to `limit` pulls.
boost::asio::awaitable<DbResult<std::vector<MergeIntent>>> list(pg::Executor db, std::int64_t limit);

// The merge lock of a pull: held by a merge from before it commits its intent until its branch has moved
// (or did not), on the connection it holds for that long, so that nobody settles an intent whose merge is
// still moving the branch. A lock of the session: the holder releases it before the connection goes back to
// the pool, and the server releases it when the connection ends, with the process that held it.
boost::asio::awaitable<DbResult<void>> hold_merge_lock(pg::Executor session, RepoPullId pull_id);
// hold_merge_lock for the pull `number` of a repository, found by the statement that waits for its lock: its id,
// or none (and no lock) when there is no such pull.
boost::asio::awaitable<DbResult<std::optional<RepoPullId>>> hold_merge_lock_by_number(pg::Executor session, RepoId target_repo_id,
                                                                                      std::int32_t number);
boost::asio::awaitable<DbResult<void>> release_merge_lock(pg::Executor session, RepoPullId pull_id);
// The same lock for the rest of a transaction that settles what a merge left: waited for, or taken only when
// free (false: a merge of the pull is moving its branch).
boost::asio::awaitable<DbResult<void>> wait_merge_lock(pg::Executor tx, RepoPullId pull_id);
// The same wait for the pull `number` of a repository, its id read by the statement itself (none is taken when
// there is no such pull), sent ahead of the transaction's next statement, in its round: that statement runs once
// the lock is held, and a failed wait is that round's answer.
DbResult<void> wait_merge_lock_by_number_later(pg::Executor tx, RepoId target_repo_id, std::int32_t number);
boost::asio::awaitable<DbResult<bool>> try_merge_lock(pg::Executor tx, RepoPullId pull_id);

}  // namespace models::repo_pull_merge_intent
