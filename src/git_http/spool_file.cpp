/*
 * Keeps one process-wide count of spooled bytes and does the raw file work beside it. The file
 * functions never touch the count, so callers must reserve before they write and release once the
 * space is given back. Reads and writes carry their own offset, so a writer and several readers
 * can share one descriptor.
 */
#include "git_http/spool_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string_view>

namespace git::http::spool_file {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFilePrefix = "voskarn-upload-pack-";

std::atomic<std::uint64_t> all_spooled{0};

}  // namespace

bool reserve(std::uint64_t bytes, std::uint64_t bound) {
    std::uint64_t now = all_spooled.load();
    // A failed exchange reloads `now`, so the bound is tested again on the fresh total. With 90
    // taken and a bound of 100, 10 more fit and 11 are refused, the count unchanged.
    while (now + bytes <= bound)
        if (all_spooled.compare_exchange_weak(now, now + bytes)) return true;
    return false;
}

// Pass only what was reserved: the unsigned count would wrap below zero.
void release(std::uint64_t bytes) { all_spooled.fetch_sub(bytes); }

std::uint64_t taken() { return all_spooled.load(); }

int create(const fs::path& dir) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(kFilePrefix);
        for (int i = 0; i < 6; ++i) name += alphabet[pick(rng)];
        const fs::path path = dir / name;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::unlink(path.c_str());
            return fd;
        }
        // Only a name already taken is worth another draw.
        if (errno != EEXIST) return -1;
    }
    return -1;
}

bool write_at(int fd, const char* data, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
    return true;
}

std::optional<std::string> read_at(int fd, std::size_t n, std::uint64_t offset) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        // End of file counts as failure too: callers get exactly `n` bytes or nothing.
        if (r <= 0) return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    return out;
}

}  // namespace git::http::spool_file
