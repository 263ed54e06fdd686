#pragma once
// The servers sharing this database and the repository store, each with a lease on its row renewed in the
// database's clock (migrations/0093). A row whose lease lapsed, or that its server marked ended, stands for a
// server that has ended for good: the renewal refuses a lapsed lease, so no server comes back from it.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "pg/pool.hpp"

namespace models::server_lease {

// Registers the server `id` with a lease of `lease` from now; gives the time of its start in the database's clock.
boost::asio::awaitable<DbResult<pg::Timestamp>> enroll(pg::Executor db, const std::string& id, std::chrono::milliseconds lease,
                                                       const std::string& host, int pid);

struct Renewal {
    bool renewed = false;              // false: the lease had lapsed, or the row was ended (or is gone)
    pg::Timestamp at{};                // the database's time of the round
    std::vector<std::string> ended;    // other servers that ended at or after `since` (every one, without it)
    std::vector<std::string> unswept;  // other servers that ended and whose leftovers no pass has yet been through
};

// Renews the lease of `id` for `lease` from now, if it has not lapsed, and says in the same round which other
// servers ended since `since` and which ended ones are not yet swept.
boost::asio::awaitable<DbResult<Renewal>> renew(pg::Executor db, const std::string& id, std::chrono::milliseconds lease,
                                                std::optional<pg::Timestamp> since);

// Every server that has ended: what voskarn-adm's sweep may take.
boost::asio::awaitable<DbResult<std::vector<std::string>>> list_ended(pg::Executor db);

// Records that a pass has been through everything those ended servers left on disk.
boost::asio::awaitable<DbResult<void>> mark_swept(pg::Executor db, const std::vector<std::string>& ids);

// Marks the row of `id` ended: what the server leaves can go at once.
boost::asio::awaitable<DbResult<void>> end(pg::Executor db, const std::string& id);

}  // namespace models::server_lease
