#include "git/leftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace git::leftovers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkPrefix = "server-";
constexpr std::string_view kSpoolPrefix = "voskarn-receive-pack-";
// Pack answers unlink their file as soon as it is made: one is left only by a server killed in between.
constexpr std::string_view kAnswerSpoolPrefix = "voskarn-upload-pack-";
constexpr std::string_view kQuarantinePrefix = "voskarn-quarantine-";

bool starts_with(const fs::path& p, std::string_view prefix) { return p.filename().string().starts_with(prefix); }

// A mark whose lock can be taken belongs to a server that has ended: it is removed (under the lock, so a
// server cannot be holding it) and counts for nothing. A live mark gives its server's start.
std::optional<fs::file_time_type> live_mark_time(const fs::path& mark) {
    int fd = ::open(mark.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<fs::file_time_type> started;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::error_code ec;
        fs::remove(mark, ec);
    } else if (errno == EWOULDBLOCK) {
        std::error_code ec;
        auto t = fs::last_write_time(mark, ec);
        // A mark that cannot be read still stands for a running server: nothing may be swept then.
        started = ec ? fs::file_time_type::min() : t;
    }
    ::close(fd);
    return started;
}

bool older(const fs::path& p, fs::file_time_type cutoff) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    return !ec && t < cutoff;
}

std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
    return out;
}

std::chrono::system_clock::time_point to_sys(fs::file_time_type t) {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(fs::file_time_type::clock::to_sys(t));
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

}  // namespace

fs::path spool_dir(const fs::path& repos_dir) { return repos_dir / ".spool"; }

std::expected<ServerMark, std::string> ServerMark::take(const fs::path& repos_dir) {
    fs::path dir = spool_dir(repos_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(dir.string() + ": " + ec.message());
    fs::path path = dir / (std::string(kMarkPrefix) + std::to_string(::getpid()));
    // A mark of the same name is from an ended process whose id came round again; it is replaced.
    fs::remove(path, ec);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(path.string() + ": " + std::generic_category().message(errno));
    if (::flock(fd, LOCK_EX) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(path.string() + ": " + std::generic_category().message(err));
    }
    // The mark's own time is what other sweeps read as this server's start.
    auto started = fs::last_write_time(path, ec);
    return ServerMark(fd, std::move(path), ec ? std::chrono::system_clock::now() : to_sys(started));
}

ServerMark::~ServerMark() {
    if (fd_ < 0) return;
    std::error_code ec;
    fs::remove(path_, ec);
    ::close(fd_);
}

namespace {

fs::file_time_type oldest_start(const fs::path& spool) {
    // Taken before the marks are read: whatever a server starting meanwhile writes is newer.
    auto cutoff = fs::file_time_type::clock::now();
    for (const auto& e : entries(spool))
        if (starts_with(e, kMarkPrefix))
            if (auto started = live_mark_time(e); started && *started < cutoff) cutoff = *started;
    return cutoff;
}

}  // namespace

std::chrono::system_clock::time_point oldest_running_start(const fs::path& repos_dir) {
    auto cutoff = oldest_start(spool_dir(repos_dir));
    if (cutoff == fs::file_time_type::min()) return std::chrono::system_clock::time_point::min();
    return to_sys(cutoff);
}

Swept sweep(const fs::path& repos_dir) {
    Swept swept;
    fs::path spool = spool_dir(repos_dir);
    const auto cutoff = oldest_start(spool);

    std::error_code ec;
    for (const auto& e : entries(spool))
        if ((starts_with(e, kSpoolPrefix) || starts_with(e, kAnswerSpoolPrefix)) && older(e, cutoff) && fs::remove(e, ec))
            ++swept.spool_files;
    for (const auto& bucket : entries(repos_dir)) {
        if (bucket == spool || !is_dir(bucket)) continue;
        for (const auto& repo : entries(bucket)) {
            if (!is_dir(repo)) continue;
            for (const auto& q : entries(repo / "objects" / "quarantine")) {
                if (!starts_with(q, kQuarantinePrefix) || !is_dir(q) || !older(q, cutoff)) continue;
                if (fs::remove_all(q, ec) != static_cast<std::uintmax_t>(-1) && !ec) ++swept.quarantine_dirs;
            }
        }
    }
    return swept;
}

std::size_t running_before(const fs::path& repos_dir, std::chrono::system_clock::time_point since) {
    std::size_t running = 0;
    for (const auto& e : entries(spool_dir(repos_dir))) {
        if (!starts_with(e, kMarkPrefix)) continue;
        auto started = live_mark_time(e);
        if (started && (*started == fs::file_time_type::min() || to_sys(*started) < since)) ++running;
    }
    return running;
}

}  // namespace git::leftovers
