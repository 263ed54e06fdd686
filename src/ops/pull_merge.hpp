#pragma once
// The in-product merge of a pull, shared by every face: lock the pull row, accept only an open pull, judge it
// against branch protection as the merging user would see it, work the merge out on the blocking pool, make
// the planned branch move durable, then judge it all again as it then stands, on a unit of work that holds
// what it reads until it commits (the repository's row, the caller as the request came: its token or the
// page's session, its membership, the pull and the branch's rules), move the branch, record the merge and its
// events (the pull's, and the target branch's move) in that unit, commit, publish, and only then drop the
// pull's hidden head. A change committed while the merge was worked out is judged; one tried while the branch
// moves waits for the record. The row lock makes two merges of one pull run one after the other: the second
// finds the pull merged.
//
// The branch moves before the merge is recorded, so a process killed (or a store lost) between the two
// would leave a merged branch and an open pull. The planned move is therefore committed first as a merge
// intent (db/repo_pull_merge_intent.hpp), then the branch moves, then the unit that judged the merge again
// records it and removes the intent. An intent left behind is settled by the next merge of the pull, by the
// indirect-merge detection after a push, and once at start: when the branch holds the planned merge commit
// the pull is recorded merged with it, as the merge that made it, with its events; otherwise the intent is
// dropped. The merge lock, held from before the intent until the record, keeps anyone from settling an intent
// whose merge is still moving its branch, and the branch's compare-and-swap keeps racing merges from both
// moving it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/event.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_pull_merge_intent.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "git/merge.hpp"
#include "core/access.hpp"
#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "ops/unit_of_work.hpp"

namespace core::state {
struct AppState;
}

namespace ops::pull_merge {

// How a face logs a merge whose branch moved but whose record could not commit: a warning naming the pull,
// its target branch and the commit the branch now holds (REST, web), or an error that also tells the
// database's own words (MCP).
enum class CommitFailureLog { Warning, ErrorWithCause };

struct MergePullRequest {
    models::User actor;
    models::Repo target_repo;
    std::optional<models::Team> team;  // the target repository's team, for the event
    std::int32_t pull_number = 0;
    std::optional<std::string> expected_target_id;
    std::optional<std::string> expected_source_id;
    std::optional<std::string> message;
    bool allow_merge_commit = true;
    // The caller as the request came (its token, or the page's session), judged again where the branch moves;
    // none: the actor's own row. Outlives the merge.
    Caller* caller = nullptr;
    // The actor's access to the target repository as the merge's gate decided it; none: decided by the merge.
    std::optional<core::access::Decision> decision;
    CommitFailureLog commit_failure_log = CommitFailureLog::Warning;
    // When given, receives the pull each time the merge reads it under its row lock: a face words a refusal
    // with the row the merge judged. Left as it was for a refusal that came before the lock.
    std::optional<models::RepoPull>* held_pull = nullptr;
};

struct MergedPull {
    models::RepoPull pull;  // as recorded: status merged, with the merge columns
    git::merge::PullMergeOutcome outcome;
    std::optional<models::Event> event;  // "pull-merged"; none when another merge of the pull recorded this one
};

// Refusals: no such pull (404 "not_found"), merged (409 "repo_pull_already_merged"), draft or closed (400
// "repo_pull_merge_requires_open"), blocked by protection (409 "repo_pull_merge_branch_protection" with the
// gate's reason), the source repository row gone (404 "not_found"), and what the Git side refused
// (`merge_refusal`). A face words them with the row the merge judged through `held_pull`.
boost::asio::awaitable<Result<MergedPull>> merge_pull(const core::state::AppState& state, const MergePullRequest& req);

// The refusal of the Git side of a merge, in the API's words; conflicts carry their paths.
OpError merge_refusal(const git::merge::PullMergeError& e);
// The reason `merge_refusal` gives each kind, for the faces that word them their own way.
Reason merge_refusal_reason(git::merge::PullMergeError::Kind kind);

// Settles what an earlier merge of `pull` left behind, if anything, for a caller holding the pull's merge
// lock and its row lock in the unit's transaction: the pull recorded merged with the first planned commit
// its branch holds, attributed to that merge's actor, with its events (true), or the intents dropped
// (false). A failure to look at the branch leaves them for later.
boost::asio::awaitable<Result<bool>> settle_interrupted(UnitOfWork& uow, const models::Repo& repo, const models::RepoPull& pull);
// The same over the intents of the pull as read under its locks (`repo_pull_merge_intent::list_for_pull`).
boost::asio::awaitable<Result<bool>> settle_interrupted(UnitOfWork& uow, const models::Repo& repo, const models::RepoPull& pull,
                                                        const std::vector<models::repo_pull_merge_intent::MergeIntent>& left);

enum class Waiting { Wait, IfFree };

// Pull `number` of `repo` under its merge lock (waited for, or taken only when free: nothing when it is not,
// for a merge of the pull is moving its branch and will record itself) and then its row lock, in that order,
// the order a merge takes them; with what an earlier merge of it left behind settled (`settled`: one was
// recorded).
struct LockedPull {
    models::RepoPull pull;
    bool settled = false;
};
boost::asio::awaitable<Result<std::optional<LockedPull>>> lock_and_settle(UnitOfWork& uow, const models::Repo& repo, std::int32_t number,
                                                                          Waiting waiting);

// Settles what a merge of pull `number` of `repo` left behind, in a unit of work of its own, through
// `lock_and_settle`. True when an earlier merge was recorded; nothing when the lock was not free.
boost::asio::awaitable<Result<std::optional<bool>>> settle_pull(const core::state::AppState& state, const models::Repo& repo,
                                                                std::int32_t number, Waiting waiting);

// Settles every merge intent left in the store, each in its own unit of work; failures are logged. Run once
// at start, beside the other sweeps of what a killed process left.
boost::asio::awaitable<void> settle_all_interrupted(const core::state::AppState& state);

// For tests of the window between the branch's move and the recording: while set, a merge stops right after
// moving the branch as a killed process would (the intent kept, nothing recorded) and answers 500
// "repo_pull_merge_failed". Off unless a test sets it.
void stop_after_branch_move(bool on);

}  // namespace ops::pull_merge
