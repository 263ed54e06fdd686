#pragma once
// What a push writes outside the repository's own objects, and the sweep that removes what a server killed
// mid-push left behind (the uploads directory sweeps its own staging files, files::sweep_staging). Push bodies and pack answers are spooled under <repos>/.spool; each running server holds
// a locked mark file there for its whole life, so a sweep (at start-up, or by voskarn-adm repack-repos) can tell
// leftovers of servers that no longer run from the work of servers that do.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace git::leftovers {

// The server-owned directory that holds push bodies while they are processed and pack answers while they are sent.
std::filesystem::path spool_dir(const std::filesystem::path& repos_dir);

// The running server's mark: taken before anything is spooled or quarantined, released when the process ends
// (the lock goes with the process even when it is killed).
class ServerMark {
public:
    static std::expected<ServerMark, std::string> take(const std::filesystem::path& repos_dir);
    ~ServerMark();
    // When this server took its mark: the start other servers' sweeps compare with.
    std::chrono::system_clock::time_point started() const { return started_; }
    ServerMark(ServerMark&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)), started_(other.started_) { other.fd_ = -1; }
    ServerMark& operator=(ServerMark&&) = delete;

private:
    ServerMark(int fd, std::filesystem::path path, std::chrono::system_clock::time_point started)
        : fd_(fd), path_(std::move(path)), started_(started) {}
    int fd_ = -1;
    std::filesystem::path path_;
    std::chrono::system_clock::time_point started_;
};

// When the oldest server still running with these repositories started (now, when none is): work of a server
// that ended is older. Removes the marks of servers that ended. Blocking.
std::chrono::system_clock::time_point oldest_running_start(const std::filesystem::path& repos_dir);

struct Swept {
    std::size_t spool_files = 0;
    std::size_t quarantine_dirs = 0;
};

// Removes spool files and repository quarantine directories last changed before the oldest running server
// started (everything a running server uses is newer than its mark), and the marks of servers that ended.
// Blocking: run it on the blocking pool.
Swept sweep(const std::filesystem::path& repos_dir);

// How many other servers with these repositories are running that started before `since` (this server's own
// start). A server killed at once before this one started may still hold its mark while the system ends it;
// its leftovers can be swept once it no longer does. Blocking.
std::size_t running_before(const std::filesystem::path& repos_dir, std::chrono::system_clock::time_point since);

}  // namespace git::leftovers
