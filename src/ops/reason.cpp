/*
 * Maps a refusal's reason to the text code the API answers with, through a single switch over
 * string literals that keeps no state. The mapping goes one way: several reasons share a code, so
 * code that must tell them apart has to look at the Reason and not at the text. Operations name a
 * reason and leave the wording of the code to this function.
 */
#include "ops/reason.hpp"

namespace ops {

// The views point at string literals, so they stay valid for the life of the program and need no
// copy. Renaming an enumerator leaves the API's answer alone, while editing a literal changes what
// its clients receive.
std::string_view reason_code(Reason reason) {
    switch (reason) {
        // Leaves the switch for the empty return at the end, since a store failure has no code to
        // answer.
        case Reason::Unnamed: break;
        case Reason::Validation: return "validation_error";
        case Reason::NotFound: return "not_found";
        case Reason::Constraint: return "constraint_violation";
        case Reason::SlugRule: return "slug";
        case Reason::RepoNotFound: return "repo_not_found";
        case Reason::Archived: return "repo_archived";
        case Reason::RepoDeleted: return "repo_deleted";
        case Reason::RepoStatusUnchanged: return "repo_status_unchanged";
        case Reason::MaintainerRequired: return "repo_maintainer_access";
        case Reason::TeamMembersOnly: return "staff_or_member";
        case Reason::SelfOnly: return "staff_or_self";
        case Reason::LastStaff: return "last_staff";
        case Reason::SignInThrottled: return "signin_throttled";
        case Reason::SignInRefused: return "signin_refused";
        case Reason::InviteMissing: return "signup_invite";
        case Reason::InviteLimit: return "signup_invite_limit";
        // Same text as Validation, and is_validation accepts both, so this one is also treated as
        // worded for the person who gave the value.
        case Reason::MinAccountAgeChoice: return "validation_error";
        case Reason::ArgumentRefused: return "argument";
        case Reason::SourceRefMissing: return "source_ref_not_found";
        case Reason::TargetRefMissing: return "target_ref_not_found";
        case Reason::SourceRefInvalid: return "source_ref";
        case Reason::TargetRefInvalid: return "target_ref";
        case Reason::PullPolicy: return "repo_pull_policy";
        case Reason::PrivatePullsOnly: return "private_repo_pull_visibility";
        case Reason::PullMergedReadOnly: return "repo_pull_merged_read_only";
        case Reason::PullRefWriteRequired: return "repo_pull_ref_write_access";
        case Reason::PullAlreadyMerged: return "repo_pull_already_merged";
        case Reason::MergeRequiresOpen: return "repo_pull_merge_requires_open";
        case Reason::MergeProtected: return "repo_pull_merge_branch_protection";
        case Reason::MergeInvalidTarget: return "repo_pull_merge_invalid_target_ref";
        // One code for a missing ref in a merge, where opening a pull tells source from target by
        // "source_ref_not_found" and "target_ref_not_found".
        case Reason::MergeRefMissing: return "repo_pull_merge_ref_not_found";
        case Reason::MergeFastForwardRequired: return "repo_pull_merge_fast_forward_required";
        case Reason::MergeConflicts: return "repo_pull_merge_content_conflict";
        case Reason::MergeStale: return "repo_pull_merge_stale";
        case Reason::MergeFailed: return "repo_pull_merge_failed";
        case Reason::PullChangesHidden: return "commit_diff";
        case Reason::ApproverInactive: return "inactive_user";
        case Reason::ApproverNotTeamMember: return "not_team_member";
        case Reason::ApproverNoAccess: return "approver_access";
        case Reason::TeamInactive: return "team_inactive";
        case Reason::ForkOntoUpstream: return "fork_destination_same_as_upstream";
        case Reason::ForkExists: return "fork_already_exists";
        case Reason::ForkSlugInUse: return "fork_slug_in_use";
        case Reason::UploadGroupMissing: return "file_upload_group";
        // This and the next two reasons all answer "file_upload": no write access, not the
        // caller's upload, and no such upload look alike by code.
        case Reason::UploadWriteRequired: return "file_upload";
        case Reason::UploadChangeRequired: return "file_upload";
        case Reason::UploadMissing: return "file_upload";
        case Reason::UploadGroupEmpty: return "file_upload_group_empty";
        case Reason::UploadDeleted: return "upload_deleted";
        case Reason::AttachmentExists: return "attachment_exists";
        case Reason::AttachmentNotStored: return "attachment_upload_write";
        // Shares "validation_error" with Validation, yet is_validation gives false for it, so a
        // test on the code and a test on the reason differ here.
        case Reason::AttachmentFileInvalid: return "validation_error";
        case Reason::AttachmentTargetMissing: return "attachment_target";
        case Reason::AttachmentMissing: return "attachment";
        case Reason::AttachmentWriteRequired: return "attachment_write_access";
        case Reason::PingTooLong: return "body";
        case Reason::PingMentionsDisabled: return "ping_mentions_disabled";
        case Reason::PingMentionsTeamOnly: return "ping_mentions_team_only";
        case Reason::SkillScopeMissing: return "skill";
        case Reason::LockServiceBusy: return "lock_service_busy";
        case Reason::LockBusy: return "lock_busy";
        case Reason::LockExpired: return "lock_expired";
        case Reason::Deadlock: return "deadlock";
    }
    // A default view has size 0 and a null data pointer, so callers test it with empty() and do
    // not hand data() on as a C string. Without this return, leaving the switch would run off the
    // end of a function that must give a value, which is undefined behavior.
    return {};
}

}  // namespace ops
