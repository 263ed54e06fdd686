#pragma once
// The private files that pack answers wait in (their own spools and the packs several answers share), and the
// bytes all of them take at once, which the spools bound together.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace git::http::spool_file {

// A private file in `dir` that no name reaches: it is unlinked as soon as it is made, and its space goes back
// when the last descriptor closes, also when the process ends. -1 when none could be made.
int create(const std::filesystem::path& dir);

bool write_at(int fd, const char* data, std::size_t n, std::uint64_t offset);
std::optional<std::string> read_at(int fd, std::size_t n, std::uint64_t offset);

// Counts `bytes` more among the files of all answers when that stays within `bound`.
bool reserve(std::uint64_t bytes, std::uint64_t bound);
void release(std::uint64_t bytes);
// Bytes the files of all answers take now.
std::uint64_t taken();

}  // namespace git::http::spool_file
