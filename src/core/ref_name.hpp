#pragma once
// The one rule for a branch name given by anyone (a repository's default branch, a pushed branch): what
// `git check-ref-format --branch` accepts, bounded and kept to text. Every face refuses with its own words;
// the reasons here serve reports that say what is wrong with a stored name.
#include <cstddef>
#include <optional>
#include <string_view>

namespace core::ref_name {

// A longer name cannot be a file name in the repository's refs directory on common file systems, and no
// index or page needs more.
inline constexpr std::size_t kMaxBranchNameBytes = 255;

// Why `name` (without "refs/heads/") cannot be a branch, or nothing when it can. Beyond what Git itself
// refuses: more than `kMaxBranchNameBytes` bytes, text that is not UTF-8, and "@", which Git reads as HEAD.
std::optional<std::string_view> branch_name_problem(std::string_view name);

inline bool is_valid_branch_name(std::string_view name) { return !branch_name_problem(name); }

}  // namespace core::ref_name
