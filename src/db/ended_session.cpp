#include "db/ended_session.hpp"

namespace models::ended_session {

namespace {

// The purge and the insert see the same snapshot: the row being ended is never one the purge removes, as it
// belongs to a session that is still current.
constexpr std::string_view kEnd =
    "-- $1 - session_id\n"
    "-- $2 - signed_in_at\n"
    "-- $3 - lifetime in seconds\n"
    "with purged as (\n"
    "  delete from ended_session where signed_in_at < now() - make_interval(secs => $3::bigint)\n"
    ")\n"
    "insert into ended_session (session_id, signed_in_at) values ($1::uuid, $2::timestamptz)\n"
    "on conflict (session_id) do nothing";

}  // namespace

boost::asio::awaitable<DbResult<void>> end(pg::Executor db, const pg::Uuid& session_id, pg::Timestamp signed_in_at,
                                           std::chrono::seconds lifetime) {
    const std::int64_t seconds = lifetime.count();
    auto n = co_await db.execute(kEnd, session_id, signed_in_at, seconds);
    if (!n) co_return db_fail(std::move(n.error()));
    co_return DbResult<void>{};
}

}  // namespace models::ended_session
