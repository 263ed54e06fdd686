#pragma once
// The pass that judges a repository's stored events again after a change of who may see it
// (models::event_confinement::judge_noted): its writer runs it after its commit and before it answers, and every
// server process judges what is left noted, every period, so that a change written by other means or a writer
// stopped half-way is judged too.
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "db/ids.hpp"
#include "state/app_state.hpp"

namespace ops::event_confinement_pass {

// Judges the noted pass of `repo` to its end on pooled connections, a span a transaction. A failure is logged
// and left to the servers' own pass.
boost::asio::awaitable<void> judge_after_change(const core::state::AppState& state, models::RepoId repo);

// Never returns; spawned once at start-up with its own copy of the state.
boost::asio::awaitable<void> run(core::state::AppState state, std::chrono::nanoseconds period);

}  // namespace ops::event_confinement_pass
