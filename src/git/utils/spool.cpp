/*
 * Spools a request body into a freshly made file and hands it back for reading. SpooledBody::make
 * creates the file, spool_request_body gathers reads in held_ and writes them out in large chunks,
 * and read_back writes the remainder and reopens the file by name. Blocking writes during the copy
 * go through run_blocking, while make and read_back block the thread that calls them. The
 * SpooledBody must stay alive until the copy and the reading are done, since its destructor
 * removes the file.
 */
#include "git/utils/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "runtime/runtime.hpp"

namespace git::utils {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The size at which held bytes are written, equal to four full reads of 65536. A chunk can pass it
// by less than one read.
constexpr size_t kSpoolChunk = 262144;

std::string random_name() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string s = "voskarn-receive-pack-";
    for (int i = 0; i < 6; ++i) s += alphabet[pick(rng)];
    return s;
}

// Writes all of `chunk` and empties it.
bool write_out(int fd, std::string& chunk) {
    // write may take only part of the data, so the loop advances by what was taken. The chunk is
    // cleared only once all of it is written.
    const char* data = chunk.data();
    size_t n = chunk.size();
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    chunk.clear();
    return true;
}

}  // namespace

std::expected<SpooledBody, SpoolFault> SpooledBody::make(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(SpoolFault::NoFile);
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path path = dir / random_name();
        // O_EXCL makes the open fail if the name already exists, so uniqueness rests on this call
        // and not on the random name. Only EEXIST leads to another name; other errors would not be
        // cured by one.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return SpooledBody(fd, std::move(path));
        if (errno != EEXIST) break;
    }
    return std::unexpected(SpoolFault::NoFile);
}

// The source loses both descriptor and path, so its destructor neither closes nor deletes the file
// now owned here.
SpooledBody::SpooledBody(SpooledBody&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), held_(std::move(o.held_)) {
    o.fd_ = -1;
    o.path_.clear();
}

SpooledBody::~SpooledBody() {
    if (fd_ >= 0) ::close(fd_);
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
}

std::expected<std::FILE*, SpoolFault> SpooledBody::read_back() {
    struct stat written {};
    if (!write_out(fd_, held_) || ::fstat(fd_, &written) != 0) return std::unexpected(SpoolFault::Unwritable);
    std::FILE* f = std::fopen(path_.c_str(), "rbe");
    if (!f) return std::unexpected(SpoolFault::Replaced);
    struct stat found {};
    // Device and inode numbers together identify a file, so comparing them shows whether the name
    // still leads to the one written through fd_.
    if (::fstat(::fileno(f), &found) != 0 || found.st_dev != written.st_dev || found.st_ino != written.st_ino) {
        std::fclose(f);
        return std::unexpected(SpoolFault::Replaced);
    }
    return f;
}

std::string_view spool_fault_text(SpoolFault fault) {
    switch (fault) {
        case SpoolFault::NoFile: return "failed to create temp file";
        case SpoolFault::Unreadable: return "failed to read request body";
        case SpoolFault::TooLarge: return "request body too large";
        case SpoolFault::Unwritable: return "failed to write request body";
        case SpoolFault::Replaced: return "failed to read request body";
    }
    return "failed to write request body";
}

asio::awaitable<std::expected<void, SpoolFault>> spool_request_body(const BodyReader& read, SpooledBody& into, std::uint64_t limit) {
    std::string& chunk = into.held_;
    chunk.reserve(kSpoolChunk);
    std::uint64_t total = 0;
    char buf[65536];
    std::span<char> room(buf, sizeof buf);
    while (true) {
        auto n = co_await read(room);
        if (!n) co_return std::unexpected(SpoolFault::Unreadable);
        // The tail stays in held_ at the end of the body. With full reads, a body of 300000 bytes
        // has 262144 written here and 37856 left for read_back.
        if (*n == 0) co_return std::expected<void, SpoolFault>{};
        // The sum stops at the largest value instead of wrapping round to a small one that would
        // pass the limit test.
        total = (total > UINT64_MAX - *n) ? UINT64_MAX : total + *n;
        // Tested before the bytes are written, so no more than the limit ever reaches the disk.
        if (total > limit) co_return std::unexpected(SpoolFault::TooLarge);
        chunk.append(buf, *n);
        if (chunk.size() < kSpoolChunk) continue;
        // `chunk` is captured by reference, which holds because this coroutine is suspended, and
        // appends nothing, until the write has finished.
        const int fd = into.fd_;
        if (!co_await runtime::run_blocking([fd, &chunk] { return write_out(fd, chunk); }))
            co_return std::unexpected(SpoolFault::Unwritable);
    }
}

}  // namespace git::utils
