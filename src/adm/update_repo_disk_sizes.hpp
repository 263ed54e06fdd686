#pragma once
// update-repos-disk-size: measures repository directories and stores the sizes in `repo.disk_bytes`, in
// batches of one statement each.
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adm/cli.hpp"
#include "adm/error.hpp"
#include "base/uuid.hpp"

namespace pg {
class Pool;
}

namespace adm::update_repo_disk_sizes {

// The sum of the lengths of every regular file and symbolic link (its own length, not followed) below `path`;
// a directory adds nothing of its own, anything else counts 0.
AdmResult<std::uint64_t> dir_disk_size(const std::filesystem::path& path);

using PendingSize = std::pair<base::uuid::Uuid, std::int64_t>;

// One statement for the whole batch; prints "<uuid>\t<locator>\t<disk_bytes>\t<max_disk_bytes>" per updated
// repository, in batch order, unless `quiet`. A UUID without a repository updates and prints nothing.
boost::asio::awaitable<AdmResult<>> update_repo_disk_sizes(pg::Pool& pool, const std::vector<PendingSize>& pending, bool quiet);

boost::asio::awaitable<AdmResult<>> update_repos_disk_size(cli::UpdateReposDiskSizeArgs args);

}  // namespace adm::update_repo_disk_sizes
