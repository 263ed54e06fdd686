#pragma once
// The timer scheduler: a task of its own that, every period, fires the active timers whose next run has come,
// in batches of at most 100, each batch one transaction that claims its rows with "for update skip locked".
// Concurrent schedulers of several server processes therefore work on disjoint rows and fire each due run
// once, without any leader election.
//
// Its periodic loop also drives the lock scheduler: the first tick runs at once, ticks never overlap, and a
// tick that outlasts the period is followed by exactly one tick right away, the ones after it spaced by the
// full period again (missed ticks are delayed, never made up in a burst).
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "state/app_state.hpp"
#include "db/event.hpp"
#include "db/repo.hpp"
#include "core/validation.hpp"
#include "db/timer.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"

namespace ops::scheduler_loop {

// A zero or negative period would spin; such a period is taken as one second.
std::chrono::nanoseconds usable_period(std::chrono::nanoseconds period);

// Runs `tick` forever at `period`; a failed tick is logged at warning level as `failure_message` with its
// error, as a line of the statement at `site` (the scheduler's own, VOSKARN_LOG_SITE), and the loop goes on.
boost::asio::awaitable<void> run(std::chrono::nanoseconds period, base::log::Site site, std::string failure_message,
                                 std::function<boost::asio::awaitable<std::expected<void, std::string>>()> tick);

}  // namespace ops::scheduler_loop

namespace ops::timer_scheduler {

inline constexpr std::int64_t kBatchLimit = 100;

// Never returns; spawned once at start-up with its own copy of the state.
boost::asio::awaitable<void> run(core::state::AppState state, std::chrono::nanoseconds period);

// Batches with the same `now` while each one was full; a failed batch ends the tick, earlier ones stay.
boost::asio::awaitable<Result<void>> tick(const core::state::AppState& state, models::DateTime now);

// One batch, one unit of work: claims, fires (each run's "timer-fired" event queued with the batch), commits,
// publishes. The number of timers claimed (fired and retired alike); a failed batch stores nothing.
boost::asio::awaitable<Result<std::size_t>> fire_due_timers(const core::state::AppState& state, models::DateTime now);

// Ends a timer without firing it: cancelled, no next run, one more run counted.
boost::asio::awaitable<models::DbResult<void>> retire_timer(pg::Executor tx, const models::Timer& timer, models::DateTime now);

// The slug of the timer's team (its own, or its repository's); none when there is none or it cannot be read.
boost::asio::awaitable<std::optional<models::TeamSlug>> timer_team_slug(pg::Executor tx, const models::Timer& timer,
                                                                        const std::optional<models::Repo>& repo);

}  // namespace ops::timer_scheduler
