#pragma once
// What follows an accepted push before it is answered: hidden pull heads refreshed, approvals reset,
// indirect merges recorded, and one branch or tag event per updated reference. None of it fails the push.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/event.hpp"
#include "git/http/access.hpp"
#include "git/protocol/receive_pack.hpp"

namespace core::state {
struct AppState;
}
namespace pg {
class Pool;
}

namespace git::utils {
// Branches (without refs/heads/) that the push created or moved; deletions and tags are not among them.
std::unordered_set<std::string> updated_branch_names(const std::vector<protocol::v1::UpdatedRef>& updated);
}  // namespace git::utils

namespace git::http {

using protocol::v1::UpdatedRef;

boost::asio::awaitable<void> refresh_pull_heads_after_push(const core::state::AppState& state, const models::Repo& repo,
                                                           const std::vector<UpdatedRef>& updated);

boost::asio::awaitable<void> reset_approvals_after_push(const core::state::AppState& state, const models::Repo& repo,
                                                        const std::vector<UpdatedRef>& updated);

// Stores one event per updated reference, appending each stored one to `out`; a failed insert is skipped.
boost::asio::awaitable<void> record_push_events(pg::Pool& pool, std::vector<models::Event>& out, const models::User& pusher,
                                                const models::Repo& repo, const std::vector<UpdatedRef>& updated,
                                                const std::optional<models::TeamSlug>& team_slug);

// The four follow-ups, in order, each awaited before the next.
boost::asio::awaitable<void> run_push_followups(const core::state::AppState& state, const ResolvedRepo& resolved,
                                                const models::User& pusher, const std::vector<UpdatedRef>& updated);

}  // namespace git::http
