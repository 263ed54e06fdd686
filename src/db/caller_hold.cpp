#include "db/caller_hold.hpp"

#include <string>

#include "db/api_token.hpp"

namespace models::caller_hold {

namespace {

// Every step is read, so that each one's rows are locked whether or not they are there; none locks
// anything for a parameter that is NULL.
constexpr std::string_view kHold =
    "-- $1 - user_id\n"
    "-- $2 - token digest (optional)\n"
    "-- $3 - team_id (optional)\n"
    "with held_user as (select 1 from user_ where id = $1::bigint for share),\n"
    "held_token as (select 1 from api_token where token = $2::text for share),\n"
    "held_team as (select 1 from team where id = $3::bigint for share),\n"
    "held_member as (select 1 from team_member where team_id = $3::bigint and user_id = $1::bigint for share)\n"
    "select (select count(*) from held_user) + (select count(*) from held_token) + (select count(*) from held_team)\n"
    "    + (select count(*) from held_member) as held";

}  // namespace

boost::asio::awaitable<DbResult<void>> hold(pg::Executor tx, UserId user_id, std::optional<std::string_view> token_text,
                                            std::optional<TeamId> team_id) {
    std::optional<std::string> digest;
    if (token_text) digest = api_token::digest(*token_text);
    auto done = co_await tx.query(kHold, user_id, digest, team_id);
    if (!done) co_return db_fail(std::move(done.error()));
    co_return DbResult<void>{};
}

}  // namespace models::caller_hold
