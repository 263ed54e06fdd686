/*
 * Streams a regular file as a response body. open_file_body opens the file and takes its size on
 * the blocking pool; FileStream then owns the descriptor and reads one piece for each call of
 * next(). The size taken at opening fixes both content-length and the number of bytes sent, so a
 * file that grows later is cut there.
 */
#include "http/file_body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/runtime.hpp"

namespace http {

namespace {

constexpr std::size_t kPiece = 256 * 1024;

// EIO stands in for an errno of 0, which would otherwise read as success.
std::error_code last_error() { return std::error_code(errno ? errno : EIO, std::generic_category()); }

class FileStream final : public BodyStream {
public:
    FileStream(int fd, std::uint64_t size) : fd_(fd), left_(size) {}
    ~FileStream() override { close(); }

    asio::awaitable<std::optional<std::string>> next() override {
        // With nothing left this is a proper end and aborted() stays false; an empty file ends
        // here on the first call.
        if (fd_ < 0 || left_ == 0) co_return std::nullopt;
        // With 300000 bytes left, the first piece is 262144 bytes and the next 37856.
        std::size_t want = left_ < kPiece ? static_cast<std::size_t>(left_) : kPiece;
        // The job gets copies, so it touches no member of the stream from the blocking pool.
        int fd = fd_;
        std::uint64_t offset = offset_;
        auto job = [fd, offset, want]() -> std::optional<std::string> {
            std::string piece(want, '\0');
            std::size_t got = 0;
            // pread may deliver less than asked, so it is repeated until the piece is full.
            while (got < want) {
                ssize_t n = ::pread(fd, piece.data() + got, want - got, static_cast<off_t>(offset + got));
                if (n < 0 && errno == EINTR) continue;
                // A result of 0 means the file ended before the announced length, and is treated
                // like a read error.
                if (n <= 0) return std::nullopt;
                got += static_cast<std::size_t>(n);
            }
            return piece;
        };
        std::optional<std::string> piece = co_await runtime::run_blocking(std::move(job));
        if (!piece) {
            // The file shrank or became unreadable after its length was announced.
            aborted_ = true;
            close();
            co_return std::nullopt;
        }
        offset_ += piece->size();
        left_ -= piece->size();
        co_return piece;
    }

    bool aborted() const override { return aborted_; }

    void close() override {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second close, such as the destructor's, do nothing.
        fd_ = -1;
    }

private:
    int fd_;
    std::uint64_t left_;
    std::uint64_t offset_ = 0;
    bool aborted_ = false;
};

}  // namespace

asio::awaitable<std::expected<OpenedFile, std::error_code>> open_file_body(std::filesystem::path path) {
    struct Opened {
        int fd = -1;
        std::uint64_t size = 0;
        std::error_code error;
    };
    // The reference to path holds because the coroutine frame keeps it alive during the await.
    auto job = [&path]() -> Opened {
        errno = 0;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Opened{-1, 0, last_error()};
        struct stat st {};
        // A directory can be opened read-only too, so the type is checked here; it is reported as
        // no such file.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            std::error_code e = S_ISREG(st.st_mode) ? last_error() : std::make_error_code(std::errc::no_such_file_or_directory);
            ::close(fd);
            return Opened{-1, 0, e};
        }
        return Opened{fd, static_cast<std::uint64_t>(st.st_size), {}};
    };
    Opened opened = co_await runtime::run_blocking(std::move(job));
    if (opened.fd < 0) co_return std::unexpected(opened.error);
    co_return OpenedFile{opened.size, std::make_shared<FileStream>(opened.fd, opened.size)};
}

Response file_response(int status, std::string content_type, OpenedFile file) {
    Response res = Response::streamed(status, std::move(content_type), std::move(file.stream));
    res.header("content-length", std::to_string(file.size));
    return res;
}

}  // namespace http
