#include "db/repo_pull_merged.hpp"

#include "base/unicode.hpp"

namespace models::repo_pull {

boost::asio::awaitable<DbResult<RepoPull>> mark_merged(pg::Executor db, RepoPullId id, const RepoPullMerge& merge) {
    RepoPullStatusChange change;
    change.status = RepoPullStatus::Merged;
    change.acted_by_id = merge.by;
    change.merge_commit_oid = merge.merge_commit_oid;
    change.source_oid_at_merge = merge.source_oid;
    change.target_oid_before_merge = merge.target_oid_before;
    change.merge_origin = merge.origin;
    co_return co_await set_status(db, id, change);
}

bool still_as_detected(const RepoPull& locked, const std::string& target_ref, RepoId source_repo_id, const std::string& source_ref) {
    const bool active = locked.status == RepoPullStatus::Open || locked.status == RepoPullStatus::Draft;
    // The history was searched for a branch that may differ from the stored target in letter case: ASCII
    // letters compare without their case, every other byte exactly.
    const bool same_target = base::unicode::ascii_lower(locked.target_ref) == base::unicode::ascii_lower(target_ref);
    return active && same_target && locked.source_repo_id == source_repo_id && locked.source_ref == source_ref;
}

}  // namespace models::repo_pull
