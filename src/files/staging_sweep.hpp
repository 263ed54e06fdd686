#pragma once
// The sweep of the uploads directory's staging place: an upload body streams there while its request is read and
// is renamed into place when it is stored, so a file left there belongs to a server that was killed meanwhile.
#include <chrono>
#include <cstddef>
#include <filesystem>

namespace files {

// Removes the regular files in `staging` (see staging_dir) last changed before `before`, the start of the oldest
// server still running (every file a running server stages is newer than its start). How many went.
// Blocking: run it on the blocking pool.
std::size_t sweep_staging(const std::filesystem::path& staging, std::chrono::system_clock::time_point before);

}  // namespace files
