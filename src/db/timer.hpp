#pragma once
// Timers of a user, a team or a repository: a message and a schedule (once at an instant, or every N seconds,
// or at a time of day on chosen weekdays in a named zone). The store keeps finished column values; computing
// the next run is the timer operations' business.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models {

struct Timer {
    TimerId id;
    TimerUuid uuid;
    UserId created_by_id;
    std::optional<TeamId> team_id;
    std::optional<RepoId> repo_id;
    std::string message;
    TimerScheduleKind schedule_kind{};
    std::optional<DateTime> run_at;
    std::optional<std::int32_t> every_seconds;
    std::optional<pg::TimeOfDay> time_of_day;
    std::optional<std::vector<std::int16_t>> days_of_week;  // 0 is Sunday
    std::string timezone;
    TimerStatus status{};
    std::optional<DateTime> next_run_at;
    std::optional<DateTime> last_run_at;
    std::int32_t run_count = 0;
    CreatedAt created_at;
};

// A whole schedule with its next run; replaced as a unit, since the two schedule shapes exclude each other.
struct TimerScheduleColumns {
    TimerScheduleKind schedule_kind{};
    std::optional<DateTime> run_at;
    std::optional<std::int32_t> every_seconds;
    std::optional<pg::TimeOfDay> time_of_day;
    std::optional<std::vector<std::int16_t>> days_of_week;
    std::string timezone = "UTC";
    std::optional<DateTime> next_run_at;
};

struct NewTimer {
    UserId created_by_id;
    std::optional<TeamId> team_id;
    std::optional<RepoId> repo_id;
    std::string message;
    TimerScheduleColumns schedule;
    TimerStatus status = TimerStatus::Active;
};

struct TimerUpdate {
    TimerId id;
    std::optional<std::string> message;
    std::optional<TimerStatus> status;
    std::optional<TimerScheduleColumns> schedule;
};

struct TimerListFilter {
    std::optional<UserId> created_by_id;
    std::optional<TeamId> team_id;
    std::optional<RepoId> repo_id;
    std::optional<TimerStatus> status;
    bool user_scoped_only = false;  // personal timers only: neither team nor repository
};

namespace timer {

boost::asio::awaitable<DbResult<Timer>> insert(pg::Executor db, const NewTimer& timer);
boost::asio::awaitable<DbResult<Timer>> find_by_uuid(pg::Executor db, const TimerUuid& uuid);
// find_by_uuid with the row as it stands, locked until the transaction `tx` ends (the scheduler passes over it
// meanwhile).
boost::asio::awaitable<DbResult<Timer>> lock_by_uuid(pg::Executor tx, const TimerUuid& uuid);
// Next run first (timers without one last), newer first among equal runs; at most per_page + 1 rows.
boost::asio::awaitable<DbResult<std::vector<Timer>>> list(pg::Executor db, const TimerListFilter& filter, std::uint32_t page,
                                                          std::uint32_t per_page);
// next_run_at changes only with a schedule replacement.
boost::asio::awaitable<DbResult<Timer>> update(pg::Executor db, const TimerUpdate& change);
boost::asio::awaitable<DbResult<void>> remove(pg::Executor db, TimerId id);
// Locks and returns up to `limit` due active timers, the longest overdue first. Rows another scheduler holds
// are skipped, so concurrent schedulers never claim one timer twice; the claim, the firing and record_firing
// belong in one transaction.
boost::asio::awaitable<DbResult<std::vector<Timer>>> claim_due(pg::Transaction& tx, DateTime now, std::int64_t limit);
boost::asio::awaitable<DbResult<Timer>> record_firing(pg::Executor db, TimerId id, DateTime fired_at, TimerStatus status,
                                                      std::optional<DateTime> next_run_at);

}  // namespace timer
}  // namespace models
