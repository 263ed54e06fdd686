#pragma once
// What a push writes outside the repository's own objects, and the sweep that removes what a server killed
// mid-push left behind. Push bodies and pack answers are spooled under <repos>/.spool; each running server holds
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
    ServerMark(ServerMark&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    ServerMark& operator=(ServerMark&&) = delete;

private:
    ServerMark(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// When the oldest server still running with these repositories started (now, when none is): work of a server
// that ended is older. Removes the marks of servers that ended. Blocking.
std::chrono::system_clock::time_point oldest_running_start(const std::filesystem::path& repos_dir);

struct Swept {
    std::size_t spool_files = 0;
    std::size_t quarantine_dirs = 0;
    std::size_t staged_uploads = 0;
};

// Removes spool files, repository quarantine directories and the files in `upload_staging` (the uploads
// directory's staging place, when given) last changed before the oldest running server started (everything a
// running server uses is newer than its mark), and the marks of servers that ended.
// Blocking: run it on the blocking pool.
Swept sweep(const std::filesystem::path& repos_dir, const std::filesystem::path& upload_staging = {});

}  // namespace git::leftovers
