#pragma once
// What went wrong, as a value a face can switch on where its words for a refusal differ from the API's. A
// reason owns the code the API answers it with (`reason_code`): every refusal an operation builds names its
// reason, so neither an operation nor a face writes a code, and a renamed code cannot leave one behind. Only a
// store failure, which answers no code, is `Unnamed`.
#include <cstdint>
#include <string_view>

namespace ops {

enum class Reason : std::uint8_t {
    Unnamed,
    // Any subject.
    Validation,           // "validation_error": a value refused, in words for the person who gave it
    NotFound,             // "not_found": the record a request named is not there
    Constraint,           // "constraint_violation": a store constraint refused the row
    SlugRule,             // "slug": a slug outside the slug rule
    RepoNotFound,         // "repo_not_found"
    Archived,             // "repo_archived"
    RepoDeleted,          // "repo_deleted"
    RepoSlugReserved,     // "reserved_repo_slug": a stored slug that has since become reserved, kept by a change
    RepoStatusUnchanged,  // "repo_status_unchanged"
    MaintainerRequired,   // "repo_maintainer_access"
    TeamMembersOnly,      // "staff_or_member"
    SelfOnly,             // "staff_or_self"
    LastStaff,            // "last_staff": the last active staff user cannot go
    SignInThrottled,      // "signin_throttled"; how long until the refusing window ends is its retry_after()
    SignInRefused,        // "signin_refused": no account with that password (the faces word it)
    SignInShape,          // "signin_identifier": neither an e-mail address nor of the username shape
    SignInInactive,       // "signin_inactive": the account named is inactive, whatever the password
    InviteMissing,        // "signup_invite" (not found)
    InviteLimit,          // "signup_invite_limit"
    MinAccountAgeChoice,  // "validation_error": an invite account age outside its choices
    ArgumentRefused,      // "argument": an input the face refused in its own words, answered by the face in its turn
    // Pulls.
    SourceRefMissing,          // "source_ref_not_found"; the branch is the refusal's subject
    TargetRefMissing,          // "target_ref_not_found"; the branch is the refusal's subject
    SourceRefInvalid,          // "source_ref"
    TargetRefInvalid,          // "target_ref"
    PullPolicy,                // "repo_pull_policy": the repository's rule of who may open a pull
    PrivatePullsOnly,          // "private_repo_pull_visibility"
    PullMergedReadOnly,        // "repo_pull_merged_read_only"
    PullRefWriteRequired,      // "repo_pull_ref_write_access"
    PullAlreadyMerged,         // "repo_pull_already_merged"
    MergeRequiresOpen,         // "repo_pull_merge_requires_open"
    MergeProtected,            // "repo_pull_merge_branch_protection"
    MergeInvalidTarget,        // "repo_pull_merge_invalid_target_ref"
    MergeRefMissing,           // "repo_pull_merge_ref_not_found"
    MergeFastForwardRequired,  // "repo_pull_merge_fast_forward_required"
    MergeConflicts,            // "repo_pull_merge_content_conflict"; the files are the refusal's paths
    MergeStale,                // "repo_pull_merge_stale"
    MergeFailed,               // "repo_pull_merge_failed"
    PullChangesHidden,         // "commit_diff": the viewer may not read the pull's private source
    // Branch protections.
    ApproverInactive,       // "inactive_user"
    ApproverNotTeamMember,  // "not_team_member"
    ApproverNoAccess,       // "approver_access"
    // Forks.
    TeamInactive,      // "team_inactive"
    ForkOntoUpstream,  // "fork_destination_same_as_upstream"
    ForkExists,        // "fork_already_exists"
    ForkSlugInUse,     // "fork_slug_in_use"
    // Uploads and attachments.
    UploadGroupMissing,       // "file_upload_group" (not found)
    UploadWriteRequired,      // "file_upload": no writer of the repository the files would go into
    UploadChangeRequired,     // "file_upload": the upload is not the caller's to change or delete
    UploadMissing,            // "file_upload" (not found)
    UploadGroupEmpty,         // "file_upload_group_empty"
    UploadDeleted,            // "upload_deleted"
    AttachmentExists,         // "attachment_exists"
    AttachmentNotStored,      // "attachment_upload_write": the new file's bytes could not be written
    AttachmentFileInvalid,    // "validation_error": a form's new file's name, type or description refused
    AttachmentTargetMissing,  // "attachment_target"
    AttachmentMissing,        // "attachment"
    AttachmentWriteRequired,  // "attachment_write_access"
    // Pings.
    PingTooLong,           // "body"
    PingMentionsDisabled,  // "ping_mentions_disabled"
    PingMentionsTeamOnly,  // "ping_mentions_team_only"
    // Skills.
    SkillScopeMissing,  // "skill": the owner scope a write or a lookup names is not there or not the caller's to see
    // Locks.
    LockServiceBusy,  // "lock_service_busy"
    LockBusy,         // "lock_busy"
    LockExpired,      // "lock_expired"
    Deadlock,         // "deadlock"; the refused ticket is the refusal's record
    // This server's lease in the database is not renewed (or not yet taken): it takes no new work.
    ServerNotLeased,  // "server_not_leased"
    // Refusals no face words its own way, each the owner of its code.
    RepoAccess,                   // "repo_access": the viewer may not read the repository
    OwnerRequired,                // "repo_owner": only the repository's owners may change it
    StaffOnly,                    // "staff_only"
    StaffOnlyFields,              // "staff_only_fields": a field only staff may set
    Internal,                     // "internal_error": an unexpected state; logged where it happened
    SignInRequired,               // "sign_in_required"
    UserScopeMissing,             // "user_access": a user scope the viewer may not see
    TeamScopeMissing,             // "team_access": a team scope the viewer may not see
    UserMissing,                  // "user": no active user by that name
    TeamMemberRequired,           // "team_member"
    TeamOwnerRequired,            // "staff_or_owner"
    LastOwner,                    // "last_owner": a team keeps one owner
    PasswordWrong,                // "password"
    CurrentPasswordRequired,      // "current_password"
    ActivityTooLong,              // "valid_user_activity"
    EmailInvalid,                 // "valid_user_email"
    UsernameInvalid,              // "valid_user_username"
    EmailTaken,                   // "unique_user_email"
    UsernameTaken,                // "unique_user_username"
    UsernameReserved,             // "reserved_user_username"
    TokenOwnerOnly,               // "staff_or_token_owner"
    TokenNotActive,               // "api_token_not_active"
    TokenNotRevoked,              // "api_token_not_revoked"
    InviteAccepted,               // "signup_invite_accepted"
    InvitesClosed,                // "profile_invites": users may not invite
    VisibilityInvalid,            // "invalid_visibility"
    DefaultBranchInvalid,         // "default_branch"
    PublicPullPolicyTeamOnly,     // "public_repo_pull_policy"
    RepoInitFailed,               // "repo_init_failed"
    RepoHeadSyncFailed,           // "repo_head_sync_failed"
    RepoDefaultBranchUnreadable,  // "repo_default_branch_invalid"
    RepoDiskMissing,              // "repo_disk": the repository on disk could not be opened
    CommitMissing,                // "repo_commit"
    TreeMissing,                  // "repo_tree"
    DiffFailed,                   // "repo_diff"
    ThreadWriteRequired,          // "repo_thread_write_access"
    ReplyWriteRequired,           // "repo_thread_reply_write_access"
    ParentReplyDeleted,           // "parent_reply_is_deleted"
    ReplyDeleted,                 // "reply_is_deleted"
    ReplyAlreadyDeleted,          // "reply_already_deleted"
    SourceRepoRequired,           // "source_repo"
    PullStatusInvalid,            // "invalid_status"
    PrivatePullsRequired,         // "require_private_pulls"
    MergeThroughMerge,            // "repo_pull_use_merge_endpoint": a status change to merged asked outside the merge
    PullRefFailed,                // "repo_pull_ref_failed"
    PullRefSyncFailed,            // "repo_pull_ref_sync_failed": the task moving a hidden pull head did not finish
    PullSourceUnreadable,         // "repo_pull_source_oid"
    PullTargetUnreadable,         // "repo_pull_target_before_oid"
    ReviewMissing,                // "repo_pull_review"
    ReviewUpdateOwnOnly,          // "repo_pull_review_update"
    ReviewDeleteRefused,          // "repo_pull_review_delete"
    ProtectionMissing,            // "branch_protection"
    UploadTooLarge,               // "file_upload_size"
    UploadGroupNameEmpty,         // "file_upload_group_name"
    UploadNotStored,              // "upload_write"
    AttachmentTargetReadOnly,     // "attachment_target_read_only"
    SkillMissing,                 // "skill"
    SkillAccess,                  // "skill_access"
    SkillExists,                  // "skill_slug"
    SkillDocumentInvalid,         // "skill_document"
    TimerManageRequired,          // "forbidden": a timer the caller may not manage
    LockTicketMissing,            // "lock_ticket_not_found"
    LockScope,                    // "lock_scope": a user's locks are managed in their own scope only
    LockRequestInvalid,           // "invalid_lock_request"
    RateLimitSettingInvalid,      // "rate_limit_setting"
    PingActivityTooLong,          // "invalid_activity"
    UploadGroupCount,             // "file_upload_group": an upload group of too few or too many files
    UploadGroupChangeRequired,    // "file_upload_group": the group is not the caller's to change
    UploadGroupWriteRequired,     // "file_upload_group": no writer of the repository a new group would go into
    InviteInvalid,                // "signup_invite": an invite's values refused
};

// The code the API answers a reason with; empty for Unnamed.
std::string_view reason_code(Reason reason);

// A refusal of a value whose text is written for the person who gave it ("validation_error").
constexpr bool is_validation(Reason r) { return r == Reason::Validation || r == Reason::MinAccountAgeChoice; }

}  // namespace ops
