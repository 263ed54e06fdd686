/*
 * Keeps one row per enrolled server whose lease must be renewed before it lapses, and tells the
 * other servers which ones have ended. A server enrolls, then renews repeatedly; each renewal also
 * reports ended servers and those not yet swept, and a sweep is recorded through `mark_swept`.
 * Lapses are judged by the database's now(), so the servers' own clocks play no part.
 */
#include "db/server_lease.hpp"

#include "db/fetch.hpp"

namespace models::server_lease {

namespace {

// Dividing by 1000.0 rather than 1000 keeps fractions of a second: 1500 ms becomes 1.5 s.
constexpr std::string_view kEnroll =
    "-- $1 - id\n"
    "-- $2 - lease in milliseconds\n"
    "-- $3 - host\n"
    "-- $4 - pid\n"
    "insert into server_lease (id, lease_until, host, pid)\n"
    "values ($1::text, now() + make_interval(secs => $2::bigint / 1000.0), $3::text, $4::integer)\n"
    "returning started_at";

// Ended: marked so, or its lease lapsed. The lapse is the earlier of the two, which `since` is compared with.
#define SERVER_ENDED "(ended_at is not null or lease_until < now())"
// With lease_until 12:00:30, an ended_at of 12:00:10 gives 12:00:10, while a null ended_at or one
// of 12:00:50 gives 12:00:30.
#define SERVER_ENDED_AT "least(lease_until, coalesce(ended_at, lease_until))"

// Only a lease that has not lapsed is renewed: once another server may have read it as lapsed, it stays so.
constexpr std::string_view kRenew =
    "-- $1 - id\n"
    "-- $2 - lease in milliseconds\n"
    "-- $3 - ended since (nullable: every one)\n"
    "with renewed as (\n"
    "  update server_lease set lease_until = now() + make_interval(secs => $2::bigint / 1000.0)\n"
    "  where id = $1::text and ended_at is null and lease_until >= now() returning id)\n"
    "select exists(select 1 from renewed) as renewed, now() as at,\n"
    "  array(select id from server_lease where id <> $1::text and " SERVER_ENDED
    "\n"
    "        and ($3::timestamptz is null or " SERVER_ENDED_AT
    " >= $3::timestamptz)) as ended,\n"
    "  array(select id from server_lease where id <> $1::text and swept_at is null and " SERVER_ENDED ") as unswept";

constexpr std::string_view kListEnded =
    "-- no parameters\n"
    "select id from server_lease where " SERVER_ENDED;

// A row locked meanwhile (its server's renewal in flight) is passed over rather than waited for: it stays unswept,
// and the next renewal's round names it again.
constexpr std::string_view kMarkSwept =
    "-- $1 - ids\n"
    "update server_lease set swept_at = now() where id in (\n"
    "  select id from server_lease where id = any($1::text[]) and swept_at is null and " SERVER_ENDED
    "\n"
    "  for update skip locked)";

// The null check keeps the first ended_at when a server is ended twice.
constexpr std::string_view kEnd =
    "-- $1 - id\n"
    "update server_lease set ended_at = now() where id = $1::text and ended_at is null";

#undef SERVER_ENDED
#undef SERVER_ENDED_AT

}  // namespace

boost::asio::awaitable<DbResult<pg::Timestamp>> enroll(pg::Executor db, const std::string& id, std::chrono::milliseconds lease,
                                                       const std::string& host, int pid) {
    const std::int64_t ms = lease.count();
    const std::int32_t p = pid;
    co_return co_await fetch::one(
        db, kEnroll, [](const pg::Row& row) { return row.get<pg::Timestamp>("started_at"); }, id, ms, host, p);
}

// The outer select has no from clause, so a row comes back even when nothing was renewed: a lapsed
// or ended lease shows as `renewed` false, not as a missing row. `since` narrows `ended` only;
// `unswept` lists ended servers however long ago they ended, until they are marked.
boost::asio::awaitable<DbResult<Renewal>> renew(pg::Executor db, const std::string& id, std::chrono::milliseconds lease,
                                                std::optional<pg::Timestamp> since) {
    const std::int64_t ms = lease.count();
    auto read = [](const pg::Row& row) {
        return Renewal{.renewed = row.get<bool>("renewed"),
                       .at = row.get<pg::Timestamp>("at"),
                       .ended = row.get<std::vector<std::string>>("ended"),
                       .unswept = row.get<std::vector<std::string>>("unswept")};
    };
    co_return co_await fetch::one(db, kRenew, read, id, ms, since);
}

boost::asio::awaitable<DbResult<std::vector<std::string>>> list_ended(pg::Executor db) {
    co_return co_await fetch::all(db, kListEnded, [](const pg::Row& row) { return row.get<std::string>("id"); });
}

// The row count is dropped, so success does not mean that every id was marked: locked, already
// swept and still live rows are passed over.
boost::asio::awaitable<DbResult<void>> mark_swept(pg::Executor db, const std::vector<std::string>& ids) {
    auto n = co_await db.execute(kMarkSwept, ids);
    if (!n) co_return db_fail(std::move(n.error()));
    co_return DbResult<void>{};
}

// An unknown or already ended id changes no row and still succeeds.
boost::asio::awaitable<DbResult<void>> end(pg::Executor db, const std::string& id) {
    auto n = co_await db.execute(kEnd, id);
    if (!n) co_return db_fail(std::move(n.error()));
    co_return DbResult<void>{};
}

}  // namespace models::server_lease
