/*
 * Writes timers through the timer store and checks the changes asked of an existing one. An
 * update's raw message and status go through check_timer_changes first; the TimerChanges it yields
 * are then tested against the stored row and written by apply_timer_update. The checks touch no
 * database and refuse with plain text, while store failures come back as operation errors.
 * create_timer runs no check of its own and stores the message and schedule as given.
 */
#include "ops/timers/steps.hpp"

namespace ops::timer_ops {
namespace {

models::TimerScheduleColumns columns_of(const ScheduleFields& s) {
    return models::TimerScheduleColumns{
        .schedule_kind = s.schedule_kind,
        .run_at = s.run_at,
        .every_seconds = s.every_seconds,
        .time_of_day = s.time_of_day,
        .days_of_week = s.days_of_week,
        .timezone = s.timezone,
        .next_run_at = s.next_run_at,
    };
}

}  // namespace

boost::asio::awaitable<Result<models::Timer>> create_timer(pg::Executor db, const TimerScope& scope, const models::User& creator,
                                                           const std::string& message, const ScheduleFields& schedule,
                                                           models::TimerStatus status) {
    models::NewTimer row;
    row.created_by_id = creator.id;
    row.message = message;
    row.schedule = columns_of(schedule);
    row.status = status;
    // A UserTimer matches neither test, so both ids keep their NewTimer defaults. The scope holds
    // one alternative at a time, so a team and a repository are never both set here.
    if (const auto* team = std::get_if<models::Team>(&scope)) row.team_id = team->id;
    if (const auto* repo = std::get_if<models::Repo>(&scope)) row.repo_id = repo->id;
    auto created = co_await models::timer::insert(db, row);
    if (!created) co_return store_fail(std::move(created.error()));
    co_return std::move(*created);
}

boost::asio::awaitable<Result<models::Timer>> update_timer(pg::Executor db, const models::Timer& timer, std::optional<std::string> message,
                                                           std::optional<models::TimerStatus> status,
                                                           const std::optional<ScheduleFields>& schedule) {
    models::TimerUpdate change;
    change.id = timer.id;
    change.message = std::move(message);
    change.status = status;
    if (schedule) change.schedule = columns_of(*schedule);
    auto updated = co_await models::timer::update(db, change);
    if (!updated) co_return store_fail(std::move(updated.error()));
    co_return std::move(*updated);
}

std::expected<void, Refusal> check_reactivation(const models::Timer& stored, std::optional<models::TimerStatus> status,
                                                const std::optional<ScheduleFields>& schedule) {
    auto resulting_status = status.value_or(stored.status);
    // ScheduleFields always carries a next run, since its next_run_at is not optional, so a given
    // schedule is enough whatever the stored row holds.
    bool has_next_run = schedule ? true : stored.next_run_at.has_value();
    // The status judged is the one the row would have after the update: a stored Active timer
    // without a next run is refused even when only its message changes, while any other resulting
    // status passes.
    if (resulting_status == models::TimerStatus::Active && !has_next_run)
        return std::unexpected(Refusal("This timer has already finished, so reactivating it requires a new schedule."));
    return {};
}

std::expected<TimerChanges, Refusal> check_timer_changes(const std::optional<std::string>& message,
                                                         const std::optional<std::string>& status) {
    TimerChanges changes;
    // The message is checked first, so when both values are bad the caller gets only the message's
    // refusal.
    if (message) {
        auto valid = validate_timer_message(*message);
        if (!valid) return std::unexpected(std::move(valid.error()));
        changes.message = std::move(*valid);
    }
    if (status) {
        auto parsed = parse_timer_status(*status);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        changes.status = *parsed;
    }
    return changes;
}

boost::asio::awaitable<Result<models::Timer>> apply_timer_update(pg::Executor db, const models::Timer& stored, TimerChanges changes,
                                                                 const std::optional<ScheduleFields>& schedule) {
    // A refusal ends the update before any statement is sent, so the stored row stays as it was.
    if (auto ok = check_reactivation(stored, changes.status, schedule); !ok)
        co_return fail(OpError::invalid(Reason::Validation, std::move(ok.error())));
    auto updated = co_await update_timer(db, stored, std::move(changes.message), changes.status, schedule);
    if (!updated) co_return fail(std::move(updated.error()));
    co_return std::move(*updated);
}

std::string describe_schedule(const models::Timer& timer) {
    return describe_schedule(timer.schedule_kind, timer.run_at, timer.every_seconds, timer.time_of_day, timer.days_of_week, timer.timezone);
}

}  // namespace ops::timer_ops
