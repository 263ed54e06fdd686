#include "ops/lock_scheduler.hpp"

#include <expected>
#include <string>

#include "base/time.hpp"
#include "ops/lock_ops.hpp"
#include "ops/timers/firing.hpp"

namespace ops::lock_scheduler {

boost::asio::awaitable<void> run(core::state::AppState state, std::chrono::nanoseconds period) {
    auto tick = [&state]() -> boost::asio::awaitable<std::expected<void, std::string>> {
        auto now = models::DateTime{base::time::now()};
        auto done = co_await lock_ops::process_lock_tick(state, now, lock_ops::kTickBatch);
        if (!done) co_return std::unexpected(done.error().debug());
        co_return std::expected<void, std::string>{};
    };
    co_await scheduler_loop::run(period, std::string(kLogTarget), "lock scheduler tick failed", tick);
}

}  // namespace ops::lock_scheduler
