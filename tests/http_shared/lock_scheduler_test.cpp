// The periodic loop both schedulers run: the first tick at once, no overlap, no burst after a long tick, and
// a failed tick does not stop the loop.
#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_shared/lock_scheduler.hpp"

namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Span {
    Clock::time_point start, end;
};

// Runs the loop for `how_long` with a tick that takes `work(n)` and fails every other time.
std::vector<Span> ticks_of(std::chrono::nanoseconds period, std::chrono::milliseconds how_long,
                           std::chrono::milliseconds (*work)(std::size_t)) {
    boost::asio::io_context io;
    std::vector<Span> spans;
    auto tick = [&]() -> awaitable<std::expected<void, std::string>> {
        Span s{Clock::now(), {}};
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, work(spans.size()));
        co_await t.async_wait(boost::asio::use_awaitable);
        s.end = Clock::now();
        spans.push_back(s);
        if (spans.size() % 2 == 1) co_return std::unexpected(std::string("tick went wrong"));
        co_return std::expected<void, std::string>{};
    };
    boost::asio::co_spawn(io, http_shared::scheduler_loop::run(period, "voskarn_test::loop", "test tick failed", tick),
                          boost::asio::detached);
    io.run_for(how_long);
    return spans;
}

TEST(SchedulerLoop, FirstTickRunsAtOnceAndNoneFollowsBeforeThePeriod) {
    auto spans = ticks_of(1h, 300ms, [](std::size_t) { return 0ms; });
    ASSERT_EQ(spans.size(), 1u);
}

TEST(SchedulerLoop, LongTickIsFollowedByOneTickThenTheFullPeriod) {
    // Period 500 ms; the first tick takes 1250 ms (more than two periods), the others none. The periods are
    // long so that a busy machine delaying a wake-up by a few hundred milliseconds cannot change the outcome.
    auto spans = ticks_of(500ms, 3000ms, [](std::size_t n) { return n == 0 ? 1250ms : 0ms; });
    ASSERT_GE(spans.size(), 3u);
    for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_GE(spans[i].start, spans[i - 1].end) << "overlap at " << i;
    // The late tick comes right after the long one, not a period later...
    EXPECT_LT(spans[1].start - spans[0].end, 450ms);
    // ...and the ticks after it are a full period apart: no catch-up burst, though the first tick failed.
    for (std::size_t i = 2; i < spans.size(); ++i) EXPECT_GE(spans[i].start - spans[i - 1].start, 500ms) << i;
}

TEST(SchedulerLoop, ZeroPeriodIsTakenAsOneSecond) {
    EXPECT_EQ(http_shared::scheduler_loop::usable_period(0ns), 1s);
    EXPECT_EQ(http_shared::scheduler_loop::usable_period(-5s), 1s);
    EXPECT_EQ(http_shared::scheduler_loop::usable_period(30s), 30s);
}

}  // namespace
