#pragma once
// The comparison of a pull, for every face that shows what a pull changes (its files, their diffs, its
// commits): which two commits are compared, and who may see them. On the pages a merged pull compares the
// commits recorded when it was merged, whatever became of its branches since; the MCP tools compare a merged
// pull's branch tips as they are now, as they do every other pull's. An open, draft or closed pull compares the
// tips of its branches as they are now; one whose source lives in another repository reads its source through
// the hidden head of the target repository, moved first when it lags behind the source branch (a closed pull
// whose source branch is gone still compares against the hidden head it has; over MCP a closed or merged pull
// does so too when the head cannot be moved). Both commits are then read from the target repository. A pull
// whose source is a private repository other than its target shows its comparison only to viewers who may read
// that source.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/user.hpp"
#include "git/diff/file_diff.hpp"
#include "git/libgit2.hpp"
#include "ops/error.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace ops::pull_comparison {

// What a face shows in place of the comparison it may not show.
inline constexpr std::string_view kHiddenSentence = "The changes of this pull are shown only to readers of its source repository.";

struct Comparison {
    git::RepoPtr repo;                           // the target repository, which holds both commits
    std::vector<git::diff::TreeChange> changes;  // from the target commit's tree to the source commit's tree
    git::Oid source_oid;
    git::Oid target_oid;
    // The source commit was not read from a branch of the target repository itself: it is the hidden head
    // of a pull from another repository, or the commit recorded at the merge.
    bool source_in_target = false;
};

// A comparison that cannot be made answers an `OpError` whose code is the page's word for it and whose message
// is the tools' sentence: NotFound `Reason::PullChangesHidden` when the viewer may not read the pull's private
// source; NotFound "repo_disk" when the target repository (or, moving the hidden head, either) does not open;
// NotFound "repo_commit" when the source or target branch names no commit (the source's row, directory or
// branch gone, for a closed pull: and no hidden head) or a commit is not in the target repository; NotFound
// "repo_tree" for a tree that does not load; Internal "repo_pull_ref_failed" when the hidden head could not be
// moved (a closed pull's too), "repo_pull_ref_sync_failed" when the task moving it did not finish,
// "repo_pull_source_oid" or "repo_pull_target_before_oid" for a merged pull whose recorded commit is absent
// or no object id, "repo_diff" for a failed diff; a store failure as such.

// Whether `viewer` may see the comparison of a pull of `target` whose source repository is `source` (none: no
// such row any more). Reads the viewer's access to the source on `db`.
boost::asio::awaitable<ops::Result<bool>> may_see(pg::Executor db, const std::optional<models::User>& viewer, const models::Repo& target,
                                                  const std::optional<models::Repo>& source);

// Which commits a merged pull compares, and what a closed or merged pull from another repository falls back
// to when its hidden head cannot be moved.
enum class Basis {
    MergeRecord,  // the pages: a merged pull by its merge record; a failed move of a closed pull's head is a failure
    BranchTips,   // the MCP tools: every pull by its branch tips; a closed or merged pull keeps the hidden head it has
};

// The comparison of `pull` of `target` as `viewer` may see it. The pull itself must already be one the viewer
// sees. Takes pooled connections for single reads only and none across the Git work, which runs on the
// blocking pool.
boost::asio::awaitable<ops::Result<Comparison>> load(const core::state::AppState& state, const std::optional<models::User>& viewer,
                                                     const models::Repo& target, const models::RepoPull& pull,
                                                     Basis basis = Basis::MergeRecord);

}  // namespace ops::pull_comparison
