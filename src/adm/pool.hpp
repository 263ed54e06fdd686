#pragma once
// The database pool of the maintenance subcommands: one connection, opened at once, so that a database that
// cannot be reached fails the subcommand before any repository is read.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adm/error.hpp"

namespace pg {
class Pool;
}

namespace adm::pool {

// Fails with "connect to database <url with the password masked>" over the client's error.
boost::asio::awaitable<AdmResult<std::shared_ptr<pg::Pool>>> connect(std::string url);

// A pool configured from a placeholder URL that is never contacted: for callers whose repository values are
// all UUIDs and need no lookup.
boost::asio::awaitable<AdmResult<std::shared_ptr<pg::Pool>>> unconnected();

}  // namespace adm::pool
