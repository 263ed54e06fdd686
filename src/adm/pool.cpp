/*
 * Builds one-connection pools: connect proves the database reachable before returning, unconnected
 * only builds the pool object.
 */
#include "adm/pool.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "adm/lib.hpp"
#include "base/conninfo_mask.hpp"
#include "pg/pool.hpp"

namespace adm::pool {

boost::asio::awaitable<AdmResult<std::shared_ptr<pg::Pool>>> connect(std::string url) {
    // The masked URL goes into the error text; the real one goes only to the pool.
    auto context = with_context(fmt::format("connect to database {}", base::conninfo::mask(url)));
    auto executor = co_await boost::asio::this_coro::executor;
    auto pool = pg::Pool::create(executor, {.url = url, .max_connections = 1});
    if (!pool) co_return std::unexpected(context(pool.error()));
    {
        // Taking the connection once opens it; handing it back keeps it for the statements that follow.
        auto session = co_await (*pool)->session();
        // The session must be gone before the return: with max_connections at 1, a caller's first
        // statement would find no free connection. The block ends its life.
        if (!session) co_return std::unexpected(context(session.error()));
    }
    co_return *pool;
}

boost::asio::awaitable<AdmResult<std::shared_ptr<pg::Pool>>> unconnected() {
    auto executor = co_await boost::asio::this_coro::executor;
    auto pool = pg::Pool::create(executor, {.url = "postgres://voskarn@placeholder.invalid/voskarn", .max_connections = 1});
    if (!pool) co_return std::unexpected(with_context("build temporary database pool for repo UUID lookup")(pool.error()));
    co_return *pool;
}

}  // namespace adm::pool
