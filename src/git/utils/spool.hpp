#pragma once
// A push body copied to a private file before it is handled, under a byte limit. Its trips to the blocking pool
// are few: the file is made beside other set-up work, full chunks are written as the body comes in, and the last
// chunk is written in the trip that reads the file back.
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

// Why a body could not be spooled or read back: the server's own file could not be made or written (the
// server's fault), the body could not be read or was over the limit (the client's), or the file found again
// under its name is not the one written.
enum class SpoolFault { NoFile, Unreadable, TooLarge, Unwritable, Replaced };

// The fixed text of each fault: "failed to create temp file", "failed to read request body", "request body
// too large", "failed to write request body", and "failed to read request body" for a replaced file.
std::string_view spool_fault_text(SpoolFault fault);

// Reads the next bytes of a request body into the span: how many (0 at its end), or nullopt when the read
// fails.
using BodyReader = std::function<boost::asio::awaitable<std::optional<std::size_t>>(std::span<char>)>;

// The request body in a private file, voskarn-receive-pack-<6 characters> in the spool directory, readable and
// writable by the server's user only; the file is closed and deleted with this value.
class SpooledBody {
public:
    // Makes the file in `dir`. Blocking.
    static std::expected<SpooledBody, SpoolFault> make(const std::filesystem::path& dir);
    ~SpooledBody();
    SpooledBody(SpooledBody&& o) noexcept;
    SpooledBody& operator=(SpooledBody&&) = delete;
    // Writes what is still held in memory and opens the file again by its name for reading from its start:
    // Unwritable when the last bytes cannot be written, Replaced when the file cannot be opened or is no
    // longer the one written. The caller closes the file. Blocking.
    std::expected<std::FILE*, SpoolFault> read_back();

private:
    SpooledBody(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    friend boost::asio::awaitable<std::expected<void, SpoolFault>> spool_request_body(const BodyReader& read, SpooledBody& into,
                                                                                      std::uint64_t limit);
    int fd_ = -1;
    std::filesystem::path path_;
    std::string held_;  // the body's last bytes, not yet written
};

// Copies the body, undecoded, into `into`: every byte in order once `read_back` has run. No more than `limit`
// bytes are taken; what is over it is never written. `read` must outlive the call.
boost::asio::awaitable<std::expected<void, SpoolFault>> spool_request_body(const BodyReader& read, SpooledBody& into, std::uint64_t limit);

}  // namespace git::utils
