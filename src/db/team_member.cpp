/*
 * Reads and writes team memberships in Postgres and turns a joined membership into JSON. The
 * database functions hand an SQL constant, with a row reader where rows are decoded, to a fetch
 * helper, and the helper chosen decides whether a missing row is an error, an empty optional or an
 * empty vector. Arguments bind by position, so a call must follow the $n list at the head of its
 * statement, while readers find columns by alias. Role changes and removals count no owners
 * themselves: a caller that must keep one runs lock_owner_count first, in the same transaction.
 */
#include "db/team_member.hpp"

#include "base/time.hpp"
#include "db/fetch.hpp"

namespace models::team {
namespace {

// The outer select gives one row whether or not the membership exists, so a stranger to the team
// reads as false and not as a missing row. The role list is part of the test: a row with some
// other role would count as no membership.
constexpr std::string_view kIsMember =
    "-- $1 - team_id\n"
    "-- $2 - user_id\n"
    "select exists(select 1 from team_member where team_id = $1::bigint and user_id = $2::bigint\n"
    "              and role in ('owner', 'member')) as is_member";

constexpr std::string_view kIsOwner =
    "-- $1 - team_id\n"
    "-- $2 - user_id\n"
    "select exists(select 1 from team_member where team_id = $1::bigint and user_id = $2::bigint\n"
    "              and role = 'owner') as is_owner";

// Shared by the single lookup and the list so that read_member_detail can decode both. The aliases
// are needed because team, user and membership each have a created_at, and a reader that asks by
// name must get the right one. The closing newline separates the columns from the "from" that
// follows.
#define MEMBER_DETAIL_COLUMNS                                                                  \
    "select t.slug as team_slug, t.name as team_name, t.is_active as team_is_active,\n"        \
    "       t.created_at as team_created_at, u.id as user_id, u.uuid as user_uuid,\n"          \
    "       u.username as user_username,\n"                                                    \
    "       u.email as user_email, u.name as user_name, u.is_staff as user_is_staff,\n"        \
    "       u.is_active as user_is_active, u.created_at as user_created_at, m.role as role,\n" \
    "       m.created_at as created_at\n"

// Both joins are inner, so a known team without this user gives no row, just like an unknown team.
// The result can't tell the two cases apart.
constexpr std::string_view kFindMemberDetail =
    "-- $1 - team_id\n"
    "-- $2 - user_id\n" MEMBER_DETAIL_COLUMNS
    "from team t\n"
    "join team_member m on m.team_id = t.id and m.user_id = $2::bigint\n"
    "join user_ u on u.id = m.user_id\n"
    "where t.id = $1::bigint";

// There is no conflict clause, so adding a user twice fails and leaves the stored role as it was;
// update_member_role is the way to change it. created_at isn't among the inserted columns, so the
// value the database gave it comes back through "returning".
constexpr std::string_view kAddMember =
    "-- $1 - team_id\n"
    "-- $2 - user_id\n"
    "-- $3 - role\n"
    "insert into team_member (team_id, user_id, role) values ($1::bigint, $2::bigint, $3::text)\n"
    "returning team_id, user_id, role, created_at";

constexpr std::string_view kFindMember =
    "-- $1 - team_id\n"
    "-- $2 - user_id\n"
    "select team_id, user_id, role, created_at from team_member\n"
    "where team_id = $1::bigint and user_id = $2::bigint";

constexpr std::string_view kFindMemberships =
    "-- $1 - user_id\n"
    "-- $2 - team ids (bigint[])\n"
    "select team_id, user_id, role, created_at from team_member\n"
    "where user_id = $1::bigint and team_id = any($2::bigint[])";

constexpr std::string_view kUpdateMemberRole =
    "-- $1 - team_id\n"
    "-- $2 - user_id\n"
    "-- $3 - role\n"
    "update team_member set role = $3::text where team_id = $1::bigint and user_id = $2::bigint\n"
    "returning team_id, user_id, role, created_at";

constexpr std::string_view kRemoveMember =
    "-- $1 - team_id\n"
    "-- $2 - user_id\n"
    "delete from team_member where team_id = $1::bigint and user_id = $2::bigint";

constexpr std::string_view kListMembers =
    "-- $1 - team_id\n"
    "-- $2 - role (nullable)\n"
    "-- $3 - user_is_active (nullable)\n"
    "-- $4 - user_uuid (nullable)\n"
    "-- $5 - user_email (nullable)\n"
    "-- $6 - user_username (nullable)\n"
    "-- $7 - user_name (nullable)\n"
    "-- $8 - order_field (nullable)\n"
    "-- $9 - order_direction (nullable)\n"
    "-- $10 - limit\n"
    "-- $11 - offset\n" MEMBER_DETAIL_COLUMNS
    "from team t\n"
    "join team_member m on m.team_id = t.id\n"
    "join user_ u on u.id = m.user_id\n"
    "where t.id = $1::bigint\n"
    "  and ($2::text is null or m.role = $2::text)\n"
    "  and ($3::bool is null or u.is_active = $3::bool)\n"
    "  and (($4::uuid is null and $5::text is null and $6::text is null and $7::text is null)\n"
    "       or ($4::uuid is not null and u.uuid = $4::uuid)\n"
    "       or ($5::text is not null and u.email ilike $5::text)\n"
    "       or ($6::text is not null and u.username ilike $6::text)\n"
    "       or ($7::text is not null and u.name ilike $7::text))\n"
    "order by\n"
    "  case when $8::text = 'created_at' and $9::text = 'asc' then m.created_at end asc,\n"
    "  case when $8::text = 'created_at' and $9::text = 'desc' then m.created_at end desc,\n"
    "  u.id asc\n"
    "limit $10::bigint offset $11::bigint";

// The left join keeps members who have no activity row. Their text becomes '' because the reader
// takes a plain string, while their time stays null and is read as an optional. "nulls last" is
// spelled out for both directions because Postgres puts nulls first in a descending sort.
constexpr std::string_view kListMemberActivity =
    "-- $1 - team_id\n"
    "-- $2 - sort direction\n"
    "-- $3 - limit\n"
    "-- $4 - offset\n"
    "select u.uuid as user_uuid, u.username as user_username, u.name as user_name,\n"
    "       coalesce(a.activity, ''::text) as activity, a.updated_at as activity_updated_at\n"
    "from team_member m\n"
    "join user_ u on u.id = m.user_id\n"
    "left join user_activity a on a.user_id = u.id\n"
    "where m.team_id = $1::bigint and u.is_active = true\n"
    "order by\n"
    "  case when $2::text = 'asc' then a.updated_at end asc nulls last,\n"
    "  case when $2::text = 'desc' then a.updated_at end desc nulls last,\n"
    "  u.id asc\n"
    "limit $3::bigint offset $4::bigint";

// Used for every statement that returns the bare membership columns, the insert and the role
// update included, so a column added here must be added to the select and "returning" lists of all
// four. The initializers must also stay in the order the struct declares its fields.
std::expected<TeamMember, pg::Error> read_member(const pg::Row& row) {
    return pg::decode_row(row, [](const pg::Row& r) {
        return TeamMember{
            .team_id = r.get<TeamId>("team_id"),
            .user_id = r.get<UserId>("user_id"),
            .role = r.get<TeamMemberRole>("role"),
            .created_at = r.get<CreatedAt>("created_at"),
        };
    });
}

std::expected<TeamMemberDetail, pg::Error> read_member_detail(const pg::Row& row) {
    return pg::decode_row(row, [](const pg::Row& r) {
        return TeamMemberDetail{
            .team_slug = r.get<TeamSlug>("team_slug"),
            .team_name = r.get<std::string>("team_name"),
            .team_is_active = r.get<IsActive>("team_is_active"),
            .team_created_at = r.get<CreatedAt>("team_created_at"),
            .user_id = r.get<UserId>("user_id"),
            .user_uuid = r.get<UserUuid>("user_uuid"),
            .user_username = r.get<Username>("user_username"),
            .user_email = r.get<Email>("user_email"),
            .user_name = r.get<std::string>("user_name"),
            .user_is_staff = r.get<IsStaff>("user_is_staff"),
            .user_is_active = r.get<IsActive>("user_is_active"),
            .user_created_at = r.get<CreatedAt>("user_created_at"),
            .role = r.get<TeamMemberRole>("role"),
            .created_at = r.get<CreatedAt>("created_at"),
        };
    });
}

std::expected<TeamMemberActivity, pg::Error> read_member_activity(const pg::Row& row) {
    return pg::decode_row(row, [](const pg::Row& r) {
        return TeamMemberActivity{
            .user_uuid = r.get<UserUuid>("user_uuid"),
            .user_username = r.get<Username>("user_username"),
            .user_name = r.get<std::string>("user_name"),
            .activity = r.get<std::string>("activity"),
            .activity_updated_at = r.get<std::optional<DateTime>>("activity_updated_at"),
        };
    });
}

}  // namespace

Task<bool> is_member(pg::Executor db, const TeamRow& team, UserId user_id) {
    return fetch::flag(db, kIsMember, "is_member", team.id, user_id);
}

Task<bool> is_owner(pg::Executor db, const TeamRow& team, UserId user_id) {
    return fetch::flag(db, kIsOwner, "is_owner", team.id, user_id);
}

Task<TeamMemberDetail> find_member_detail(pg::Executor db, const TeamRow& team, UserId user_id) {
    return fetch::one(db, kFindMemberDetail, read_member_detail, team.id, user_id);
}

// Builds the record in memory, so the caller must pass the very team and user that the write was
// made for; nothing here compares written.team_id or written.user_id with them. Three different
// created_at values meet here: the membership's own comes from the written row, not from the team
// or the user.
TeamMemberDetail member_detail(const TeamRow& team, const User& user, const TeamMember& written) {
    return TeamMemberDetail{
        .team_slug = team.slug,
        .team_name = team.name,
        .team_is_active = IsActive{team.is_active},
        .team_created_at = team.created_at,
        .user_id = user.id,
        .user_uuid = user.uuid,
        .user_username = user.username,
        .user_email = user.email,
        .user_name = user.name,
        .user_is_staff = user.is_staff,
        .user_is_active = user.is_active,
        .user_created_at = user.created_at,
        .role = written.role,
        .created_at = written.created_at,
    };
}

std::expected<TeamMemberRole, std::string> parse_member_role(std::string_view text) {
    if (auto role = from_word<TeamMemberRole>(text)) return *role;
    return std::unexpected(std::string("Role must be owner or member."));
}

Task<TeamMember> add_member(pg::Executor db, const TeamRow& team, UserId user_id, TeamMemberRole role) {
    return fetch::one(db, kAddMember, read_member, team.id, user_id, role);
}

// Absence is a normal answer here and comes back as an empty optional, unlike in
// find_member_detail, where it is an error.
Task<std::optional<TeamMember>> find_member(pg::Executor db, TeamId team_id, UserId user_id) {
    return fetch::opt(db, kFindMember, read_member, team_id, user_id);
}

// "= any" tests each stored row once, so a team id repeated in the list doesn't repeat its
// membership. Teams the user isn't in are simply left out, and the result can be shorter than the
// list.
Task<std::vector<TeamMember>> find_memberships(pg::Executor db, UserId user_id, const std::vector<TeamId>& team_ids) {
    if (team_ids.empty()) co_return std::vector<TeamMember>{};
    co_return co_await fetch::all(db, kFindMemberships, read_member, user_id, team_ids);
}

Task<TeamMember> update_member_role(pg::Executor db, TeamId team_id, UserId user_id, TeamMemberRole role) {
    return fetch::one(db, kUpdateMemberRole, read_member, team_id, user_id, role);
}

Task<void> remove_member(pg::Executor db, TeamId team_id, UserId user_id) { return fetch::delete_one(db, kRemoveMember, team_id, user_id); }

namespace {

// The team row serves as the lock for its whole set of owners. Locking the owner rows instead
// would not hold back a transaction that inserts a new one.
constexpr std::string_view kLockTeam =
    "-- $1 - team_id\n"
    "select id from team where id = $1::bigint for update";

constexpr std::string_view kOwnerCount =
    "-- $1 - team_id\n"
    "select count(*)::bigint as n from team_member where team_id = $1::bigint and role = 'owner'";

std::int64_t read_locked_id(const pg::Row& row) { return row.get<std::int64_t>("id"); }
std::int64_t read_owner_count(const pg::Row& row) { return row.get<std::int64_t>("n"); }

// A share lock lets several transactions rely on the same membership at once, yet makes an update
// or delete of that row wait for them.
constexpr std::string_view kLockMembership =
    "-- $1 - team_id\n"
    "-- $2 - user_id\n"
    "select team_id from team_member where team_id = $1::bigint and user_id = $2::bigint\n"
    "and role in ('owner', 'member') for share";

std::int64_t read_member_team_id(const pg::Row& row) { return row.get<std::int64_t>("team_id"); }

}  // namespace

// Call this inside the transaction that then changes the membership; outside one the lock ends
// with its own statement. Take a team with two owners and two transactions that each remove one:
// the first counts 2 and goes on, the second waits at the lock and then counts 1, so its caller
// can refuse. This works only among writers that take the same lock, which update_member_role and
// remove_member don't do themselves.
Task<std::int64_t> lock_owner_count(pg::Executor db, TeamId team_id) {
    auto locked = co_await fetch::one(db, kLockTeam, read_locked_id, team_id);
    // An unknown team stops here with an error, so a count of 0 means a team that exists and has
    // no owner.
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    co_return co_await fetch::one(db, kOwnerCount, read_owner_count, team_id);
}

// Fetches a list and not a single row so that a missing membership becomes false, leaving the
// error path to failed statements. On false no row was locked, so the answer may change before the
// transaction ends.
Task<bool> lock_membership(pg::Executor db, TeamId team_id, UserId user_id) {
    auto rows = co_await fetch::all(db, kLockMembership, read_member_team_id, team_id, user_id);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    co_return !rows->empty();
}

// The limit passed is page.limit_plus_one(), so the vector may hold one row beyond the page;
// nothing here trims it, and that is left to the caller.
Task<std::vector<TeamMemberDetail>> list_members(pg::Executor db, const TeamRow& team, const TeamMemberListFilter& f,
                                                 const ListPage& page) {
    auto order = order_params(f.order);
    return fetch::all(db, kListMembers, read_member_detail, team.id, f.role, f.user_is_active, f.user_uuid, substring_pattern(f.user_email),
                      substring_pattern(f.user_username), substring_pattern(f.user_name), order.field, order.direction,
                      page.limit_plus_one(), page.offset());
}

Task<std::vector<TeamMemberDetail>> list_members_unfiltered(pg::Executor db, const TeamRow& team, const ListPage& page) {
    return list_members(db, team, TeamMemberListFilter{}, page);
}

Task<std::vector<TeamMemberActivity>> list_member_activity(pg::Executor db, TeamId team_id, std::string_view direction,
                                                           const ListPage& page) {
    return fetch::all(db, kListMemberActivity, read_member_activity, team_id, direction, page.limit_plus_one(), page.offset());
}

// user_id is left out on purpose of the output: the uuid is the user's identifier in the JSON. A
// field added to TeamMemberDetail doesn't appear until it is given a key here.
boost::json::object serialize_member_detail(const TeamMemberDetail& d) {
    boost::json::object o;
    o["team_slug"] = d.team_slug.value;
    o["team_name"] = d.team_name;
    o["team_is_active"] = d.team_is_active.value;
    o["team_created_at"] = base::time::format_rfc3339(d.team_created_at.value);
    o["user_uuid"] = d.user_uuid.to_string();
    o["user_username"] = d.user_username.value;
    o["user_email"] = d.user_email.value;
    o["user_name"] = d.user_name;
    o["user_is_staff"] = d.user_is_staff.value;
    o["user_is_active"] = d.user_is_active.value;
    o["user_created_at"] = base::time::format_rfc3339(d.user_created_at.value);
    o["role"] = word(d.role);
    o["created_at"] = base::time::format_rfc3339(d.created_at.value);
    return o;
}

// Starts from the full object and overwrites two existing keys, so both forms have the same keys
// in the same places. A hidden staff flag reads as false, which a client can't tell from a real
// false, whereas the hidden email shows as null.
boost::json::object serialize_member_detail(const TeamMemberDetail& d, bool contact) {
    auto o = serialize_member_detail(d);
    if (!contact) {
        o["user_is_staff"] = false;
        o["user_email"] = nullptr;
    }
    return o;
}

}  // namespace models::team
