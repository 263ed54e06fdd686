/*
 * Fires due timers in batches, driven by an endless loop that runs one tick per period. A tick
 * claims due timers under one unit of work, and for each one queues its events and records the
 * firing with the next run, then commits, repeating until a batch comes back short. A timer whose
 * owner or repository cannot be loaded is cancelled without firing. A store error ends the tick
 * before its batch commits, and the loop logs it and carries on.
 */
#include "ops/timers/firing.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/validation.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "events/event_emit.hpp"
#include "events/mentions.hpp"
#include "events/scheduler_emit.hpp"
#include "ops/timers/schedule.hpp"
#include "ops/unit_of_work.hpp"

namespace ops::scheduler_loop {

// With a zero or negative period the deadline would already have passed at each wait, and the loop
// would spin; such values become one second.
std::chrono::nanoseconds usable_period(std::chrono::nanoseconds period) {
    return period > std::chrono::nanoseconds::zero() ? period : std::chrono::seconds(1);
}

// Has no normal return. `tick` is taken by value, so the callable lives in this coroutine's frame
// as long as the loop does.
boost::asio::awaitable<void> run(std::chrono::nanoseconds period, base::log::Site site, std::string failure_message,
                                 std::function<boost::asio::awaitable<std::expected<void, std::string>>()> tick) {
    period = usable_period(period);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // Measured before the work, on a clock that wall time changes do not move. With a period
        // of 10 s, work of 3 s leaves a wait of 7 s; work of 12 s leaves none, and missed ticks
        // are not made up.
        auto started = std::chrono::steady_clock::now();
        std::expected<void, std::string> result;
        // An exception becomes an ordinary failed result, so it costs one tick and not the loop.
        try {
            result = co_await tick();
        } catch (const std::exception& e) { result = std::unexpected(std::string(e.what())); }
        if (!result) base::log::write(site, spdlog::level::warn, "{} error={}", failure_message, result.error());
        // The next tick is one period after this one began, or right away when the work took longer.
        timer.expires_at(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period));
        // Receives the wait's error, which would otherwise be thrown out of the loop.
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

}  // namespace ops::scheduler_loop

namespace ops::timer_scheduler {
namespace {

using boost::asio::awaitable;
using models::DateTime;
using models::Timer;

// Active comes with a next run; Completed and Cancelled come without one.
struct Outcome {
    std::optional<DateTime> next_run_at;
    models::TimerStatus status;
};
constexpr Outcome kRetired{std::nullopt, models::TimerStatus::Cancelled};

// What comes after this run: the next run strictly after `now`, completion, or retirement of a schedule that
// no longer builds (it still fires this once).
Outcome outcome_of(const Timer& t, DateTime now) {
    auto schedule = timer_ops::build_schedule(t.schedule_kind == models::TimerScheduleKind::Interval, t.run_at, t.every_seconds,
                                              t.time_of_day, t.days_of_week, t.timezone);
    if (!schedule) {
        VOSKARN_WARN("retiring timer with an unusable schedule timer_uuid={} error={}", t.uuid.to_string(), schedule.error());
        return kRetired;
    }
    // Counting from `now` and not from the missed run means an overdue timer fires once: an hourly
    // one due at 09:00 and handled at 12:30 does not replay the hours between. It also keeps the
    // timer from being due again within the same tick.
    auto next = timer_ops::next_run_after(*schedule, now);
    if (!next) return Outcome{std::nullopt, models::TimerStatus::Completed};
    return Outcome{next, models::TimerStatus::Active};
}

// Handles one claimed timer inside the batch's unit of work. Only store failures that the batch cannot absorb
// come back as errors.
awaitable<models::DbResult<void>> fire_one(UnitOfWork& uow, const Timer& t, DateTime now) {
    auto outcome = outcome_of(t, now);
    auto tx = uow.db();

    auto owner = co_await models::user::find_by_id(tx, t.created_by_id);
    if (!owner) {
        VOSKARN_WARN("retiring timer whose owner could not be loaded timer_uuid={} error={}", t.uuid.to_string(), owner.error().message());
        // Leaves before any event is queued, so nothing is announced for this timer.
        co_return co_await retire_timer(tx, t, now);
    }
    // Stays empty for a timer without a repository.
    std::optional<models::Repo> repo;
    if (t.repo_id) {
        auto found = co_await models::repo::find_by_id(tx, *t.repo_id);
        if (!found) {
            VOSKARN_WARN("retiring timer whose repo could not be loaded timer_uuid={} error={}", t.uuid.to_string(),
                         found.error().message());
            co_return co_await retire_timer(tx, t, now);
        }
        repo = std::move(*found);
    }
    auto team_slug = co_await timer_team_slug(tx, t, repo);
    // Events carry the time the run was due, not when it was handled: due at 09:00 and picked up
    // at 09:00:04, it reports 09:00.
    DateTime scheduled_for = t.next_run_at.value_or(now);
    // Sent with the next statement behind a savepoint of its own: a failed insert costs only this run's event.
    uow.event(event_emit::timer_fired_event(t, *owner, repo, team_slug, scheduled_for));

    auto mentions = core::validation::extract_mentions(t.message);
    auto mentioned = co_await event_emit::emit_timer_mentions(tx, t, *owner, mentions, repo, team_slug, scheduled_for);
    // Unlike the fired event, a failure here is passed up and stops the batch.
    if (!mentioned) co_return std::unexpected(mentioned.error());
    uow.add_events(std::move(*mentioned));

    // Shares the transaction with the events, so a firing and the move to the next run are
    // committed together or not at all.
    auto fired = co_await models::timer::record_firing(tx, t.id, now, outcome.status, outcome.next_run_at);
    if (!fired) co_return std::unexpected(fired.error());
    co_return models::DbResult<void>{};
}

}  // namespace

awaitable<models::DbResult<void>> retire_timer(pg::Executor tx, const Timer& timer, DateTime now) {
    auto r = co_await models::timer::record_firing(tx, timer.id, now, kRetired.status, kRetired.next_run_at);
    if (!r) co_return std::unexpected(r.error());
    co_return models::DbResult<void>{};
}

// A timer without a team and a failed lookup both give no slug; neither stops the firing.
awaitable<std::optional<models::TeamSlug>> timer_team_slug(pg::Executor tx, const Timer& timer, const std::optional<models::Repo>& repo) {
    auto team = event_emit::timer_context_team(timer, repo);
    if (!team) co_return std::nullopt;
    auto found = co_await models::team::find_by_id(tx, *team);
    if (!found) co_return std::nullopt;
    co_return found->slug;
}

namespace {

// The loop logs what failed as the store or the client said it.
std::string tick_error_text(const OpError& error) {
    if (const auto& db = error.db()) return db->message();
    return error.debug();
}

}  // namespace

// Returns how many timers were claimed, retired ones included, which `tick` compares with the
// batch limit.
awaitable<Result<std::size_t>> fire_due_timers(const core::state::AppState& state, DateTime now) {
    // The claimed rows stay locked on this one connection until the commit or the rollback; every read of the
    // batch runs on it too.
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto claimed = co_await models::timer::claim_due(uow->transaction(), now, kBatchLimit);
    if (!claimed) co_return store_fail(std::move(claimed.error()));
    // Nothing was written, so the transaction is rolled back instead of committed.
    if (claimed->empty()) {
        auto rolled_back = co_await uow->transaction().rollback();
        if (!rolled_back) co_return fail(OpError::store(std::move(rolled_back.error()), OpError::Stage::Commit));
        co_return std::size_t{0};
    }
    for (const auto& t : *claimed) {
        auto done = co_await fire_one(*uow, t, now);
        // Returning before the commit also gives up the firings of the timers handled earlier in
        // this batch.
        if (!done) co_return store_fail(std::move(done.error()));
    }
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_return claimed->size();
}

// All batches share one `now`, so timers falling due meanwhile wait for the next tick. If the
// limit were 100, 250 due timers would take batches of 100, 100 and 50, and exactly 100 would take
// a second, empty one. Batches committed before an error stay committed.
awaitable<Result<void>> tick(const core::state::AppState& state, DateTime now) {
    for (;;) {
        auto claimed = co_await fire_due_timers(state, now);
        if (!claimed) co_return fail(std::move(claimed.error()));
        if (*claimed < static_cast<std::size_t>(kBatchLimit)) co_return Result<void>{};
    }
}

// `state` is held by value because the lambda refers to it on every tick; both live in this frame
// until the loop ends. The current time is read afresh for each tick.
awaitable<void> run(core::state::AppState state, std::chrono::nanoseconds period) {
    auto one_tick = [&state]() -> awaitable<std::expected<void, std::string>> {
        auto ticked = co_await tick(state, DateTime{base::time::now()});
        if (!ticked) co_return std::unexpected(tick_error_text(ticked.error()));
        co_return std::expected<void, std::string>{};
    };
    co_await scheduler_loop::run(period, VOSKARN_LOG_SITE, "timer scheduler tick failed", one_tick);
}

}  // namespace ops::timer_scheduler
