#pragma once
// The HTTP/1.1 listener: keep-alive connections, one coroutine per connection, the router answering every
// request. Beast stays inside server.cpp.
#include "http/router.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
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

    // Accepts connections for ever and serves each with `router`; answers only when accepting fails.
    asio::awaitable<std::expected<void, std::string>> serve(std::shared_ptr<const Router> router);

private:
    Listener();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
