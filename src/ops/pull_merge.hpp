#pragma once
// The in-product merge of a pull, shared by every face: lock the pull row, accept only an open pull, judge it
// against branch protection as the merging user would see it, merge on the blocking pool, record the merge
// and its events (the pull's, and the target branch's move) in the same transaction, commit, publish, and
// only then drop the pull's hidden head. The row lock
// makes two merges of one pull run one after the other: the second finds the pull merged and is refused.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/event.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "git/merge.hpp"

namespace core::state {
struct AppState;
}

namespace ops::pull_merge {

struct MergePullRequest {
    models::User actor;
    models::Repo target_repo;
    std::optional<models::Team> team;  // the target repository's team, for the event
    std::int32_t pull_number = 0;
    std::optional<std::string> expected_target_id;
    std::optional<std::string> expected_source_id;
    std::optional<std::string> message;
    bool allow_merge_commit = true;
};

struct MergePullError {
    enum class Kind {
        PullNotFound,
        PullNotOpen,       // merged, closed or draft by the time the row was locked
        BranchProtection,  // `reason` is the evaluation's blocking reason
        Merge,             // `merge` says what the Git side refused
        Db,
    };
    Kind kind = Kind::Db;
    std::string reason;
    git::merge::PullMergeError merge;
    std::optional<models::DbError> db;
    models::RepoPullStatus status = models::RepoPullStatus::Open;  // the locked pull's, for PullNotOpen
};

struct MergedPull {
    models::RepoPull pull;  // as recorded: status merged, with the merge columns
    git::merge::PullMergeOutcome outcome;
    models::Event event;
    std::optional<models::Event> branch_event;  // "repo-branch-pushed", when it could be stored
};

boost::asio::awaitable<std::expected<MergedPull, MergePullError>> merge_pull(const core::state::AppState& state,
                                                                             const MergePullRequest& req);

}  // namespace ops::pull_merge
