#include "git/utils/paths.hpp"

namespace git::utils {

std::expected<std::string, std::string> normalize_repo_path(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
        return std::unexpected(std::string(kInvalidRepoPath));
    if (path.empty()) return std::string();
    std::string_view rest = path;
    while (true) {
        size_t slash = rest.find('/');
        std::string_view comp = rest.substr(0, slash);
        if (comp.empty() || comp == "." || comp == "..") return std::unexpected(std::string(kInvalidRepoPath));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return std::string(path);
}

std::expected<std::string, std::string> join_repo_path(std::string_view dir, std::string_view name) {
    if (dir.empty()) return normalize_repo_path(name);
    return normalize_repo_path(std::string(dir) + "/" + std::string(name));
}

}  // namespace git::utils
