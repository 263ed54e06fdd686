/*
 * Runs each send as a coroutine on the I/O executor while the calling thread waits; a send that
 * gives false or throws closes the sink for good.
 */
#include "git/http/channel_sink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace git::http {

bool ChannelSink::send(std::string message) {
    if (closed_ || client_gone_.stop_requested()) return false;
    auto tx = tx_;
    auto done = boost::asio::co_spawn(
        io_, [tx, m = std::move(message)]() mutable -> boost::asio::awaitable<bool> { co_return co_await tx->send(std::move(m)); },
        boost::asio::use_future);
    try {
        closed_ = !done.get();
    } catch (...) {
        closed_ = true;
    }
    return !closed_;
}

}  // namespace git::http
