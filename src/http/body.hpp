#pragma once
// Body sources. A request body is read on demand after routing, under the limit that the route's layers
// set; a response body is either fixed text or a stream polled by the connection.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace http {

namespace asio = boost::asio;

enum class BodyError {
    TooLarge,  // the body passes the route's limit: answer 413
    Io,        // the client went away or sent a broken body
};

// What the connection hands to a request: the raw body bytes as they arrive.
class RequestBodySource {
public:
    virtual ~RequestBodySource() = default;
    // Up to buf.size() bytes; 0 at the end of the body.
    virtual asio::awaitable<std::expected<std::size_t, BodyError>> read_some(std::span<char> buf) = 0;
    virtual std::optional<std::uint64_t> content_length() const = 0;
};

// A response body produced while it is sent. next() answers the next piece, nullopt at the end. A stream
// that fails midway reports aborted(): the connection then closes without ending the body properly, so the
// client sees a truncated answer rather than a complete wrong one.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual asio::awaitable<std::optional<std::string>> next() = 0;
    virtual bool aborted() const { return false; }
    // Called once when the connection stops reading the stream (done or client gone).
    virtual void close() {}
};

}  // namespace http
