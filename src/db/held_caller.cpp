/*
 * Runs one locking select for a user and the token, session and team that came with a request, and
 * decodes its single row. It has to run inside a transaction, because row locks last no longer
 * than that.
 */
#include "db/held_caller.hpp"

#include <string>

#include "db/fetch.hpp"

namespace models::held_caller {

namespace {

// The left joins keep the user's row when no activity or token matches, so a missing token reads
// as null columns. The final lock names user_ alone because PostgreSQL refuses a row lock on the
// nullable side of an outer join; the token is locked inside its own subquery. A null parameter
// equals nothing, so an omitted id finds no row. The ended_session test is a plain read without a
// lock.
const std::string kHold = std::string(
                              "-- $1 - user_id\n"
                              "-- $2 - token_id (optional)\n"
                              "-- $3 - session_id (optional)\n"
                              "-- $4 - team_id (optional)\n"
                              "-- $5 - token digest (optional)\n"
                              "-- $6 - whether the team's row is held\n"
                              "select ") +
                          std::string(user::kUserColumns) +
                          ", user_.session_generation as session_generation,\n"
                          "  exists(select 1 from ended_session where ended_session.session_id = $3::uuid) as session_ended,\n"
                          "  token.status as token_status, token.expires_at as token_expires_at,\n"
                          "  (select team_member.role from team_member\n"
                          "   where team_member.team_id = $4::bigint and team_member.user_id = user_.id for share) as team_role,\n"
                          "  exists(select 1 from team where team.id = $4::bigint and $6::boolean for share) as team_held\n"
                          "from user_ left join user_activity on user_activity.user_id = user_.id\n"
                          "left join lateral (select api_token.status, api_token.expires_at from api_token\n"
                          "  where (api_token.id = $2::bigint or api_token.token = $5::text) and api_token.user_id = user_.id\n"
                          "    and api_token.status <> 'deleted'\n"
                          "  for share) as token on true\n"
                          "where user_.id = $1::bigint\n"
                          "for share of user_";

// The user's own reader can fail by itself and goes first; decode_row then covers the remaining
// columns. team_held is selected for the lock it takes and is not read here.
std::expected<HeldCaller, pg::Error> read_held(const pg::Row& r) {
    auto user = user::read_user(r);
    if (!user) return std::unexpected(std::move(user.error()));
    return pg::decode_row(r, [&user](const pg::Row& row) {
        return HeldCaller{std::move(*user),
                          row.get<std::int64_t>("session_generation"),
                          row.get<bool>("session_ended"),
                          row.get<std::optional<ApiTokenStatus>>("token_status"),
                          row.get<std::optional<DateTime>>("token_expires_at"),
                          row.get<std::optional<TeamMemberRole>>("team_role")};
    });
}

}  // namespace

boost::asio::awaitable<DbResult<HeldCaller>> hold(pg::Executor tx, const Ask& ask) {
    return fetch::one(tx, kHold, read_held, ask.user_id, ask.token_id, ask.session_id, ask.team_id, ask.token_digest, ask.hold_team);
}

}  // namespace models::held_caller
