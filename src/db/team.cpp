/*
 * Reads and writes teams in PostgreSQL and turns the rows into records and JSON. The statements
 * are string constants glued together from shared macros, and the readers pick columns out of the
 * rows by name, so a statement and its reader must agree on those names. A call first settles what
 * needs no database, such as a reserved slug or an empty list, then hands a statement, a reader
 * and the arguments in $1, $2 order to the fetch helpers. update_later instead queues its
 * statement on the transaction and returns a pending result. No state is kept between calls.
 */
#include "db/team.hpp"

#include "base/time.hpp"
#include "core/validation.hpp"
#include "db/fetch.hpp"

namespace models::team {
namespace {

// The team columns and its five counts, over a source aliased `team`; each statement below adds its filter.
// The counts come from two lateral aggregates so they describe the database as the statement saw it.
#define TEAM_COLUMNS                                                               \
    "team.id, team.uuid, team.name, team.slug, team.is_active, team.created_at,\n" \
    "  coalesce(members.member_count, 0)::bigint as member_count,\n"               \
    "  coalesce(members.owner_count, 0)::bigint as owner_count,\n"                 \
    "  coalesce(members.active_member_count, 0)::bigint as active_member_count,\n" \
    "  coalesce(repos.repo_count, 0)::bigint as repo_count,\n"                     \
    "  coalesce(repos.active_repo_count, 0)::bigint as active_repo_count\n"
// Two separate subqueries, because joining members and repositories in one would multiply them: 3
// members and 4 repositories would give 12 rows and a count of 12 for both. An aggregate without
// "group by" yields exactly one row even over nothing, so these joins neither drop nor repeat a
// team. Both refer to team.id, so whatever stands before them must be aliased `team`.
#define TEAM_COUNT_JOINS                                                                             \
    "left join lateral (\n"                                                                          \
    "  select count(*) as member_count,\n"                                                           \
    "         count(*) filter (where team_member.role = 'owner') as owner_count,\n"                  \
    "         count(*) filter (where user_.is_active) as active_member_count\n"                      \
    "  from team_member join user_ on user_.id = team_member.user_id\n"                              \
    "  where team_member.team_id = team.id\n"                                                        \
    ") members on true\n"                                                                            \
    "left join lateral (\n"                                                                          \
    "  select count(*) as repo_count, count(*) filter (where repo.is_active) as active_repo_count\n" \
    "  from repo where repo.team_id = team.id\n"                                                     \
    ") repos on true\n"
// Ends after the joins with a line break, so a statement can append its "where" directly. A
// further join would have to come before TEAM_COUNT_JOINS, as in kListWithCallerRole, which is why
// that one is put together by hand.
#define TEAM_SELECT "select " TEAM_COLUMNS "from team\n" TEAM_COUNT_JOINS

// Name and slug searches of the lists: "or" of the texts that are given, none given passes every team.
#define TEAM_NAME_SLUG_SEARCH(name, slug)                             \
    "  and ((" name "::text is null and " slug                        \
    "::text is null)\n"                                               \
    "       or (" name "::text is not null and team.name ilike " name \
    "::text)\n"                                                       \
    "       or (" slug "::text is not null and team.slug ilike " slug "::text))\n"

// The sorts the team lists know, then their fixed tie-breakers.
#define TEAM_ORDER(field, dir)                              \
    "order by\n"                                            \
    "  case when " field "::text = 'created_at' and " dir   \
    "::text = 'asc' then team.created_at end asc,\n"        \
    "  case when " field "::text = 'created_at' and " dir   \
    "::text = 'desc' then team.created_at end desc,\n"      \
    "  case when " field "::text = 'member_count' and " dir \
    "::text = 'asc' then members.member_count end asc,\n"   \
    "  case when " field "::text = 'member_count' and " dir \
    "::text = 'desc' then members.member_count end desc,\n" \
    "  case when " field "::text = 'repo_count' and " dir   \
    "::text = 'asc' then repos.repo_count end asc,\n"       \
    "  case when " field "::text = 'repo_count' and " dir   \
    "::text = 'desc' then repos.repo_count end desc,\n"     \
    "  team.created_at asc, team.id asc\n"

// The parameter note is an SQL comment inside the statement, so its "\n" must stay: without it the
// "select" would become part of the comment.
constexpr std::string_view kFindById = "-- $1 - id\n" TEAM_SELECT "where team.id = $1::bigint";

// There is no "order by", so the teams come back in no promised order; a caller that needs the
// order of its ids must match them up by id.
constexpr std::string_view kFindByIds = "-- $1 - team_ids\n" TEAM_SELECT "where team.id = any($1::bigint[])";

constexpr std::string_view kFindByUuid = "-- $1 - uuid\n" TEAM_SELECT "where team.uuid = $1::uuid";

constexpr std::string_view kFindBySlug = "-- $1 - slug\n" TEAM_SELECT "where team.slug = $1::text";

// The row alone: no count is read, so a team of thousands is found as fast as an empty one.
#define TEAM_ROW_SELECT "select team.id, team.uuid, team.name, team.slug, team.is_active, team.created_at\nfrom team\n"

// Lacks the count columns that read_team asks for by name, so this statement and the next go with
// read_team_row.
constexpr std::string_view kFindRowBySlug = "-- $1 - slug\n" TEAM_ROW_SELECT "where team.slug = $1::text";

constexpr std::string_view kFindRowByUuid = "-- $1 - uuid\n" TEAM_ROW_SELECT "where team.uuid = $1::uuid";

// Only the stored side is lower-cased. With "Acme" stored, "acme" is found to be in use, while
// "Acme" is compared with "acme" and is not. No filter on is_active, so the slug of an inactive
// team counts as taken.
constexpr std::string_view kSlugInUse =
    "-- $1 - team_slug\n"
    "select exists(select 1 from team where lower(slug) = $1::text) as is_in_use";

// Here both sides are lower-cased, so candidates may come in any letter case. Membership is tested
// with "exists" and the slug with "any", not with joins, so a candidate given twice, or as both
// "Core" and "core", still yields its team once.
constexpr std::string_view kFindMemberTeamsBySlugs =
    "-- $1 - actor_user_id\n"
    "-- $2 - candidate team slugs\n"
    "--\n"
    "-- Returns teams whose slug is in $2 and where the actor is a member.\n" TEAM_SELECT
    "where team.is_active = true\n"
    "  and lower(team.slug) = any(select lower(unnest($2::text[])))\n"
    "  and exists(select 1 from team_member where team_member.team_id = team.id and team_member.user_id = $1::bigint)";

// A team this statement inserts has no member and no repository yet (nothing else can name it before it is
// committed), so its counts are zeros rather than two aggregates over the member and repository tables.
constexpr std::string_view kCreate =
    "-- $1 - name\n"
    "-- $2 - slug\n"
    "with created as (insert into team (name, slug) values ($1::text, $2::text) returning *)\n"
    "select id, uuid, name, slug, is_active, created_at, 0::bigint as member_count, 0::bigint as owner_count,\n"
    "  0::bigint as active_member_count, 0::bigint as repo_count, 0::bigint as active_repo_count\n"
    "from created";

// A null parameter falls through coalesce to the stored value, so with only $2 given the slug and
// activity stay as they are. The outer select must read from `updated`: in PostgreSQL a select on
// the team table in the same statement would still see the row as it was before the update. The
// alias `team` lets the shared columns and joins work on it. An id without a row gives no row
// back.
constexpr std::string_view kUpdate =
    "-- $1 - id\n"
    "-- $2 - name (nullable)\n"
    "-- $3 - slug (nullable)\n"
    "-- $4 - is_active (nullable)\n"
    "with updated as (\n"
    "  update team set name = coalesce($2::text, name), slug = coalesce($3::text, slug),\n"
    "                  is_active = coalesce($4::bool, is_active)\n"
    "  where id = $1::bigint returning *)\n"
    "select " TEAM_COLUMNS "from updated as team\n" TEAM_COUNT_JOINS;

// A change sent ahead of what rides on the row being as it was read (its event): a row whose name, slug or
// activity changed since gets a null slug, which the table refuses (not null) before its slug rule and its
// unique index, so the statement fails and nothing sent after it in its round runs. Every other value the
// statement sets is never null.
constexpr std::string_view kUpdateAsSeen =
    "-- $1 - id\n"
    "-- $2 - name (nullable)\n"
    "-- $3 - slug (nullable)\n"
    "-- $4 - is_active (nullable)\n"
    "-- $5 - name as read\n"
    "-- $6 - slug as read\n"
    "-- $7 - is_active as read\n"
    "with updated as (\n"
    "  update team set name = coalesce($2::text, name),\n"
    "                  slug = case when name = $5::text and slug = $6::text and is_active = $7::bool\n"
    "                              then coalesce($3::text, slug) end,\n"
    "                  is_active = coalesce($4::bool, is_active)\n"
    "  where id = $1::bigint returning *)\n"
    "select " TEAM_COLUMNS "from updated as team\n" TEAM_COUNT_JOINS;

// The sorts of TEAM_ORDER over a team row alone: a count is worked out only when it is the sort, so a page is
// chosen before any team's counts are read.
#define TEAM_PAGE_ORDER(field, dir)                                                          \
    "order by\n"                                                                             \
    "  case when " field "::text = 'created_at' and " dir                                    \
    "::text = 'asc' then team.created_at end asc,\n"                                         \
    "  case when " field "::text = 'created_at' and " dir                                    \
    "::text = 'desc' then team.created_at end desc,\n"                                       \
    "  case when " field "::text = 'member_count' and " dir                                  \
    "::text = 'asc'\n"                                                                       \
    "       then (select count(*) from team_member m where m.team_id = team.id) end asc,\n"  \
    "  case when " field "::text = 'member_count' and " dir                                  \
    "::text = 'desc'\n"                                                                      \
    "       then (select count(*) from team_member m where m.team_id = team.id) end desc,\n" \
    "  case when " field "::text = 'repo_count' and " dir                                    \
    "::text = 'asc'\n"                                                                       \
    "       then (select count(*) from repo where repo.team_id = team.id) end asc,\n"        \
    "  case when " field "::text = 'repo_count' and " dir                                    \
    "::text = 'desc'\n"                                                                      \
    "       then (select count(*) from repo where repo.team_id = team.id) end desc,\n"       \
    "  team.created_at asc, team.id asc\n"

// Every team: the page is cut first and only its teams are counted, so a thousand teams cost one page of counts.
constexpr std::string_view kList =
    "-- $1 - uuid (nullable)\n"
    "-- $2 - name (nullable)\n"
    "-- $3 - slug (nullable)\n"
    "-- $4 - is_active (nullable)\n"
    "-- $5 - member_uuid (nullable)\n"
    "-- $6 - order_field (nullable)\n"
    "-- $7 - order_direction (nullable)\n"
    "-- $8 - limit\n"
    "-- $9 - offset\n"
    "with page as (\n"
    "  select team.* from team\n"
    "  where ($1::uuid is null or team.uuid = $1::uuid)\n" TEAM_NAME_SLUG_SEARCH("$2", "$3")
    "    and ($4::bool is null or team.is_active = $4::bool)\n"
    "    and ($5::uuid is null or exists(select 1 from team_member join user_ on user_.id = team_member.user_id\n"
    "                                    where team_member.team_id = team.id and user_.uuid = $5::uuid))\n"
    "  " TEAM_PAGE_ORDER("$6", "$7") "  limit $8::bigint offset $9::bigint\n"
    ")\n"
    "select " TEAM_COLUMNS "from page as team\n" TEAM_COUNT_JOINS TEAM_ORDER("$6", "$7");

// list_for_user and list_for_member: the teams joined to the listed user's own membership row. The page is
// cut first and only its teams are counted: a user in a thousand teams costs one page of counts.
constexpr std::string_view kListForUser =
    "-- $1 - user_id\n"
    "-- $2 - uuid (nullable)\n"
    "-- $3 - name (nullable)\n"
    "-- $4 - slug (nullable)\n"
    "-- $5 - is_active (nullable)\n"
    "-- $6 - member_role (nullable)\n"
    "-- $7 - order_field (nullable)\n"
    "-- $8 - order_direction (nullable)\n"
    "-- $9 - limit\n"
    "-- $10 - offset\n"
    "with page as (\n"
    "  select team.*, me.role as member_role\n"
    "  from team\n"
    "  join team_member me on me.team_id = team.id and me.user_id = $1::bigint\n"
    "  where ($2::uuid is null or team.uuid = $2::uuid)\n" TEAM_NAME_SLUG_SEARCH("$3", "$4")
    "    and ($5::bool is null or team.is_active = $5::bool)\n"
    "    and ($6::text is null or me.role = $6::text)\n"
    "  " TEAM_PAGE_ORDER("$7", "$8") "  limit $9::bigint offset $10::bigint\n"
    ")\n"
    "select " TEAM_COLUMNS ", team.member_role\n"
    "from page as team\n" TEAM_COUNT_JOINS TEAM_ORDER("$7", "$8");

// The caller's id stands in the "on" of the left join, not in the "where": a team the caller does
// not belong to keeps its row with a null member_role, whereas a "where" test would drop it. $6 is
// independent of the caller and narrows the list to teams of some other user. Unlike kList and
// kListForUser there is no page subquery: the counts are joined to the matching teams first, then
// the sort and the limit apply.
constexpr std::string_view kListWithCallerRole =
    "-- $1 - caller user_id\n"
    "-- $2 - uuid (nullable)\n"
    "-- $3 - name (nullable)\n"
    "-- $4 - slug (nullable)\n"
    "-- $5 - is_active (nullable)\n"
    "-- $6 - member_uuid (nullable)\n"
    "-- $7 - order_field (nullable)\n"
    "-- $8 - order_direction (nullable)\n"
    "-- $9 - limit\n"
    "-- $10 - offset\n"
    "select " TEAM_COLUMNS ", me.role as member_role\n"
    "from team\n"
    "left join team_member me on me.team_id = team.id and me.user_id = $1::bigint\n" TEAM_COUNT_JOINS
    "where ($2::uuid is null or team.uuid = $2::uuid)\n" TEAM_NAME_SLUG_SEARCH("$3", "$4")
    "  and ($5::bool is null or team.is_active = $5::bool)\n"
    "  and ($6::uuid is null or exists(select 1 from team_member join user_ on user_.id = team_member.user_id\n"
    "                                  where team_member.team_id = team.id and user_.uuid = $6::uuid))\n"
    TEAM_ORDER("$7", "$8") "limit $9::bigint offset $10::bigint";

// For rows of kListForUser, whose inner join gives every team a membership row, so the role is
// read as a required value. An error in the team columns is returned before the role is looked at.
std::expected<TeamWithRole, pg::Error> read_team_with_role(const pg::Row& row) {
    auto team = read_team(row);
    if (!team) return std::unexpected(std::move(team.error()));
    auto role = row.try_get<TeamMemberRole>("member_role");
    if (!role) return std::unexpected(std::move(role.error()));
    // TeamWithRole is not derived from Team, so the fields are carried over one by one; a new
    // field that this list should show has to be added here too. owner_count is decoded by
    // read_team but dropped here, as the type has no place for it.
    return TeamWithRole{
        .id = team->id,
        .uuid = team->uuid,
        .name = std::move(team->name),
        .slug = std::move(team->slug),
        .is_active = team->is_active,
        .created_at = team->created_at,
        .member_count = team->member_count,
        .active_member_count = team->active_member_count,
        .repo_count = team->repo_count,
        .active_repo_count = team->active_repo_count,
        .member_role = *role,
    };
}

// Accepts a null member_role, which kListWithCallerRole yields for teams the caller is not in. The
// role stays plain text and is not turned into a TeamMemberRole, so this reader also fits
// kListForUser, where the role is present.
std::expected<TeamWithOptionalRole, pg::Error> read_team_with_optional_role(const pg::Row& row) {
    auto team = read_team(row);
    if (!team) return std::unexpected(std::move(team.error()));
    auto role = row.try_get<std::optional<std::string>>("member_role");
    if (!role) return std::unexpected(std::move(role.error()));
    return TeamWithOptionalRole{std::move(*team), std::move(*role)};
}

// Shared by create, update and update_later, so all three refuse with the same constraint name and
// before anything is sent. slug_is_available asks the same question but answers false instead of
// failing.
DbResult<void> refuse_reserved(std::string_view slug) {
    if (core::validation::is_reserved_team_slug(slug)) return std::unexpected(DbError::constraint("reserved_team_slug"));
    return {};
}

// The keys both serialized team forms start with.
boost::json::object serialized_head(const TeamUuid& uuid, const std::string& name, const TeamSlug& slug, bool is_active,
                                    const CreatedAt& created_at) {
    // A Boost.JSON object keeps its keys in insertion order, so these five come first in both
    // forms and the counts follow. The internal id is not passed in, so it cannot end up in the
    // output.
    boost::json::object o;
    o["uuid"] = uuid.to_string();
    o["name"] = name;
    o["slug"] = slug.value;
    o["is_active"] = is_active;
    o["created_at"] = base::time::format_rfc3339(created_at.value);
    return o;
}

// Turns the role filter into the text that the statement compares with me.role. No role stays
// absent, and a null $6 in kListForUser lets every role through.
std::optional<std::string> role_word(const std::optional<TeamMemberRole>& role) {
    if (!role) return std::nullopt;
    return std::string(word(*role));
}

// The part that TeamRow and Team have in common. get returns plain values with no error to test,
// so both users call this inside pg::decode_row, which gives the result its error side. Columns
// are found by name, so their order in the select does not matter.
TeamRow row_of(const pg::Row& r) {
    return TeamRow{
        .id = r.get<TeamId>("id"),
        .uuid = r.get<TeamUuid>("uuid"),
        .name = r.get<std::string>("name"),
        .slug = r.get<TeamSlug>("slug"),
        .is_active = r.get<bool>("is_active"),
        .created_at = r.get<CreatedAt>("created_at"),
    };
}

std::expected<TeamRow, pg::Error> read_team_row(const pg::Row& row) { return pg::decode_row(row, row_of); }

}  // namespace

// Needs all five count columns under exactly these names, even where they are constant zeros as in
// kCreate. A statement that leaves one out cannot use this reader.
std::expected<Team, pg::Error> read_team(const pg::Row& row) {
    return pg::decode_row(row, [](const pg::Row& r) {
        // The braces fill the TeamRow base of the aggregate; the counts start at their default
        // zeros and are then set one by one.
        Team team{row_of(r)};
        team.member_count = r.get<std::int64_t>("member_count");
        team.owner_count = r.get<std::int64_t>("owner_count");
        team.active_member_count = r.get<std::int64_t>("active_member_count");
        team.repo_count = r.get<std::int64_t>("repo_count");
        team.active_repo_count = r.get<std::int64_t>("active_repo_count");
        return team;
    });
}

// The lookups come in pairs of statement and reader: those built on TEAM_SELECT use read_team, and
// those built on TEAM_ROW_SELECT use read_team_row.
Task<Team> find_by_id(pg::Executor db, TeamId id) { return fetch::one(db, kFindById, read_team, id); }

Task<std::vector<Team>> find_by_ids(pg::Executor db, const std::vector<TeamId>& ids) {
    if (ids.empty()) co_return std::vector<Team>{};
    co_return co_await fetch::all(db, kFindByIds, read_team, ids);
}

Task<Team> find_by_uuid(pg::Executor db, const TeamUuid& uuid) { return fetch::one(db, kFindByUuid, read_team, uuid); }

Task<Team> find_by_slug(pg::Executor db, std::string_view slug) { return fetch::one(db, kFindBySlug, read_team, slug); }

Task<TeamRow> find_row_by_slug(pg::Executor db, std::string_view slug) { return fetch::one(db, kFindRowBySlug, read_team_row, slug); }

Task<TeamRow> find_row_by_uuid(pg::Executor db, const TeamUuid& uuid) { return fetch::one(db, kFindRowByUuid, read_team_row, uuid); }

// The answer holds only for the moment of the statement: another transaction may take the slug
// before the caller writes. The table's unique index has the last word, so a later create or
// update can still be refused.
Task<bool> slug_is_available(pg::Executor db, std::string_view team_slug) {
    if (core::validation::is_reserved_team_slug(team_slug)) co_return false;
    auto in_use = co_await fetch::flag(db, kSlugInUse, "is_in_use", team_slug);
    if (!in_use) co_return std::unexpected(std::move(in_use.error()));
    co_return !*in_use;
}

// The actor goes first because it is $1 in the statement. As with find_by_ids, the result has no
// promised order and need not follow the candidates.
Task<std::vector<Team>> find_member_teams_by_slugs(pg::Executor db, UserId actor_user_id, const std::vector<std::string>& candidate_slugs) {
    if (candidate_slugs.empty()) co_return std::vector<Team>{};
    co_return co_await fetch::all(db, kFindMemberTeamsBySlugs, read_team, actor_user_id, candidate_slugs);
}

// Only the name and slug are sent; the id, uuid, activity and creation time are set by the table
// and come back through "returning", so the caller gets the complete record without a second read.
Task<Team> create(pg::Executor db, std::string_view name, std::string_view slug) {
    if (auto ok = refuse_reserved(slug); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return co_await fetch::one(db, kCreate, read_team, name, slug);
}

// Uses `team` for its id alone. Its other fields are not compared with the row, so a change made
// since it was read does not stop this write: fields given here overwrite it, and fields left out
// keep the newer value. update_later is the form that insists on the row being unchanged.
Task<Team> update(pg::Executor db, const Team& team, const TeamChanges& changes) {
    if (changes.slug) {
        if (auto ok = refuse_reserved(*changes.slug); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    co_return co_await fetch::one(db, kUpdate, read_team, team.id, changes.name, changes.slug, changes.is_active);
}

// Nothing has been written when this returns. Success means only that the statement is queued;
// whether the row was changed is learned from the PendingUpdate after the round has run.
DbResult<PendingUpdate> update_later(pg::Executor tx, const Team& seen, const TeamChanges& changes) {
    if (changes.slug) {
        if (auto ok = refuse_reserved(*changes.slug); !ok) return std::unexpected(std::move(ok.error()));
    }
    // The first four arguments are the change, the last three the row as read, in the order $1 to
    // $7. Suppose `seen` has the name "Core" and the row was renamed "Platform" meanwhile: the
    // "case" finds no match and has no "else", so the slug becomes null and the table refuses the
    // row. This happens even when the change touches only is_active. Swapping a new and a seen
    // value would defeat the comparison.
    auto later =
        tx.later(kUpdateAsSeen, seen.id, changes.name, changes.slug, changes.is_active, seen.name, seen.slug.value, seen.is_active);
    // This error concerns the queueing itself, so there is no pending result to hand out.
    if (!later) return db_fail(std::move(later.error()));
    return PendingUpdate(std::move(*later), read_team);
}

// Follows the same rule as the coalesce calls in kUpdateAsSeen, and the two must be kept in step,
// or an event would describe a row that was not stored. With `seen` named "Core" with slug "core"
// and only a new name "Platform", the result is "Platform" with slug "core". `seen` is taken by
// value, so the caller's record is left alone.
Team with_changes(Team seen, const TeamChanges& changes) {
    if (changes.name) seen.name = *changes.name;
    if (changes.slug) seen.slug = TeamSlug{*changes.slug};
    if (changes.is_active) seen.is_active = *changes.is_active;
    return seen;
}

// kList sorts twice: inside `page` to choose the teams, and again outside, because joining the
// counts does not promise to keep the order of the subquery.
Task<std::vector<Team>> list(pg::Executor db, const TeamListFilter& f, const ListPage& page) {
    // At most one of the six sort cases applies. For "repo_count" and "desc" the other five are
    // null on every row and so decide nothing; teams with equal counts then fall to created_at and
    // id. A field or direction that fits no case, null included, leaves just those two, so pages
    // are always cut from a complete order.
    auto order = order_params(f.order);
    // The arguments must follow $1 to $9 of kList. The limit sent is limit_plus_one(), not the
    // bare page limit, and nothing here cuts the result, so the caller has to expect one row
    // beyond the page.
    return fetch::all(db, kList, read_team, f.uuid, substring_pattern(f.name), substring_pattern(f.slug), f.is_active, f.member_uuid,
                      order.field, order.direction, page.limit_plus_one(), page.offset());
}

// user_id is $1 and selects the membership row that supplies both the filter and the role. There
// is no member_uuid here, since the list is already tied to one user.
Task<std::vector<TeamWithRole>> list_for_user(pg::Executor db, UserId user_id, const TeamForUserFilter& f, const ListPage& page) {
    auto order = order_params(f.order);
    return fetch::all(db, kListForUser, read_team_with_role, user_id, f.uuid, substring_pattern(f.name), substring_pattern(f.slug),
                      f.is_active, role_word(f.member_role), order.field, order.direction, page.limit_plus_one(), page.offset());
}

// Sends the same statement with the same arguments as list_for_user; only the reader differs. A
// change to kListForUser or its parameters must be made in both calls.
Task<std::vector<TeamWithOptionalRole>> list_for_member(pg::Executor db, UserId user_id, const TeamForUserFilter& f, const ListPage& page) {
    auto order = order_params(f.order);
    return fetch::all(db, kListForUser, read_team_with_optional_role, user_id, f.uuid, substring_pattern(f.name), substring_pattern(f.slug),
                      f.is_active, role_word(f.member_role), order.field, order.direction, page.limit_plus_one(), page.offset());
}

// Two users may be involved: caller_id decides whose role is shown, f.member_uuid whose teams are
// listed. When a caller lists the teams of another user, member_role is still the caller's own,
// and absent in teams the caller is not in.
Task<std::vector<TeamWithOptionalRole>> list_with_caller_role(pg::Executor db, UserId caller_id, const TeamListFilter& f,
                                                              const ListPage& page) {
    auto order = order_params(f.order);
    return fetch::all(db, kListWithCallerRole, read_team_with_optional_role, caller_id, f.uuid, substring_pattern(f.name),
                      substring_pattern(f.slug), f.is_active, f.member_uuid, order.field, order.direction, page.limit_plus_one(),
                      page.offset());
}

// Writes the counts as the record holds them and computes nothing, so a team fresh from create
// shows five zeros, and one from with_changes shows the counts of the earlier read.
boost::json::object serialize_team(const Team& t) {
    auto o = serialized_head(t.uuid, t.name, t.slug, t.is_active, t.created_at);
    o["member_count"] = t.member_count;
    o["owner_count"] = t.owner_count;
    o["active_member_count"] = t.active_member_count;
    o["repo_count"] = t.repo_count;
    o["active_repo_count"] = t.active_repo_count;
    return o;
}

// The key set differs from serialize_team on purpose of the type: TeamWithRole has no owner_count
// to write, and the role is added as its word, not as a number.
boost::json::object serialize_team_with_role(const TeamWithRole& t) {
    auto o = serialized_head(t.uuid, t.name, t.slug, t.is_active, t.created_at);
    o["member_count"] = t.member_count;
    o["active_member_count"] = t.active_member_count;
    o["repo_count"] = t.repo_count;
    o["active_repo_count"] = t.active_repo_count;
    o["member_role"] = word(t.member_role);
    return o;
}

}  // namespace models::team
