#pragma once
// What a push reads and writes of pulls, reviews and rules for all its references at once: the follow-ups take
// the pulls of every pushed branch in one statement each way, reset the approvals of all of them in one, and
// the judgement where the refs move holds the rules it read. Each is the many-branch form of a store function
// beside it (db/repo_pull.hpp, db/repo_pull_review.hpp, db/branch_protection.hpp), defined with it.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/branch_protection.hpp"
#include "db/error.hpp"
#include "db/ids.hpp"
#include "db/push_intent.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"
#include "pg/pool.hpp"

namespace models {

namespace repo_pull {
// Open and draft pulls from any of the source branches, across target repositories, ordered as
// `list_open_by_source_ref` orders one branch's.
boost::asio::awaitable<DbResult<std::vector<RepoPull>>> list_open_by_source_refs(pg::Executor db, RepoId source_repo_id,
                                                                                 const std::vector<std::string>& source_refs);
// Open and draft pulls into each of the target branches, one list per branch in the given order, each ordered by
// number; a pull whose `target_ref` differs from a branch's name in letter case alone is that branch's too.
boost::asio::awaitable<DbResult<std::vector<std::vector<RepoPull>>>> list_open_by_target_refs(pg::Executor db, RepoId target_repo_id,
                                                                                              const std::vector<std::string>& target_refs);
}  // namespace repo_pull

namespace repo_pull_review {
// `reset_approvals` for several pulls in one statement; given a push's intent, the same statement notes on it
// that its pulls were seen to (`pulls_seen_to`), so that whoever finishes the push resets them no second time.
boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> reset_approvals_of_pulls(
    pg::Executor db, const std::vector<RepoPullId>& repo_pull_ids, std::optional<push_intent::PushIntentId> seen_to = std::nullopt);
}  // namespace repo_pull_review

namespace branch_protection {
// `list_for_repo`, each row held (for share) until `tx` ends, locked in the order of their patterns: an edit
// or a removal of one waits for the end of `tx`.
Task<std::vector<BranchProtection>> list_for_repo_held(pg::Executor tx, RepoId repo_id);
}  // namespace branch_protection

}  // namespace models
