#pragma once
// Every repository whose is_active flag is set, whatever its status, in creation order, read in pages of 100.
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adm/error.hpp"
#include "db/repo.hpp"

namespace adm::active_repos {

inline constexpr std::uint32_t kPageSize = 100;

// Calls `each` for every repository of a page before the next page is read; a failed page ends the walk with
// "list active repositories" over the store error.
boost::asio::awaitable<AdmResult<>> for_each_page(pg::Pool& pool,
                                                  const std::function<boost::asio::awaitable<void>(const models::Repo&)>& each);

// The whole list, read before anything is done with it.
boost::asio::awaitable<AdmResult<std::vector<models::Repo>>> list_all(pg::Pool& pool);

}  // namespace adm::active_repos
