#pragma once
// The timer steps the operations of ops/timers/operations.hpp run inside their unit of work: the insert and the update,
// each one statement of the timer store, and the checks of an update's message, status and reactivation.
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "db/repo.hpp"
#include "db/team.hpp"
#include "db/timer.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"
#include "ops/timers/schedule.hpp"

namespace ops::timer_ops {

// A personal timer of its creator.
struct UserTimer {};
// The owner of a new timer. A repository timer never records the repository's team.
using TimerScope = std::variant<UserTimer, models::Team, models::Repo>;

boost::asio::awaitable<Result<models::Timer>> create_timer(pg::Executor db, const TimerScope& scope, const models::User& creator,
                                                           const std::string& message, const ScheduleFields& schedule,
                                                           models::TimerStatus status);

// Absent values keep what is stored; a schedule replaces all six schedule columns and the next run at once.
boost::asio::awaitable<Result<models::Timer>> update_timer(pg::Executor db, const models::Timer& timer, std::optional<std::string> message,
                                                           std::optional<models::TimerStatus> status,
                                                           const std::optional<ScheduleFields>& schedule);

// The rule before an update: a timer left without a next run becomes active again only with a new
// schedule.
std::expected<void, Refusal> check_reactivation(const models::Timer& stored, std::optional<models::TimerStatus> status,
                                                const std::optional<ScheduleFields>& schedule);

std::string describe_schedule(const models::Timer& timer);

// An update's message and status as a face received them (absent keeps what is stored), checked.
struct TimerChanges {
    std::optional<std::string> message;
    std::optional<models::TimerStatus> status;
};
std::expected<TimerChanges, Refusal> check_timer_changes(const std::optional<std::string>& message,
                                                         const std::optional<std::string>& status);

// The end of every update: `check_reactivation` (its refusal Invalid "validation_error"), then `update_timer`.
boost::asio::awaitable<Result<models::Timer>> apply_timer_update(pg::Executor db, const models::Timer& stored, TimerChanges changes,
                                                                 const std::optional<ScheduleFields>& schedule);

}  // namespace ops::timer_ops
