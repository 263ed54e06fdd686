#pragma once
// sync-repo-heads: every active repository's HEAD against its stored default branch; reported with --check,
// repaired without.
#include <boost/asio/awaitable.hpp>

#include "adm/cli.hpp"
#include "adm/error.hpp"

namespace adm::sync_repo_heads {

boost::asio::awaitable<AdmResult<>> sync_repo_heads(cli::SyncRepoHeadsArgs args);

}  // namespace adm::sync_repo_heads
