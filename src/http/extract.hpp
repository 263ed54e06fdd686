#pragma once
// Request extractors with typed rejections: path parameters, query strings and URL-encoded forms,
// typed `authorization` headers. (JSON bodies: json_body.hpp; multipart: multipart.hpp.)
//
//   auto q = http::query(req);                       // 400 "Failed to deserialize query string: ..."
//   if (!q) co_return q.error().response();
//   auto page = q->integer<std::int64_t>("page");    // expected<optional<int64>, Rejection>
#include "base/uuid.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace http {

// Why an extractor refused a request: the status and a plain-text message.
struct Rejection {
    int status = 400;
    std::string message;
    Response response() const { return Response::text(status, message); }
};

// A body read failure as a rejection: 413 for a body over the limit, 400 otherwise.
Rejection body_rejection(BodyError e);

// The path parameter `name` of the matched route (500 when the route has none: a programming error).
std::expected<std::string, Rejection> path_param(const Request& req, std::string_view name);
// The path parameter `name` as a UUID (hexadecimal digits in either case): 400 "Invalid URL: UUID parsing
// failed: <reason>" when it does not parse.
std::expected<base::uuid::Uuid, Rejection> path_uuid(const Request& req, std::string_view name);

// A path parameter read as a decimal integer (optional sign, then digits); anything else is refused 400,
// "Invalid URL: Cannot parse `<text>` as an integer: <reason>".
template <class Int>
std::expected<Int, Rejection> path_integer(const Request& req, std::string_view name);

// Decoded key/value pairs of a query string or URL-encoded form, in order. Readers refuse a key given twice
// with "duplicate field `key`"; repeated keys that are meant ("scope[]") are read with all().
class Params {
public:
    // Never fails: broken escapes stay as they are, invalid UTF-8 becomes U+FFFD.
    static Params parse(std::string_view raw);
    // As parse, but a key or value that decodes to invalid UTF-8 or holds NUL refuses the whole input with
    // kUnreadableText: such text is bad input, never something to look up or store.
    static std::expected<Params, std::string> read(std::string_view raw);
    static constexpr std::string_view kUnreadableText = "invalid UTF-8 or NUL in the text";

    // Builds the rejection for this source ("Failed to deserialize query string: " + msg, or the form's).
    Params& with_prefix(std::string prefix, int status) {
        prefix_ = std::move(prefix);
        status_ = status;
        return *this;
    }
    Rejection reject(std::string message) const { return Rejection{status_, prefix_ + message}; }

    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
    bool has(std::string_view key) const;
    std::vector<std::string> all(std::string_view key) const;
    std::expected<std::optional<std::string>, Rejection> one(std::string_view key) const;
    // Absent and present at once: missing key -> "missing field `key`".
    std::expected<std::string, Rejection> required(std::string_view key) const;
    std::expected<std::optional<bool>, Rejection> boolean(std::string_view key) const;

    template <class Int>
    std::expected<std::optional<Int>, Rejection> integer(std::string_view key) const {
        static_assert(std::is_integral_v<Int>);
        auto v = one(key);
        if (!v) return std::unexpected(v.error());
        if (!*v) return std::optional<Int>();
        auto r = parse_int<Int>(**v);
        if (!r) return std::unexpected(reject(r.error()));
        return std::optional<Int>(*r);
    }

    // Integer text in the decoder's words: "cannot parse integer from empty string", "invalid digit found in
    // string", "number too large to fit in target type", "number too small to fit in target type".
    template <class Int>
    static std::expected<Int, std::string> parse_int(std::string_view s) {
        if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
        std::string_view digits = s;
        bool neg = false;
        if (digits[0] == '+' || digits[0] == '-') {
            neg = digits[0] == '-';
            digits.remove_prefix(1);
            if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
        }
        if (digits.find_first_not_of("0123456789") != std::string_view::npos || (neg && !std::is_signed_v<Int>))
            return std::unexpected(std::string("invalid digit found in string"));
        Int out{};
        std::string text = neg ? "-" + std::string(digits) : std::string(digits);
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (ec == std::errc::result_out_of_range)
            return std::unexpected(std::string(neg ? "number too small to fit in target type" : "number too large to fit in target type"));
        if (ec != std::errc() || p != text.data() + text.size()) return std::unexpected(std::string("invalid digit found in string"));
        return out;
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::string prefix_;
    int status_ = 400;
};

template <class Int>
std::expected<Int, Rejection> path_integer(const Request& req, std::string_view name) {
    auto text = path_param(req, name);
    if (!text) return std::unexpected(text.error());
    auto n = Params::parse_int<Int>(*text);
    if (!n) return std::unexpected(Rejection{400, "Invalid URL: Cannot parse `" + *text + "` as an integer: " + n.error()});
    return *n;
}

// The query string; rejections say "Failed to deserialize query string: ...", status 400 (text that is not
// valid UTF-8 or holds NUL is refused at once).
std::expected<Params, Rejection> query(const Request& req);

// A URL-encoded form body (content type application/x-www-form-urlencoded, else 415); rejections of its
// fields (and of text that is not valid UTF-8 or holds NUL) say "Failed to deserialize form body: ...", 422.
asio::awaitable<std::expected<Params, Rejection>> form_body(Request& req);

// The whole body as bytes, under the route's limit.
asio::awaitable<std::expected<std::string, Rejection>> bytes_body(Request& req);

struct Bearer {
    std::string token;
};
struct Basic {
    std::string username;
    std::string password;
};
// Rejections: 400 "Header of type `authorization` was missing" or "invalid HTTP header (authorization)".
std::expected<Bearer, Rejection> bearer(const Request& req);
std::expected<Basic, Rejection> basic(const Request& req);

// The layer that applies the upload limit to Upload and UploadForm routes. A declared length over a route's
// limit is refused by the handler's body reader when it first asks for the body, before a byte of it is taken
// in: what a handler judges ahead of its body (the route, the caller, the path, the content type, a page's
// sign-in guard) answers first, and a handler that reads no body answers as it would without one.
Layer body_limit_layer(std::uint64_t upload_limit);

}  // namespace http
