/*
 * Reads and writes a user's activity row with two statements that return the same three columns,
 * so one row reader, read_activity, serves both the optional result of a find and the definite
 * result of an upsert.
 */
#include "db/user_activity.hpp"

#include "db/fetch.hpp"

namespace models::user {
namespace {

constexpr std::string_view kFind =
    "-- $1 - user_id\n"
    "select user_id, activity, updated_at from user_activity where user_id = $1::bigint";

// The database decides the time. A first "away" gets now() and a first '' gets null; "away" over
// "away" keeps the old time, and '' over "away" is a change, so it gets now().
constexpr std::string_view kUpsert =
    "-- $1 - user_id\n"
    "-- $2 - activity\n"
    "insert into user_activity (user_id, activity, updated_at)\n"
    "values ($1::bigint, $2::text, case when $2::text = '' then null else now() end)\n"
    "on conflict (user_id) do update set\n"
    "  activity = excluded.activity,\n"
    "  updated_at = case when user_activity.activity is distinct from excluded.activity then now()\n"
    "                    else user_activity.updated_at end\n"
    "returning user_id, activity, updated_at";

UserActivity read_activity(const pg::Row& row) {
    return UserActivity{row.get<UserId>("user_id"), row.get<std::string>("activity"), row.get<std::optional<DateTime>>("updated_at")};
}

}  // namespace

boost::asio::awaitable<DbResult<std::optional<UserActivity>>> find_activity(pg::Executor db, UserId id) {
    co_return co_await fetch::opt(db, kFind, read_activity, id);
}

boost::asio::awaitable<DbResult<UserActivity>> upsert_activity(pg::Executor db, UserId id, std::string_view activity) {
    std::string text(activity);
    co_return co_await fetch::one(db, kUpsert, read_activity, id, text);
}

}  // namespace models::user
