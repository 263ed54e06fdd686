#pragma once
// Sessions that a sign-out ended: a session cookie carrying a listed id signs nobody in. A row is kept while
// a cookie of that sign-in could still be current, and purged after.
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "pg/pool.hpp"

namespace models::ended_session {

// Records the session of that id (signed in at `signed_in_at`) as ended, in the statement that first purges
// the rows of sign-ins older than `lifetime`. Ending a session twice is no fault.
boost::asio::awaitable<DbResult<void>> end(pg::Executor db, const pg::Uuid& session_id, pg::Timestamp signed_in_at,
                                           std::chrono::seconds lifetime);

}  // namespace models::ended_session
