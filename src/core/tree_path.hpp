#pragma once
// Paths inside a repository tree: components separated by "/", no leading or trailing "/", the empty
// path naming the root. The file explorer and the Git service accept nothing else.
#include <expected>
#include <string>
#include <string_view>

namespace core::tree_path {

inline constexpr std::string_view kInvalid = "invalid repository path";

// Strips leading and trailing "/"; refuses NUL, backslash, and empty, "." or ".." components.
std::expected<std::string, std::string> normalize_repo_path(std::string_view path);

// `dir` is already normalised (may be empty).
std::expected<std::string, std::string> join_repo_path(std::string_view dir, std::string_view child);

}  // namespace core::tree_path
