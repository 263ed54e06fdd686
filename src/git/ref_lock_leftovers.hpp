#pragma once
// The lock files a reference edit makes, marked so that what a killed process left can be told from what a
// live one holds, and the sweep that removes them.
//
// A transaction opens a record under the servers' spool directory (<repos>/.spool) before its first lock:
// the repository's directory and a token, a number below 10^9 drawn for the transaction. The record stays
// locked (flock) as long as its process holds it, and the lock goes with the process even when it is
// killed, as the servers' own marks do. Each lock file the transaction makes carries the token as the
// nanoseconds of its modification time from the instant its name exists: it is written under a staging
// name, stamped, then linked to the lock's name (which fails, as Git's exclusive create does, when the name
// is taken). The record goes once every lock is let go.
//
// A lock at the same name may belong to someone else (a `git pack-refs` taking refs/heads/x.lock to prune a
// loose file, another server's push) once the killed transaction's own lock was let go: the sweep removes a
// lock only when its record's lock can be taken (the process is gone) and the lock file is a regular file
// that carries the record's token. A file made by Git carries the time it was made, not a token drawn by
// another process; a live transaction's lock carries its own token under a record that is still held.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace git::ref_lock_leftovers {

// The spool directory of the repositories' directory that holds the repository at `commondir`
// (<repos>/<bucket>/<repository>), or nothing when there is none: a repository outside a server's store.
std::filesystem::path spool_of(const std::string& commondir);

class Record {
public:
    // Opens a locked record of lock files in `repository` under `spool`.
    static std::expected<Record, std::string> open(const std::filesystem::path& spool, const std::string& repository);
    Record(Record&& other) noexcept;
    Record& operator=(Record&&) = delete;
    // Removes the record: call it once every lock it covers is gone.
    ~Record();

    // Makes the lock file `lock` holding `content`, carrying the token. -1 with errno as an exclusive open
    // of `lock` would set it (EEXIST: taken; ENOENT: a directory is missing; ENOTDIR: a file is in the way).
    // An empty lock (one that never becomes a reference: a removal's, a kept one's, packed-refs') is a link
    // to one empty file the record stamped once, so it costs a single call.
    int make_lock(const std::string& lock, std::string_view content);
    std::uint32_t token() const { return token_; }

private:
    Record(int fd, std::string path, std::string staging, std::uint32_t token)
        : fd_(fd), path_(std::move(path)), staging_(std::move(staging)), empty_(staging_ + ".empty"), token_(token) {}
    bool stage(const std::string& path, std::string_view content) const;
    int fd_ = -1;
    std::string path_;
    std::string staging_;  // where each lock is written before it takes its name
    std::string empty_;    // the empty file the empty locks link to
    bool empty_made_ = false;
    std::uint32_t token_ = 0;
};

// Writes all of `data` to `fd`; false with errno set when it cannot.
bool write_all(int fd, std::string_view data);

// Whether the file `st` describes carries `token`.
bool carries(const struct stat& st, std::uint32_t token);

// Removes the lock files whose records' processes are gone (see above) and those records; never one a live
// process holds. Gives how many lock files it removed. Blocking.
std::size_t sweep(const std::filesystem::path& repos_dir);

}  // namespace git::ref_lock_leftovers
