#pragma once
// A response body read from a file while it is sent: the file is opened (and its size taken) before the
// answer starts, so a missing or unreadable file can still be answered otherwise; the bytes then go out in
// pieces read on the blocking pool, never the whole file in memory. The answer carries `content-length`; a
// file that shrinks or fails while it is sent ends the connection, so the client sees a short body.
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace http {

// The file's size and a body stream of it; the descriptor closes when the stream is done or dropped.
struct OpenedFile {
    std::uint64_t size = 0;
    std::shared_ptr<BodyStream> stream;
};

asio::awaitable<std::expected<OpenedFile, std::error_code>> open_file_body(std::filesystem::path path);

// `status` with the file as body, `content-type` and `content-length` set.
Response file_response(int status, std::string content_type, OpenedFile file);

}  // namespace http
