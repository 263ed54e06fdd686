#pragma once
// The sweep of the uploads directory's staging place: an upload body streams into its server's own folder there
// while its request is read and is renamed into place when it is stored, so what a folder holds once its server
// has ended was left by a kill. Files in the place itself were staged before servers had folders of their own.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace files {

// Removes, in `root` (see staging_root), the folders of servers `ended` tells have ended (by the id their name
// carries, runtime::server_marks::owner_of_folder) with what they hold, and the regular files of the place
// itself last changed before `before`, the start of the oldest server still running (every file a running
// server staged there is newer than its start). How many staged files went.
// Blocking: run it on the blocking pool.
std::size_t sweep_staging(const std::filesystem::path& root, std::chrono::system_clock::time_point before,
                          const std::function<bool(const std::string& server_id)>& ended);

}  // namespace files
