#pragma once
// The sweep of the uploads directory's staging place: an upload body streams into its server's own folder there
// while its request is read and is renamed into place when it is stored, so what a folder holds once its server
// has ended (the database says so, server/lease.hpp) was left by a kill. Files in the place itself were staged before servers had folders of their own.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

#include "runtime/server_marks.hpp"

namespace files {

// Removes, in `root` (see staging_root), the folders of servers `ended` says have ended (by the id their name
// carries, runtime::server_marks::owner_of_folder) with what they hold, and, when `unnamed_before` is given, the
// regular files of the place itself last changed before it (staged by servers from before servers had folders
// of their own). How many staged files went. Blocking: run it on the blocking pool.
std::size_t sweep_staging(const std::filesystem::path& root, const runtime::server_marks::Ended& ended,
                          std::optional<std::chrono::system_clock::time_point> unnamed_before);

}  // namespace files
