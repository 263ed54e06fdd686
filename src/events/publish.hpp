#pragma once
// Publication of a committed change's events to the open event streams. Callers store their events inside
// their transaction and call this once after the commit, the change's own event first; nothing here can
// fail the change: failures are logged and only live delivery is lost (readers of the table still see them).
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/event.hpp"
#include "db/event_scope.hpp"
#include "db/user.hpp"

namespace core::state {
struct AppState;
}

namespace events_server {

// What the change read, in the transaction that stored its events, of the records those events name: the
// actors and the API texts of scopes. Publication takes them as they are and reads only the rest.
struct InHand {
    std::vector<models::User> actors;
    models::event_scope::ScopeTexts scopes;
};

boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events);
boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events, const InHand& in_hand);

}  // namespace events_server
