#pragma once
// Branch-protection rules of a repository and their approvers, for every face. Who may change them is the
// face's question: REST asks the write right of maintainers, the profile pages the manage right; either way
// an archived repository's rules stay as they are. Rules store and publish no events.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "db/branch_protection.hpp"
#include "db/user.hpp"
#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "ops/form_once.hpp"
#include "ops/open_repo.hpp"

namespace core::state {
struct AppState;
}

namespace ops::protection {

enum class Need { Write, Manage };

// How a face names the repository of a rule: a locator, held to the face's right (`Need`), or, on the staff
// pages, the repository's UUID, whatever its status: then only staff pass (Forbidden "staff_only") and the
// right is not asked. An unknown UUID is NotFound "not_found" "repo with uuid '<uuid>' not found.".
struct StaffRepo {
    pg::Uuid repo_uuid;
};
using Target = std::variant<RepoLocator, StaffRepo>;

// The pattern trimmed at both ends, required and within its length limit, its characters unchecked; a given
// approval count not negative. Invalid "validation_error" with "Branch pattern is required.", the length
// refusal naming `branch_pattern`, or "Required approvals must be 0 or greater.".
Result<void> validate(std::optional<std::string>& branch_pattern, std::optional<std::int16_t> require_num_approvals);

// Refusals of every write below, in order: the repository (as `open_repo`, or `StaffRepo`), the right `need` (Forbidden
// "repo_maintainer_access" or "repo_owner", Archived "repo_archived"), then the rule of the path (NotFound
// "not_found" "branch protection with uuid '<uuid>' not found." when no rule has it, NotFound
// "branch_protection" for a rule of another repository). Each write has a form for a caller whose token its
// unit of work judges (ops/caller.hpp), ahead of all of these, and one for a user judged already.

// Conflict "constraint_violation" for a pattern the repository has already.
boost::asio::awaitable<Result<models::BranchProtection>> create(const core::state::AppState& state, Caller& caller, const Target& target,
                                                                models::NewBranchProtection rule, Need need);
boost::asio::awaitable<Result<models::BranchProtection>> create(const core::state::AppState& state, const models::User& actor,
                                                                const Target& target, models::NewBranchProtection rule, Need need);
// The same, for a page form: its one-time value is noted with the rule.
boost::asio::awaitable<Result<models::BranchProtection>> create(const core::state::AppState& state, const models::User& actor,
                                                                const Target& target, models::NewBranchProtection rule, Need need,
                                                                const FormOnce<models::BranchProtection>& once);
boost::asio::awaitable<Result<models::BranchProtection>> update(const core::state::AppState& state, Caller& caller, const Target& target,
                                                                const pg::Uuid& rule_uuid, models::BranchProtectionChanges changes,
                                                                Need need);
boost::asio::awaitable<Result<models::BranchProtection>> update(const core::state::AppState& state, const models::User& actor,
                                                                const Target& target, const pg::Uuid& rule_uuid,
                                                                models::BranchProtectionChanges changes, Need need);
// The rule and its approvers.
boost::asio::awaitable<Result<void>> remove(const core::state::AppState& state, Caller& caller, const Target& target,
                                            const pg::Uuid& rule_uuid, Need need);
boost::asio::awaitable<Result<void>> remove(const core::state::AppState& state, const models::User& actor, const Target& target,
                                            const pg::Uuid& rule_uuid, Need need);

// The approver is judged in the transaction that adds them: NotFound "not_found" for no such user, Invalid
// "inactive_user" for a deactivated one, "not_team_member" outside the owning team (staff included),
// "approver_access" for one who cannot read the repository; Conflict "constraint_violation" when they already
// approve the rule. The membership that admitted them stays locked until the approver row is committed, so a
// member removed meanwhile is never added. The added user.
boost::asio::awaitable<Result<models::User>> add_approver(const core::state::AppState& state, Caller& caller, const Target& target,
                                                          const pg::Uuid& rule_uuid, const models::UserUuid& user_uuid, Need need);
boost::asio::awaitable<Result<models::User>> add_approver(const core::state::AppState& state, const models::User& actor,
                                                          const Target& target, const pg::Uuid& rule_uuid,
                                                          const models::UserUuid& user_uuid, Need need);
// The same, for a page form: its one-time value is noted with the approver.
boost::asio::awaitable<Result<models::User>> add_approver(const core::state::AppState& state, const models::User& actor,
                                                          const Target& target, const pg::Uuid& rule_uuid,
                                                          const models::UserUuid& user_uuid, Need need, const FormOnce<models::User>& once);
// Whether a removal takes off an approver who has since been deactivated: the pages do, as they take off one
// who left the team; the REST removal refuses them as its addition does (Invalid "inactive_user").
enum class InactiveApprover { Removed, Refused };

// NotFound "not_found" for no such user, and for a user who approves no such rule (the store's not found).
// An approver who has since left the team is removed like any other.
boost::asio::awaitable<Result<void>> remove_approver(const core::state::AppState& state, Caller& caller, const Target& target,
                                                     const pg::Uuid& rule_uuid, const models::UserUuid& user_uuid, Need need,
                                                     InactiveApprover inactive = InactiveApprover::Removed);
boost::asio::awaitable<Result<void>> remove_approver(const core::state::AppState& state, const models::User& actor, const Target& target,
                                                     const pg::Uuid& rule_uuid, const models::UserUuid& user_uuid, Need need,
                                                     InactiveApprover inactive = InactiveApprover::Removed);

}  // namespace ops::protection
