#include "http/request.hpp"

#include <charconv>

namespace http {

std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
        case Method::Options: return "OPTIONS";
        case Method::Other: break;
    }
    return "OTHER";
}

Method parse_method(std::string_view t) {
    if (t == "GET") return Method::Get;
    if (t == "HEAD") return Method::Head;
    if (t == "POST") return Method::Post;
    if (t == "PUT") return Method::Put;
    if (t == "PATCH") return Method::Patch;
    if (t == "DELETE") return Method::Delete;
    if (t == "OPTIONS") return Method::Options;
    return Method::Other;
}

Request::Request(Method method, std::string method_text, std::string target, Headers headers)
    : method_(method), method_text_(std::move(method_text)), target_(std::move(target)), headers_(std::move(headers)) {}

std::string_view Request::path() const {
    std::string_view t = target_;
    auto q = t.find('?');
    return q == std::string_view::npos ? t : t.substr(0, q);
}

std::string_view Request::query() const {
    std::string_view t = target_;
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

bool Request::has_query() const { return target_.find('?') != std::string::npos; }

void Request::set_peer(std::string ip, std::uint16_t port) {
    peer_ip_ = std::move(ip);
    peer_ = peer_ip_.find(':') != std::string::npos ? "[" + peer_ip_ + "]:" + std::to_string(port) : peer_ip_ + ":" + std::to_string(port);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
    for (const auto& [k, v] : params_)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

std::optional<std::uint64_t> Request::content_length() const {
    if (body_) return body_->content_length();
    auto v = headers_.get("content-length");
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
    return n;
}

asio::awaitable<std::expected<std::size_t, BodyError>> Request::read_some(std::span<char> buf) {
    if (!body_ || body_done_) {
        body_done_ = true;
        co_return std::size_t{0};
    }
    if (body_limit_) {
        // A declared length over the limit is refused before a byte is taken in, but on an UploadForm route:
        // its form says where in the body the limit falls (in a file, in a text field, between parts), so the
        // body is read until it passes the limit, as one of unknown length is.
        if (auto len = body_->content_length(); len && *len > *body_limit_ && body_kind_ != BodyKind::UploadForm)
            co_return std::unexpected(BodyError::TooLarge);
        // The bytes within the limit are handed on as they come, and only a read once the limit is reached may
        // take one byte past it: an over-long body is caught without buffering it, and a reader of parts meets
        // the limit in the part where it falls, never in an earlier one whose read happened to reach past it.
        std::uint64_t room = *body_limit_ - body_read_;
        if (room == 0) room = 1;
        if (buf.size() > room) buf = buf.first(static_cast<std::size_t>(room));
    }
    auto n = co_await body_->read_some(buf);
    if (!n) co_return n;
    if (*n == 0) {
        body_done_ = true;
        co_return n;
    }
    body_read_ += *n;
    if (body_limit_ && body_read_ > *body_limit_) co_return std::unexpected(BodyError::TooLarge);
    co_return n;
}

asio::awaitable<std::expected<std::string, BodyError>> Request::read_all() {
    // The body is read straight into the answer: a buffer of its own among this coroutine's locals would make its
    // frame too large to be recycled, and every body read would allocate and free it. A declared length is read
    // in one piece and one byte more (the end shows as a read of nothing); any other body in pieces of 16 KiB.
    constexpr std::size_t kPiece = 16384;
    std::optional<std::uint64_t> declared;
    if (auto len = content_length(); len && (!body_limit_ || *len <= *body_limit_)) declared = len;
    std::string out;
    if (declared) out.reserve(static_cast<std::size_t>(*declared) + 1);
    for (;;) {
        const std::size_t have = out.size();
        std::size_t piece = kPiece;
        if (declared && *declared >= have && *declared - have < kPiece) piece = static_cast<std::size_t>(*declared - have) + 1;
        out.resize(have + piece);
        auto n = co_await read_some(std::span<char>(out.data() + have, piece));
        if (!n) co_return std::unexpected(n.error());
        out.resize(have + *n);
        if (*n == 0) break;
    }
    co_return out;
}

std::stop_token Request::client_gone() {
    if (!watch_) return {};
    return watch_();
}

}  // namespace http
