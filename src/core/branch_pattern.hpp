#pragma once
// The one reading of a branch-protection pattern, shared by the push checks, the merge gate and the rule
// lists: "*" matches any run of characters ("/" and the empty run included), every other character matches
// only itself (letter case counts), and the pattern must cover the whole branch name (without refs/heads/).
#include <string_view>

namespace core::branch_pattern {

bool matches(std::string_view pattern, std::string_view branch);

}  // namespace core::branch_pattern
