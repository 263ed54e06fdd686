/*
 * Converts between scoped enumerations and the words stored for them, with one table of words per
 * enumeration. An EnumInfo specialization ties an enumeration to its words, column and error text;
 * word() indexes that table by the enumerator's number, and from_word() searches it for the
 * reverse. The ColumnEnum concept picks out types with such a table, which lets the one pg::Codec
 * specialization at the end serve them all. A new enumeration therefore needs its EnumInfo beside
 * it, with words in the enumerators' order, and no codec of its own.
 */
#pragma once
// The status and kind columns, read into enumerations and written back as their words. The same word is
// stored in the column, bound as a parameter and written in JSON. A stored word outside the list (possible
// only if the database was changed outside the migrations) fails that one row's decode with a Driver error
// naming the column; it never stops the process.
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pg/types.hpp"

namespace models {

// EnumInfo<E>: words (declared order), the column, and the text of the error for a word outside the list.
template <class E>
struct EnumInfo;

// The primary template is declared but not defined, so a type without its own specialization
// simply fails this test. Just words is checked; a specialization lacking fault would pass here
// and fail to compile once its Codec decode is instantiated.
template <class E>
concept ColumnEnum = requires {
    EnumInfo<E>::words;
};

// Enumerators count from 0 and serve as indexes into words, so both lists must keep one order:
// Member is 1 and words[1] is "member". The same holds for each pair below.
enum class TeamMemberRole { Owner, Member };
template <>
struct EnumInfo<TeamMemberRole> {
    // The size must equal the number of enumerators. Too small does not compile, but too large
    // leaves an empty word at the end, and from_word() would then accept empty text as a value
    // with no enumerator.
    static constexpr std::array<std::string_view, 2> words{"owner", "member"};
    static constexpr std::string_view column = "team_member.role";
    static constexpr std::string_view fault = "team_member.role must be constrained to 'owner' or 'member'";
};

enum class RepoVisibility { Public, Private };
template <>
struct EnumInfo<RepoVisibility> {
    static constexpr std::array<std::string_view, 2> words{"public", "private"};
    static constexpr std::string_view column = "repo.visibility";
    static constexpr std::string_view fault = "repo.visibility must be constrained to 'public' or 'private'";
};

enum class PublicRepoPullPolicy { Any, Team, Owner };
template <>
struct EnumInfo<PublicRepoPullPolicy> {
    static constexpr std::array<std::string_view, 3> words{"any", "team", "owner"};
    static constexpr std::string_view column = "repo.public_repo_pull_policy";
    // The list in this text is written by hand and not built from words, so a new policy has to be
    // added in both places.
    static constexpr std::string_view fault = "repo.public_repo_pull_policy must be constrained to 'any', 'team', or 'owner'";
};

// The one enumeration that the codec decodes through parse_repo_status(); a new status also needs
// adding to the message there, which spells out the words.
enum class RepoStatus { Active, Archived, Deleted };
template <>
struct EnumInfo<RepoStatus> {
    static constexpr std::array<std::string_view, 3> words{"active", "archived", "deleted"};
    static constexpr std::string_view column = "repo.status";
    static constexpr std::string_view fault = "repo.status must be constrained by the database";
};

// The home feed query in event.cpp compares repo_fork.status with the literal 'completed', so
// renaming that word here would not reach the query.
enum class RepoForkStatus { Pending, Completed, Failed };
template <>
struct EnumInfo<RepoForkStatus> {
    static constexpr std::array<std::string_view, 3> words{"pending", "completed", "failed"};
    static constexpr std::string_view column = "repo_fork.status";
    static constexpr std::string_view fault = "repo_fork.status must be constrained to 'pending', 'completed', or 'failed'";
};

enum class RepoPullStatus { Open, Draft, Closed, Merged };
template <>
struct EnumInfo<RepoPullStatus> {
    static constexpr std::array<std::string_view, 4> words{"open", "draft", "closed", "merged"};
    static constexpr std::string_view column = "repo_pull.status";
    static constexpr std::string_view fault = "repo_pull.status must be constrained to 'open', 'draft', 'closed', or 'merged'";
};

// The home feed query in event.cpp tests this column against the literal 'public' to pick out
// private pulls, so the word must stay the same in both.
enum class RepoPullVisibility { Public, Private };
template <>
struct EnumInfo<RepoPullVisibility> {
    static constexpr std::array<std::string_view, 2> words{"public", "private"};
    static constexpr std::string_view column = "repo_pull.visibility";
    static constexpr std::string_view fault = "repo_pull.visibility must be constrained to 'public' or 'private'";
};

enum class RepoPullMergeOrigin { Voskarn, Indirect };
template <>
struct EnumInfo<RepoPullMergeOrigin> {
    static constexpr std::array<std::string_view, 2> words{"voskarn", "indirect"};
    static constexpr std::string_view column = "repo_pull.merge_origin";
    static constexpr std::string_view fault = "repo_pull.merge_origin must be constrained to 'voskarn' or 'indirect'";
};

// The codec writes the word and not the number, so moving an enumerator leaves stored rows
// readable as long as its word moves with it. Renaming a word does not: rows holding the old one
// would fail to decode.
enum class RepoPullReviewStatus { Open, Approved, Changes, Closed, Deleted };
template <>
struct EnumInfo<RepoPullReviewStatus> {
    static constexpr std::array<std::string_view, 5> words{"open", "approved", "changes", "closed", "deleted"};
    static constexpr std::string_view column = "repo_pull_review.status";
    static constexpr std::string_view fault =
        "repo_pull_review.status must be constrained to 'open', 'approved', 'changes', 'closed', or 'deleted'";
};

enum class RepoThreadKind { Discussion, Change, Task };
template <>
struct EnumInfo<RepoThreadKind> {
    static constexpr std::array<std::string_view, 3> words{"discussion", "change", "task"};
    static constexpr std::string_view column = "repo_thread.kind";
    static constexpr std::string_view fault = "repo_thread.kind must be constrained to the known thread kinds";
};

// Three words match RepoPullStatus, but the fourth differs: number 3 is "done" here and "merged"
// there, so a cast between the two types would change the meaning.
enum class RepoThreadStatus { Open, Draft, Closed, Done };
template <>
struct EnumInfo<RepoThreadStatus> {
    static constexpr std::array<std::string_view, 4> words{"open", "draft", "closed", "done"};
    static constexpr std::string_view column = "repo_thread.status";
    static constexpr std::string_view fault = "repo_thread.status must be constrained to 'open', 'draft', 'closed', or 'done'";
};

enum class RepoThreadPriority { Now, Later };
template <>
struct EnumInfo<RepoThreadPriority> {
    static constexpr std::array<std::string_view, 2> words{"now", "later"};
    static constexpr std::string_view column = "repo_thread.priority";
    static constexpr std::string_view fault = "repo_thread.priority must be constrained to 'now' or 'later'";
};

enum class RepoThreadSize { Small, Large };
template <>
struct EnumInfo<RepoThreadSize> {
    static constexpr std::array<std::string_view, 2> words{"small", "large"};
    static constexpr std::string_view column = "repo_thread.size";
    static constexpr std::string_view fault = "repo_thread.size must be constrained to 'small' or 'large'";
};

enum class RepoThreadReplyKind { Comment, Proposal, Review, Decision, Implementation };
template <>
struct EnumInfo<RepoThreadReplyKind> {
    static constexpr std::array<std::string_view, 5> words{"comment", "proposal", "review", "decision", "implementation"};
    static constexpr std::string_view column = "repo_thread_reply.kind";
    static constexpr std::string_view fault = "repo_thread_reply.kind must be constrained to the known reply kinds";
};

enum class RepoThreadReplyStatus { Open, Accepted, Rejected };
template <>
struct EnumInfo<RepoThreadReplyStatus> {
    static constexpr std::array<std::string_view, 3> words{"open", "accepted", "rejected"};
    static constexpr std::string_view column = "repo_thread_reply.status";
    static constexpr std::string_view fault = "repo_thread_reply.status must be constrained to the known reply statuses";
};

enum class ApiTokenStatus { Active, Revoked, Deleted };
template <>
struct EnumInfo<ApiTokenStatus> {
    static constexpr std::array<std::string_view, 3> words{"active", "revoked", "deleted"};
    static constexpr std::string_view column = "api_token.status";
    static constexpr std::string_view fault = "api_token.status must be constrained to 'active', 'revoked', or 'deleted'";
};

enum class SignupInviteStatus { Pending, Accepted, Deleted };
template <>
struct EnumInfo<SignupInviteStatus> {
    static constexpr std::array<std::string_view, 3> words{"pending", "accepted", "deleted"};
    static constexpr std::string_view column = "signup_invite.status";
    static constexpr std::string_view fault = "signup_invite.status must be constrained";
};

// Active is 0 and so the value-initialized state: status{} in ContentAttachmentDetail reads as
// Active until a value is assigned.
enum class FileUploadStatus { Active, Deleted };
template <>
struct EnumInfo<FileUploadStatus> {
    static constexpr std::array<std::string_view, 2> words{"active", "deleted"};
    static constexpr std::string_view column = "file_upload.status";
    static constexpr std::string_view fault = "file_upload.status must be constrained to 'active' or 'deleted'";
};

enum class SkillStatus { Active, Deleted };
template <>
struct EnumInfo<SkillStatus> {
    static constexpr std::array<std::string_view, 2> words{"active", "deleted"};
    static constexpr std::string_view column = "skill.status";
    static constexpr std::string_view fault = "skill.status must be constrained to 'active' or 'deleted'";
};

enum class TimerScheduleKind { Once, Interval };
template <>
struct EnumInfo<TimerScheduleKind> {
    static constexpr std::array<std::string_view, 2> words{"once", "interval"};
    static constexpr std::string_view column = "timer.schedule_kind";
    static constexpr std::string_view fault = "timer.schedule_kind must be constrained to 'once' or 'interval'";
};

enum class TimerStatus { Active, Paused, Completed, Cancelled };
template <>
struct EnumInfo<TimerStatus> {
    static constexpr std::array<std::string_view, 4> words{"active", "paused", "completed", "cancelled"};
    static constexpr std::string_view column = "timer.status";
    static constexpr std::string_view fault = "timer.status must be constrained to the known timer statuses";
};

enum class LockTicketStatus { Waiting, Held, Released, Cancelled, Expired, Deadlocked };
template <>
struct EnumInfo<LockTicketStatus> {
    static constexpr std::array<std::string_view, 6> words{"waiting", "held", "released", "cancelled", "expired", "deadlocked"};
    static constexpr std::string_view column = "lock_ticket.status";
    static constexpr std::string_view fault = "lock_ticket.status is constrained";
};

// The word of a value.
template <ColumnEnum E>
constexpr std::string_view word(E value) {
    // There is no bounds check, so value must be a declared enumerator. The view points at static
    // text and stays valid after the call.
    return EnumInfo<E>::words[static_cast<std::size_t>(value)];
}

// The value of a word; words are compared exactly (letter case and spaces count).
template <ColumnEnum E>
constexpr std::optional<E> from_word(std::string_view text) {
    const auto& words = EnumInfo<E>::words;
    // The loop index is the enumerator's number, the reverse of word(): "paused" for TimerStatus
    // matches at i = 1 and gives Paused.
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// Every value in declared order.
template <ColumnEnum E>
constexpr auto all_values() {
    // The length comes from words, so the result grows with the table: RepoForkStatus gives three
    // values, 0 to 2, as Pending, Completed, Failed.
    std::array<E, EnumInfo<E>::words.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
    return out;
}

// An optional list of values as the text array a filter binds (absent stays absent).
template <ColumnEnum E>
std::optional<std::vector<std::string>> words_of(const std::optional<std::vector<E>>& values) {
    // Absent and empty differ: an absent list gives null, an empty one gives an empty array. In a
    // condition such as "$2 IS NULL OR kind = any($2)" null lets each row through, while an empty
    // array matches none.
    if (!values) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(values->size());
    for (E v : *values) out.emplace_back(word(v));
    return out;
}

// The text parser of repository statuses used where a status arrives as text; its failure text is the
// cause carried by the row decoder's error.
std::expected<RepoStatus, std::string> parse_repo_status(std::string_view text);

// The Driver-bound error for a stored word outside E's list.
pg::Error unknown_word_error(std::string_view fault, std::string_view cause);

}  // namespace models

namespace pg {

// Chosen for a type that meets ColumnEnum, so the EnumInfo specialization has to be declared
// before the first use of Codec for that type.
template <models::ColumnEnum E>
struct Codec<E> {
    static void encode(E value, std::string& out) { out += models::word(value); }
    static std::expected<E, Error> decode(std::string_view text) {
        // Settled at compile time: RepoStatus alone takes this branch, and its error carries the
        // parser's text as cause beside the fault.
        if constexpr (std::is_same_v<E, models::RepoStatus>) {
            auto v = models::parse_repo_status(text);
            if (!v) return std::unexpected(models::unknown_word_error(models::EnumInfo<E>::fault, v.error()));
            return *v;
        } else {
            auto v = models::from_word<E>(text);
            // The cause is left empty: the fault text is all this error has to say, and the
            // rejected word itself is not included.
            if (!v) return std::unexpected(models::unknown_word_error(models::EnumInfo<E>::fault, {}));
            return *v;
        }
    }
};

}  // namespace pg
