#pragma once
// The gate of the Git jobs a request starts in the background and nobody answers from (a fork's clone): a bound
// for one user and a bound in all, both below the pack answers' own, so that one user's many requests leave the
// blocking pool to Git serving everyone else. It is a JobGate keyed by user whose jobs never give up: a job over
// a bound waits its turn for as long as it takes, first come first served, while the row it works for stays as
// it was stored (a fork stays pending). A job lost with its process is started again from that row.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/job_gate.hpp"

namespace runtime::background_jobs {

// Bounds for a server whose blocking pool has `blocking_threads` threads on `processors` processors: one job per
// four processors, never more than an eighth of the pool nor fewer than one, and one job at a time for a user.
// `total` and `per_user`, when not 0, are the operator's numbers instead.
JobGate::Limits limits(std::size_t blocking_threads, std::size_t processors, std::size_t total = 0, std::size_t per_user = 0);

// The key a user's jobs count under.
std::string user_key(std::int64_t user_id);

// A place for a job of `key`, however long the wait. Await it on an I/O thread; the place is the job's until
// the permit is destroyed.
boost::asio::awaitable<JobGate::Permit> wait_turn(JobGate& gate, const std::string& key);

}  // namespace runtime::background_jobs
