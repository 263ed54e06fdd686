/*
 * Reads pages of repositories: a user's personal ones, a team's by id or slug, those of the teams
 * a user belongs to, or all of them. Each statement is a constant joined at compile time from
 * shared pieces of SQL, and each public function binds its arguments by position and decodes rows
 * with read_repo, or read_repo_with_role where the membership role comes along. An absent filter
 * is bound as null, which switches its condition off, so one statement serves every combination of
 * filters. Some statements drop deleted and inactive rows by themselves and others leave that to
 * the filter. None checks who is asking.
 */
#include "db/repo_list.hpp"

#include "db/fetch.hpp"
#include "db/repo_sql.hpp"

namespace models::repo {
namespace {

// Deleted and inactive repositories are excluded before the filters apply, so a status filter of
// 'deleted' yields nothing. `team_id is null` leaves out team repositories the user created. The
// uuid is $10, after the offset, although its condition stands before those on status and
// visibility.
constexpr std::string_view kListForUser =
    "-- $1 - user_id\n"
    "-- $2 - name (nullable)\n"
    "-- $3 - slug (nullable)\n"
    "-- $4 - status (nullable)\n"
    "-- $5 - visibility (nullable)\n"
    "-- $6 - order_field (nullable)\n"
    "-- $7 - order_direction (nullable)\n"
    "-- $8 - limit_plus_one\n"
    "-- $9 - offset\n"
    "-- $10 - uuid (nullable)\n" VOSKARN_REPO_SELECT
    "where repo.created_by_id = $1::bigint and repo.team_id is null and repo.is_active = true\n"
    "  and repo.status <> 'deleted'\n" VOSKARN_REPO_NAME_SLUG_SEARCH("$2", "$3")
    "  and ($10::uuid is null or repo.uuid = $10::uuid)\n"
    "  and ($4::text is null or repo.status = $4::text)\n"
    "  and ($5::text is null or repo.visibility = $5::text)\n"
    VOSKARN_REPO_ORDER("$6", "$7", "repo.slug") "limit $8::bigint offset $9::bigint";

// The visibility is fixed in the statement rather than taken as a parameter, so no argument can
// widen the list to private repositories.
constexpr std::string_view kListPublicForUser =
    "-- $1 - user_id\n"
    "-- $2 - limit_plus_one\n"
    "-- $3 - offset\n" VOSKARN_REPO_SELECT
    "where repo.created_by_id = $1::bigint and repo.team_id is null and repo.visibility = 'public'\n"
    "  and repo.is_active = true and repo.status <> 'deleted'\n"
    "order by repo.slug asc\n"
    "limit $2::bigint offset $3::bigint";

// The same rows as the public list but with no test on visibility: private repositories are
// included, and it is for the caller to decide who may see them.
constexpr std::string_view kListPersonalBySlug =
    "-- $1 - user_id\n"
    "-- $2 - limit_plus_one\n"
    "-- $3 - offset\n" VOSKARN_REPO_SELECT
    "where repo.created_by_id = $1::bigint and repo.team_id is null\n"
    "  and repo.is_active = true and repo.status <> 'deleted'\n"
    "order by repo.slug asc\n"
    "limit $2::bigint offset $3::bigint";

// When $4 is true the whole bracket holds and every repository of the team is listed; when false,
// a row must be both active and not deleted. The inner join on team loses nothing, since
// `repo.team_id = $1` already rules out personal repositories.
constexpr std::string_view kListAllForTeam =
    "-- $1 - team_id\n"
    "-- $2 - limit_plus_one\n"
    "-- $3 - offset\n"
    "-- $4 - whether deleted and inactive repositories are listed too\n"
    "select " VOSKARN_REPO_COLUMNS
    "from repo\n"
    "join user_ on user_.id = repo.created_by_id\n"
    "join team on team.id = repo.team_id\n"
    "where repo.team_id = $1::bigint\n"
    "  and ($4::bool or (repo.status <> 'deleted' and repo.is_active))\n"
    "order by repo.slug asc\n"
    "limit $2::bigint offset $3::bigint";

// Unlike the list for a user, nothing is hidden by default: with no filter set, deleted and
// inactive repositories are listed too. A caller that wants only live ones must set is_active and
// status.
constexpr std::string_view kListForTeam =
    "-- $1 - team_id\n"
    "-- $2 - uuid (nullable)\n"
    "-- $3 - name (nullable)\n"
    "-- $4 - slug (nullable)\n"
    "-- $5 - is_active (nullable)\n"
    "-- $6 - status (nullable)\n"
    "-- $7 - visibility (nullable)\n"
    "-- $8 - order_field (nullable)\n"
    "-- $9 - order_direction (nullable)\n"
    "-- $10 - limit_plus_one\n"
    "-- $11 - offset\n"
    "select " VOSKARN_REPO_COLUMNS
    "from repo\n"
    "join user_ on user_.id = repo.created_by_id\n"
    "join team on team.id = repo.team_id\n"
    "where repo.team_id = $1::bigint\n"
    "  and ($2::uuid is null or repo.uuid = $2::uuid)\n" VOSKARN_REPO_NAME_SLUG_SEARCH("$3", "$4")
    "  and ($5::bool is null or repo.is_active = $5::bool)\n"
    "  and ($6::text is null or repo.status = $6::text)\n"
    "  and ($7::text is null or repo.visibility = $7::text)\n"
    VOSKARN_REPO_ORDER("$8", "$9", "repo.id") "limit $10::bigint offset $11::bigint";

// Has no owner condition, so with an empty filter it pages through every repository, personal and
// team, private, inactive and deleted ones included.
constexpr std::string_view kListAll =
    "-- $1 - uuid (nullable)\n"
    "-- $2 - name (nullable)\n"
    "-- $3 - slug (nullable)\n"
    "-- $4 - is_active (nullable)\n"
    "-- $5 - status (nullable)\n"
    "-- $6 - visibility (nullable)\n"
    "-- $7 - order_field (nullable)\n"
    "-- $8 - order_direction (nullable)\n"
    "-- $9 - limit_plus_one\n"
    "-- $10 - offset\n" VOSKARN_REPO_SELECT
    "where ($1::uuid is null or repo.uuid = $1::uuid)\n" VOSKARN_REPO_NAME_SLUG_SEARCH("$2", "$3")
    "  and ($4::bool is null or repo.is_active = $4::bool)\n"
    "  and ($5::text is null or repo.status = $5::text)\n"
    "  and ($6::text is null or repo.visibility = $6::text)\n"
    VOSKARN_REPO_ORDER("$7", "$8", "repo.id") "limit $9::bigint offset $10::bigint";

// Starts from the user's memberships, so each repository comes with the role the user holds in its
// team. The user test stands in a join condition, which for an inner join selects the same rows as
// in `where`. With skip_deleted on, a status filter of 'deleted' matches nothing; inactive
// repositories are hidden only by the is_active filter.
constexpr std::string_view kListTeamReposForUser =
    "-- $1 - user_id\n"
    "-- $2 - uuid (nullable)\n"
    "-- $3 - name (nullable)\n"
    "-- $4 - slug (nullable)\n"
    "-- $5 - team_uuid (nullable)\n"
    "-- $6 - is_active (nullable)\n"
    "-- $7 - status (nullable)\n"
    "-- $8 - visibility (nullable)\n"
    "-- $9 - member_role (nullable)\n"
    "-- $10 - order_field (nullable)\n"
    "-- $11 - order_direction (nullable)\n"
    "-- $12 - limit_plus_one\n"
    "-- $13 - offset\n"
    "-- $14 - skip_deleted\n"
    "select " VOSKARN_REPO_COLUMNS ", team_member.role as member_role\n"
    "from team_member\n"
    "join team on team.id = team_member.team_id\n"
    "join repo on repo.team_id = team.id and team_member.user_id = $1::bigint\n"
    "join user_ on user_.id = repo.created_by_id\n"
    "where ($2::uuid is null or repo.uuid = $2::uuid)\n" VOSKARN_REPO_NAME_SLUG_SEARCH("$3", "$4")
    "  and ($5::uuid is null or team.uuid = $5::uuid)\n"
    "  and ($6::bool is null or repo.is_active = $6::bool)\n"
    "  and ($7::text is null or repo.status = $7::text)\n"
    "  and ($8::text is null or repo.visibility = $8::text)\n"
    "  and ($9::text is null or team_member.role = $9::text)\n"
    "  and (not $14::bool or repo.status <> 'deleted')\n"
    VOSKARN_REPO_ORDER("$10", "$11", "repo.id") "limit $12::bigint offset $13::bigint";

// Ends inside the `where` clause after a newline, so a statement may go on with a further `and` or
// straight with `order by`. It fixes $1 as the team's slug, compared exactly, so statements built
// on it number their own parameters from $2.
#define VOSKARN_REPO_BY_TEAM_SLUG                   \
    "select " VOSKARN_REPO_COLUMNS                  \
    "from repo\n"                                   \
    "join user_ on user_.id = repo.created_by_id\n" \
    "join team on team.id = repo.team_id\n"         \
    "where team.slug = $1::text and repo.is_active = true and repo.status <> 'deleted'\n"

// Lists the team's repositories of any visibility and does not look at membership, so the caller
// has to know that the reader may see private ones.
constexpr std::string_view kListForTeamSlug =
    "-- $1 - team_slug\n"
    "-- $2 - limit_plus_one\n"
    "-- $3 - offset\n" VOSKARN_REPO_BY_TEAM_SLUG
    "order by repo.slug asc\n"
    "limit $2::bigint offset $3::bigint";

// The added `and` continues the macro's `where` clause and must stay ahead of `order by`.
constexpr std::string_view kListPublicForTeamSlug =
    "-- $1 - team_slug\n"
    "-- $2 - limit_plus_one\n"
    "-- $3 - offset\n" VOSKARN_REPO_BY_TEAM_SLUG
    "  and repo.visibility = 'public'\n"
    "order by repo.slug asc\n"
    "limit $2::bigint offset $3::bigint";

// read_repo picks its columns by name, so the extra role column does not disturb it. The role is
// not optional in the result: it comes from an inner-joined membership row, which exists for each
// repository listed. Either decoding failure is returned as the row's error.
std::expected<RepoWithRole, pg::Error> read_repo_with_role(const pg::Row& row) {
    auto repo = read_repo(row);
    if (!repo) return std::unexpected(std::move(repo.error()));
    auto role = row.try_get<TeamMemberRole>("member_role");
    if (!role) return std::unexpected(std::move(role.error()));
    return RepoWithRole{std::move(*repo), *role};
}

}  // namespace

Task<std::vector<Repo>> list_for_user(pg::Executor db, UserId user_id, const UserRepoListFilter& f, const ListPage& page) {
    auto order = order_params(f.order);
    return fetch::all(db, kListForUser, read_repo, user_id, substring_pattern(f.name), substring_pattern(f.slug), f.status, f.visibility,
                      order.field, order.direction, page.limit_plus_one(), page.offset(), f.uuid);
}

// Nothing here cuts the result down to the page: up to page.limit_plus_one() rows come back, and
// the same holds for the other lists below.
Task<std::vector<Repo>> list_public_for_user(pg::Executor db, UserId user_id, const ListPage& page) {
    return fetch::all(db, kListPublicForUser, read_repo, user_id, page.limit_plus_one(), page.offset());
}

Task<std::vector<Repo>> list_personal_by_slug(pg::Executor db, UserId user_id, const ListPage& page) {
    return fetch::all(db, kListPersonalBySlug, read_repo, user_id, page.limit_plus_one(), page.offset());
}

// `with_gone` is bound as $4, after the offset; passing true lifts both the deleted and the
// inactive test, and there is no way to lift just one.
Task<std::vector<Repo>> list_all_for_team(pg::Executor db, TeamId team_id, const ListPage& page, bool with_gone) {
    return fetch::all(db, kListAllForTeam, read_repo, team_id, page.limit_plus_one(), page.offset(), with_gone);
}

// Here the uuid is $2, ahead of the name and slug patterns, unlike in list_for_user. Moving an
// argument means renumbering the statement as well.
Task<std::vector<Repo>> list_for_team(pg::Executor db, TeamId team_id, const RepoListFilter& f, const ListPage& page) {
    auto order = order_params(f.order);
    return fetch::all(db, kListForTeam, read_repo, team_id, f.uuid, substring_pattern(f.name), substring_pattern(f.slug), f.is_active,
                      f.status, f.visibility, order.field, order.direction, page.limit_plus_one(), page.offset());
}

// Takes the same filter type as list_for_team, but with no team id in front each parameter's
// number is one lower: the uuid is $1 here and $2 there.
Task<std::vector<Repo>> list_all(pg::Executor db, const RepoListFilter& f, const ListPage& page) {
    auto order = order_params(f.order);
    return fetch::all(db, kListAll, read_repo, f.uuid, substring_pattern(f.name), substring_pattern(f.slug), f.is_active, f.status,
                      f.visibility, order.field, order.direction, page.limit_plus_one(), page.offset());
}

// f.team_uuid narrows the result to one team and f.member_role to teams where the user holds that
// role; both apply on top of the membership join, so neither can reach a team the user is not in.
Task<std::vector<RepoWithRole>> list_team_repos_for_user(pg::Executor db, UserId user_id, const TeamRepoListFilter& f,
                                                         const ListPage& page) {
    auto order = order_params(f.order);
    return fetch::all(db, kListTeamReposForUser, read_repo_with_role, user_id, f.uuid, substring_pattern(f.name), substring_pattern(f.slug),
                      f.team_uuid, f.is_active, f.status, f.visibility, f.member_role, order.field, order.direction, page.limit_plus_one(),
                      page.offset(), f.skip_deleted);
}

// An unknown slug and a team with no live repositories both match no rows, so a caller that must
// tell them apart has to look the team up itself.
Task<std::vector<Repo>> list_for_team_slug(pg::Executor db, std::string_view team_slug, const ListPage& page) {
    return fetch::all(db, kListForTeamSlug, read_repo, team_slug, page.limit_plus_one(), page.offset());
}

Task<std::vector<Repo>> list_public_for_team_slug(pg::Executor db, std::string_view team_slug, const ListPage& page) {
    return fetch::all(db, kListPublicForTeamSlug, read_repo, team_slug, page.limit_plus_one(), page.offset());
}

}  // namespace models::repo
