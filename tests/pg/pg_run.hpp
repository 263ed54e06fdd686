#pragma once
// Runs one coroutine to completion on a private io_context, for tests of the database client.
#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// `run` with a bound: nullopt when the coroutine has not finished by then (a hung round on the code these
// tests guard against), so such a run fails instead of holding the suite.
template <class Make>
auto run_bounded(Make&& make, std::chrono::seconds bound) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, make(io), boost::asio::use_future);
    io.run_for(bound);
    using T = decltype(fut.get());
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::optional<T>{};
    return std::optional<T>(fut.get());
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(boost::asio::use_awaitable);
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
