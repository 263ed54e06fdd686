/*
 * Brings a path to one spelling by trimming outer slashes and checking each component, and joins
 * two paths by running their concatenation through that same check.
 */
#include "core/tree_path.hpp"

namespace core::tree_path {

std::expected<std::string, std::string> normalize_repo_path(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::string();
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
        return std::unexpected(std::string(kInvalid));
    std::size_t start = 0;
    // With `a/b` the parts are [0,1) and [2,3), then `start` becomes 4 and ends the loop; `a//b`
    // yields an empty part and is refused.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return std::unexpected(std::string(kInvalid));
        start = end + 1;
    }
    return std::string(path);
}

std::expected<std::string, std::string> join_repo_path(std::string_view dir, std::string_view child) {
    if (dir.empty()) return normalize_repo_path(child);
    // An empty child leaves `dir/`, whose trailing slash is trimmed again.
    std::string joined(dir);
    joined += '/';
    joined += child;
    return normalize_repo_path(joined);
}

}  // namespace core::tree_path
