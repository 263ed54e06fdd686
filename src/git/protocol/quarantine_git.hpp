#pragma once
// The installed git run against a push's quarantine: `git index-pack` writes the pushed pack into it, and
// `git rev-list` checks that the pushed tips are complete. The quarantine is the store git writes to and
// the repository's objects a read-only source, set in the child's environment only.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "git/libgit2.hpp"

namespace git::protocol::v1 {

struct IndexPackError {
    // Whether the pack itself was refused (git ran and rejected it) rather than the server failing to run git.
    bool refused = false;
    // What git said about a refused pack, its message prefix and any server path removed; the fixed failure
    // text otherwise.
    std::string message;
    // A pack git refused because it could not write it (the disk full, a file-size bound, a read-only or
    // failing file system): the server's fault whatever the pack held, `detail` what git said of it, server
    // paths and all, for the log.
    bool not_written = false;
    std::string detail;
};

// The server's environment for a git child run on the repository at `git_dir`: without what would point git
// at another repository or object store, and with GIT_DIR.
std::vector<std::string> git_environment(const std::filesystem::path& git_dir);

// Indexes `length` bytes of the file `body_fd` from offset `start` (the file's own offset is left alone) into
// <quarantine>/pack, checking every object's content; thin packs are completed from the objects of the
// repository at `git_dir`. Gives the hash that names the written pack. Blocking; the child is killed and
// reaped on every way out.
std::expected<std::string, IndexPackError> run_index_pack(int body_fd, std::int64_t start, std::int64_t length,
                                                          const std::filesystem::path& git_dir, const std::filesystem::path& quarantine);

// Whether everything `tips` reach, blobs included, is in the quarantine or the repository, walking no further
// than what the repository's references reach (submodule commits are never followed). False also when git
// could not be run or stopped at an object of the wrong kind: a caller that needs to know what is missing
// looks itself. Blocking.
bool tips_complete(const std::vector<Oid>& tips, const std::filesystem::path& git_dir, const std::filesystem::path& quarantine);

}  // namespace git::protocol::v1
