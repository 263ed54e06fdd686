#pragma once
// The counter rows of the rate limiter: one row per rule key, subject and fixed window, counting the actions
// admitted in that window. The table is unlogged; rows of ended windows are purged.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "pg/pool.hpp"

namespace models::request_rate_limit {

// Counts one action of the subject (its key bytes) under each key in that key's window, in one statement:
// a key whose row already holds its max_requests is left as it is. The three lists run in parallel.
// Answers the keys that admitted the action.
boost::asio::awaitable<DbResult<std::vector<std::string>>> increment(pg::Executor db, const std::vector<std::string>& keys,
                                                                     const std::vector<std::int32_t>& max_requests,
                                                                     const std::vector<pg::Timestamp>& window_starts,
                                                                     const std::string& subject_key);

// Deletes the rows of windows that have ended under their key's current rule, and those of keys without a
// rule. Answers the number of rows removed.
boost::asio::awaitable<DbResult<std::uint64_t>> purge_ended_windows(pg::Executor db);
// The same, where the keys listed (in parallel with their windows) also count under a standing window that
// holds without a stored rule.
boost::asio::awaitable<DbResult<std::uint64_t>> purge_ended_windows(pg::Executor db, const std::vector<std::string>& standing_keys,
                                                                    const std::vector<std::int32_t>& standing_windows);

// Takes back one counted action of the subject under each key in that key's window (a row at zero stays).
// Answers the number of rows changed.
boost::asio::awaitable<DbResult<std::uint64_t>> take_back(pg::Executor db, const std::vector<std::string>& keys,
                                                          const std::vector<pg::Timestamp>& window_starts, const std::string& subject_key);

}  // namespace models::request_rate_limit
