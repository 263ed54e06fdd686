#pragma once
// Merging a pull inside the server: bring the source commit into the target repository, decide between
// fast-forward, merge commit and nothing to do, write the merge commit, and move the target branch with a
// compare-and-swap so that of two racing merges only one moves it. Pure Git work on bare repositories; all of
// it blocks, so callers run it on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/repo.hpp"
#include "git/libgit2.hpp"

namespace git::merge {

enum class MergeMode { FastForward, MergeCommit, AlreadyUpToDate };

// "fast_forward", "merge_commit", "already_up_to_date": the texts the answers carry under "merge_mode".
std::string_view merge_mode_text(MergeMode mode);

struct PullMergeError {
    // NotLeased: the branch did not move because this server's lease is not renewed.
    enum class Kind { InvalidTargetRef, RefNotFound, FastForwardRequired, Conflicts, Stale, Failed, NotLeased };
    Kind kind = Kind::Failed;
    std::vector<std::string> paths;  // Conflicts only: sorted by bytes, no repetitions

    static PullMergeError of(Kind k) { return {k, {}}; }
    // The text every face shows for the error.
    std::string message() const;
    friend bool operator==(const PullMergeError&, const PullMergeError&) = default;
};

struct PullMergeOutcome {
    MergeMode mode = MergeMode::AlreadyUpToDate;
    Oid source_commit;
    Oid target_commit_before;
    Oid result_commit;  // the branch tip after the merge
};

// Everything a merge needs, owned, so it can move into a blocking task.
struct PullMergeRequest {
    std::filesystem::path repos_dir;
    models::Repo target_repo;
    models::Repo source_repo;
    std::string target_ref;  // as stored on the pull
    std::string source_ref;  // as stored on the pull
    std::int32_t pull_number = 0;
    std::string author_name;
    std::string author_email;
    std::optional<std::string> expected_target_id;
    std::optional<std::string> expected_source_id;
    std::optional<std::string> message;
    bool allow_merge_commit = true;
};

// How a pull would merge, without writing anything but the source commit's objects into the target.
struct MergeInspection {
    MergeMode mode = MergeMode::AlreadyUpToDate;
    Oid source_commit;
    Oid target_commit;
};

struct PreparedPullMerge {
    RepoPtr repo;  // the opened target repository
    std::string target_dir;
    std::string target_ref;       // the caller's text
    std::string target_full_ref;  // refs/heads/<branch>
    std::string source_ref;       // the text that was merged
    Oid source_commit;
    Oid target_commit;
    MergeMode mode = MergeMode::AlreadyUpToDate;
};

// A merge worked out and its commit written, the target branch not yet moved: what the merge will record.
struct PlannedMerge {
    PullMergeOutcome outcome;
    std::string target_dir;
    std::string target_ref;       // the caller's text
    std::string target_full_ref;  // refs/heads/<branch>
};

// The task body every merge caller runs on the blocking pool: a cross-repository pull first refreshes its
// hidden head in the target and merges from there.
std::expected<PullMergeOutcome, PullMergeError> run_merge_task(const PullMergeRequest& req);
// The same in two steps, for a caller that makes the plan durable before the branch moves: everything but
// the branch's move, then the move (nothing to move when already up to date).
std::expected<PlannedMerge, PullMergeError> plan_merge_task(const PullMergeRequest& req);
std::expected<void, PullMergeError> move_target_branch(const PlannedMerge& planned);

// Whether the branch `target_ref` names holds `commit` (its tip or an ancestor of it), with the tip it has
// now; a branch that is gone holds nothing.
struct BranchHolds {
    bool holds = false;
    Oid tip;
};
std::expected<BranchHolds, PullMergeError> branch_holds_commit(const std::filesystem::path& repos_dir, const models::Repo& repo,
                                                               const std::string& target_ref, const Oid& commit);

std::expected<PullMergeOutcome, PullMergeError> merge_pull_blocking(const std::filesystem::path& repos_dir, const models::Repo& target_repo,
                                                                    const std::string& target_ref, const models::Repo& source_side_repo,
                                                                    const std::string& source_ref, const std::string& author_name,
                                                                    const std::string& author_email,
                                                                    const std::optional<std::string>& expected_target_id,
                                                                    const std::optional<std::string>& expected_source_id,
                                                                    const std::optional<std::string>& message, bool allow_merge_commit);

std::expected<PreparedPullMerge, PullMergeError> prepare_pull_merge(const std::filesystem::path& repos_dir, const models::Repo& target_repo,
                                                                    const std::string& target_ref, const models::Repo& source_side_repo,
                                                                    const std::string& source_ref,
                                                                    const std::optional<std::string>& expected_target_id,
                                                                    const std::optional<std::string>& expected_source_id,
                                                                    bool allow_merge_commit);

std::expected<MergeInspection, PullMergeError> inspect_pull_merge(const std::filesystem::path& repos_dir, const models::Repo& target_repo,
                                                                  const std::string& target_ref, const models::Repo& source_side_repo,
                                                                  const std::string& source_ref, bool allow_merge_commit);

// The full branch name the target ref text stands for, and the commit it holds.
std::expected<std::pair<std::string, Oid>, PullMergeError> resolve_target_branch(git_repository* repo, std::string_view target_ref);

// Moves `full_ref` from `old_id` to `new_id` only if it still holds `old_id`.
std::expected<void, PullMergeError> update_target_ref(const std::string& target_dir, git_repository* repo, const std::string& target_ref,
                                                      const std::string& full_ref, const Oid& old_id, const Oid& new_id);

// Commits reachable from the source commit and not from the target commit, counted up to two.
struct CommitCount {
    enum class Kind { Exactly, MoreThanOne, Unavailable };
    Kind kind = Kind::Unavailable;
    int n = 0;  // Exactly only: 0 or 1

    static CommitCount exactly(int n) { return {Kind::Exactly, n}; }
    static CommitCount more_than_one() { return {Kind::MoreThanOne, 0}; }
    static CommitCount unavailable() { return {Kind::Unavailable, 0}; }
    friend bool operator==(const CommitCount&, const CommitCount&) = default;
};

// Counts in the target repository, where the inspection already placed the source commit, stopping at two. A
// repository that does not open gives Unavailable; a walk that cannot start visits nothing: Exactly(0). Items
// the walk fails on are passed over, unless it keeps failing in place (then Unavailable, not a walk that never ends).
CommitCount count_pull_commits_blocking(const std::filesystem::path& repos_dir, const models::Repo& target_repo, const Oid& source_commit,
                                        const Oid& target_commit);

}  // namespace git::merge
