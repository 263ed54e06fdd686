#pragma once
// A pull's merge as its row records it: every path that merges (in the product, detected after a push,
// reconciled by the administration program) marks the row through here, after locking it, and stores the
// "pull-merged" event (event_emit::pull_merged_event) in the same transaction.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/ids.hpp"
#include "db/repo_pull.hpp"
#include "pg/pool.hpp"

namespace models {

// Who merged, the merge commit, the source's tip it merged, the target's tip before it (none where it is not
// known: a merge found in the history later), and how it came about.
struct RepoPullMerge {
    UserId by;
    std::string merge_commit_oid;
    std::string source_oid;
    std::optional<std::string> target_oid_before;
    std::optional<RepoPullMergeOrigin> origin;
};

namespace repo_pull {

// Marks the pull merged whatever its status was.
boost::asio::awaitable<DbResult<RepoPull>> mark_merged(pg::Executor db, RepoPullId id, const RepoPullMerge& merge);

// Whether `locked`, read under its row lock after its merge was found in the history (by the detection
// after a push, or the administration program's reconciliation), is still the pull that was found: open or
// draft, with the target branch, source repository and source branch the history was searched for. Anything
// else (closed, merged in the product, retargeted, re-sourced meanwhile) is passed over silently. The target
// branch compares without the case of ASCII letters (every other byte exactly), the source branch exactly.
bool still_as_detected(const RepoPull& locked, const std::string& target_ref, RepoId source_repo_id, const std::string& source_ref);

}  // namespace repo_pull
}  // namespace models
