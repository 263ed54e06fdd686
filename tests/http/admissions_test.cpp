// The listener's places for connections at the cap the descriptor limit leaves, over real sockets in this
// process: a shed meant for a connection whose header read ran out of time never ends the connection after it.
#include "http/extract.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How long a test waits for what must come: a bound against hanging, never what a test measures.
constexpr auto kPatience = std::chrono::seconds(60);

http::Router small_router() {
    http::Router r;
    r.get("/items/{name}", [](http::Request& req) -> asio::awaitable<http::Response> {
        co_return http::Response::text(200, std::string(req.param("name").value_or("")));
    });
    r.post("/echo", [](http::Request& req) -> asio::awaitable<http::Response> {
        auto body = co_await http::bytes_body(req);
        if (!body) co_return body.error().response();
        co_return http::Response::text(200, std::to_string(body->size()));
    });
    return r;
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A socket whose reads give up after kPatience.
int patient_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval bound{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return fd;
}

bool connect_to(int fd, int port) {
    const sockaddr_in addr = loopback(port);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

void send_text(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// What comes on `fd` until the head has ended and the body it announces has come, or the connection ends.
std::string read_answer(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        const auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const auto length_at = got.find("Content-Length: ");
            const std::size_t length = length_at < head_end ? std::stoul(got.substr(length_at + 16)) : 0;
            if (got.size() >= head_end + 4 + length) return got;
        }
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// Everything that comes on `fd` until the server ends the connection.
std::string read_to_end(int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
}

// The descriptor of the server's end of the connection whose client end is `client`, or -1 while the server
// holds none. Each number is asked for its peer: listing /proc/self/fd would open a descriptor of its own, and
// take the very number the server is about to get.
int served_end(int client) {
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &size) != 0) return -1;
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in peer{};
        size = sizeof peer;
        if (fd != client && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
            peer.sin_port == mine.sin_port)
            return fd;
    }
    return -1;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Holds whichever thread runs hold() until open() is called.
class Gate {
public:
    void hold() {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [this] { return held_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, open_ = false;
};

// Whether every handler `io` had been handed before this call has run.
bool drained(asio::io_context& io) {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    asio::post(io, [ran] { ran->set_value(); });
    return done.wait_for(kPatience) == std::future_status::ready;
}

// The runtime's two I/O threads: the listener accepts on the first, so every connection is served on the other.
class FrameServerAdmissions : public ::testing::Test {
protected:
    void SetUp() override {
        rt_ = std::make_unique<runtime::Runtime>(2, 1);
        served_ = &rt_->next_io();
        if (served_ == &rt_->io()) served_ = &rt_->next_io();
    }
    void TearDown() override {
        first_->open();
        second_->open();
        rt_.reset();
    }

    // A listener on the accepting thread with the least cap of connections the descriptor limit can leave it
    // (16): bound while the limit stands just above the descriptors this process holds.
    int capped_listener(std::chrono::nanoseconds header_timeout) {
        rlimit before{};
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
        rlimit low = before;
        low.rlim_cur = open_descriptors() + 70;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        auto bound = http::Listener::bind(*rt_, "127.0.0.1", 0);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
        if (!bound) {
            ADD_FAILURE() << bound.error();
            return -1;
        }
        // Serves until the runtime goes, and is never destroyed: its acceptor would outlive the runtime's
        // services. Held where the process can still reach it, as the suites' other listeners are.
        static auto* kept = new std::vector<http::Listener*>;
        http::Listener* listener = kept->emplace_back(bound->release());
        listener->set_header_timeout(header_timeout);
        const auto address = *listener->local_address();
        asio::co_spawn(rt_->io(), listener->serve(std::make_shared<const http::Router>(small_router())), asio::detached);
        return std::stoi(address.substr(address.rfind(':') + 1));
    }

    std::unique_ptr<runtime::Runtime> rt_;
    asio::io_context* served_ = nullptr;
    // Open at the end whatever happened: a held thread would keep the runtime from stopping.
    std::shared_ptr<Gate> first_ = std::make_shared<Gate>(), second_ = std::make_shared<Gate>();
};

constexpr int kCap = 16;

// A connection waits for its next request's head past the header time-out while the other places are busy
// reading bodies, and its read is ended; the next connection, which can get the descriptor number a closed
// socket gives up, needs the shed of the oldest connection waiting for a head to be admitted. The state between
// the two is held: the serving thread runs the time-out and is then held again, before the timed-out
// connection's coroutine goes on (two timers due at once run in the order of their deadlines, and what the
// time-out's end of the read makes to run comes after both). The newcomer is answered all the same, and the
// timed-out connection ends without an answer.
TEST_F(FrameServerAdmissions, AConnectionComingAfterAHeaderTimeOutIsServed) {
    constexpr auto kHeaderTimeout = std::chrono::seconds(2);
    const int port = capped_listener(kHeaderTimeout);
    ASSERT_GT(port, 0);
    std::vector<int> clients;
    struct Close {
        std::vector<int>& fds;
        ~Close() {
            for (int fd : fds) ::close(fd);
        }
    } close_all{clients};

    // Every place but one held by a connection reading a body that does not come.
    for (int i = 0; i < kCap - 1; ++i) {
        const int fd = clients.emplace_back(patient_socket());
        ASSERT_TRUE(connect_to(fd, port)) << i;
        send_text(fd, "POST /echo HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 10\r\n\r\n");
        ASSERT_EQ(read_answer(fd), "HTTP/1.1 100 Continue\r\n\r\n") << i;
    }
    // The last place: a connection answered once, now waiting for its next head.
    const int stalled = clients.emplace_back(patient_socket());
    ASSERT_TRUE(connect_to(stalled, port));
    send_text(stalled, "GET /items/first HTTP/1.1\r\nhost: x\r\n\r\n");
    const std::string first = read_answer(stalled);
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200 ") && first.ends_with("\r\n\r\nfirst")) << first;

    // The serving thread held before the stalled connection's time-out comes (its read began before the hold).
    asio::post(*served_, [gate = first_] { gate->hold(); });
    ASSERT_TRUE(first_->wait_held());
    const auto due = Clock::now() + kHeaderTimeout + std::chrono::milliseconds(100);
    const int stalled_end = served_end(stalled);
    ASSERT_GE(stalled_end, 0) << "the stalled connection ended before the serving thread was held";
    // Every number below the stalled connection's taken, so that the newcomer gets that one if it comes free.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        if (fd > stalled_end) {
            ::close(fd);
            break;
        }
        clients.push_back(fd);
    }
    const int newcomer = clients.emplace_back(patient_socket());
    // Due after the time-out, held again by it.
    asio::steady_timer after(*served_, due);
    after.async_wait([gate = second_](boost::system::error_code ec) {
        if (!ec) gate->hold();
    });
    // Both deadlines pass while the thread is held: it then finds both timers due at once.
    while (Clock::now() < due) std::this_thread::sleep_until(due);
    first_->open();
    ASSERT_TRUE(second_->wait_held());

    ASSERT_TRUE(connect_to(newcomer, port));
    send_text(newcomer, "GET /items/newcomer HTTP/1.1\r\nhost: x\r\n\r\n");
    // Taken: the server holds its end, or has ended it already (a reset end has no peer to find it by).
    int newcomer_end = -1;
    bool newcomer_ended = false;
    for (const auto until = Clock::now() + kPatience; newcomer_end < 0 && !newcomer_ended && Clock::now() < until;) {
        newcomer_end = served_end(newcomer);
        pollfd ended{newcomer, POLLRDHUP, 0};
        newcomer_ended = ::poll(&ended, 1, 0) > 0 && (ended.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (newcomer_end < 0 && !newcomer_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(newcomer_end >= 0 || newcomer_ended) << "the listener never took the newcomer";
    // Accepted and admitted in one turn of the accepting thread.
    ASSERT_TRUE(drained(rt_->io()));
    struct stat named {};
    const bool number_passed_on = served_end(stalled) != stalled_end && ::fstat(stalled_end, &named) == 0 && S_ISSOCK(named.st_mode);
    second_->open();

    const std::string answer = read_answer(newcomer);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ") && answer.ends_with("\r\n\r\nnewcomer"))
        << "[" << answer << "]; the stalled connection's descriptor " << stalled_end
        << (number_passed_on ? " went to the newcomer" : " stayed its own");
    EXPECT_EQ(read_to_end(stalled), "");
}

}  // namespace
