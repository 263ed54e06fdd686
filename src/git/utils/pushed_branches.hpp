#pragma once
// The branches a push moved, as the follow-ups after an accepted push see them.
#include <string>
#include <unordered_set>
#include <vector>

#include "git/protocol/receive_pack.hpp"

namespace git::utils {

// Branches (without refs/heads/) that the push created or moved; deletions and tags are not among them.
std::unordered_set<std::string> updated_branch_names(const std::vector<protocol::v1::UpdatedRef>& updated);

}  // namespace git::utils
