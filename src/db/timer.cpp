/*
 * Stores timers and their schedules in Postgres and supports the scheduler's cycle of claiming due
 * timers and recording that they fired. Statements that return a timer share one column list and
 * one reader, so reads and writes alike give back the whole row as stored. A scheduler calls
 * claim_due and then record_firing for each row within one transaction, because the row locks that
 * keep other schedulers away last only that long. When a timer runs next is not worked out here:
 * callers supply next_run_at and status.
 */
#include "db/timer.hpp"

#include "db/fetch.hpp"
#include "db/listing.hpp"

namespace models::timer {
namespace {

// The spaces at both ends let the list be pasted straight after "select" or "returning" and before
// "from". Every name in it is looked up by read_timer, so the two must change together.
#define TIMER_COLUMNS                                                                             \
    " id, uuid, created_by_id, team_id, repo_id, message, schedule_kind, run_at, every_seconds, " \
    "time_of_day, days_of_week, timezone, status, next_run_at, last_run_at, run_count, created_at "

constexpr const char* kInsert =
    "-- $1 - created_by_id\n"
    "-- $2 - team_id (nullable)\n"
    "-- $3 - repo_id (nullable)\n"
    "-- $4 - message\n"
    "-- $5 - schedule_kind\n"
    "-- $6 - run_at (nullable)\n"
    "-- $7 - every_seconds (nullable)\n"
    "-- $8 - time_of_day (nullable)\n"
    "-- $9 - days_of_week (nullable)\n"
    "-- $10 - timezone\n"
    "-- $11 - status\n"
    "-- $12 - next_run_at (nullable)\n"
    "insert into timer (created_by_id, team_id, repo_id, message, schedule_kind, run_at, every_seconds, "
    "                   time_of_day, days_of_week, timezone, status, next_run_at) "
    "values ($1::bigint, $2::bigint, $3::bigint, $4::text, $5::text, $6::timestamptz, $7::integer, $8::time, "
    "        $9::smallint[], $10::text, $11::text, $12::timestamptz) "
    "returning" TIMER_COLUMNS;

constexpr const char* kFindByUuid =
    "-- $1 - uuid\n"
    "select" TIMER_COLUMNS "from timer where uuid = $1";

constexpr const char* kLockByUuid =
    "-- $1 - uuid\n"
    "select" TIMER_COLUMNS "from timer where uuid = $1 for update";

// A null filter lets every row through, and the filters that are set must all hold. $4 works the
// other way round: false switches it off, true keeps just the rows with neither team nor repo, so
// true together with a team id matches nothing. Timers with no next run come last, and id settles
// equal times so that pages keep a fixed order.
constexpr const char* kList =
    "-- $1 - created_by_id (null for any)\n"
    "-- $2 - team_id (null for any)\n"
    "-- $3 - repo_id (null for any)\n"
    "-- $4 - personal timers only\n"
    "-- $5 - status (null for any)\n"
    "-- $6 - limit\n"
    "-- $7 - offset\n"
    "select" TIMER_COLUMNS
    "from timer "
    "where ($1::bigint is null or created_by_id = $1::bigint) "
    "  and ($2::bigint is null or team_id = $2::bigint) "
    "  and ($3::bigint is null or repo_id = $3::bigint) "
    "  and (not $4::boolean or (team_id is null and repo_id is null)) "
    "  and ($5::text is null or status = $5::text) "
    "order by next_run_at asc nulls last, id desc "
    "limit $6 offset $7";

// Message and status use null for "keep", so this statement can't set either to null. The schedule
// needs the separate flag $4 because null is a real value in its columns: a timer that moves from
// every 60 seconds to a time of day must have every_seconds cleared, which coalesce would turn
// back into 60. next_run_at belongs to the schedule group, so a change of status alone leaves it
// untouched.
constexpr const char* kUpdate =
    "-- $1 - id\n"
    "-- $2 - message (null keeps)\n"
    "-- $3 - status (null keeps)\n"
    "-- $4 - replace the schedule ($5..$11 are taken as they are, nulls included)\n"
    "-- $5 - schedule_kind\n"
    "-- $6 - run_at\n"
    "-- $7 - every_seconds\n"
    "-- $8 - time_of_day\n"
    "-- $9 - days_of_week (smallint[])\n"
    "-- $10 - timezone\n"
    "-- $11 - next_run_at\n"
    "update timer set "
    "    message = coalesce($2::text, message), "
    "    status = coalesce($3::text, status), "
    "    schedule_kind = case when $4::bool then $5::text else schedule_kind end, "
    "    run_at = case when $4::bool then $6::timestamptz else run_at end, "
    "    every_seconds = case when $4::bool then $7::integer else every_seconds end, "
    "    time_of_day = case when $4::bool then $8::time else time_of_day end, "
    "    days_of_week = case when $4::bool then $9::smallint[] else days_of_week end, "
    "    timezone = case when $4::bool then $10::text else timezone end, "
    "    next_run_at = case when $4::bool then $11::timestamptz else next_run_at end "
    "where id = $1::bigint "
    "returning" TIMER_COLUMNS;

constexpr const char* kDelete = R"(
-- $1 - id
delete from timer where id = $1
)";

// Rows locked by another transaction are passed over, not waited for, and don't use up the limit.
// With timers A, B and C due in that order and a limit of 2, one scheduler gets A and B while a
// second one running at the same time gets C. The oldest due times go first, so a backlog is
// worked off in order.
constexpr const char* kClaimDue =
    "-- $1 - now\n"
    "-- $2 - limit\n"
    "-- The skip-locked row locks let concurrent schedulers claim disjoint rows, so that a timer never\n"
    "-- fires twice without any leader election.\n"
    "select" TIMER_COLUMNS
    "from timer "
    "where status = 'active' and next_run_at is not null and next_run_at <= $1::timestamptz "
    "order by next_run_at asc "
    "limit $2::bigint "
    "for update skip locked";

// The count is raised from the stored value inside the statement, so it doesn't depend on a Timer
// read earlier. Status and next_run_at are overwritten as given, null included; a null next_run_at
// takes the timer out of what claim_due selects, whatever its status.
constexpr const char* kRecordFiring =
    "-- $1 - id\n"
    "-- $2 - fired_at\n"
    "-- $3 - status\n"
    "-- $4 - next_run_at (may be null)\n"
    "update timer set status = $3::text, next_run_at = $4::timestamptz, last_run_at = $2::timestamptz, "
    "                 run_count = run_count + 1 "
    "where id = $1 "
    "returning" TIMER_COLUMNS;

// Columns that may be null are read as optionals; which schedule fields are filled depends on the
// kind of schedule, and this reader doesn't check that they fit together.
Timer read_timer(const pg::Row& row) {
    return Timer{
        .id = row.get<TimerId>("id"),
        .uuid = row.get<TimerUuid>("uuid"),
        .created_by_id = row.get<UserId>("created_by_id"),
        .team_id = row.get<std::optional<TeamId>>("team_id"),
        .repo_id = row.get<std::optional<RepoId>>("repo_id"),
        .message = row.get<std::string>("message"),
        .schedule_kind = row.get<TimerScheduleKind>("schedule_kind"),
        .run_at = row.get<std::optional<DateTime>>("run_at"),
        .every_seconds = row.get<std::optional<std::int32_t>>("every_seconds"),
        .time_of_day = row.get<std::optional<pg::TimeOfDay>>("time_of_day"),
        .days_of_week = row.get<std::optional<std::vector<std::int16_t>>>("days_of_week"),
        .timezone = row.get<std::string>("timezone"),
        .status = row.get<TimerStatus>("status"),
        .next_run_at = row.get<std::optional<DateTime>>("next_run_at"),
        .last_run_at = row.get<std::optional<DateTime>>("last_run_at"),
        .run_count = row.get<std::int32_t>("run_count"),
        .created_at = row.get<CreatedAt>("created_at"),
    };
}

}  // namespace

boost::asio::awaitable<DbResult<Timer>> insert(pg::Executor db, const NewTimer& t) {
    const auto& s = t.schedule;
    co_return co_await fetch::one(db, kInsert, read_timer, t.created_by_id, t.team_id, t.repo_id, t.message, s.schedule_kind, s.run_at,
                                  s.every_seconds, s.time_of_day, s.days_of_week, s.timezone, t.status, s.next_run_at);
}

boost::asio::awaitable<DbResult<Timer>> find_by_uuid(pg::Executor db, const TimerUuid& uuid) {
    co_return co_await fetch::one(db, kFindByUuid, read_timer, uuid);
}

// Pass an executor that belongs to an open transaction: the row stays locked until that
// transaction ends, so a caller can read the timer, decide and update it with no other writer in
// between. Unlike claim_due, this waits when the row is already locked.
boost::asio::awaitable<DbResult<Timer>> lock_by_uuid(pg::Executor tx, const TimerUuid& uuid) {
    co_return co_await fetch::one(tx, kLockByUuid, read_timer, uuid);
}

boost::asio::awaitable<DbResult<std::vector<Timer>>> list(pg::Executor db, const TimerListFilter& f, std::uint32_t page,
                                                          std::uint32_t per_page) {
    const ListPage window{page, per_page};
    co_return co_await fetch::all(db, kList, read_timer, f.created_by_id, f.team_id, f.repo_id, f.user_scoped_only, f.status,
                                  window.limit_plus_one(), window.offset());
}

boost::asio::awaitable<DbResult<Timer>> update(pg::Executor db, const TimerUpdate& change) {
    const TimerScheduleColumns keep{};
    const auto& s = change.schedule ? *change.schedule : keep;
    const bool replace = change.schedule.has_value();
    co_return co_await fetch::one(db, kUpdate, read_timer, change.id, change.message, change.status, replace, s.schedule_kind, s.run_at,
                                  s.every_seconds, s.time_of_day, s.days_of_week, s.timezone, s.next_run_at);
}

boost::asio::awaitable<DbResult<void>> remove(pg::Executor db, TimerId id) {
    auto removed = co_await db.execute(kDelete, id);
    if (!removed) co_return db_fail(removed.error());
    // Deleting an unknown id is no error to the database, just zero affected rows, so it has to be
    // turned into NotFound here.
    if (*removed == 0) co_return std::unexpected(DbError::not_found());
    co_return DbResult<void>{};
}

// Takes a transaction and not an executor so that the claim can't be made outside one, where the
// locks would be gone before the timers fire. Rolling back releases the rows unchanged, and they
// can be claimed again.
boost::asio::awaitable<DbResult<std::vector<Timer>>> claim_due(pg::Transaction& tx, DateTime now, std::int64_t limit) {
    pg::Executor db(tx);
    co_return co_await fetch::all(db, kClaimDue, read_timer, now, limit);
}

// Run this on the transaction that claimed the timer. If that one commits without it, the row is
// still active and due, and the next claim picks it up again.
boost::asio::awaitable<DbResult<Timer>> record_firing(pg::Executor db, TimerId id, DateTime fired_at, TimerStatus status,
                                                      std::optional<DateTime> next_run_at) {
    co_return co_await fetch::one(db, kRecordFiring, read_timer, id, fired_at, status, next_run_at);
}

}  // namespace models::timer
