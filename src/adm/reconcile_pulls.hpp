#pragma once
// reconcile-pulls: open and draft pulls whose source commit already reached their target branch, recorded as
// merged with origin "indirect" through the merged-pull bookkeeping the server uses.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adm/error.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"

namespace pg {
class Pool;
}

namespace adm::reconcile_pulls {

// One pull whose source commit is the target branch's tip or one of its ancestors.
struct MergedPullMatch {
    std::string source_ref;
    std::string source_oid;  // 40 lower-case hex
    std::string target_oid;  // the target branch's tip, the same in every match of one check
    models::RepoId source_repo_id;
    std::int32_t number = 0;
};

// Blocking. The pulls of one target branch that the branch already contains, in the given order; or one of
// "failed to open target repository", "requested object not found", "failed to walk history". A pull whose
// source reference does not resolve is passed over.
std::expected<std::vector<MergedPullMatch>, std::string> find_merged_pulls(models::Repo repo, std::filesystem::path repos_dir,
                                                                           std::vector<models::RepoPull> pulls,
                                                                           std::string target_ref_name);

boost::asio::awaitable<AdmResult<>> reconcile_pulls(pg::Pool& pool, const std::filesystem::path& repos_dir,
                                                    const std::vector<std::string>& repos, const std::string& actor, bool all,
                                                    bool dry_run);

}  // namespace adm::reconcile_pulls
