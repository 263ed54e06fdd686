#include "files/staging_sweep.hpp"

namespace files {

namespace fs = std::filesystem;

std::size_t sweep_staging(const fs::path& staging, std::chrono::system_clock::time_point before) {
    std::size_t swept = 0;
    std::error_code ec;
    fs::directory_iterator it(staging, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (!fs::is_regular_file(fs::symlink_status(it->path(), entry_ec))) continue;
        auto changed = fs::last_write_time(it->path(), entry_ec);
        if (entry_ec || fs::file_time_type::clock::to_sys(changed) >= before) continue;
        if (fs::remove(it->path(), entry_ec)) ++swept;
    }
    return swept;
}

}  // namespace files
