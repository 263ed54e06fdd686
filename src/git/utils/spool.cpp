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

constexpr size_t kSpoolChunk = 262144;

std::string random_name() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string s = "voskarn-receive-pack-";
    for (int i = 0; i < 6; ++i) s += alphabet[pick(rng)];
    return s;
}

// Creates the spool file exclusively, readable and writable by the server's user only.
int create_spool_file(const fs::path& dir, fs::path& path) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = dir / random_name();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Writes what `chunk` holds on the blocking pool and empties it.
asio::awaitable<bool> flush(int fd, std::string& chunk) {
    if (chunk.empty()) co_return true;
    bool ok = co_await runtime::run_blocking([fd, &chunk] { return write_all(fd, chunk.data(), chunk.size()); });
    chunk.clear();
    co_return ok;
}

}  // namespace

SpooledBody::~SpooledBody() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
}

std::FILE* SpooledBody::open() const {
    std::FILE* f = std::fopen(path_.c_str(), "rbe");
    if (!f) return nullptr;
    struct stat st {};
    if (::fstat(::fileno(f), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != dev_ || static_cast<std::uint64_t>(st.st_ino) != ino_) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

std::string_view spool_fault_text(SpoolFault fault) {
    switch (fault) {
        case SpoolFault::NoFile: return "failed to create temp file";
        case SpoolFault::Unreadable: return "failed to read request body";
        case SpoolFault::TooLarge: return "request body too large";
        case SpoolFault::Unwritable: return "failed to write request body";
    }
    return "failed to write request body";
}

asio::awaitable<std::expected<SpooledBody, SpoolFault>> spool_request_body(const BodyReader& read, const fs::path& dir,
                                                                           std::uint64_t limit) {
    fs::path path;
    int fd = co_await runtime::run_blocking([&] { return create_spool_file(dir, path); });
    if (fd < 0) co_return std::unexpected(SpoolFault::NoFile);
    SpooledBody spooled(path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    std::string chunk;
    chunk.reserve(kSpoolChunk);
    std::uint64_t total = 0;
    char buf[65536];
    std::span<char> room(buf, sizeof buf);
    while (true) {
        auto n = co_await read(room);
        if (!n) co_return std::unexpected(SpoolFault::Unreadable);
        if (*n == 0) break;
        total = (total > UINT64_MAX - *n) ? UINT64_MAX : total + *n;
        // Tested before the bytes are written, so no more than the limit ever reaches the disk.
        if (total > limit) co_return std::unexpected(SpoolFault::TooLarge);
        chunk.append(buf, *n);
        if (chunk.size() >= kSpoolChunk && !co_await flush(fd, chunk)) co_return std::unexpected(SpoolFault::Unwritable);
    }
    if (!co_await flush(fd, chunk)) co_return std::unexpected(SpoolFault::Unwritable);
    struct stat st {};
    if (::fstat(fd, &st) != 0) co_return std::unexpected(SpoolFault::Unwritable);
    spooled.dev_ = static_cast<std::uint64_t>(st.st_dev);
    spooled.ino_ = static_cast<std::uint64_t>(st.st_ino);
    co_return std::move(spooled);
}

}  // namespace git::utils
