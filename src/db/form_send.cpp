/*
 * Records where a submitted form's record lives, under the user, the form and the one-time value,
 * and finds that place again by the same three values. Both functions work on the caller's
 * executor, so a noted row commits or rolls back with the rest of that transaction.
 */
#include "db/form_send.hpp"

namespace models::form_send {

namespace {

// The purge takes at most a batch of rows nobody else holds, so a note never waits on another's purge.
constexpr std::string_view kNote =
    "-- $1 - user_id\n"
    "-- $2 - form\n"
    "-- $3 - once\n"
    "-- $4 - place\n"
    "with stale as (\n"
    "  select user_id, form, once from form_send where created_at < now() - interval '1 day'\n"
    "  order by created_at limit 100 for update skip locked\n"
    "), purged as (\n"
    "  delete from form_send f using stale where f.user_id = stale.user_id and f.form = stale.form and f.once = stale.once\n"
    ")\n"
    "insert into form_send (user_id, form, once, place) values ($1::bigint, $2::text, $3::text, $4::text)";

constexpr std::string_view kPlaceOf =
    "-- $1 - user_id\n"
    "-- $2 - form\n"
    "-- $3 - once\n"
    "select place from form_send where user_id = $1::bigint and form = $2::text and once = $3::text";

}  // namespace

boost::asio::awaitable<DbResult<void>> note(pg::Executor db, UserId user, std::string_view form, std::string_view once,
                                            std::string_view place) {
    // PostgreSQL runs the purging "with" parts to completion although the insert never refers to
    // them. The count is not used: the insert adds its one row or fails.
    auto n = co_await db.execute(kNote, user.value, std::string(form), std::string(once), std::string(place));
    if (!n) co_return db_fail(std::move(n.error()));
    co_return DbResult<void>{};
}

boost::asio::awaitable<DbResult<std::optional<std::string>>> place_of(pg::Executor db, UserId user, std::string_view form,
                                                                      std::string_view once) {
    auto row = co_await db.query_opt(kPlaceOf, user.value, std::string(form), std::string(once));
    if (!row) co_return db_fail(std::move(row.error()));
    // No such row is an ordinary answer, kept apart from a failed query.
    if (!*row) co_return std::optional<std::string>();
    std::string place = (*row)->get<std::string>("place");
    // A column that does not decode shows in the row's status, so it is read after get and before
    // the place is handed out.
    if (auto bad = (*row)->status(); !bad) co_return db_fail(std::move(bad.error()));
    co_return std::optional<std::string>(std::move(place));
}

}  // namespace models::form_send
