#pragma once
// The lock scheduler: a task of its own that, every period, expires the leases and waits that ran out, hands
// freed locks on, and removes old finished tickets and idle locks (lock_ops::process_lock_tick). Every server
// process on the database runs one; their ticks serialise on the lock-graph guard.
//
// The periodic loop here is shared with the timer scheduler: the first tick runs at once, ticks never
// overlap, and a tick that outlasts the period is followed by exactly one tick right away, the ones after it
// spaced by the full period again (missed ticks are delayed, never made up in a burst).
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/state.hpp"

namespace spdlog {
class logger;
}

namespace ops {

namespace scheduler_loop {

// A zero or negative period would spin; such a period is taken as one second.
std::chrono::nanoseconds usable_period(std::chrono::nanoseconds period);

// Runs `tick` forever at `period`; a failed tick is logged at warning level as `failure_message` with its
// error under `log_target`, and the loop goes on.
boost::asio::awaitable<void> run(std::chrono::nanoseconds period, std::string log_target, std::string failure_message,
                                 std::function<boost::asio::awaitable<std::expected<void, std::string>>()> tick);

// The logger of a module path such as "voskarn_ops::lock_scheduler", sharing the default sinks and
// following the level the log filter gives that target.
std::shared_ptr<spdlog::logger> logger_for(const std::string& target);

}  // namespace scheduler_loop

namespace lock_scheduler {

inline constexpr std::string_view kLogTarget = "voskarn_ops::lock_scheduler";

// Never returns; spawned once at start-up with its own copy of the state.
boost::asio::awaitable<void> run(core::state::AppState state, std::chrono::nanoseconds period);

}  // namespace lock_scheduler
}  // namespace ops
