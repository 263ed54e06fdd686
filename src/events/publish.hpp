#pragma once
// Publication of a committed change's events to the open event streams. Callers store their events inside
// their transaction and call this once after the commit, the change's own event first; nothing here can
// fail the change: failures are logged and only live delivery is lost (readers of the table still see them).
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/event.hpp"

namespace pg {
class Transaction;
}
namespace core::state {
struct AppState;
}

namespace events_server {

boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events);

// Commits the change and then publishes its events. A failed commit, a COMMIT the server answered with
// ROLLBACK included, is returned and publishes nothing: the change did not happen.
boost::asio::awaitable<models::DbResult<void>> commit_and_publish(pg::Transaction& tx,
                                                                  const core::state::AppState& state,
                                                                  std::vector<models::Event> events);

}  // namespace events_server
