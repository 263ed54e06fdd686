/*
 * Sends an armed step's hold to the blocking pool and awaits it.
 */
#include "ops/test_step.hpp"

#include <string>

#include "base/test_hold.hpp"
#include "runtime/runtime.hpp"

namespace ops {

boost::asio::awaitable<void> test_step(std::string_view step) {
    if (!base::test_hold::armed(step)) co_return;
    // This copy sits in the coroutine frame, so the lambda's reference outlasts the call.
    const std::string named(step);
    co_await runtime::run_blocking([&named] { base::test_hold::at(named); });
}

}  // namespace ops
