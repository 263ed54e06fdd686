#pragma once
// Pulls: requests to merge a source branch into a target branch, numbered per target repository, with who
// closed or merged them and, once merged, the commits of the merge. The store enforces no status order;
// callers decide which changes are allowed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/ids.hpp"
#include "db/pending_row.hpp"
#include "db/repo.hpp"
#include "pg/pool.hpp"

namespace models {

struct RepoPull {
    RepoPullId id;
    pg::Uuid uuid;
    RepoId target_repo_id;
    std::string target_ref;
    RepoId source_repo_id;
    // "teams/<team slug>/<repo slug>" or "<creator username>/<repo slug>", read fresh with every row.
    std::string source_repo;
    std::string source_ref;
    std::int32_t number = 0;
    std::string title;
    std::string body;
    UserId created_by_id;
    UserUuid created_by_uuid;
    Username created_by_username;
    RepoPullStatus status{};
    RepoPullVisibility visibility{};
    RepoPullMergeOrigin merge_origin{};
    std::optional<UserId> merged_by_id;
    std::optional<UserUuid> merged_by_uuid;
    std::optional<Username> merged_by_username;
    std::optional<DateTime> merged_at;
    std::optional<std::string> merge_commit_oid;
    std::optional<std::string> source_oid_at_merge;
    std::optional<std::string> target_oid_before_merge;
    std::optional<UserId> closed_by_id;
    std::optional<UserUuid> closed_by_uuid;
    std::optional<Username> closed_by_username;
    std::optional<DateTime> closed_at;
    DateTime created_at;
    DateTime updated_at;
};

struct NewRepoPull {
    RepoId target_repo_id;
    std::string target_ref;
    RepoId source_repo_id;
    std::string source_ref;
    std::string title;
    std::string body;
    UserId created_by_id;
    RepoPullStatus status = RepoPullStatus::Open;
    RepoPullVisibility visibility = RepoPullVisibility::Public;
};

struct RepoPullUpdate {
    std::optional<std::string> target_ref;
    std::optional<std::string> source_ref;
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<RepoPullVisibility> visibility;
};

// A status change. For "merged" the acting user and the commits are recorded (origin "voskarn" when absent),
// for "closed" the acting user; reopening clears only the close data.
struct RepoPullStatusChange {
    RepoPullStatus status{};
    std::optional<UserId> acted_by_id;
    std::optional<std::string> merge_commit_oid;
    std::optional<std::string> source_oid_at_merge;
    std::optional<std::string> target_oid_before_merge;
    std::optional<RepoPullMergeOrigin> merge_origin;
};

struct RepoPullListFilter {
    std::optional<RepoPullStatus> status;
    std::optional<RepoPullVisibility> visibility;
    std::optional<std::string> target_ref;  // exact
    std::optional<std::string> created_by;  // usernames, letter case ignored
    std::optional<std::string> merged_by;
    std::optional<std::string> closed_by;
    // Private pulls show to their author and to maintainers only.
    std::optional<UserId> caller_user_id;
    bool caller_is_maintainer = false;
};

namespace repo_pull {

boost::asio::awaitable<DbResult<RepoPull>> find_by_id(pg::Executor db, RepoPullId id);
boost::asio::awaitable<DbResult<std::vector<RepoPull>>> find_by_ids(pg::Executor db, const std::vector<RepoPullId>& ids);
boost::asio::awaitable<DbResult<RepoPull>> find_by_number(pg::Executor db, RepoId target_repo_id, std::int32_t number);
// Locks the pull's row until the transaction ends; merges are recorded one after the other through it.
boost::asio::awaitable<DbResult<RepoPull>> find_by_number_for_update(pg::Transaction& tx, RepoId target_repo_id, std::int32_t number);
// `find_by_number_for_update` sent with the transaction's next statement rather than in a round of its own
// (pg::Executor::later): that statement runs once the row is locked. `take` gives the locked pull once that
// round was read: NotFound when no pull has the number, the round's failure when the lock failed.
using PendingPull = PendingRow<RepoPull>;
// On a transaction only.
DbResult<PendingPull> find_by_number_for_update_later(pg::Executor tx, RepoId target_repo_id, std::int32_t number);
// Ascending by number, each pull once.
boost::asio::awaitable<DbResult<std::vector<RepoPull>>> find_by_numbers(pg::Executor db, RepoId target_repo_id,
                                                                        const std::vector<std::int32_t>& numbers);
// Open and draft pulls from one source branch, across target repositories.
boost::asio::awaitable<DbResult<std::vector<RepoPull>>> list_open_by_source_ref(pg::Executor db, RepoId source_repo_id,
                                                                                const std::string& source_ref);
// Open and draft pulls into one target branch, its name compared without letter case.
boost::asio::awaitable<DbResult<std::vector<RepoPull>>> list_open_by_target_ref(pg::Executor db, RepoId target_repo_id,
                                                                                const std::string& target_ref);
boost::asio::awaitable<DbResult<std::vector<std::string>>> list_open_target_refs(pg::Executor db, RepoId target_repo_id);
// Pulls whose status is exactly "open" (drafts not counted).
boost::asio::awaitable<DbResult<std::int64_t>> count_open(pg::Executor db, RepoId target_repo_id);
// Newest first, at most per_page + 1 rows.
boost::asio::awaitable<DbResult<std::vector<RepoPull>>> list(pg::Executor db, RepoId target_repo_id, const RepoPullListFilter& filter,
                                                             std::uint32_t page, std::uint32_t per_page);

// Numbers the pull max+1 under a lock on the target repository row, held until the transaction ends.
boost::asio::awaitable<DbResult<RepoPull>> create(pg::Transaction& tx, const NewRepoPull& pull);
// The same, with the standing of the target repository as that lock holds it: who may see the new pull cannot
// change before the commit.
struct CreatedPull {
    RepoPull pull;
    RepoStanding target;
};
boost::asio::awaitable<DbResult<CreatedPull>> create_holding_target(pg::Transaction& tx, const NewRepoPull& pull);
// `locked` is the pull as read under its row lock in this transaction (`find_by_number_for_update`): the answer
// is that pull with the change applied, as a read after it would give.
boost::asio::awaitable<DbResult<RepoPull>> update(pg::Executor db, const RepoPull& locked, const RepoPullUpdate& change);
boost::asio::awaitable<DbResult<RepoPull>> set_status(pg::Executor db, RepoPullId id, const RepoPullStatusChange& change);
// The status change of the faces: the acting user, no merge commits.
boost::asio::awaitable<DbResult<RepoPull>> change_status(pg::Executor db, RepoPullId id, RepoPullStatus status, UserId acted_by_id);

}  // namespace repo_pull
}  // namespace models
