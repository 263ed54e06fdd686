// The return of freed memory to the system while sockets close: sockets closed while their readiness is still
// queued on their I/O thread, with the give-back passes queued on that thread around them.
#include "runtime/memory.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(MemoryGiveBack, SocketsClosedWhileTheirReadinessIsQueuedBehindTheGiveBackPasses) {
    constexpr int kSockets = 256;
    runtime::Runtime rt(1, 1);
    struct Ends {
        std::vector<tcp::socket> served;
        std::vector<int> clients;
        std::vector<std::array<char, 1>> bufs = std::vector<std::array<char, 1>>(kSockets);
        std::atomic<int> aborted{0}, other{0};
    };
    auto ends = std::make_shared<Ends>();
    // On the I/O thread: every served end waits to read, so the reactor watches it.
    rt.block_on([ends, &rt]() -> asio::awaitable<void> {
        tcp::acceptor listener(rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener.local_endpoint().port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < kSockets; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            ends->clients.push_back(fd);
            ends->served.push_back(listener.accept());
        }
        for (int i = 0; i < kSockets; ++i)
            ends->served[static_cast<std::size_t>(i)].async_read_some(
                asio::buffer(ends->bufs[static_cast<std::size_t>(i)]), [ends](const boost::system::error_code& ec, std::size_t) {
                    ++(ec == asio::error::operation_aborted ? ends->aborted : ends->other);
                });
        co_return;
    }());

    // The thread held: what is posted now queues behind the reactor's next turn, which finds every socket
    // readable once the thread goes on, while the close ahead of that readiness has already run.
    std::promise<void> holding, release;
    asio::post(rt.io(), [&] {
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    asio::post(rt.io(), [ends] {
        for (auto& s : ends->served) s.close();
    });
    for (int fd : ends->clients) ASSERT_EQ(::write(fd, "x", 1), 1);
    // Two passes of the give-back, each queueing its work on the held thread behind the close (a pass waits
    // half a second for the asks to pause and a second at most for each thread).
    runtime::memory::give_back_soon();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    runtime::memory::give_back_soon();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    release.set_value();

    // The waits' ends are queued by the close, behind the readiness the reactor queued before it: once every
    // one has run, so has every readiness. Each wait was ended by its close, and the thread serves sockets as
    // before.
    while (ends->aborted + ends->other < kSockets) rt.block_on([]() -> asio::awaitable<void> { co_return; }());
    EXPECT_EQ(ends->aborted.load(), kSockets);
    EXPECT_EQ(ends->other.load(), 0);
    rt.block_on([ends, &rt]() -> asio::awaitable<void> {
        tcp::acceptor listener(rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(rt.io());
        client.connect(listener.local_endpoint());
        tcp::socket served = listener.accept();
        EXPECT_TRUE(served.is_open());
        co_return;
    }());
    for (int fd : ends->clients) ::close(fd);
}

}  // namespace
