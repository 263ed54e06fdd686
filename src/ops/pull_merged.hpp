#pragma once
// A merge recorded in a unit of work, the one way the operations record one: the server's own merges
// (ops/pull_merge.cpp) and the merges found after a push (ops/push_followups.cpp).
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "db/event.hpp"
#include "db/repo.hpp"
#include "db/repo_pull_merged.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"
#include "ops/unit_of_work.hpp"

namespace ops::pull_merge {

// The pull row marked merged and its "pull-merged" event, stored (a failed insert fails the record) and
// queued for publication after the commit. The caller holds the pull's row lock; a caller that holds the
// repository's row too, until the commit, gives it as `held_repo`: the event's confinement is then given from
// the two rows as held.
boost::asio::awaitable<Result<std::pair<models::RepoPull, models::Event>>> record_merged(
    UnitOfWork& uow, const models::User& actor, const models::Repo& repo, const std::optional<models::Team>& team,
    models::RepoPullId pull_id, const models::RepoPullMerge& merge, bool held_repo = false);

}  // namespace ops::pull_merge
