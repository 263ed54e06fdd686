#pragma once
// The upstream of a forked repository as the web path of the repository it was forked from, the same way on
// every page that shows it (repository header, fork pages, repository settings).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "db/repo.hpp"
#include "pg/pool.hpp"
#include "web/error.hpp"

namespace web::shared::forks {

// "/teams/<team>/<slug>" or "/<creator>/<slug>" of the upstream; none when the repository is no fork. The
// fork's state and the upstream's status play no part; a store failure (a missing upstream too) is its
// mapped error.
boost::asio::awaitable<std::expected<std::optional<std::string>, WebError>> load_fork_info(pg::Executor db, models::Repo repo);

}  // namespace web::shared::forks
