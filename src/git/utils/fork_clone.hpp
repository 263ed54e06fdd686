#pragma once
// Filling a fork's bare repository from its upstream: the upstream's branches (as remote-tracking references,
// plus the local branch its HEAD names), its tags and the objects they reach, and nothing that only hidden pull
// heads reach; then HEAD on the fork's default branch. The objects are the upstream's own files, linked, when
// nothing but its branches and tags reaches its commits; else one pack of what those reach. Blocking; the fork
// job runs it on the blocking pool.
#include <filesystem>
#include <optional>
#include <string>

#include <expected>

#include "base/uuid.hpp"
#include "db/repo.hpp"
#include "git/libgit2.hpp"

namespace git::utils {

struct ForkCloneError {
    // The first four are those of pointing HEAD at a branch, passed through.
    enum class Kind {
        InvalidDefaultBranch,
        OpenRepo,
        ReadHead,
        UpdateHead,
        Io,
        DestinationExists,
        OpenUpstream,
        PrepareClone,
        Fetch,
        MissingHeads,
        ReopenFork,
    };
    Kind kind;
    std::string detail;  // for logs only
};

// The fork is made under a work name beside its directory and renamed into place once whole, so that
// whenever the process ends the fork's path holds a complete repository or nothing of this clone. Safe to call
// again for the same fork (never while another call for it runs): a repository there with a branch is left as
// it is; a directory there without one (a repository without branches, or the half-made one an earlier build
// left) is removed, with the work an earlier call left, and the fork cloned afresh. Anything else at the path
// (a file, a link) is DestinationExists.
std::expected<void, ForkCloneError> clone_fork_repo(const std::filesystem::path& repos_dir, const models::Repo& upstream,
                                                    const models::Repo& fork);

// Whether `p` names a fork's work directory (<uuid>.voskarn-fork-<server id>-XXXXXX beside the fork's own, or
// <uuid>.voskarn-fork-XXXXXX as made before work carried its server's id): a clone not yet in place, or a failed
// fork's directory moved out of its place to be removed. One whose server has ended is a leftover any live
// server removes (git::leftovers::sweep).
bool is_fork_work_dir(const std::filesystem::path& p);
// The id of the server (runtime::server_marks::own_id) that made the fork work directory `p`; none
// for one made before work carried it.
std::optional<std::string> fork_work_owner(const std::filesystem::path& p);

// Moves the fork's directory, when its path holds one, out of its place under a work name in one step, so
// that nothing of it is at its path from then on, however the process ends; remove_fork_work removes it.
// Blocking. An error text when it stays.
std::expected<void, std::string> withdraw_fork_dir(const std::filesystem::path& repos_dir, const base::uuid::Uuid& fork_uuid);

// Removes every work directory of the fork: clones that did not finish, directories withdrawn. Blocking.
void remove_fork_work(const std::filesystem::path& repos_dir, const base::uuid::Uuid& fork_uuid);

// Whether the repository has any reference under refs/heads/.
bool repo_has_heads(git_repository* repo);

// A local branch for every refs/remotes/origin/<name> that has none; existing branches keep their commits.
void mirror_origin_heads(git_repository* repo);

}  // namespace git::utils
