#pragma once
// The repositories a maintenance subcommand works on: named by the operator (UUIDs or locators), or every
// repository directory found under the repositories directory.
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adm/error.hpp"
#include "base/uuid.hpp"

namespace pg {
class Pool;
}

namespace adm::repo_targets {

struct RepoTarget {
    base::uuid::Uuid uuid;
    std::filesystem::path path;  // the bare repository directory
};

// <repos_dir>/<first three characters of the uuid>/<uuid>, the layout the server writes.
std::filesystem::path repo_dir_path(const std::filesystem::path& repos_dir, const base::uuid::Uuid& uuid);

// One target per value, in order. A value without "/" is a UUID (no lookup, no disk access); one with "/" is
// a locator, `teams/<team>/<repo>` or `<user>/<repo>`, looked up in the form it was typed, letter case
// ignored. The first bad value ends the resolution.
boost::asio::awaitable<AdmResult<std::vector<RepoTarget>>> resolve_repo_targets(pg::Pool& pool, const std::filesystem::path& repos_dir,
                                                                                const std::vector<std::string>& values);

// Every <bucket>/<uuid> directory under `repos_dir`, in listing order; what it skips is reported on standard
// error, one line each. Never fails.
std::vector<RepoTarget> scan_repos_root(const std::filesystem::path& repos_dir);

}  // namespace adm::repo_targets
