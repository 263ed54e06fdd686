#pragma once
// A push body copied to a private file before it is handled, under a byte limit.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace git::utils {

inline constexpr std::uint64_t kReceivePackBodyLimit = 268435456;

// The request body in a private temporary file that is deleted with this value.
class SpooledBody {
public:
    explicit SpooledBody(std::filesystem::path path) : path_(std::move(path)) {}
    ~SpooledBody();
    SpooledBody(SpooledBody&& o) noexcept : dev_(o.dev_), ino_(o.ino_), path_(std::move(o.path_)) { o.path_.clear(); }
    SpooledBody& operator=(SpooledBody&&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The file opened for reading from its start, or nullptr when it cannot be opened or is no longer the
    // file written (replaced under its name). Blocking.
    std::FILE* open() const;
    std::uint64_t dev_ = 0, ino_ = 0;  // of the file as written, to notice a replaced file on reopening

private:
    std::filesystem::path path_;
};

// Reads the next bytes of a request body into the span: how many (0 at its end), or nullopt when the read
// fails.
using BodyReader = std::function<boost::asio::awaitable<std::optional<std::size_t>>(std::span<char>)>;

// Why a body could not be spooled: the server's own file could not be made, the body could not be read or
// was over the limit, or the file could not be written.
enum class SpoolFault { NoFile, Unreadable, TooLarge, Unwritable };

// The fixed text of each fault: "failed to create temp file", "failed to read request body", "request body
// too large", "failed to write request body".
std::string_view spool_fault_text(SpoolFault fault);

// Copies the body, undecoded, into voskarn-receive-pack-<6 characters> in `dir` (the spool directory); the
// file is gone when it fails. `read` must outlive the call.
boost::asio::awaitable<std::expected<SpooledBody, SpoolFault>> spool_request_body(const BodyReader& read, const std::filesystem::path& dir,
                                                                                  std::uint64_t limit);

}  // namespace git::utils
