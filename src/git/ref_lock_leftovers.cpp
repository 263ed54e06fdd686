#include "git/ref_lock_leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/test_hold.hpp"
#include "runtime/server_marks.hpp"

namespace git::ref_lock_leftovers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordPrefix = "voskarn-ref-locks-";
// A record while it is being written, before it is locked under its own name.
constexpr std::string_view kTakingPrefix = ".taking-ref-locks-";
// Beside the references, where each lock is written before it takes its name.
constexpr std::string_view kStagingPrefix = "voskarn-ref-lock-";

std::string with_slash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    return dir;
}

bool same_file(int fd, const fs::path& path) {
    struct stat open_file {
    }, named{};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

// Removes `path` when it is a regular file carrying `token`.
bool remove_carrying(const std::string& path, std::uint32_t token) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && carries(st, token) && ::unlink(path.c_str()) == 0;
}

// The lock files of one ended transaction in `repo` (with a trailing slash); the staging file it may have
// been writing. packed-refs.new is written only by whoever holds packed-refs.lock, and goes before it.
std::size_t remove_locks(const std::string& repo, std::uint32_t token, std::string_view suffix) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(repo + "refs", fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".lock" && remove_carrying(it->path().string(), token)) ++removed;
    const std::string packed_lock = repo + "packed-refs.lock";
    struct stat st {};
    if (::lstat(packed_lock.c_str(), &st) == 0 && S_ISREG(st.st_mode) && carries(st, token)) {
        ::unlink((repo + "packed-refs.new").c_str());
        if (::unlink(packed_lock.c_str()) == 0) ++removed;
    }
    const std::string staging = repo + std::string(kStagingPrefix) + std::string(suffix);
    ::unlink(staging.c_str());
    for (std::size_t slot = 1; slot < kStagingSlots; ++slot) ::unlink(fmt::format("{}.{}", staging, slot).c_str());
    ::unlink((staging + ".empty").c_str());
    return removed;
}

std::string read_small(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

}  // namespace

fs::path spool_of(const std::string& commondir) {
    fs::path repo(commondir);
    if (!repo.has_filename()) repo = repo.parent_path();
    fs::path spool = runtime::server_marks::marks_dir(repo.parent_path().parent_path());
    std::error_code ec;
    return fs::is_directory(spool, ec) ? spool : fs::path();
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool carries(const struct stat& st, std::uint32_t token) { return static_cast<std::uint64_t>(st.st_mtim.tv_nsec) == token; }

std::expected<Record, std::string> Record::open(const fs::path& spool, const std::string& repository, const std::string& server_id) {
    static thread_local std::mt19937 draw{std::random_device{}()};
    const auto token = static_cast<std::uint32_t>(std::uniform_int_distribution<std::uint32_t>(0, 999'999'999)(draw));
    const std::string repo = with_slash(repository);
    // Written whole under a name no sweep reads for locks, then renamed to its own: a sweep never reads one in part.
    std::string taking = (spool / (std::string(kTakingPrefix) + server_id + "-XXXXXX")).string();
    int fd = ::mkostemp(taking.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("failed to make '{}': {}", taking, std::strerror(errno)));
    const std::string suffix = taking.substr(taking.size() - 6);
    const std::string path = (spool / (std::string(kRecordPrefix) + suffix)).string();
    const bool written = write_all(fd, fmt::format("{}\n{}\n{}\n", repo, token, server_id));
    const int err = errno;
    ::close(fd);
    if (!written || ::rename(taking.c_str(), path.c_str()) != 0) {
        const int why = written ? errno : err;
        ::unlink(taking.c_str());
        return std::unexpected(fmt::format("failed to write '{}': {}", taking, std::strerror(why)));
    }
    return Record(path, repo + std::string(kStagingPrefix) + suffix, token);
}

Record::Record(Record&& other) noexcept
    : path_(std::move(other.path_)),
      staging_(std::move(other.staging_)),
      used_(other.used_),
      empty_(std::move(other.empty_)),
      empty_made_(other.empty_made_),
      token_(other.token_) {
    other.path_.clear();
}

Record::~Record() {
    if (path_.empty()) return;
    for (std::size_t slot = 0; slot < kStagingSlots; ++slot)
        if (used_[slot]) ::unlink(staging_[slot].c_str());
    ::unlink(empty_.c_str());
    ::unlink(path_.c_str());
}

// Writes `content` to a file at `path` stamped with the token.
bool Record::stage(const std::string& path, std::string_view content) const {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec, static_cast<long>(token_)}};
    bool made = write_all(fd, content) && ::futimens(fd, times) == 0;
    const int err = errno;
    if (::close(fd) != 0 && made) return false;
    errno = err;
    return made;
}

int Record::make_lock(const std::string& lock, std::string_view content, std::size_t slot) {
    if (content.empty()) {
        if (!empty_made_ && !(empty_made_ = stage(empty_, ""))) return -1;
        if (::link(empty_.c_str(), lock.c_str()) == 0) return 0;
        if (errno != EMLINK) return -1;
        // As many links as the file system gives one file: the next ones link to a new one.
        ::unlink(empty_.c_str());
        empty_made_ = false;
        return make_lock(lock, content);
    }
    const std::string& staging = staging_[slot];
    used_[slot] = true;
    bool made = stage(staging, content);
    int err = errno;
    // Where a suite ends the process with the lock written under its staging name alone.
    base::test_hold::at("ref-lock-staged");
    if (made && ::link(staging.c_str(), lock.c_str()) != 0) {
        made = false;
        err = errno;
    }
    ::unlink(staging.c_str());
    errno = err;
    return made ? 0 : -1;
}

std::size_t sweep(const fs::path& repos_dir, const runtime::server_marks::Ended& ended) {
    const fs::path spool = runtime::server_marks::marks_dir(repos_dir);
    std::vector<fs::path> records;
    std::error_code ec;
    for (fs::directory_iterator it(spool, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(kRecordPrefix)) records.push_back(it->path());
    }
    std::size_t removed = 0;
    for (const auto& record : records) {
        int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        const std::string text = read_small(fd);
        // The repository, the token, and the server that holds it: a record of two lines is an earlier server's,
        // one that no server of this kind runs beside.
        std::vector<std::string_view> lines;
        for (std::string_view rest(text); !rest.empty();) {
            const std::size_t nl = rest.find('\n');
            if (nl == std::string_view::npos) break;
            lines.push_back(rest.substr(0, nl));
            rest.remove_prefix(nl + 1);
        }
        std::uint32_t token = 0;
        const bool read = lines.size() >= 2 &&
                          std::from_chars(lines[1].data(), lines[1].data() + lines[1].size(), token).ec == std::errc() &&
                          (lines.size() == 2 || ended(std::string(lines[2])));
        // Its server ended, and it is still the file read (a live server never reuses a record's name).
        if (read && same_file(fd, record)) {
            removed += remove_locks(std::string(lines[0]), token, record.filename().string().substr(kRecordPrefix.size()));
            ::unlink(record.c_str());
        }
        ::close(fd);
    }
    // A record its server was writing as it ended: named after that server.
    for (fs::directory_iterator it(spool, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto owner = runtime::server_marks::owner_in_name(it->path().filename().string(), kTakingPrefix);
        if (owner && ended(*owner)) ::unlink(it->path().c_str());
    }
    return removed;
}

}  // namespace git::ref_lock_leftovers
