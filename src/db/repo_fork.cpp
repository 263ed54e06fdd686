/*
 * Runs the SQL that stores and reads fork records: lookups, status changes, claims on the
 * background clone, listings and the two creates. Each public function binds its arguments by
 * position to a constant statement and hands it to `fetch`, with read_fork or read_list_row to
 * decode rows, or the name of a boolean column to read. The fork's repository is made before its
 * record, because the record carries that repository's id. Later a server finds pending forks with
 * list_pending_to_resume and takes one over with claim. Marking a fork failed does not free its
 * slug: release_slug is a separate statement on the repository row.
 */
#include "db/repo_fork.hpp"

#include "db/fetch.hpp"
#include "db/repo_sql.hpp"

namespace models::repo_fork {
namespace {

// The twelve columns of a RepoFork over a source aliased `repo_fork` joined with its creator.
#define FORK_COLUMNS                                                                                  \
    "repo_fork.id, repo_fork.uuid, repo_fork.repo_id, repo_fork.upstream_repo_id,\n"                  \
    "  repo_fork.owner_user_id, repo_fork.owner_team_id, repo_fork.created_by_id,\n"                  \
    "  user_.uuid as created_by_uuid, user_.username as created_by_username, repo_fork.created_at,\n" \
    "  repo_fork.status, repo_fork.claimed_by\n"
// Ends with a newline after the join, so a `where` clause can follow directly. The join is an
// inner one: a fork comes back only together with its creator's row.
#define FORK_SELECT "select " FORK_COLUMNS "from repo_fork\njoin user_ on user_.id = repo_fork.created_by_id\n"

// The argument is the id of the fork's repository, not of the fork record; set_status and claim
// take the record's own id instead.
constexpr std::string_view kFindByRepoId = "-- $1 - repo_id\n" FORK_SELECT "where repo_fork.repo_id = $1::bigint";

constexpr std::string_view kFindByUuid = "-- $1 - uuid\n" FORK_SELECT "where repo_fork.uuid = $1::uuid";

// The live fork of an owner: its status named as the partial unique indexes name it ("failed" is the only other
// status), so that they serve the lookup; `status <> 'failed'` would read every fork of the upstream.
constexpr std::string_view kFindByUpstreamAndUser =
    "-- $1 - upstream_repo_id\n"
    "-- $2 - owner_user_id\n" FORK_SELECT
    "where repo_fork.upstream_repo_id = $1::bigint and repo_fork.owner_user_id = $2::bigint\n"
    "  and repo_fork.owner_team_id is null and repo_fork.status in ('pending', 'completed')";

// The user lookup with the owner columns swapped: a team's fork has owner_team_id set and
// owner_user_id null. Both statements need the same status list, or a failed fork would count for
// one kind of owner and not for the other.
constexpr std::string_view kFindByUpstreamAndTeam =
    "-- $1 - upstream_repo_id\n"
    "-- $2 - owner_team_id\n" FORK_SELECT
    "where repo_fork.upstream_repo_id = $1::bigint and repo_fork.owner_team_id = $2::bigint\n"
    "  and repo_fork.owner_user_id is null and repo_fork.status in ('pending', 'completed')";

// The outer select reads the rows returned by the update, not the table: in PostgreSQL a select on
// repo_fork in the same statement would still see the old status. The alias `repo_fork` on the CTE
// is what lets FORK_COLUMNS be reused. claimed_by is left as it was.
constexpr std::string_view kSetStatus =
    "-- $1 - id\n"
    "-- $2 - status\n"
    "with updated as (update repo_fork set status = $2::text where id = $1::bigint returning *)\n"
    "select " FORK_COLUMNS "from updated as repo_fork\njoin user_ on user_.id = repo_fork.created_by_id";

// Claimed forks whatever their age (the claimer tells whether the work is still its own), and unclaimed ones (made
// before forks carried their server) made before $1.
constexpr std::string_view kListPendingToResume = "-- $1 - unclaimed made before\n" FORK_SELECT
                                                  "where repo_fork.status = 'pending'\n"
                                                  "  and (repo_fork.claimed_by is not null or repo_fork.created_at < $1::timestamptz)\n"
                                                  "order by repo_fork.id";

// Compare and set: the claim lands only on a fork still pending whose claim is still the one the caller saw.
constexpr std::string_view kClaim =
    "-- $1 - id\n"
    "-- $2 - claimer\n"
    "-- $3 - claim seen (nullable)\n"
    "with claimed as (update repo_fork set claimed_by = $2::text\n"
    "  where id = $1::bigint and status = 'pending' and claimed_by is not distinct from $3::text returning id)\n"
    "select exists(select 1 from claimed) as claimed";

// Only the flag changes; the slug text stays in the row. Neither the repository's status nor
// whether it is a fork is tested, so the caller must have settled that the fork failed. A repeated
// call answers true again, since the row still matches by id.
constexpr std::string_view kReleaseSlug =
    "-- $1 - fork repo_id\n"
    "with released as (update repo set holds_slug = false where id = $1::bigint returning id)\n"
    "select exists(select 1 from released) as released";

// The id breaks ties between equal times, which gives the rows one fixed order; without it, rows
// of the same time could swap between two pages and be shown twice or not at all.
constexpr std::string_view kListForUpstream =
    "-- $1 - upstream_repo_id\n"
    "-- $2 - limit\n"
    "-- $3 - offset\n" FORK_SELECT
    "where repo_fork.upstream_repo_id = $1::bigint\n"
    "order by repo_fork.created_at desc, repo_fork.id desc\n"
    "limit $2::bigint offset $3::bigint";

// The status is not among the inserted columns, so a new record takes the column's default, as it
// does for uuid and created_at. The callers pass exactly one of $3 and $4 as non-null.
constexpr std::string_view kCreate =
    "-- $1 - repo_id\n"
    "-- $2 - upstream_repo_id\n"
    "-- $3 - owner_user_id (nullable)\n"
    "-- $4 - owner_team_id (nullable)\n"
    "-- $5 - created_by_id\n"
    "-- $6 - claimed_by (nullable)\n"
    "with created as (\n"
    "  insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, owner_team_id, created_by_id, claimed_by)\n"
    "  values ($1::bigint, $2::bigint, $3::bigint, $4::bigint, $5::bigint, $6::text)\n"
    "  returning *)\n"
    "select " FORK_COLUMNS "from created as repo_fork\njoin user_ on user_.id = repo_fork.created_by_id";

// Pages by position in the list rather than by offset, so a fork added at the top between two
// requests does not shift the next page. The pair is compared as a whole: after (10:00, 7), a fork
// of 10:00 with id 5 is listed and one with id 9 is not. The fork's columns carry a `fork_` prefix
// because the repository has its own id, uuid, status and created_at. A null viewer matches no
// membership, and the left join then keeps the row with a null role.
constexpr std::string_view kListRowsForUpstream =
    "-- $1 - upstream_repo_id\n"
    "-- $2 - viewer user id (nullable)\n"
    "-- $3 - limit\n"
    "-- $4 - after created_at (nullable)\n"
    "-- $5 - after fork id (nullable)\n"
    "select repo_fork.id as fork_id, repo_fork.uuid as fork_uuid, repo_fork.status as fork_status, repo_fork.created_at as fork_created_at,\n"
    "  " VOSKARN_REPO_COLUMNS
    ",\n"
    "  team.slug as team_slug, user_.name as creator_name, viewer.role as viewer_role\n"
    "from repo_fork\n"
    "join repo on repo.id = repo_fork.repo_id\n" VOSKARN_REPO_JOINS
    "left join team_member viewer on viewer.team_id = repo.team_id and viewer.user_id = $2::bigint\n"
    "where repo_fork.upstream_repo_id = $1::bigint\n"
    "  and ($4::timestamptz is null or (repo_fork.created_at, repo_fork.id) < ($4::timestamptz, $5::bigint))\n"
    "order by repo_fork.created_at desc, repo_fork.id desc\n"
    "limit $3::bigint";

// Decodes one joined row in two passes: read_repo takes the repository's columns by their plain
// names, then the prefixed fork columns and the extra names are read. A failure in either pass is
// the row's error.
std::expected<ForkListRow, pg::Error> read_list_row(const pg::Row& row) {
    auto repo = repo::read_repo(row);
    if (!repo) return std::unexpected(std::move(repo.error()));
    return pg::decode_row(row, [&](const pg::Row& r) {
        // The repository is moved out of the enclosing variable here, so the lambda can yield a
        // complete row only once.
        return ForkListRow{
            .fork_id = r.get<std::int64_t>("fork_id"),
            .fork_uuid = r.get<pg::Uuid>("fork_uuid"),
            .status = r.get<RepoForkStatus>("fork_status"),
            .created_at = r.get<CreatedAt>("fork_created_at"),
            .repo = std::move(*repo),
            .team_slug = r.get<std::optional<std::string>>("team_slug"),
            .creator_name = r.get<std::string>("creator_name"),
            .viewer_role = r.get<std::optional<TeamMemberRole>>("viewer_role"),
        };
    });
}

// Reads by column name, so a column renamed or dropped in FORK_COLUMNS must change here too; their
// order does not matter. The two owners and the claim are optional because their columns can be
// null.
std::expected<RepoFork, pg::Error> read_fork(const pg::Row& row) {
    return pg::decode_row(row, [](const pg::Row& r) {
        return RepoFork{
            .id = r.get<std::int64_t>("id"),
            .uuid = r.get<pg::Uuid>("uuid"),
            .repo_id = r.get<RepoId>("repo_id"),
            .upstream_repo_id = r.get<RepoId>("upstream_repo_id"),
            .owner_user_id = r.get<std::optional<UserId>>("owner_user_id"),
            .owner_team_id = r.get<std::optional<TeamId>>("owner_team_id"),
            .created_by_id = r.get<UserId>("created_by_id"),
            .created_by_uuid = r.get<UserUuid>("created_by_uuid"),
            .created_by_username = r.get<Username>("created_by_username"),
            .created_at = r.get<CreatedAt>("created_at"),
            .status = r.get<RepoForkStatus>("status"),
            .claimed_by = r.get<std::optional<std::string>>("claimed_by"),
        };
    });
}

}  // namespace

Task<RepoFork> find_by_repo_id(pg::Executor db, RepoId repo_id) { return fetch::one(db, kFindByRepoId, read_fork, repo_id); }

Task<RepoFork> find_by_uuid(pg::Executor db, const pg::Uuid& uuid) { return fetch::one(db, kFindByUuid, read_fork, uuid); }

Task<RepoFork> find_by_upstream_and_user(pg::Executor db, RepoId upstream_repo_id, UserId owner_user_id) {
    return fetch::one(db, kFindByUpstreamAndUser, read_fork, upstream_repo_id, owner_user_id);
}

Task<RepoFork> find_by_upstream_and_team(pg::Executor db, RepoId upstream_repo_id, TeamId owner_team_id) {
    return fetch::one(db, kFindByUpstreamAndTeam, read_fork, upstream_repo_id, owner_team_id);
}

Task<RepoFork> set_status(pg::Executor db, std::int64_t id, RepoForkStatus status) {
    return fetch::one(db, kSetStatus, read_fork, id, status);
}

// The rows are read without a lock, so two servers may get the same fork. Each passes the
// claimed_by it read here to claim as `seen`, and that call decides between them.
Task<std::vector<RepoFork>> list_pending_to_resume(pg::Executor db, DateTime unclaimed_before) {
    return fetch::all(db, kListPendingToResume, read_fork, unclaimed_before);
}

// Suppose two servers both saw the claim "a" and the first writes "b". Under read committed the
// second waits for the row, tests it again, finds "b" instead of "a" and gets false. `is not
// distinct from` makes an absent `seen` match a null claim, which plain `=` would never do.
Task<bool> claim(pg::Executor db, std::int64_t id, const std::string& claimer, const std::optional<std::string>& seen) {
    return fetch::flag(db, kClaim, "claimed", id, claimer, seen);
}

Task<bool> release_slug(pg::Executor db, RepoId fork_repo_id) { return fetch::flag(db, kReleaseSlug, "released", fork_repo_id); }

Task<std::vector<RepoFork>> list_for_upstream(pg::Executor db, RepoId upstream_repo_id, const ListPage& page) {
    return fetch::all(db, kListForUpstream, read_fork, upstream_repo_id, page.limit_plus_one(), page.offset());
}

Task<std::vector<ForkListRow>> list_rows_for_upstream(pg::Executor db, RepoId upstream_repo_id, std::optional<UserId> viewer_id,
                                                      std::int64_t limit, const std::optional<ForkListAfter>& after) {
    // Both stay empty or both are set. When empty, the null time switches the position test off
    // and the list starts at the newest fork.
    std::optional<CreatedAt> after_time;
    std::optional<std::int64_t> after_id;
    if (after) {
        after_time = after->created_at;
        after_id = after->fork_id;
    }
    // The limit goes through unchanged, unlike in list_for_upstream: a caller that wants to know
    // whether more forks follow has to ask for one extra.
    return fetch::all(db, kListRowsForUpstream, read_list_row, upstream_repo_id, viewer_id, limit, after_time, after_id);
}

namespace {

// An empty server id becomes null, not an empty string. The resume listing tells unclaimed forks
// by null: a stored empty string would count as a claim, be listed whatever its age, and not match
// an absent `seen`.
std::optional<std::string> claim_of(const std::string& server_id) {
    if (server_id.empty()) return std::nullopt;
    return server_id;
}

}  // namespace

Task<RepoFork> create_for_user(pg::Executor db, RepoId repo_id, RepoId upstream_repo_id, UserId owner_user_id, UserId created_by_id,
                               const std::string& server_id) {
    // The absent team is still a typed optional, so all six parameters are bound and the one
    // insert statement serves both kinds of owner.
    return fetch::one(db, kCreate, read_fork, repo_id, upstream_repo_id, std::optional<UserId>(owner_user_id), std::optional<TeamId>(),
                      created_by_id, claim_of(server_id));
}

Task<RepoFork> create_for_team(pg::Executor db, RepoId repo_id, RepoId upstream_repo_id, TeamId owner_team_id, UserId created_by_id,
                               const std::string& server_id) {
    return fetch::one(db, kCreate, read_fork, repo_id, upstream_repo_id, std::optional<UserId>(), std::optional<TeamId>(owner_team_id),
                      created_by_id, claim_of(server_id));
}

}  // namespace models::repo_fork
