#pragma once
// The HTTP/1.1 listener: keep-alive connections, one coroutine per connection, the router answering every
// request. Beast stays inside server.cpp.
#include "http/router.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace http {

inline constexpr std::chrono::seconds kDefaultWriteTimeout{60};
inline constexpr std::chrono::seconds kDefaultHeaderTimeout{15};

// How many connections a process may hold open with `descriptor_limit` descriptors of which it holds `in_use`,
// keeping a reserve for its own work, and how many more at once may be on their way out or answered 503.
struct ConnectionBudget {
    std::uint32_t connections;
    std::uint32_t shed;
};
ConnectionBudget connection_budget(std::uint64_t descriptor_limit, std::uint64_t in_use);

// The most a request's head may hold: its request line and its header fields, in bytes.
inline constexpr std::size_t kHeadLimit = 64 * 1024;

// A head the server does not read whole, refused before any route: its request line alone is over
// kHeadLimit (414), or its header fields bring it over (431).
enum class HeadTooLarge { RequestLine, HeaderFields };
int head_refusal_status(HeadTooLarge what);
// "The request line is longer than 65536 bytes." or "The request's header fields are larger than 65536 bytes."
std::string head_refusal_text(HeadTooLarge what);
// How such a head is answered: `path` is the path of the request's target as far as it was read (the whole
// path, or the start of one that is itself too long; empty when not even that came). The answer ends the
// connection.
using HeadRefusal = std::function<Response(HeadTooLarge what, std::string_view path)>;
// The answer where no other is set: the status with its text as plain text.
Response plain_head_refusal(HeadTooLarge what, std::string_view path);

class Listener {
public:
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds ip:port with address reuse and the system's largest backlog. The error is the operating
    // system's text.
    static std::expected<std::unique_ptr<Listener>, std::string> bind(runtime::Runtime& rt, const std::string& ip, std::uint16_t port);

    // The bound address, "127.0.0.1:7327" or "[::1]:7327".
    std::expected<std::string, std::string> local_address() const;

    // How long one write to a client may make no progress before its connection is closed (default
    // kDefaultWriteTimeout). Set before serve().
    void set_write_timeout(std::chrono::nanoseconds timeout);
    // How long a connection may wait for (and take to send) a request's header: a new connection, or a kept
    // one between requests (default kDefaultHeaderTimeout). Set before serve().
    void set_header_timeout(std::chrono::nanoseconds timeout);
    // At most `cap` open connections per client address, except from the addresses in `exempt` (proxies that
    // carry many clients); one more is answered 503 and closed. No cap unless set. Set before serve().
    void set_connection_cap(std::uint32_t cap, std::vector<std::string> exempt);

    // The paths answered as ever on a connection taken while the server holds its cap of connections (the cap
    // the descriptor limit leaves once a reserve for the process's own work is kept); every other request on
    // such a connection is answered 503 with `retry-after`. None unless set. Set before serve().
    void keep_open_when_full(std::vector<std::string> paths);

    // Paths that name a credential below one of these prefixes (a sign-up invite's address): the listener's log
    // lines (the request trace, a failed handler's) write such a path as its prefix and "*", never the rest.
    // None unless set. Set before serve().
    void hide_in_logs(std::vector<std::string> prefixes);

    // How a head over kHeadLimit is answered (default plain_head_refusal): each face words it as its own
    // refusals are worded. Set before serve().
    void set_head_refusal(HeadRefusal refusal);

    // Accepts connections for ever and serves each with `router`; answers only when accepting fails.
    asio::awaitable<std::expected<void, std::string>> serve(std::shared_ptr<const Router> router);

private:
    Listener();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
