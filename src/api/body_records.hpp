/*
 * Holds constant tables that pair each request body's name with the ordered list of its member
 * names. The lists sit in the nested namespace `members`, and each BodyRecord below them points to
 * one under the name used in messages. Some create and update bodies share a list, so one edit
 * there changes both. Order is part of the contract: moving a name changes which member an array
 * element fills, while a body that names its members does not depend on position.
 */
#pragma once
// Every JSON body record of the REST face: its name in the reader's messages and its members in declaration
// order, the order an array body gives them in.
#include "api/json_body.hpp"

#include <string_view>

namespace api::records {

namespace members {
// The nested namespace lets a list and its record carry the same identifier. Here `slug` is second
// and `require_private_pulls` comes before `public_repo_pull_policy`; the update list below orders
// these differently.
inline constexpr std::string_view kRepoCreate[] = {
    "name", "slug", "visibility", "default_branch", "about", "description", "require_private_pulls", "public_repo_pull_policy"};
// Not the create list with additions: position 2 is `description` here and `slug` there, and the
// pull policy is 7th rather than 8th. An array written for one body would fill the wrong members
// of the other.
inline constexpr std::string_view kRepoUpdate[] = {"name",
                                                   "description",
                                                   "about",
                                                   "slug",
                                                   "visibility",
                                                   "default_branch",
                                                   "public_repo_pull_policy",
                                                   "require_fastforward",
                                                   "require_private_pulls",
                                                   "max_disk_bytes",
                                                   "status"};
// Starts with `visibility`, where the create list starts with `name`.
inline constexpr std::string_view kRepoForkCreate[] = {"visibility", "owner_team_slug", "name", "slug"};
// Read row by row, not down the columns: `require_pull` is 2nd and `require_owner_merge` is 5th.
// The six names from `require_pull` to `allow_multi_commit_fastforward_pull` follow one another,
// so a swap among them is easy to miss.
inline constexpr std::string_view kBranchProtectionCreate[] = {
    "branch_pattern",      "require_pull",       "require_pull_single_commit",          "require_fastforward",
    "require_owner_merge", "allow_owner_bypass", "allow_multi_commit_fastforward_pull", "require_num_approvals"};
inline constexpr std::string_view kCreateBranchProtectionApprover[] = {"user_uuid"};
// Source comes before target: in an array, element 2 is `source_ref` and element 3 is
// `target_ref`.
inline constexpr std::string_view kRepoPullCreate[] = {"source_repo", "source_ref", "target_ref", "title", "body", "status", "visibility"};
// Target comes before source, the reverse of the create list, so ["main", "topic"] at the front
// means target `main` and source `topic`.
inline constexpr std::string_view kRepoPullUpdate[] = {"target_ref", "source_ref", "title", "body", "visibility"};
inline constexpr std::string_view kRepoPullStatusUpdate[] = {"status"};
// The target's expected oid comes first. Exchanging these two names would silently exchange the
// two expectations of an array body.
inline constexpr std::string_view kRepoPullMergeRequest[] = {"expected_target_oid", "expected_source_oid", "message"};
inline constexpr std::string_view kRepoPullReviewCreate[] = {"status", "body"};
inline constexpr std::string_view kThreadCreate[] = {"title", "body", "kind", "status", "priority", "size"};
// `body` precedes `status` here, while the version update below has `status` before `body`; the
// two lists can't be merged.
inline constexpr std::string_view kThreadReplyCreate[] = {"parent_reply_number", "kind", "body", "status", "links"};
inline constexpr std::string_view kRepoThreadReplyVersionUpdate[] = {"kind", "status", "body", "links"};
inline constexpr std::string_view kAttachBody[] = {"upload_uuid", "group_uuid"};
inline constexpr std::string_view kFileUploadUpdateForm[] = {"description"};
inline constexpr std::string_view kFileUploadGroupUpdateForm[] = {"name", "description"};
// `status` is the 9th and last name, after the whole schedule.
inline constexpr std::string_view kTimerCreateBody[] = {"message",     "schedule_kind", "run_at",   "run_in", "every_seconds",
                                                        "time_of_day", "days_of_week",  "timezone", "status"};
// The same nine names as for creation, but `status` moves up to 2nd place and shifts the schedule
// by one: `run_at` is 3rd on creation and 4th here.
inline constexpr std::string_view kTimerUpdateBody[] = {"message",       "status",      "schedule_kind", "run_at",  "run_in",
                                                        "every_seconds", "time_of_day", "days_of_week",  "timezone"};
// Two durations stand side by side, lease before wait: an array ending in 30, 5 asks for a lease
// of 30 and a wait of 5.
inline constexpr std::string_view kAcquireBody[] = {"request_uuid", "lease_seconds", "wait_seconds"};
inline constexpr std::string_view kHeartbeatBody[] = {"lease_seconds"};
// `is_staff` has to stay last, since the record below passes 3, the number of names before it. A
// name inserted earlier would need that number changed as well.
inline constexpr std::string_view kCreateUserForm[] = {"username", "email", "name", "is_staff"};
// `activity` takes the 4th place, which is `is_staff` in the create list.
inline constexpr std::string_view kUpdateUserForm[] = {"username", "email", "name", "activity", "is_staff", "is_active"};
inline constexpr std::string_view kUpdateUserActivityForm[] = {"activity"};
inline constexpr std::string_view kUserPingBody[] = {"body"};
inline constexpr std::string_view kTeamCreateForm[] = {"name", "slug"};
// Extends the create list at its end, so the first two positions mean the same in both.
inline constexpr std::string_view kTeamUpdate[] = {"name", "slug", "is_active"};
inline constexpr std::string_view kTeamMemberCreate[] = {"username", "role"};
inline constexpr std::string_view kTeamMemberRoleUpdate[] = {"role"};
inline constexpr std::string_view kCreateApiTokenForm[] = {"name", "username", "expires_at"};
// The expiry comes first here, whereas the API token list has it last.
inline constexpr std::string_view kSignupInviteCreateRequest[] = {"expires_at", "email"};
// The limit precedes its window: 100 followed by 60 means 100 requests in 60 seconds.
inline constexpr std::string_view kCreateRateLimitRequest[] = {"scope", "max_requests", "window_seconds", "is_enabled"};
// The order runs along each row, so `signups_require_invite` is 2nd and `rate_limits_enabled` is
// 3rd.
inline constexpr std::string_view kUpdateSiteSettingsRequest[] = {"signups_enabled",           "signups_require_invite",
                                                                  "rate_limits_enabled",       "signup_invite_min_account_age",
                                                                  "signup_invite_max_per_24h", "signup_invite_creators"};
inline constexpr std::string_view kSkillContentForm[] = {"content"};
}  // namespace members

// The text is the name given in messages, and it is written out separately from the identifier, so
// renaming a constant leaves the messages as they were.
inline constexpr BodyRecord kRepoCreate{"struct RepoCreate", members::kRepoCreate};
inline constexpr BodyRecord kRepoUpdate{"struct RepoUpdate", members::kRepoUpdate};
inline constexpr BodyRecord kRepoForkCreate{"struct RepoForkCreate", members::kRepoForkCreate};
inline constexpr BodyRecord kBranchProtectionCreate{"struct BranchProtectionCreate", members::kBranchProtectionCreate};
// Shares the create list on purpose of position: a name added for creation is accepted under the
// update record's name too.
inline constexpr BodyRecord kBranchProtectionUpdate{"struct BranchProtectionUpdate", members::kBranchProtectionCreate};
inline constexpr BodyRecord kCreateBranchProtectionApprover{"struct CreateBranchProtectionApprover",
                                                            members::kCreateBranchProtectionApprover};
inline constexpr BodyRecord kRepoPullCreate{"struct RepoPullCreate", members::kRepoPullCreate};
inline constexpr BodyRecord kRepoPullUpdate{"struct RepoPullUpdate", members::kRepoPullUpdate};
inline constexpr BodyRecord kRepoPullStatusUpdate{"struct RepoPullStatusUpdate", members::kRepoPullStatusUpdate};
inline constexpr BodyRecord kRepoPullMergeRequest{"struct RepoPullMergeRequest", members::kRepoPullMergeRequest};
inline constexpr BodyRecord kRepoPullReviewCreate{"struct RepoPullReviewCreate", members::kRepoPullReviewCreate};
// Only the name differs from the create record; both read `status` first and `body` second.
inline constexpr BodyRecord kRepoPullReviewUpdate{"struct RepoPullReviewUpdate", members::kRepoPullReviewCreate};
inline constexpr BodyRecord kThreadCreate{"struct ThreadCreate", members::kThreadCreate};
// Updates take the six names of thread creation, so a member meant for just one of the two needs a
// list of its own first.
inline constexpr BodyRecord kRepoThreadUpdate{"struct RepoThreadUpdate", members::kThreadCreate};
inline constexpr BodyRecord kThreadReplyCreate{"struct ThreadReplyCreate", members::kThreadReplyCreate};
inline constexpr BodyRecord kRepoThreadReplyVersionUpdate{"struct RepoThreadReplyVersionUpdate", members::kRepoThreadReplyVersionUpdate};
inline constexpr BodyRecord kAttachBody{"struct AttachBody", members::kAttachBody};
inline constexpr BodyRecord kFileUploadUpdateForm{"struct FileUploadUpdateForm", members::kFileUploadUpdateForm};
inline constexpr BodyRecord kFileUploadGroupUpdateForm{"struct FileUploadGroupUpdateForm", members::kFileUploadGroupUpdateForm};
inline constexpr BodyRecord kTimerCreateBody{"struct TimerCreateBody", members::kTimerCreateBody};
inline constexpr BodyRecord kTimerUpdateBody{"struct TimerUpdateBody", members::kTimerUpdateBody};
inline constexpr BodyRecord kAcquireBody{"struct AcquireBody", members::kAcquireBody};
inline constexpr BodyRecord kHeartbeatBody{"struct HeartbeatBody", members::kHeartbeatBody};
// `is_staff` may be left out of the array too.
inline constexpr BodyRecord kCreateUserForm{"struct CreateUserForm", members::kCreateUserForm, 3};
inline constexpr BodyRecord kUpdateUserForm{"struct UpdateUserForm", members::kUpdateUserForm};
inline constexpr BodyRecord kUpdateUserActivityForm{"struct UpdateUserActivityForm", members::kUpdateUserActivityForm};
inline constexpr BodyRecord kUserPingBody{"struct UserPingBody", members::kUserPingBody};
inline constexpr BodyRecord kTeamCreateForm{"struct TeamCreateForm", members::kTeamCreateForm};
inline constexpr BodyRecord kTeamUpdate{"struct TeamUpdate", members::kTeamUpdate};
inline constexpr BodyRecord kTeamMemberCreate{"struct TeamMemberCreate", members::kTeamMemberCreate};
inline constexpr BodyRecord kTeamMemberRoleUpdate{"struct TeamMemberRoleUpdate", members::kTeamMemberRoleUpdate};
inline constexpr BodyRecord kCreateApiTokenForm{"struct CreateApiTokenForm", members::kCreateApiTokenForm};
inline constexpr BodyRecord kSignupInviteCreateRequest{"struct SignupInviteCreateRequest", members::kSignupInviteCreateRequest};
// Uses the create list, keeping `expires_at` first for both requests.
inline constexpr BodyRecord kSignupInviteUpdateRequest{"struct SignupInviteUpdateRequest", members::kSignupInviteCreateRequest};
inline constexpr BodyRecord kCreateRateLimitRequest{"struct CreateRateLimitRequest", members::kCreateRateLimitRequest};
// Shares the create list, so the four positions agree between the two requests.
inline constexpr BodyRecord kUpdateRateLimitRequest{"struct UpdateRateLimitRequest", members::kCreateRateLimitRequest};
inline constexpr BodyRecord kUpdateSiteSettingsRequest{"struct UpdateSiteSettingsRequest", members::kUpdateSiteSettingsRequest};
inline constexpr BodyRecord kSkillContentForm{"struct SkillContentForm", members::kSkillContentForm};

}  // namespace api::records
