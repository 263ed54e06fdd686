#pragma once
// Judging a pull against every branch-protection rule that matches its target branch: approvals, single
// commit, fast-forward and owner merge, each with its status and sentence, and the reason a merge is blocked.
// REST, MCP and the web pages show the evaluation; the merge operations gate on it. Reads only: the one write
// is the inspection bringing a missing source commit into the target repository.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/access.hpp"
#include "db/branch_protection.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"
#include "db/user.hpp"
#include "git/merge.hpp"
#include "ops/error.hpp"
#include "pg/pool.hpp"

namespace ops::pull_protection {

// A store failure is OpError::store, so every face words it through its one operation error mapping.
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// Severity rises with the value; the most severe of several is the largest.
enum class CheckStatus { Ok = 0, Pending = 1, Failed = 2 };
std::string_view check_status_text(CheckStatus s);

struct MatchedProtection {
    models::BranchProtection rule;
    std::vector<models::UserId> approver_ids;  // empty: no trusted approvers
};

// Absent when the Git side could not be read.
using PullInspection = git::merge::MergeInspection;
using CommitCount = git::merge::CommitCount;

struct ReviewerEligibility {
    std::map<models::UserId, models::User> users;
    // May the user approve for a rule without trusted approvers (write access, status aside).
    std::map<models::UserId, bool> eligible;
};

struct PullProtectionCheck {
    std::string label;  // "approvals", "single_commit", "fast_forward", "owner_merge"
    CheckStatus status = CheckStatus::Ok;
    std::string detail;
};

struct PullProtectionRule {
    std::string branch_pattern;
    CheckStatus status = CheckStatus::Ok;
    std::vector<std::string> approvers;       // usernames
    std::vector<PullProtectionCheck> checks;  // always the four, in label order
};

struct PullProtection {
    std::int32_t pull_number = 0;
    std::string target_ref;
    CheckStatus status = CheckStatus::Ok;
    bool merge_blocked = false;
    std::optional<std::string> merge_blocked_reason;
    std::vector<PullProtectionRule> rules;
};

// The answer form: pull_number, target_ref, status, merge_blocked, merge_blocked_reason, rules (each with
// branch_pattern, status, approvers, checks of label, status, detail), in that key order.
boost::json::object to_json(const PullProtection& p);

Task<PullProtection> evaluate(pg::Executor db, const std::filesystem::path& repos_dir, const std::optional<models::User>& actor,
                              const models::Repo& target_repo, const models::RepoPull& pull, bool apply_owner_bypass);
// Without the owner bypass: every matching rule is listed and judged (the pull page).
Task<PullProtection> evaluate_for_page(pg::Executor db, const std::filesystem::path& repos_dir, const std::optional<models::User>& actor,
                                       const models::Repo& target_repo, const models::RepoPull& pull);
// With the owner bypass: what the caller would face when merging (the merge gate judges the same way).
Task<PullProtection> evaluate_for_user(pg::Executor db, const std::filesystem::path& repos_dir, const std::optional<models::User>& actor,
                                       const models::Repo& target_repo, const models::RepoPull& pull);
// evaluate_for_user for a merge, which knows the caller's access decision (its owner standing is
// `core::access::merge_owner` of it) and the pull's source repository: neither is read again.
Task<PullProtection> evaluate_for_merge(pg::Executor db, const std::filesystem::path& repos_dir, const models::User& actor,
                                        const core::access::Decision& decision, const models::Repo& target_repo,
                                        const models::Repo& source_repo, const models::RepoPull& pull);
// evaluate_for_merge on the transaction that holds the merge's repository row until its branch has moved, the
// rules held with it (models::branch_protection::hold_matching).
Task<PullProtection> evaluate_held_for_merge(pg::Executor tx, const std::filesystem::path& repos_dir, const models::User& actor,
                                             const core::access::Decision& decision, const models::Repo& target_repo,
                                             const models::Repo& source_repo, const models::RepoPull& pull);
// evaluate_for_user for a caller judged as a viewer only: the rules ask no more of the caller than its standing.
Task<PullProtection> evaluate_for_viewer(pg::Executor db, const std::filesystem::path& repos_dir,
                                         const std::optional<core::access::Viewer>& viewer, const models::Repo& target_repo,
                                         const models::RepoPull& pull);

// evaluate_for_page for many pulls of one repository (a list page), in their order: the rules of each target
// branch, the reviews, the reviewers and the owner question are read once for all of them, and every pull's
// Git facts in one blocking job.
Task<std::vector<PullProtection>> evaluate_many_for_page(pg::Executor db, const std::filesystem::path& repos_dir,
                                                         const std::optional<models::User>& actor, const models::Repo& target_repo,
                                                         const std::vector<models::RepoPull>& pulls);

// The rules matching the pull's target branch, by pattern, with their approvers.
Task<std::vector<MatchedProtection>> load_protection(pg::Executor db, const models::Repo& target_repo, const models::RepoPull& pull);
// The owner the owner-merge check and the owner bypass ask for: `core::access::merge_owner` of the user's
// access decision (the repository's creator, or an owner of its team; staff status does not count). A direct
// push judges its owner by a rule of its own (`core::access::push_owner`).
Task<bool> is_repo_owner(pg::Executor db, const models::Repo& repo, const models::User& user);
// One statement: the users the rules, the reviews and the actor name, each with whether it writes to the
// repository (staff, the creator of a personal repository, a member of the owning team), whatever the
// user's or the repository's state.
Task<ReviewerEligibility> load_reviewer_eligibility(pg::Executor db, const models::Repo& target_repo,
                                                    const std::vector<MatchedProtection>& rules,
                                                    const std::vector<models::RepoPullReview>& reviews,
                                                    const std::optional<models::User>& actor);
// Approvers rule by rule, then review authors, then the actor; each id once, first seen first.
std::vector<models::UserId> collect_review_user_ids(const std::vector<MatchedProtection>& rules,
                                                    const std::vector<models::RepoPullReview>& reviews,
                                                    const std::optional<models::User>& actor);

// Who may set a review's status to Approved, and why not, by the counting rule of the evaluation: where a
// matching rule lists trusted approvers, exactly those listed on any matching rule (whoever they are, the
// pull's author included); otherwise whoever may approve (`ReviewerEligibility::eligible`) but the pull's
// author. `who` must hold `user`.
struct ApprovalRight {
    bool allowed = false;
    std::optional<std::string> reason;  // why not, when not allowed
};
ApprovalRight approval_right(const std::vector<MatchedProtection>& rules, const ReviewerEligibility& who, const models::RepoPull& pull,
                             models::UserId user);
// The part a reviewer's reviews play by the same rule: "trusted" (listed where a rule lists approvers),
// "eligible" (counted where no rule does), or none.
std::optional<std::string_view> approver_role(const std::vector<MatchedProtection>& rules, const ReviewerEligibility& who,
                                              const models::RepoPull& pull, models::UserId reviewer);

std::string approvals_status_text(std::int16_t minimum, std::int64_t approvals, const std::vector<std::string>& changes_requested_by);
std::pair<CheckStatus, std::string> commit_count_status_text(bool required, const CommitCount& count, bool several_allowed);
std::pair<CheckStatus, std::string> fast_forward_status_text(bool required, const std::optional<PullInspection>& inspection);
// Whether the check blocks, and its sentence.
std::pair<bool, std::string> owner_status_text(bool required, bool is_owner);

// The Git facts, read on the blocking pool; neither ever fails: a problem makes them unavailable.
boost::asio::awaitable<std::optional<PullInspection>> inspect_pull_commits(const std::filesystem::path& repos_dir,
                                                                           const std::optional<models::Repo>& source_repo,
                                                                           const models::Repo& target_repo, const models::RepoPull& pull);
boost::asio::awaitable<CommitCount> count_pull_commits(const std::filesystem::path& repos_dir, const models::Repo& target_repo,
                                                       std::int32_t pull_number, const PullInspection& inspection);

}  // namespace ops::pull_protection
