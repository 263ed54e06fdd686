#pragma once
// A JSON request body parsed piece by piece as it arrives. The value is built as the pieces come, so the body's
// text is never held whole beside it, and a long string takes its room once; the caller looks at what the start
// of the document said (a request's method) between pieces, and may stop before the rest is read.
//
//   http::JsonBodyReader reader(req);
//   for (;;) {
//       auto more = co_await reader.read_more();
//       if (!more) co_return more.error().response();
//       if (!*more) break;
//       if (reader.string_at({"method"}) == "ping") ...
//   }
//   boost::json::value v = reader.take();
#include "http/extract.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class JsonBodyReader {
public:
    explicit JsonBodyReader(Request& req);
    ~JsonBodyReader();
    JsonBodyReader(const JsonBodyReader&) = delete;
    JsonBodyReader& operator=(const JsonBodyReader&) = delete;

    // Reads the next piece of the body and parses it: true while more is to come, false once the body ended
    // with one whole JSON value. Refused as json_body refuses: 413/400 when the body cannot be read, 400
    // "Failed to parse the request body as JSON: ..." for a syntax fault (a key given twice is no fault: the
    // later value wins, and `repeated` names it), nested at most 127 levels.
    asio::awaitable<std::expected<bool, Rejection>> read_more();

    // The bytes of the body read so far.
    std::uint64_t bytes_read() const;

    // A string the document holds at `path` (member names, array positions in decimal) at most two levels deep,
    // once it was read whole; only strings of at most 256 bytes are kept.
    std::optional<std::string_view> string_at(std::initializer_list<std::string_view> path) const;

    // The members that a later member of the same name replaced, each by its path (as string_at names one), at
    // any depth; a member whose own value was replaced afterwards is no longer listed. Past 32 of them, or for
    // a path of more than 4096 bytes of names, the empty path stands for "a member somewhere".
    std::vector<std::vector<std::string>> repeated() const;

    // The value, once read_more answered false.
    boost::json::value take();

private:
    struct State;
    Request& req_;
    std::unique_ptr<State> state_;
};

}  // namespace http
