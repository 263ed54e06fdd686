/*
 * Computes the path from the uuid's text alone, without touching the disk.
 */
#include "core/repo_dir.hpp"

namespace core {

std::filesystem::path repo_dir_path(const std::filesystem::path& repos_dir, const base::uuid::Uuid& repo_uuid) {
    std::string text = repo_uuid.to_string();
    return repos_dir / text.substr(0, 3) / text;
}

}  // namespace core
