#include "runtime/server_marks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace runtime::server_marks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkPrefix = "server-";
// A mark while it is being made, before it is locked.
constexpr std::string_view kTakingPrefix = ".taking-server-";

bool is_mark(const fs::path& p) { return p.filename().string().starts_with(kMarkPrefix); }

fs::path mark_path(const fs::path& dir, long pid) { return dir / (std::string(kMarkPrefix) + std::to_string(pid)); }

// Whether `path` still names the file open at `fd`.
bool still_named(int fd, const fs::path& path) {
    struct stat open_file {
    }, named{};
    return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

// A mark whose lock can be taken belongs to a server that has ended and counts for nothing; it stays until a
// pass has swept what that server left (remove_ended). A live mark gives its server's start.
std::optional<fs::file_time_type> live_mark_time(const fs::path& mark) {
    int fd = ::open(mark.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<fs::file_time_type> started;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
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

constexpr std::string_view kFolderPrefix = "by-";

// The process's own mark, once taken: read by every request that names a file.
std::mutex own_mutex;
std::string own;

void set_own(const std::string& id) {
    std::lock_guard lock(own_mutex);
    own = id;
}

bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

}  // namespace

fs::path marks_dir(const fs::path& repos_dir) { return repos_dir / ".spool"; }

std::expected<ServerMark, std::string> ServerMark::take(const fs::path& repos_dir) {
    fs::path dir = marks_dir(repos_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(dir.string() + ": " + ec.message());
    const long pid = ::getpid();
    fs::path path = mark_path(dir, pid);
    // Made and locked under a name no sweep reads, then renamed into place: another server's sweep, starting
    // at the same moment, takes a mark it can lock for an ended server's and removes it. A mark of the same
    // name is from an ended process whose id came round again: the rename replaces it.
    const fs::path taking = dir / (std::string(kTakingPrefix) + std::to_string(pid));
    fs::remove(taking, ec);
    const auto failed = [&](int err) {
        ::unlink(taking.c_str());
        return std::unexpected(path.string() + ": " + std::generic_category().message(err));
    };
    int fd = ::open(taking.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return failed(errno);
    if (::flock(fd, LOCK_EX) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(err);
    }
    // The mark's own time is what other sweeps read as this server's start.
    const auto started = fs::last_write_time(taking, ec);
    if (ec || ::rename(taking.c_str(), path.c_str()) != 0) {
        const int err = ec ? ec.value() : errno;
        ::close(fd);
        return failed(err);
    }
    ServerMark mark(fd, std::move(path), to_sys(started), make_id(pid, started));
    set_own(mark.id());
    return mark;
}

ServerMark::~ServerMark() {
    if (fd_ < 0) return;
    // Before the mark goes: nothing named after it is made once another server may take it for an ended one's.
    {
        std::lock_guard lock(own_mutex);
        if (own == id_) own.clear();
    }
    // The mark stays, as a killed server's does: what this server leaves as it ends (a push cut off) is swept
    // by the next pass that finds the mark ended, which then removes it.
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

std::vector<EndedMark> ended_marks(const fs::path& repos_dir) {
    std::vector<EndedMark> out;
    for (const auto& m : marks(marks_dir(repos_dir))) {
        int fd = ::open(m.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        long pid = 0;
        const std::string name = m.filename().string();
        const bool named = std::from_chars(name.data() + kMarkPrefix.size(), name.data() + name.size(), pid).ec == std::errc{};
        if (named && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && still_named(fd, m)) {
            std::error_code ec;
            const auto written = fs::last_write_time(m, ec);
            if (!ec) out.push_back(EndedMark{m, st.st_dev, st.st_ino, make_id(pid, written)});
        }
        ::close(fd);
    }
    return out;
}

void remove_ended(const std::vector<EndedMark>& ended) {
    for (const auto& m : ended) {
        int fd = ::open(m.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // Taken under its lock, so no server holds it, and only the file that was read as ended: a new server
        // of the same process id may have put its own mark in the name's place since.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_dev == m.dev && st.st_ino == m.ino &&
            still_named(fd, m.path))
            ::unlink(m.path.c_str());
        ::close(fd);
    }
}

std::string own_id() {
    std::lock_guard lock(own_mutex);
    return own;
}

bool is_server_id(std::string_view text) {
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos || !all_digits(text.substr(0, at))) return false;
    std::string_view time = text.substr(at + 1);
    if (time.starts_with('-')) time.remove_prefix(1);
    return all_digits(time);
}

std::string own_folder_name(const std::string& server_id) { return std::string(kFolderPrefix) + server_id; }

std::optional<std::string> owner_of_folder(std::string_view name) {
    if (!name.starts_with(kFolderPrefix)) return std::nullopt;
    name.remove_prefix(kFolderPrefix.size());
    if (!is_server_id(name)) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> owner_in_name(std::string_view name, std::string_view prefix) {
    constexpr std::size_t kSuffix = 7;  // "-" and six characters
    if (!name.starts_with(prefix) || name.size() < prefix.size() + kSuffix + 1) return std::nullopt;
    std::string_view id = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix);
    if (name[name.size() - kSuffix] != '-' || !is_server_id(id)) return std::nullopt;
    return std::string(id);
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

bool has_ended(const fs::path& repos_dir, const std::string& server_id) {
    return server_id != own_id() && !is_running(repos_dir, server_id);
}

}  // namespace runtime::server_marks
