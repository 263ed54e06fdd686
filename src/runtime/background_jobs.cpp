#include "runtime/background_jobs.hpp"

#include <algorithm>
#include <limits>

namespace runtime::background_jobs {

JobGate::Limits limits(std::size_t blocking_threads, std::size_t processors, std::size_t total, std::size_t per_user) {
    JobGate::Limits l;
    const std::size_t derived = std::max<std::size_t>(1, std::min(std::max<std::size_t>(processors, 1) / 4, blocking_threads / 8));
    l.total = total > 0 ? total : derived;
    l.per_key = std::min(l.total, per_user > 0 ? per_user : std::size_t{1});
    // Nobody is turned away: a waiting job is a suspended task and a row, and every one of them must run.
    l.queue = std::numeric_limits<std::size_t>::max();
    // A wait that runs out simply goes on (wait_turn enters again); long, so a waiter keeps its place in the line.
    l.wait = std::chrono::hours(24);
    return l;
}

std::string user_key(std::int64_t user_id) { return "user:" + std::to_string(user_id); }

boost::asio::awaitable<JobGate::Permit> wait_turn(JobGate& gate, const std::string& key) {
    for (;;)
        if (auto permit = co_await gate.enter(key)) co_return std::move(*permit);
}

}  // namespace runtime::background_jobs
