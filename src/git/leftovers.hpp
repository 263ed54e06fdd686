#pragma once
// What a push writes outside the repository's own objects, and the sweep that removes what a server killed
// mid-push or mid-fork left behind (the uploads directory sweeps its own staging place, files::sweep_staging).
// Whatever a server leaves carries its id (runtime::server_marks): push bodies and pack answers are spooled in
// its own folder under <repos>/.spool, fork work directories carry the id in their names, and so does a
// quarantine named with quarantine_prefix. A live server sweeps what servers that ended left once the database
// says they ended (server/lease.hpp), and never what a running one did, whatever other servers run, wherever
// they run. What names no server was made by a server from before names carried one: it goes only when the
// caller gives a time before which such things are stale (a server's sweep at its start). A reference edit's
// lock files are recorded as ref_lock_leftovers says and go with their server; lock files no record covers are
// another program's (a `git pack-refs`), never taken, whatever their age.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runtime/server_marks.hpp"

namespace git::leftovers {

// Where this process spools push bodies while they are processed and pack answers while they are sent: its own
// folder under <repos>/.spool (runtime::server_marks::own_folder_name), or .spool itself when it has no server id.
std::filesystem::path spool_dir(const std::filesystem::path& repos_dir);

// What a quarantine directory this process makes is named with before its six random characters: the prefix
// every sweep reads, then the process's server id, so a quarantine is known for its server's.
std::string quarantine_prefix();

struct Swept {
    std::size_t spool_files = 0;
    std::size_t quarantine_dirs = 0;
    std::size_t ref_locks = 0;
    std::size_t fork_work_dirs = 0;
};

// What a pass runs before it looks at each repository directory (<repos>/<bucket>/<repository>).
using RepositoryHook = std::function<void(const std::filesystem::path& repository)>;

// Which servers ended, and until when what names no server is stale (none: it stays).
struct Judge {
    runtime::server_marks::Ended ended;
    std::optional<std::filesystem::file_time_type> unnamed_before;
};

// Removes what the servers `judge` says ended left: the lock files of their reference edits
// (git::ref_lock_leftovers::sweep), their spool folders, repository quarantine directories and forks' work
// directories (clones that were not yet in place, failed forks' directories not yet removed:
// git::utils::is_fork_work_dir) named after them; the same things named after no server when older than
// `unnamed_before`. Never what this process made. Blocking: run it on the blocking pool.
Swept sweep(const std::filesystem::path& repos_dir, const Judge& judge, const RepositoryHook& before_each = {});

}  // namespace git::leftovers
