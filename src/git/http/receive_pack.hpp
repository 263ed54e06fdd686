#pragma once
// POST <repo>/git-receive-pack: the push endpoint around the command handling.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "git/http/access.hpp"
#include "http/response.hpp"

namespace http {
class Request;
}
namespace pg {
class Pool;
}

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
    std::uint64_t dev_ = 0, ino_ = 0;  // of the file as written, to notice a replaced file on reopening

private:
    std::filesystem::path path_;
};

// Copies the body, undecoded, into voskarn-receive-pack-<6 characters> in `dir` (the spool directory). Gives
// one of the fixed failure texts; the file is gone when it fails.
boost::asio::awaitable<std::expected<SpooledBody, std::string>> spool_request_body(::http::Request& req,
                                                                                  const std::filesystem::path& dir,
                                                                                  std::uint64_t limit);

}  // namespace git::utils

namespace git::http {

boost::asio::awaitable<::http::Response> receive_pack(::http::Request& req);

}  // namespace git::http
