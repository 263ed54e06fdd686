#pragma once
// Pulls merged outside the product: after a push, an open or draft pull whose source commit is now in the
// history of its target branch is recorded merged with origin "indirect".
#include <boost/asio/awaitable.hpp>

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
#include "db/team.hpp"
#include "db/user.hpp"
#include "git/protocol/receive_pack.hpp"

namespace core::state {
struct AppState;
}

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
std::expected<std::vector<DetectedIndirectMerge>, std::string> find_indirect_merges(
    std::filesystem::path repos_dir, models::Repo repo, std::vector<models::RepoPull> candidates, std::string new_oid,
    PushedRefs pushed);

}  // namespace git::indirect_merge

namespace git::http {

// Finds and records the indirect merges a push made; logs its failures and never fails the push.
boost::asio::awaitable<void> reconcile_indirect_merges(const std::vector<protocol::v1::UpdatedRef>& updated,
                                                       const std::optional<models::Team>& team,
                                                       const core::state::AppState& state, const models::User& pusher,
                                                       const models::Repo& repo);

}  // namespace git::http
