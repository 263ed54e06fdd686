#pragma once
// Fork records: which repository was forked from which upstream, who owns the fork (one user or one team),
// who made it, and how far its background clone has come. The fork itself is an ordinary Repo.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/ids.hpp"
#include "db/listing.hpp"
#include "db/repo.hpp"
#include "pg/pool.hpp"

namespace models {

struct RepoFork {
    std::int64_t id = 0;
    pg::Uuid uuid;
    RepoId repo_id;           // the fork
    RepoId upstream_repo_id;  // the repository it was forked from
    // Exactly one of the two is present.
    std::optional<UserId> owner_user_id;
    std::optional<TeamId> owner_team_id;
    UserId created_by_id;
    UserUuid created_by_uuid;
    Username created_by_username;
    CreatedAt created_at;
    RepoForkStatus status = RepoForkStatus::Pending;
    // The server (its id, runtime::server_marks) whose job clones the fork: the one that made it, then
    // any that took it over once its claimer had ended. None for forks made before forks carried their server.
    std::optional<std::string> claimed_by;
};

namespace repo_fork {

template <class T>
using Task = boost::asio::awaitable<DbResult<T>>;

// NotFound when the repository is no fork. Finds pending, completed and failed forks alike.
Task<RepoFork> find_by_repo_id(pg::Executor db, RepoId repo_id);
Task<RepoFork> find_by_uuid(pg::Executor db, const pg::Uuid& uuid);
// The owner's live (pending or completed) fork of the upstream; NotFound when there is none. A failed fork
// does not count: it no longer holds the owner's one fork of that upstream, so a new one may be made.
Task<RepoFork> find_by_upstream_and_user(pg::Executor db, RepoId upstream_repo_id, UserId owner_user_id);
Task<RepoFork> find_by_upstream_and_team(pg::Executor db, RepoId upstream_repo_id, TeamId owner_team_id);
// Any status from any status. NotFound when no row has the id.
Task<RepoFork> set_status(pg::Executor db, std::int64_t id, RepoForkStatus status);

// Claims a pending fork's clone for `claimer` when its claim is still `seen` (none, or a server that ended):
// true when the claim landed, false when the fork is no longer pending or another server claimed it first.
Task<bool> claim(pg::Executor db, std::int64_t id, const std::string& claimer, const std::optional<std::string>& seen);

// A failed fork holds no place: its repository row stays (inactive, listed with the fork) but gives up its
// slug, which a new repository or fork of the same owner may take; lookups by slug no longer find it. False
// when no repository has the id.
Task<bool> release_slug(pg::Executor db, RepoId fork_repo_id);

// The pending forks a server may have to take over, oldest first: every claimed one, and the unclaimed ones made
// before `unclaimed_before`.
Task<std::vector<RepoFork>> list_pending_to_resume(pg::Executor db, DateTime unclaimed_before);

// Every fork of the upstream whatever its status, newest first (equal times: later insert first).
Task<std::vector<RepoFork>> list_for_upstream(pg::Executor db, RepoId upstream_repo_id, const ListPage& page);

// A fork as its upstream's fork list shows it: the fork row's state, the fork's repository, its owner's names
// and the viewer's role in the owning team (none for a personal fork, a visitor, or no membership).
struct ForkListRow {
    std::int64_t fork_id = 0;
    pg::Uuid fork_uuid;
    RepoForkStatus status = RepoForkStatus::Pending;
    CreatedAt created_at;
    Repo repo;
    std::optional<std::string> team_slug;
    std::string creator_name;
    std::optional<TeamMemberRole> viewer_role;
};
// Where a page of the fork list resumes: after the fork of that time and id, in list order.
struct ForkListAfter {
    CreatedAt created_at;
    std::int64_t fork_id = 0;
};
// The upstream's newest `limit` forks (after `after` when given), newest first (equal times: later insert
// first), in one statement.
Task<std::vector<ForkListRow>> list_rows_for_upstream(pg::Executor db, RepoId upstream_repo_id, std::optional<UserId> viewer_id,
                                                      std::int64_t limit, const std::optional<ForkListAfter>& after = std::nullopt);

// New fork records are pending, claimed by `server_id` (the making server's mark; none when empty). A second live fork of one upstream by the same owner is Constraint
// "unique_repo_fork_by_user" / "unique_repo_fork_by_team"; an owner who did not create (or whose team does
// not own) the fork repository "valid_repo_fork_owner_user" / "valid_repo_fork_owner_team".
Task<RepoFork> create_for_user(pg::Executor db, RepoId repo_id, RepoId upstream_repo_id, UserId owner_user_id, UserId created_by_id,
                               const std::string& server_id = {});
Task<RepoFork> create_for_team(pg::Executor db, RepoId repo_id, RepoId upstream_repo_id, TeamId owner_team_id, UserId created_by_id,
                               const std::string& server_id = {});

}  // namespace repo_fork
}  // namespace models
