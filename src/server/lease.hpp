#pragma once
// This server's identity among the servers that share the database and the repository store: a random id
// enrolled in the table of servers with a lease in the database's clock, renewed on a cadence of its own (a
// quarter of the lease), never at every timer tick. Each renewal's round also says which other servers ended
// (their lease lapsed or they marked their row ended) and which of those no pass has swept yet: the timer
// passes read that here and touch the database only when there is something to do.
//
// A server that cannot renew stops being usable (runtime::server_marks::usable) a quarter of the lease before
// the earliest moment its lease can lapse, as its last renewal was sent: new work is refused and owned work
// moves nothing, so nothing of it races the sweep of another server, which may begin once the lease lapsed. A
// renewal that finds its lease lapsed ends that identity for good: the server says so in its log and enrolls
// anew under a new id, usable again once that lease holds; work begun under the old id is no longer usable_as
// it, and another server (or this one) finishes it as an ended server's.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pg/pool.hpp"

namespace server::lease {

struct Enrolled {
    std::string id;                                 // drawn at the start (runtime::server_marks::draw_id)
    std::chrono::system_clock::time_point started;  // by this host's clock, taken before the enrolment
    std::chrono::milliseconds lease{};
    bool enrolled = false;
    std::optional<pg::Timestamp> seen_at;  // the last renewal's database time
};

// Enrolls `server.id` and runs its first renewal, which teaches runtime::server_marks every server that ended
// so far and makes the id this process's own; tries again until `patience` has gone by. Whether it did.
boost::asio::awaitable<bool> enroll(std::shared_ptr<pg::Pool> db, Enrolled& server, std::chrono::milliseconds patience);

// Enrolls the server if it is not yet (a database that did not answer at the start), then renews its lease for
// as long as the process runs.
boost::asio::awaitable<void> keep(std::shared_ptr<pg::Pool> db, Enrolled server);

// The ended servers the last renewals found unswept, taken (emptied) by the one pass that sweeps them.
std::vector<std::string> take_unswept();
// Records that a pass has been through everything those servers left on disk.
boost::asio::awaitable<void> mark_swept(std::shared_ptr<pg::Pool> db, std::vector<std::string> ids);

// Marks this server's row ended as it ends, so that what it leaves can go at once.
boost::asio::awaitable<void> end(std::shared_ptr<pg::Pool> db, const std::string& id);

}  // namespace server::lease
