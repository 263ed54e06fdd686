#pragma once
// The installed `git index-pack` run on a pushed pack: the pack part of a spooled body is fed to its standard
// input and the pack with its index is written into a quarantine, never into the repository's own store.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace git::protocol::v1 {

struct IndexPackError {
    // Whether the pack itself was refused (git ran and rejected it) rather than the server failing to run git.
    bool refused = false;
    // What git said about a refused pack, its message prefix and any server path removed; the fixed failure
    // text otherwise.
    std::string message;
};

// Indexes `length` bytes of the file `body_fd` from offset `start` (the file's own offset is left alone) into
// <quarantine>/pack, checking every object's content; thin packs are completed from the objects of the
// repository at `git_dir`, which are read but never written. Gives the hash that names the written pack.
// Blocking; the child is killed and reaped on every way out.
std::expected<std::string, IndexPackError> run_index_pack(int body_fd, std::int64_t start, std::int64_t length,
                                                          const std::filesystem::path& git_dir,
                                                          const std::filesystem::path& quarantine);

}  // namespace git::protocol::v1
