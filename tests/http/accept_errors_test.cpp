// What the serve loop does with a failed accept. The failures come from the system call itself: this program's
// own `accept` stands in front of the C library's and, when armed, fails as the kernel does for a connection
// that broke before it was taken, or when it is short of memory; a real connection is then waiting.
#include "http/server.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_failures{0};  // accepts still to fail
std::atomic<int> g_errno{0};
std::atomic<int> g_failed{0};  // accepts failed so far

}  // namespace

extern "C" int accept(int fd, sockaddr* addr, socklen_t* length) {
    using Accept = int (*)(int, sockaddr*, socklen_t*);
    static const auto real = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept"));
    for (int left = g_failures.load(); left > 0;)
        if (g_failures.compare_exchange_weak(left, left - 1)) {
            ++g_failed;
            errno = g_errno.load();
            return -1;
        }
    return real(fd, addr, length);
}

namespace {

namespace asio = boost::asio;

// How long a test waits for what must come: a bound against hanging, never what a test measures.
constexpr auto kPatience = std::chrono::seconds(60);

http::Router items_router() {
    http::Router r;
    r.get("/items/{name}", [](http::Request& req) -> asio::awaitable<http::Response> {
        co_return http::Response::text(200, std::string(req.param("name").value_or("")));
    });
    return r;
}

// The end of a serve loop, once it came.
struct LoopEnd {
    std::mutex mutex;
    std::optional<std::string> error;
    bool ended = false;
};

// A client that asks GET /items/one on a connection of its own; "" until the whole answer came.
class Asker {
public:
    explicit Asker(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);  // completes in the backlog
    }
    ~Asker() { ::close(fd_); }
    Asker(const Asker&) = delete;
    Asker& operator=(const Asker&) = delete;

    void ask() {
        const std::string request = "GET /items/one HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
        for (std::size_t sent = 0; sent < request.size();) {
            const auto n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Reads what has come; true once the server ended the connection.
    bool read() {
        char buf[4096];
        for (;;) {
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
            else return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
    const std::string& got() const { return got_; }

private:
    int fd_;
    std::string got_;
};

TEST(ListenerAcceptErrors, OneConnectionsFailureOrAShortageOfMemoryIsPassedOverAndTheNextConnectionServed) {
    struct Case {
        int error;
        bool passing;
        bool every = false;  // every accept fails so, not the first alone: a refusal to accept at all
    };
    // (A connection aborted, or one with a protocol error, the event loop itself passes over, waiting for the
    // next connection; the kernel has then taken the broken one off the queue, which a stand-in cannot do.)
    const Case cases[] = {
        {ENETDOWN, true}, {ENETUNREACH, true}, {EHOSTUNREACH, true}, {ENOBUFS, true},      {ENOMEM, true},
        {EINVAL, false},  {EBADF, false},      {ENOTSOCK, false},    {EPERM, false, true},
    };
    runtime::Runtime rt(2, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        auto bound = http::Listener::bind(rt, "127.0.0.1", 0);
        ASSERT_TRUE(bound.has_value()) << bound.error();
        // Never destroyed: its acceptor would outlive the runtime's services.
        static auto* kept = new std::vector<http::Listener*>;
        http::Listener* listener = kept->emplace_back(bound->release());
        const auto address = *listener->local_address();
        const int port = std::stoi(address.substr(address.rfind(':') + 1));

        // Armed before the loop first accepts: whichever accept comes first fails, the connection waiting or not.
        g_failed = 0;
        g_errno = c.error;
        g_failures = c.every ? std::numeric_limits<int>::max() : 1;
        auto end = std::make_shared<LoopEnd>();
        Asker asker(port);
        asker.ask();
        asio::co_spawn(
            rt.io(),
            [listener, end]() -> asio::awaitable<void> {
                auto served = co_await listener->serve(std::make_shared<const http::Router>(items_router()));
                std::lock_guard lock(end->mutex);
                end->ended = true;
                if (!served) end->error = served.error();
            },
            asio::detached);

        bool closed = false, ended = false;
        for (const auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;) {
            closed = asker.read();
            {
                std::lock_guard lock(end->mutex);
                ended = end->ended;
            }
            if (closed || ended) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(g_failed.load(), 1);
        if (c.passing) {
            EXPECT_FALSE(ended) << "the serve loop ended: " << end->error.value_or("without an error");
            EXPECT_TRUE(closed);
            EXPECT_TRUE(asker.got().starts_with("HTTP/1.1 200 OK\r\n")) << asker.got();
            EXPECT_TRUE(asker.got().ends_with("\r\n\r\none")) << asker.got();
        } else {
            ASSERT_TRUE(ended) << asker.got();
            std::lock_guard lock(end->mutex);
            EXPECT_EQ(end->error, std::make_optional(std::string(std::strerror(c.error))));
        }
        g_failures = 0;
    }
}

}  // namespace
