/*
 * Runs the lock tick once per period for as long as the process lives, and turns a failed tick
 * into the single line of text the loop logs.
 */
#include "ops/lock_scheduler.hpp"

#include <expected>
#include <string>

#include "base/log.hpp"
#include "base/time.hpp"
#include "ops/lock_ops.hpp"
#include "ops/timers/firing.hpp"

namespace ops::lock_scheduler {

std::string tick_failure_text(const OpError& error) {
    if (error.reason() == Reason::LockServiceBusy) return "lock service is busy";
    if (error.db()) return "database error: " + error.db()->message();
    return error.message();
}

boost::asio::awaitable<void> run(core::state::AppState state, std::chrono::nanoseconds period) {
    // Holding the state by reference works because it is run's own by-value parameter: it lives in
    // this coroutine's frame until the loop awaited below ends.
    auto tick = [&state]() -> boost::asio::awaitable<std::expected<void, std::string>> {
        auto now = models::DateTime{base::time::now()};
        auto done = co_await lock_ops::process_lock_tick(state, now, lock_ops::kTickBatch);
        if (!done) co_return std::unexpected(tick_failure_text(done.error()));
        co_return std::expected<void, std::string>{};
    };
    co_await scheduler_loop::run(period, VOSKARN_LOG_SITE, "lock scheduler tick failed", tick);
}

}  // namespace ops::lock_scheduler
