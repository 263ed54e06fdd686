#pragma once
// What follows a change of a pull's source ref, after the change committed, for every face: approvals given
// to the old branch go back to open, and the hidden head of a pull from another repository follows the new
// branch. Never fails its caller: each failure is a warning and the rest goes on or stops quietly.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/repo.hpp"
#include "db/repo_pull.hpp"

namespace core::state {
struct AppState;
}

namespace ops::pull_source_change {

// `repo` is the pull's target repository, `pull` the pull as the update left it. Nothing happens when the
// source ref is byte for byte the previous one.
boost::asio::awaitable<void> refresh_after_source_ref_change(const core::state::AppState& state, const models::Repo& repo,
                                                             const models::RepoPull& pull, const std::string& previous_source_ref);

}  // namespace ops::pull_source_change
