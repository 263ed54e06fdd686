#pragma once
// Pulls merged outside the product: which open or draft pulls have their source commit in the history of a
// pushed branch. Recording them as merged is a follow-up of the push (ops/push_followups.hpp).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "git/protocol/receive_pack.hpp"

namespace git::indirect_merge {

struct DetectedIndirectMerge {
    std::string source_ref;
    std::string source_oid;  // 40 lower-case hex
    std::string target_oid;  // the pushed branch's new tip
    models::RepoId source_repo_id;
    std::int32_t number = 0;
};

// Full reference name to (old, new) of this push; a later entry for one name replaces the earlier.
using PushedRefs = std::unordered_map<std::string, std::pair<std::string, std::string>>;

PushedRefs pushed_refs_table(const std::vector<protocol::v1::UpdatedRef>& updated);

// Which candidates' source commits the new tip contains, in candidate order; the error text when the
// repository, the tip or the history cannot be read. Blocking.
std::expected<std::vector<DetectedIndirectMerge>, std::string> find_indirect_merges(std::filesystem::path repos_dir, models::Repo repo,
                                                                                    std::vector<models::RepoPull> candidates,
                                                                                    std::string new_oid, PushedRefs pushed);

}  // namespace git::indirect_merge
