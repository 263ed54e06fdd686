#pragma once
// Recording that a pull was merged: the pull row and its "pull-merged" event, inside the caller's
// transaction. Every path that merges (in the product, detected after a push, reconciled by the
// administration program) goes through here; the caller locks the pull row first, commits, then publishes.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "db/enums.hpp"
#include "db/event.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/team.hpp"
#include "db/user.hpp"

namespace pg {
class Transaction;
}

namespace events_server::pull_merge {

// Marks the pull merged whatever its status was, and stores its event; neither commits nor publishes.
boost::asio::awaitable<models::DbResult<std::pair<models::RepoPull, models::Event>>> record_pull_merged(
    pg::Transaction& tx, models::RepoPullId pull_id, const models::User& actor, const models::Repo& repo,
    const std::string& merge_commit_oid, const std::string& source_oid, const std::optional<models::Team>& team,
    const std::optional<std::string>& target_oid_before_merge, std::optional<models::RepoPullMergeOrigin> origin);

// Whether `locked`, read under its row lock after its merge was found in the history (by the detection
// after a push, or the administration program's reconciliation), is still the pull that was found: open or
// draft, with the target branch, source repository and source branch the history was searched for. Anything
// else (closed, merged in the product, retargeted, re-sourced meanwhile) is passed over silently. Branch
// names compare as Git compares them, letter case included.
bool still_as_detected(const models::RepoPull& locked, const std::string& target_ref, models::RepoId source_repo_id,
                       const std::string& source_ref);

}  // namespace events_server::pull_merge
