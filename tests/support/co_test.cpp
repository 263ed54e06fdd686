/*
 * Holds one process-wide runtime, started on first use, and a per-thread runner count that shows
 * whether a coroutine runner is already active.
 */
#include "vtest/co_test.hpp"

#include <boost/asio/io_context.hpp>

namespace vtest {

runtime::Runtime& runtime() {
    static runtime::Runtime rt(2, kBlockingThreads);
    return rt;
}

namespace {
thread_local int runners = 0;
}

co_detail::RunnerMark::RunnerMark() { ++runners; }
co_detail::RunnerMark::~RunnerMark() { --runners; }

bool inside_coroutine_runner() { return runners > 0 || runtime().in_io_thread(); }

}  // namespace vtest
