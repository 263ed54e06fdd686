#include "ops/lock_scheduler.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "base/time.hpp"
#include "ops/lock_ops.hpp"

namespace ops {

namespace scheduler_loop {

std::chrono::nanoseconds usable_period(std::chrono::nanoseconds period) {
    return period > std::chrono::nanoseconds::zero() ? period : std::chrono::seconds(1);
}

std::shared_ptr<spdlog::logger> logger_for(const std::string& target) {
    if (auto existing = spdlog::get(target)) return existing;
    auto logger = spdlog::default_logger()->clone(target);
    try {
        // Registers the logger and gives it the level the filter holds for its target.
        spdlog::initialize_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        // Another task registered the same target first.
        if (auto existing = spdlog::get(target)) return existing;
    }
    return logger;
}

boost::asio::awaitable<void> run(std::chrono::nanoseconds period, std::string log_target, std::string failure_message,
                                 std::function<boost::asio::awaitable<std::expected<void, std::string>>()> tick) {
    period = usable_period(period);
    auto log = logger_for(log_target);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        auto started = std::chrono::steady_clock::now();
        std::expected<void, std::string> result;
        try {
            result = co_await tick();
        } catch (const std::exception& e) { result = std::unexpected(std::string(e.what())); }
        if (!result) log->warn("{} error={}", failure_message, result.error());
        // The next tick is one period after this one began, or right away when the work took longer.
        timer.expires_at(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period));
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

}  // namespace scheduler_loop

namespace lock_scheduler {

boost::asio::awaitable<void> run(core::state::AppState state, std::chrono::nanoseconds period) {
    auto tick = [&state]() -> boost::asio::awaitable<std::expected<void, std::string>> {
        auto now = models::DateTime{base::time::now()};
        auto done = co_await lock_ops::process_lock_tick(state, now, lock_ops::kTickBatch);
        if (!done) co_return std::unexpected(done.error().message());
        co_return std::expected<void, std::string>{};
    };
    co_await scheduler_loop::run(period, std::string(kLogTarget), "lock scheduler tick failed", tick);
}

}  // namespace lock_scheduler
}  // namespace ops
