#pragma once
// Timer create and update, shared by the REST API, the MCP tools and the web pages. The faces validate the
// message, status and schedule (timer_schedule.hpp) and decide access before they call; each operation here is
// one statement of the timer store.
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "db/repo.hpp"
#include "db/team.hpp"
#include "db/timer.hpp"
#include "db/user.hpp"
#include "ops/timer_schedule.hpp"

namespace ops::timer_ops {

// A personal timer of its creator.
struct UserTimer {};
// The owner of a new timer. A repository timer never records the repository's team.
using TimerScope = std::variant<UserTimer, models::Team, models::Repo>;

boost::asio::awaitable<models::DbResult<models::Timer>> create_timer(pg::Executor db, const TimerScope& scope, const models::User& creator,
                                                                     const std::string& message, const ScheduleFields& schedule,
                                                                     models::TimerStatus status);

// Absent values keep what is stored; a schedule replaces all six schedule columns and the next run at once.
boost::asio::awaitable<models::DbResult<models::Timer>> update_timer(pg::Executor db, const models::Timer& timer,
                                                                     std::optional<std::string> message,
                                                                     std::optional<models::TimerStatus> status,
                                                                     const std::optional<ScheduleFields>& schedule);

// The faces' rule before an update: a timer left without a next run becomes active again only with a new
// schedule (FinishedTimerNeedsSchedule).
std::expected<void, TimerError> check_reactivation(const models::Timer& stored, std::optional<models::TimerStatus> status,
                                                   const std::optional<ScheduleFields>& schedule);

std::string describe_schedule(const models::Timer& timer);

// An update's message and status as a face received them (absent keeps what is stored), checked.
struct TimerChanges {
    std::optional<std::string> message;
    std::optional<models::TimerStatus> status;
};
std::expected<TimerChanges, TimerError> check_timer_changes(const std::optional<std::string>& message,
                                                            const std::optional<std::string>& status);

// What stopped an update after the face's checks: the reactivation rule, or the store.
using UpdateFailure = std::variant<TimerError, models::DbError>;
// The end of every face's update: `check_reactivation`, then `update_timer`.
boost::asio::awaitable<std::expected<models::Timer, UpdateFailure>> apply_timer_update(pg::Executor db, const models::Timer& stored,
                                                                                       TimerChanges changes,
                                                                                       const std::optional<ScheduleFields>& schedule);

}  // namespace ops::timer_ops
