#pragma once
// What a push writes outside the repository's own objects, and the sweeps that remove what a server killed
// mid-push or mid-fork left behind (the uploads directory sweeps its own staging place, files::sweep_staging).
// Whatever a server leaves carries its mark's id (runtime::server_marks::ServerMark::id): push bodies and pack
// answers are spooled in its own folder under <repos>/.spool (beside the marks of the running servers), fork
// work directories carry the id in their names, and so does a quarantine named with quarantine_prefix. Each
// live server sweeps at every timer tick what servers that no longer run left, and never what a running one
// did, whatever other servers run. What names no server (made before names carried one, or a quarantine
// named without the prefix) goes once older than every running server's start. A reference edit's lock files
// are Git's own, beside the references, marked as ref_lock_leftovers says: every pass takes those of processes
// that are gone.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace git::leftovers {

// Where this process spools push bodies while they are processed and pack answers while they are sent: its own
// folder under <repos>/.spool (runtime::server_marks::own_folder_name), or .spool itself when it holds no mark.
std::filesystem::path spool_dir(const std::filesystem::path& repos_dir);

// What a quarantine directory this process makes is named with before its six random characters: the prefix
// every sweep reads, then the process's mark id, so a quarantine is known for its server's.
std::string quarantine_prefix();

struct Swept {
    std::size_t spool_files = 0;
    std::size_t quarantine_dirs = 0;
    std::size_t ref_locks = 0;
    std::size_t fork_work_dirs = 0;
};

// What a pass runs before it looks at each repository directory (<repos>/<bucket>/<repository>).
using RepositoryHook = std::function<void(const std::filesystem::path& repository)>;

// Removes what servers that are not running left: the lock files of their reference edits
// (git::ref_lock_leftovers::sweep), their spool folders, repository quarantine directories
// and forks' work directories (clones that were not yet in place, failed forks' directories not yet removed:
// git::utils::is_fork_work_dir) named after them; the same things made before names carried their server
// when last changed before the oldest running server started (everything a running server uses is newer than
// its mark). Never what this process made. The repositories are walked only when the mark of a server that
// ended is found (runtime::server_marks::ended_marks): those marks are removed once the walk is over, so a
// pass cut short leaves them for the next. Blocking: run it on the blocking pool.
Swept sweep_ended(const std::filesystem::path& repos_dir, const RepositoryHook& before_each = {});

// sweep_ended walking every repository whether or not a mark of an ended server is found (what a server that
// took an ended one's name in .spool left, what was left before ended servers' marks stayed), and the
// repositories' reference lock files (`refs/**.lock`, `packed-refs.lock`, `HEAD.lock`)
// last changed before the oldest running server started, whoever made them (the library's one-reference
// writes, servers from before lock files carried their mark): what a server sweeps at its start, and
// voskarn-adm repack-repos before it packs. Blocking.
Swept sweep(const std::filesystem::path& repos_dir);

}  // namespace git::leftovers
