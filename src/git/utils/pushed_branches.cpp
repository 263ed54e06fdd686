#include "git/utils/pushed_branches.hpp"

namespace git::utils {

std::unordered_set<std::string> updated_branch_names(const std::vector<protocol::v1::UpdatedRef>& updated) {
    std::unordered_set<std::string> names;
    for (const auto& u : updated)
        if (u.name.size() >= 11 && u.name.starts_with("refs/heads/") && u.new_ != protocol::v1::kNullOid) names.insert(u.name.substr(11));
    return names;
}

}  // namespace git::utils
