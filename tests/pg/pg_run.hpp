#pragma once
// Runs one coroutine to completion on a private io_context, for tests of the database client.
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "pg/pool.hpp"

namespace pgtest {

// `make(io)` returns the awaitable to run; its result is returned once the io_context has no more work.
template <class Make>
auto run(Make&& make) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, make(io), boost::asio::use_future);
    io.run();
    return fut.get();
}

inline std::shared_ptr<pg::Pool> make_pool(boost::asio::io_context& io, const std::string& url, std::size_t max = 1) {
    pg::PoolOptions o;
    o.url = url;
    o.max_connections = max;
    auto p = pg::Pool::create(io.get_executor(), o);
    if (!p) throw std::runtime_error("pool: " + p.error().message);
    return *p;
}

}  // namespace pgtest
