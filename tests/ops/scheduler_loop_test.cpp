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

#include "ops/timers/firing.hpp"

namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Span {
    Clock::time_point start, end;
};

// Runs the loop until it has begun `wanted` ticks (or a generous deadline passed), then `linger` longer, with a
// tick that takes `work(n)` and fails every other time.
std::vector<Span> ticks_of(std::chrono::nanoseconds period, std::size_t wanted, std::chrono::milliseconds linger,
                           std::chrono::milliseconds (*work)(std::size_t)) {
    boost::asio::io_context io;
    std::vector<Span> spans;
    std::size_t begun = 0;
    auto tick = [&]() -> awaitable<std::expected<void, std::string>> {
        Span s{Clock::now(), {}};
        auto n = begun++;
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, work(n));
        co_await t.async_wait(boost::asio::use_awaitable);
        s.end = Clock::now();
        spans.push_back(s);
        if (spans.size() % 2 == 1) co_return std::unexpected(std::string("tick went wrong"));
        co_return std::expected<void, std::string>{};
    };
    boost::asio::co_spawn(io, ops::scheduler_loop::run(period, VOSKARN_LOG_SITE, "test tick failed", tick), boost::asio::detached);
    auto deadline = Clock::now() + 60s;
    while (spans.size() < wanted && Clock::now() < deadline) io.run_one_for(100ms);
    if (linger > 0ms) io.run_for(linger);
    return spans;
}

TEST(SchedulerLoop, FirstTickRunsAtOnceAndNoneFollowsBeforeThePeriod) {
    // With a period of an hour, any first tick inside the deadline ran at once rather than a period later.
    auto spans = ticks_of(1h, 1, 300ms, [](std::size_t) { return 0ms; });
    ASSERT_EQ(spans.size(), 1u);
}

TEST(SchedulerLoop, LongTickIsFollowedByOneTickThenTheFullPeriod) {
    // Period 1 s; the first tick takes 2.5 s (more than two periods), the others none. Every bound below is
    // one a correct loop meets however late the machine wakes it, and a wrong one misses by a whole period.
    constexpr auto period = 1000ms;
    auto spans = ticks_of(period, 4, 0ms, [](std::size_t n) { return n == 0 ? 2500ms : 0ms; });
    ASSERT_GE(spans.size(), 4u);
    for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_GE(spans[i].start, spans[i - 1].end) << "overlap at " << i;
    // The late tick comes right after the long one: a loop that waited for the period again would be a full
    // period late.
    EXPECT_LT(spans[1].start - spans[0].end, period);
    // ...and the ticks after it are a period apart: no catch-up burst, though the first tick failed. The spans
    // begin a moment after the loop's own instants, so two of them may stand a little under a period apart; a
    // burst stands none.
    for (std::size_t i = 2; i < spans.size(); ++i) EXPECT_GE(spans[i].start - spans[i - 1].start, period - 100ms) << i;
}

TEST(SchedulerLoop, ZeroPeriodIsTakenAsOneSecond) {
    EXPECT_EQ(ops::scheduler_loop::usable_period(0ns), 1s);
    EXPECT_EQ(ops::scheduler_loop::usable_period(-5s), 1s);
    EXPECT_EQ(ops::scheduler_loop::usable_period(30s), 30s);
}

}  // namespace
