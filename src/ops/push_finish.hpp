#pragma once
// Pushes cut off between their references' move and the transaction that stores their events
// (db/push_intent.hpp): each is finished as the push itself would have finished, by whichever live server gets
// to it first once the server that kept it has ended, and never while that server runs. Whether it moved a
// reference is read from what the earliest later push that moved the reference found it holding, or, when no
// later push did, from the reference itself; a push is judged only once every later push that names one of its
// references is done, so that its reference has shown what it held once the push could move it no more. The
// follow-ups of what moved run as a push's do (hidden pull heads, approvals, indirect merges) and its events
// are stored with the removal of the intent, so that a second finisher, or the push itself, stores none again.
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "db/push_intent.hpp"
#include "ops/push_followups.hpp"
#include "state/app_state.hpp"

namespace ops::push {

// Counts a failure to store the events of this server's own push `intent` and puts its next try off as a cut
// off push's is, ever longer up to an hour; this server's pass then tries it whenever it is due, until its events
// land (and, once this server has ended, any live server's). Its pulls were seen to. The first failure is told,
// at error when it will not pass, with the repository and the SQLSTATE; later ones at debug.
boost::asio::awaitable<void> put_off_events(const core::state::AppState& state, models::push_intent::PushIntentId intent,
                                            models::RepoId repo, const EventsFailure& failure);

// Finishes every push left in the store by servers that ended and that can be judged now, one after another.
// Logs its failures; what failed, and what waits for a later push's end, is left for a later pass.
boost::asio::awaitable<void> finish_ended_pushes(const core::state::AppState& state);

// The pass, at start and every period after, on every server: what an ended server left is finished within a
// period whether or not any server starts again. Never returns; spawned once at start-up with its own copy of
// the state.
boost::asio::awaitable<void> run(core::state::AppState state, std::chrono::nanoseconds period);

}  // namespace ops::push
