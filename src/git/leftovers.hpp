#pragma once
// What a push writes outside the repository's own objects, and the sweep that removes what a server killed
// mid-push left behind (the uploads directory sweeps its own staging files, files::sweep_staging). Push bodies
// and pack answers are spooled under <repos>/.spool, beside the marks of the running servers
// (runtime::server_marks), so a sweep (at start-up, or by voskarn-adm repack-repos) can tell leftovers of
// servers that no longer run from the work of servers that do. A reference edit's lock files are Git's own,
// beside the references, marked as ref_lock_leftovers says; the sweep takes those of processes that are gone.
#include <cstddef>
#include <filesystem>

namespace git::leftovers {

// The server-owned directory that holds push bodies while they are processed and pack answers while they are sent.
std::filesystem::path spool_dir(const std::filesystem::path& repos_dir);

struct Swept {
    std::size_t spool_files = 0;
    std::size_t quarantine_dirs = 0;
    std::size_t ref_locks = 0;
    std::size_t fork_work_dirs = 0;
};

// Removes the lock files of reference edits whose processes are gone (git::ref_lock_leftovers::sweep), and
// spool files, repository quarantine directories, `HEAD.lock` files and forks' work directories (clones that were not yet in
// place, failed forks' directories not yet removed: git::utils::is_fork_work_dir) last changed before
// the oldest running server started (everything a running server uses is newer than its mark), and the marks
// of servers that ended.
// Blocking: run it on the blocking pool.
Swept sweep(const std::filesystem::path& repos_dir);

}  // namespace git::leftovers
