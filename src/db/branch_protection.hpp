#pragma once
// Branch-protection rules of a repository and their designated approvers. The store keeps the rules; pull
// evaluation and the push checks give the flags their effect.
//
// A branch pattern is a simple glob: "*" matches any run of characters ("/" included, the empty run too),
// every other character matches itself, and a pattern matches a whole branch name, letter case significant.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "db/error.hpp"
#include "db/ids.hpp"
#include "db/listing.hpp"
#include "pg/pool.hpp"

namespace models {

struct BranchProtection {
    std::int64_t id = 0;
    pg::Uuid uuid;
    RepoId repo_id;
    std::string branch_pattern;
    bool require_pull = false;
    bool require_pull_single_commit = false;
    bool require_fastforward = true;
    bool require_owner_merge = false;
    bool allow_owner_bypass = false;
    bool allow_multi_commit_fastforward_pull = false;
    std::int16_t require_num_approvals = 0;  // 0: no approvals required
};

// The pattern and flags of a new rule; every one is stored as given (column defaults take no part).
struct NewBranchProtection {
    std::string branch_pattern;
    bool require_pull = false;
    bool require_pull_single_commit = false;
    bool require_fastforward = true;
    bool require_owner_merge = false;
    bool allow_owner_bypass = false;
    bool allow_multi_commit_fastforward_pull = false;
    std::int16_t require_num_approvals = 0;
};

// Absent fields keep the stored value.
struct BranchProtectionChanges {
    std::optional<std::string> branch_pattern;
    std::optional<bool> require_pull;
    std::optional<bool> require_pull_single_commit;
    std::optional<bool> require_fastforward;
    std::optional<bool> require_owner_merge;
    std::optional<bool> allow_owner_bypass;
    std::optional<bool> allow_multi_commit_fastforward_pull;
    std::optional<std::int16_t> require_num_approvals;
};

struct BranchProtectionApprover {
    std::int64_t branch_protection_id = 0;
    UserId user_id;
};

namespace branch_protection {

template <class T>
using Task = boost::asio::awaitable<DbResult<T>>;

// The constraint name of a pattern that cannot be stored: one holding a NUL.
inline constexpr std::string_view kInvalidPattern = "valid_branch_protection_pattern";
bool is_valid_pattern(std::string_view pattern);

// A pattern the repository already has is Constraint "unique_branch_protection_repo_pattern"; an invalid
// pattern kInvalidPattern before any statement.
Task<BranchProtection> create(pg::Executor db, RepoId repo_id, const NewBranchProtection& rule);
// Not limited to a repository: callers compare repo_id with the repository they addressed.
Task<BranchProtection> find_by_uuid(pg::Executor db, const pg::Uuid& uuid);
// Ordered by pattern text.
Task<std::vector<BranchProtection>> list_for_repo(pg::Executor db, RepoId repo_id);
// One page of them, in the same order, with one rule beyond the page.
Task<std::vector<BranchProtection>> list_page_for_repo(pg::Executor db, RepoId repo_id, const ListPage& page);
// Every rule whose pattern matches the whole branch name, ordered by pattern text.
Task<std::vector<BranchProtection>> find_matching(pg::Executor db, RepoId repo_id, std::string_view branch);
// find_matching with each rule's approvers, held until the transaction ends: every rule of the repository for
// update (a rule changed or removed, and an approver added, wait) and their approvers for share (an approver
// removed waits). A rule created meanwhile waits on the repository's row where the holder locked it first.
struct HeldRule {
    BranchProtection rule;
    std::vector<UserId> approver_ids;
};
Task<std::vector<HeldRule>> hold_matching(pg::Executor tx, RepoId repo_id, std::string_view branch);
// NotFound when no rule has the id; a given pattern is validated as on create.
Task<BranchProtection> update(pg::Executor db, std::int64_t id, const BranchProtectionChanges& changes);
// Deletes the rule and, with it, its approvers. NotFound when no rule has the id.
Task<void> remove(pg::Executor db, std::int64_t id);

// A user already approver of the rule is Constraint "unique_branch_protection_approver"; a missing rule
// "branch_protection_approver_branch_protection_id_fkey".
Task<BranchProtectionApprover> add_approver(pg::Executor db, std::int64_t branch_protection_id, UserId user_id);
// NotFound when the user is no approver of the rule.
Task<void> remove_approver(pg::Executor db, std::int64_t branch_protection_id, UserId user_id);
// No defined order; empty for a rule without approvers or an id without a rule.
Task<std::vector<BranchProtectionApprover>> list_approvers(pg::Executor db, std::int64_t branch_protection_id);

// The nine keys uuid, branch_pattern, the six flags and require_num_approvals; never id or repo_id.
boost::json::object serialize_branch_protection(const BranchProtection& rule);

}  // namespace branch_protection
}  // namespace models
