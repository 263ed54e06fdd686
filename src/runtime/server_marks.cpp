#include "runtime/server_marks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace runtime::server_marks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkPrefix = "server-";

bool is_mark(const fs::path& p) { return p.filename().string().starts_with(kMarkPrefix); }

fs::path mark_path(const fs::path& dir, long pid) { return dir / (std::string(kMarkPrefix) + std::to_string(pid)); }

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

std::vector<fs::path> marks(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (is_mark(it->path())) out.push_back(it->path());
    return out;
}

std::chrono::system_clock::time_point to_sys(fs::file_time_type t) {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(fs::file_time_type::clock::to_sys(t));
}

std::string make_id(long pid, fs::file_time_type started) {
    return std::to_string(pid) + "@" + std::to_string(started.time_since_epoch().count());
}

}  // namespace

fs::path marks_dir(const fs::path& repos_dir) { return repos_dir / ".spool"; }

std::expected<ServerMark, std::string> ServerMark::take(const fs::path& repos_dir) {
    fs::path dir = marks_dir(repos_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(dir.string() + ": " + ec.message());
    const long pid = ::getpid();
    fs::path path = mark_path(dir, pid);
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
    if (ec) {
        ::close(fd);
        return std::unexpected(path.string() + ": " + ec.message());
    }
    return ServerMark(fd, std::move(path), to_sys(started), make_id(pid, started));
}

ServerMark::~ServerMark() {
    if (fd_ < 0) return;
    std::error_code ec;
    fs::remove(path_, ec);
    ::close(fd_);
}

std::chrono::system_clock::time_point oldest_running_start(const fs::path& repos_dir) {
    // Taken before the marks are read: whatever a server starting meanwhile writes is newer.
    auto cutoff = fs::file_time_type::clock::now();
    for (const auto& m : marks(marks_dir(repos_dir)))
        if (auto started = live_mark_time(m); started && *started < cutoff) cutoff = *started;
    if (cutoff == fs::file_time_type::min()) return std::chrono::system_clock::time_point::min();
    return to_sys(cutoff);
}

std::size_t running_before(const fs::path& repos_dir, std::chrono::system_clock::time_point since) {
    std::size_t running = 0;
    for (const auto& m : marks(marks_dir(repos_dir))) {
        auto started = live_mark_time(m);
        if (started && (*started == fs::file_time_type::min() || to_sys(*started) < since)) ++running;
    }
    return running;
}

bool is_running(const fs::path& repos_dir, const std::string& server_id) {
    const std::string_view id(server_id);
    const std::size_t at = id.find('@');
    long pid = 0;
    if (at == std::string_view::npos || std::from_chars(id.data(), id.data() + at, pid).ec != std::errc{}) return false;
    auto started = live_mark_time(mark_path(marks_dir(repos_dir), pid));
    if (!started) return false;
    return *started == fs::file_time_type::min() || make_id(pid, *started) == server_id;
}

}  // namespace runtime::server_marks
