#pragma once
// Publication of a committed change's events to the open event streams. Callers store their events inside
// their transaction and call this once after the commit, the change's own event first; nothing here can
// fail the change: failures are logged and only live delivery is lost (readers of the table still see them).
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/event.hpp"
#include "db/event_scope.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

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

// What publishing a transaction's events reads, asked on that transaction before its COMMIT so that it goes
// out in the COMMIT's round (behind a savepoint of its own: a failed read costs the change nothing, and the
// publication then reads after the commit): the committed change is published without a round to wait for.
class Prefetch {
public:
    Prefetch() = default;
    // The actors and scope records `events` need beyond `in_hand`, and, while streams are open, what judges
    // who may see them. Nothing is sent when nothing is needed; a read that cannot be asked is read later.
    static Prefetch ask(const core::state::AppState& state, pg::Executor tx, const std::vector<const models::Event*>& events,
                        const InHand& in_hand);

private:
    friend boost::asio::awaitable<void> publish(const core::state::AppState&, std::vector<models::Event>, const InHand&, Prefetch);
    std::optional<models::event_scope::PendingScopeRecords> pending_;
    bool access_ = false;  // what judges who may see the events was asked for too
};

boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events);
boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events, const InHand& in_hand);
// The same, taking what `prefetch` asked for (the events are those it was asked for, the stored ones).
boost::asio::awaitable<void> publish(const core::state::AppState& state, std::vector<models::Event> events, const InHand& in_hand,
                                     Prefetch prefetch);

}  // namespace events_server
