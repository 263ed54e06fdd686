#pragma once
// Pushes cut off between their references' move and the transaction that stores their events
// (db/push_intent.hpp): each is finished as the push itself would have finished, once no push holds it. The
// commands whose references hold their new value are the ones that moved; their follow-ups run as a push's do
// (hidden pull heads, approvals, indirect merges) and their events are stored with the removal of the intent,
// so that a second finisher, or the push itself, stores none again.
#include <boost/asio/awaitable.hpp>

#include "db/push_intent.hpp"

namespace core::state {
struct AppState;
}

namespace ops::push {

// Finishes the push of `intent`, waiting until no push holds it; nothing when it is gone. Logs its failures;
// what failed is left for the next start.
boost::asio::awaitable<void> finish_push(const core::state::AppState& state, models::push_intent::PushIntentId intent);

// Finishes every push left in the store, one after another. Run once at start, beside the other sweeps of what
// a killed process left.
boost::asio::awaitable<void> finish_interrupted_pushes(const core::state::AppState& state);

}  // namespace ops::push
