#pragma once
// The lock files a reference edit makes, marked so that what a killed process left can be told from what a
// live one holds, and the sweep that removes them.
//
// A transaction of a server opens a record under the servers' spool directory (<repos>/.spool) before its
// first lock: the repository's directory, a token (a number below 10^9 drawn for the transaction) and the id
// of the server (runtime::server_marks). Each lock file the transaction makes carries the token as the
// nanoseconds of its modification time from the instant its name exists: it is written under a staging
// name (one for each thread making locks at once), stamped, then linked to the lock's name (which fails, as
// Git's exclusive create does, when the name is taken). The record goes once every lock is let go.
//
// A lock at the same name may belong to someone else (a `git pack-refs` taking refs/heads/x.lock to prune a
// loose file, another server's push) once the ended transaction's own lock was let go: the sweep removes a
// lock only when the record's server has ended, as the database tells (never by the lock's age: a clock
// stepped back makes a live lock look old), and the lock file is a regular file that carries the record's
// token. A file made by Git carries the time it was made, not a token drawn by another process; a live
// transaction's lock carries its own token under a record whose server runs.
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/server_marks.hpp"

namespace git::ref_lock_leftovers {

// How many locks one record's transaction may be making at once, each under a staging name of its own.
inline constexpr std::size_t kStagingSlots = 4;

// The spool directory of the repositories' directory that holds the repository at `commondir`
// (<repos>/<bucket>/<repository>), or nothing when there is none: a repository outside a server's store.
std::filesystem::path spool_of(const std::string& commondir);

class Record {
public:
    // Opens a record of lock files in `repository` under `spool`, held by the server `server_id`.
    static std::expected<Record, std::string> open(const std::filesystem::path& spool, const std::string& repository,
                                                   const std::string& server_id);
    Record(Record&& other) noexcept;
    Record& operator=(Record&&) = delete;
    // Removes the record: call it once every lock it covers is gone.
    ~Record();

    // Makes the lock file `lock` holding `content`, carrying the token. -1 with errno as an exclusive open
    // of `lock` would set it (EEXIST: taken; ENOENT: a directory is missing; ENOTDIR: a file is in the way).
    // An empty lock (one that never becomes a reference: a removal's, a kept one's, packed-refs') is a link
    // to one empty file the record stamped once, so it costs a single call. Locks with content may be made by
    // several threads at once, each with its own `slot` (below kStagingSlots): the staging name is the slot's.
    // Empty ones, slot 0 alone, by one thread at a time.
    int make_lock(const std::string& lock, std::string_view content, std::size_t slot = 0);
    std::uint32_t token() const { return token_; }

private:
    Record(std::string path, std::string staging, std::uint32_t token) : path_(std::move(path)), empty_(staging + ".empty"), token_(token) {
        for (std::size_t slot = 0; slot < kStagingSlots; ++slot)
            staging_[slot] = slot == 0 ? staging : staging + "." + std::to_string(slot);
    }
    bool stage(const std::string& path, std::string_view content) const;

    std::string path_;                                // empty once moved from
    std::array<std::string, kStagingSlots> staging_;  // where each slot's lock is written before it takes its name
    std::array<bool, kStagingSlots> used_{};          // the slots that made a lock
    std::string empty_;                               // the empty file the empty locks link to
    bool empty_made_ = false;
    std::uint32_t token_ = 0;
};

// Writes all of `data` to `fd`; false with errno set when it cannot.
bool write_all(int fd, std::string_view data);

// Whether the file `st` describes carries `token`.
bool carries(const struct stat& st, std::uint32_t token);

// Removes the lock files whose records' servers `ended` names (see above) and those records; never one a live
// server holds. Gives how many lock files it removed. Blocking.
std::size_t sweep(const std::filesystem::path& repos_dir, const runtime::server_marks::Ended& ended);

}  // namespace git::ref_lock_leftovers
