// The states a reactor keeps for closed sockets are given back in two steps, and sockets opened between the
// steps work as before.
#include "runtime/reactor_states.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Opens `n` loopback connections on `io`, sends a byte over each and reads it at the other end, then closes
// both ends: 2n descriptors the reactor served.
void serve_and_close(asio::io_context& io, tcp::acceptor& listener, std::size_t n) {
    std::vector<tcp::socket> ends;
    for (std::size_t i = 0; i < n; ++i) {
        tcp::socket client(io);
        client.connect(listener.local_endpoint());
        tcp::socket server = listener.accept();
        std::array<char, 1> byte{'x'}, got{};
        asio::write(client, asio::buffer(byte));
        asio::read(server, asio::buffer(got));
        EXPECT_EQ(got[0], 'x');
        // Registered with the reactor: an asynchronous wait makes it serve the descriptor.
        server.async_wait(tcp::socket::wait_read, [](const boost::system::error_code&) {});
        ends.push_back(std::move(client));
        ends.push_back(std::move(server));
    }
    for (auto& s : ends) s.close();
    io.restart();
    io.poll();
}

// Runs `fn` as a handler of its own on `io`, as the trimming thread has it run on each I/O thread.
template <class F>
void on_context(asio::io_context& io, F fn) {
    asio::post(io, fn);
    io.restart();
    io.poll();
}

TEST(ReactorStatesTest, ClosedSocketsStatesAreFreedInTwoStepsAndNewSocketsStillWork) {
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    serve_and_close(io, listener, 40);
    // Without the steps the reactor keeps every one of them, for as long as it lives.
    const auto kept = runtime::reactor_states::kept(io);
    EXPECT_GE(kept.free, 80u);
    EXPECT_EQ(kept.taken, 0u);

    std::size_t taken = 0;
    on_context(io, [&] { taken = runtime::reactor_states::release_step(io); });
    EXPECT_EQ(taken, kept.free);
    EXPECT_EQ(runtime::reactor_states::kept(io).free, 0u);
    EXPECT_EQ(runtime::reactor_states::kept(io).taken, taken);

    // Sockets opened and closed between the steps get states of their own, not the ones taken.
    serve_and_close(io, listener, 5);
    const auto between = runtime::reactor_states::kept(io);
    EXPECT_GE(between.free, 10u);
    EXPECT_EQ(between.taken, taken);

    on_context(io, [&] { taken = runtime::reactor_states::release_step(io); });
    EXPECT_EQ(taken, between.free);
    on_context(io, [&] { taken = runtime::reactor_states::release_step(io); });
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(runtime::reactor_states::kept(io).free, 0u);
    EXPECT_EQ(runtime::reactor_states::kept(io).taken, 0u);

    // The reactor serves new sockets as before, and a context ending with states taken frees them.
    serve_and_close(io, listener, 3);
    on_context(io, [&] { taken = runtime::reactor_states::release_step(io); });
    EXPECT_GE(taken, 6u);
}

}  // namespace
