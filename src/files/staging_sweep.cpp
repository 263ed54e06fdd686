/*
 * Walks the staging place once and removes the folders whose server has ended and, if asked, old
 * loose files. Errors are not reported: an entry that fails is passed over, an error of the walk
 * itself ends it, and the count covers what went until then.
 */
#include "files/staging_sweep.hpp"

#include "runtime/server_marks.hpp"

namespace files {

namespace fs = std::filesystem;

namespace {

// `symlink_status` does not follow links, so a link is neither a file nor a folder here and the
// sweep leaves it alone.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// The files a server's folder holds, all of them staged bodies.
std::size_t files_in(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (is_file(it->path())) ++n;
    return n;
}

}  // namespace

std::size_t sweep_staging(const fs::path& root, const runtime::server_marks::Ended& ended,
                          std::optional<std::chrono::system_clock::time_point> unnamed_before) {
    std::size_t swept = 0;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path p = it->path();
        std::error_code entry_ec;
        if (is_dir(p)) {
            auto owner = runtime::server_marks::owner_of_folder(p.filename().string());
            if (!owner || !ended(*owner)) continue;
            // Counted before the removal, since `remove_all` counts folders too and leaves nothing
            // to count.
            const std::size_t held = files_in(p);
            if (fs::remove_all(p, entry_ec) != static_cast<std::uintmax_t>(-1) && !entry_ec) swept += held;
            continue;
        }
        if (!unnamed_before || !is_file(p)) continue;
        auto changed = fs::last_write_time(p, entry_ec);
        // A file whose time cannot be read stays, and so does one changed exactly at the limit.
        if (entry_ec || fs::file_time_type::clock::to_sys(changed) >= *unnamed_before) continue;
        if (fs::remove(p, entry_ec)) ++swept;
    }
    return swept;
}

}  // namespace files
