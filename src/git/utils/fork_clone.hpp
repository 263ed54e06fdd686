#pragma once
// Filling a fork's bare repository from its upstream: the upstream's branches (as remote-tracking references,
// plus the local branch its HEAD names), its tags and the objects they reach, and nothing that only hidden pull
// heads reach; then HEAD on the fork's default branch. The objects are the upstream's own files, linked, when
// nothing but its branches and tags reaches its commits; else one pack of what those reach. Blocking; the fork
// job runs it on the blocking pool.
#include <filesystem>
#include <string>

#include <expected>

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

// Safe to call again for the same fork: a fork that already has a branch is left as it is, one without a
// branch is removed and cloned afresh.
std::expected<void, ForkCloneError> clone_fork_repo(const std::filesystem::path& repos_dir, const models::Repo& upstream,
                                                    const models::Repo& fork);

// Whether the repository has any reference under refs/heads/.
bool repo_has_heads(git_repository* repo);

// A local branch for every refs/remotes/origin/<name> that has none; existing branches keep their commits.
void mirror_origin_heads(git_repository* repo);

}  // namespace git::utils
