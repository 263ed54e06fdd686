#pragma once
// Teams: the `Team` record with its member and repository counts (computed by every read, never stored),
// the lookups every access rule starts from, team writes under the reserved-slug rule, and the team lists.
// Memberships live in db/team_member.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/pending_row.hpp"
#include "db/ids.hpp"
#include "db/listing.hpp"
#include "pg/pool.hpp"

namespace models {

// A team's own row without its counts: what a write whose answer names no count reads of its team (a member
// write), so that it reads none of the member and repository tables, and no count, not even a zero, can reach
// its caller. Every `Team` is one too.
struct TeamRow {
    TeamId id;  // never serialised
    TeamUuid uuid;
    std::string name;
    TeamSlug slug;  // letter case as stored
    bool is_active = true;
    CreatedAt created_at;
};

struct Team : TeamRow {
    std::int64_t member_count = 0;
    std::int64_t owner_count = 0;
    std::int64_t active_member_count = 0;  // members whose user is active, whatever the role
    std::int64_t repo_count = 0;           // whatever the repositories' status
    std::int64_t active_repo_count = 0;    // repositories whose is_active is set
};

// A team as one user sees it in their team list: without owner_count, with that user's role.
struct TeamWithRole {
    TeamId id;
    TeamUuid uuid;
    std::string name;
    TeamSlug slug;
    bool is_active = true;
    CreatedAt created_at;
    std::int64_t member_count = 0;
    std::int64_t active_member_count = 0;
    std::int64_t repo_count = 0;
    std::int64_t active_repo_count = 0;
    TeamMemberRole member_role = TeamMemberRole::Member;
};

// A team with every count and the listed user's role as stored ("owner", "member"), absent where the user
// is not a member.
struct TeamWithOptionalRole {
    Team team;
    std::optional<std::string> member_role;
};

// Absent fields keep the stored value.
struct TeamChanges {
    std::optional<std::string> name;
    std::optional<std::string> slug;
    std::optional<bool> is_active;
};

// Name and slug searches are case-insensitive substring matches joined by "or"; their "%" and "_" act as
// wildcards, so one search box can pass the same text as both.
struct TeamListFilter {
    std::optional<TeamUuid> uuid;
    std::optional<std::string> name;
    std::optional<std::string> slug;
    std::optional<bool> is_active;
    std::optional<UserUuid> member_uuid;  // teams with a membership of this user, active or not
    std::optional<ListOrder> order;       // "created_at", "member_count" or "repo_count"
};

struct TeamForUserFilter {
    std::optional<TeamUuid> uuid;
    std::optional<std::string> name;
    std::optional<std::string> slug;
    std::optional<bool> is_active;
    std::optional<TeamMemberRole> member_role;  // the listed user's own role
    std::optional<ListOrder> order;
};

namespace team {

template <class T>
using Task = boost::asio::awaitable<DbResult<T>>;

Task<Team> find_by_id(pg::Executor db, TeamId id);
// Ids without a row are skipped and a repeated id yields its team once; an empty list sends no statement.
Task<std::vector<Team>> find_by_ids(pg::Executor db, const std::vector<TeamId>& ids);
Task<Team> find_by_uuid(pg::Executor db, const TeamUuid& uuid);
// Exact, case-sensitive comparison, although slugs are unique without regard to case.
Task<Team> find_by_slug(pg::Executor db, std::string_view slug);
// The same lookups of the row alone, for the writes whose answer carries no count.
Task<TeamRow> find_row_by_slug(pg::Executor db, std::string_view slug);
Task<TeamRow> find_row_by_uuid(pg::Executor db, const TeamUuid& uuid);
// False for a reserved slug (no statement). Otherwise compared with the lower-cased stored slugs, so callers
// pass it lower-cased; inactive teams keep their slugs.
Task<bool> slug_is_available(pg::Executor db, std::string_view team_slug);
// Active teams whose slug equals one of the candidates ignoring case and in which the actor has a
// membership; an empty candidate list sends no statement.
Task<std::vector<Team>> find_member_teams_by_slugs(pg::Executor db, UserId actor_user_id, const std::vector<std::string>& candidate_slugs);

// A reserved slug is Constraint "reserved_team_slug" before any statement.
Task<Team> create(pg::Executor db, std::string_view name, std::string_view slug);
// Only a slug that is given is tested against the reserved names.
Task<Team> update(pg::Executor db, const Team& team, const TeamChanges& changes);

// The same change sent with the transaction's next round (its COMMIT, say) instead of a round of its own, so
// that what goes after it in that round (the change's event) is written while the row is held. It is made
// only while the row still has the name, slug and activity of `seen`: otherwise the statement fails, nothing
// after it in the round runs, and `take` answers NotFound, so what was sent with it on the strength of `seen`
// (see `with_changes`) is never stored. A reserved slug is refused as by `update`, before any statement; a
// slug taken or off the rule is `update`'s refusal, once the round was read.
using PendingUpdate = PendingRowAsSeen<Team>;
DbResult<PendingUpdate> update_later(pg::Executor tx, const Team& seen, const TeamChanges& changes);
// `seen` with `changes` applied: the row as update_later writes it, in every column an event or its
// publication names; the counts stay as `seen` has them.
Team with_changes(Team seen, const TeamChanges& changes);

// Every team. Order: the asked sort, then created_at and id ascending.
Task<std::vector<Team>> list(pg::Executor db, const TeamListFilter& filter, const ListPage& page);
// The teams the user belongs to, with the user's role.
Task<std::vector<TeamWithRole>> list_for_user(pg::Executor db, UserId user_id, const TeamForUserFilter& filter, const ListPage& page);
// As list_for_user, with owner_count and the role as stored text.
Task<std::vector<TeamWithOptionalRole>> list_for_member(pg::Executor db, UserId user_id, const TeamForUserFilter& filter,
                                                        const ListPage& page);
// Every team, with the caller's role where the caller is a member.
Task<std::vector<TeamWithOptionalRole>> list_with_caller_role(pg::Executor db, UserId caller_id, const TeamListFilter& filter,
                                                              const ListPage& page);

// uuid, name, slug, is_active, created_at and the five counts; never the id.
boost::json::object serialize_team(const Team& team);
// uuid, name, slug, is_active, created_at, member_count, active_member_count, repo_count,
// active_repo_count, member_role.
boost::json::object serialize_team_with_role(const TeamWithRole& team);

// Decodes the team columns and counts of the statements above by column name.
std::expected<Team, pg::Error> read_team(const pg::Row& row);

}  // namespace team
}  // namespace models
