#pragma once
// After a push: the pulls it merged outside the product, each recorded in a unit of work of its own and
// published once committed. A pull whose in-product merge was cut off after moving the branch is recorded as
// that merge (ops/pull_merge.hpp), not as an indirect one.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

#include "db/repo.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "git/protocol/receive_pack.hpp"

namespace core::state {
struct AppState;
}

namespace ops::push {

// Finds and records the indirect merges a push made; logs its failures and never fails the push.
boost::asio::awaitable<void> reconcile_indirect_merges(const std::vector<git::protocol::v1::UpdatedRef>& updated,
                                                       const std::optional<models::Team>& team, const core::state::AppState& state,
                                                       const models::User& pusher, const models::Repo& repo);

}  // namespace ops::push
