#pragma once
// The lock scheduler: a task of its own that, every period, expires the leases and waits that ran out, hands
// freed locks on, and removes old finished tickets and idle locks (lock_ops::process_lock_tick). Every server
// process on the database runs one; their ticks serialise on the lock-graph guard.
// It ticks on the timer scheduler's loop (ops::scheduler_loop, ops/timers/firing.hpp).
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ops/error.hpp"
#include "state/app_state.hpp"

namespace ops::lock_scheduler {

// The text a failed tick is logged with: "lock service is busy" when the lock graph's guard or a statement
// timed out, else "database error: " and the store's text.
std::string tick_failure_text(const OpError& error);

// Never returns; spawned once at start-up with its own copy of the state.
boost::asio::awaitable<void> run(core::state::AppState state, std::chrono::nanoseconds period);

}  // namespace ops::lock_scheduler
