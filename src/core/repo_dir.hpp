#pragma once
// Where a repository's bare Git directory lies: <repos_dir>/<first three characters of its uuid>/<uuid>.
// voskarn-server and voskarn-adm both use this layout.
#include <filesystem>

#include "base/uuid.hpp"

namespace core {

std::filesystem::path repo_dir_path(const std::filesystem::path& repos_dir, const base::uuid::Uuid& repo_uuid);

}  // namespace core
