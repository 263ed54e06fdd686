#pragma once
// One HTTP request as handlers see it: method, target, headers, peer, path parameters, extensions, and the
// body, read on demand under the route's limit.
#include "http/body.hpp"
#include "http/headers.hpp"

#include <any>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace http {

enum class Method { Get, Head, Post, Put, Patch, Delete, Options, Other };

std::string_view method_name(Method m);
Method parse_method(std::string_view text);

// How much body a route takes. Small routes read at most 1 MiB; Upload routes read up to the upload limit
// that the body-limit layer sets (1 MiB without that layer); UploadForm routes as much, and they word a
// body over it themselves (the page forms and the REST upload routes, which judge their sender first and
// say where the limit fell: a body declared longer is read until it passes the limit, as one of unknown
// length is); Stream routes (Git) have no router limit and apply their own.
enum class BodyKind { Small, Upload, UploadForm, Stream };

inline constexpr std::uint64_t kSmallBodyLimit = 1024 * 1024;

class Request {
public:
    Request() = default;
    Request(Method method, std::string method_text, std::string target, Headers headers);

    Method method() const { return method_; }
    // The method as sent (for logs and for methods outside the enumeration).
    const std::string& method_text() const { return method_text_; }
    // Origin-form target as sent: path and query.
    const std::string& target() const { return target_; }
    // Raw path (still percent-encoded) and raw query (without "?"; empty when absent).
    std::string_view path() const;
    std::string_view query() const;
    bool has_query() const;

    const Headers& headers() const { return headers_; }
    Headers& headers() { return headers_; }
    std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }

    // Peer address of the connection, "ip:port" ("[v6]:port" for IPv6); empty when unknown.
    const std::string& peer() const { return peer_; }
    const std::string& peer_ip() const { return peer_ip_; }
    void set_peer(std::string ip, std::uint16_t port);

    // Path parameters of the matched route, percent-decoded. A catch-all parameter holds the rest of the
    // path without its leading "/".
    std::optional<std::string_view> param(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }
    void set_params(std::vector<std::pair<std::string, std::string>> p) { params_ = std::move(p); }
    // The route pattern that matched ("/{username}/{repo_slug}/info/refs"); empty for fallbacks.
    const std::string& matched_route() const { return matched_route_; }
    void set_matched_route(std::string r) { matched_route_ = std::move(r); }

    // Typed extensions: values layers put in for handlers (the session, the rate limiter, ...). A request carries
    // a handful, so a list searched in order serves them without hashing type names; a value, once in, stays
    // where it is while others are added.
    template <class T>
    T* ext() {
        for (auto& [type, value] : ext_)
            if (type == std::type_index(typeid(T))) return std::any_cast<T>(&value);
        return nullptr;
    }
    template <class T>
    const T* ext() const {
        for (const auto& [type, value] : ext_)
            if (type == std::type_index(typeid(T))) return std::any_cast<T>(&value);
        return nullptr;
    }
    // Inserts or replaces the value of type T.
    template <class T>
    T& insert_ext(T value) {
        for (auto& [type, slot] : ext_)
            if (type == std::type_index(typeid(T))) {
                slot = std::move(value);
                return *std::any_cast<T>(&slot);
            }
        auto& slot = ext_.emplace_back(std::type_index(typeid(T)), std::move(value)).second;
        return *std::any_cast<T>(&slot);
    }

    // Body.
    BodyKind body_kind() const { return body_kind_; }
    void set_body_kind(BodyKind k) { body_kind_ = k; }
    // The limit in bytes; nullopt means none.
    std::optional<std::uint64_t> body_limit() const { return body_limit_; }
    void set_body_limit(std::optional<std::uint64_t> limit) { body_limit_ = limit; }
    // The rest of the body read as a Small route's: a body that carries no file on a route that takes files (a
    // URL-encoded form on an upload route) is held to the small limit, and one declared over it is refused unread.
    void read_as_small_body() {
        body_kind_ = BodyKind::Small;
        body_limit_ = kSmallBodyLimit;
    }
    std::optional<std::uint64_t> content_length() const;
    void set_body_source(std::shared_ptr<RequestBodySource> src) { body_ = std::move(src); }
    // Up to buf.size() bytes of the body, 0 at its end; TooLarge once more than the limit arrived (or the
    // declared length passes it).
    asio::awaitable<std::expected<std::size_t, BodyError>> read_some(std::span<char> buf);
    // The whole body (under the limit).
    asio::awaitable<std::expected<std::string, BodyError>> read_all();
    // True when the body has been read to its end (or there is none).
    bool body_done() const { return body_done_; }
    std::uint64_t body_read() const { return body_read_; }

    // Stops once the connection sees its client leave (close or reset the connection) while this request's
    // answer is still being made or streamed: long work checks it between steps. Watching begins with the first
    // call; call it on the request's task once the body was read whole. Without a connection watching (a body
    // still unread, a request built by hand) the token never stops.
    std::stop_token client_gone();
    void set_client_watch(std::function<std::stop_token()> start) { watch_ = std::move(start); }

private:
    Method method_ = Method::Get;
    std::string method_text_ = "GET";
    std::string target_ = "/";
    Headers headers_;
    std::string peer_, peer_ip_;
    std::vector<std::pair<std::string, std::string>> params_;
    std::string matched_route_;
    std::deque<std::pair<std::type_index, std::any>> ext_;
    BodyKind body_kind_ = BodyKind::Small;
    std::optional<std::uint64_t> body_limit_ = kSmallBodyLimit;
    std::shared_ptr<RequestBodySource> body_;
    std::uint64_t body_read_ = 0;
    bool body_done_ = false;
    std::function<std::stop_token()> watch_;
};

}  // namespace http
