#pragma once
// Paths inside a repository's tree, as the explorer pages pass them around.
#include <expected>
#include <string>
#include <string_view>

namespace git::utils {

inline constexpr std::string_view kInvalidRepoPath = "invalid repository path";

// Strips leading and trailing "/"; refuses NUL, backslash and empty, "." or ".." components.
std::expected<std::string, std::string> normalize_repo_path(std::string_view path);

// The directory path, "/" and the name (the name alone at the root), normalised.
std::expected<std::string, std::string> join_repo_path(std::string_view dir, std::string_view name);

}  // namespace git::utils
