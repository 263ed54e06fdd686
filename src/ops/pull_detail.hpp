#pragma once
// What a pull's page and detail answers add to the stored pull: the commit its source names now, and whether a
// merged pull's source moved on after the merge. Git is only read, and a read that fails leaves the commit
// unknown: it never fails the answer.
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/repo_pull.hpp"
#include "pg/pool.hpp"

namespace ops::pull_detail {

struct PullDetail {
    models::RepoPull pull;
    std::optional<std::string> current_source_oid;  // lower-case hex
    bool source_branch_advanced_after_merge = false;
};

// `known_source_oid` is a source commit the caller already read (the protection inspection's), if any.
boost::asio::awaitable<PullDetail> load_pull_detail(pg::Executor db, const std::filesystem::path& repos_dir, const models::RepoPull& pull,
                                                    const std::optional<std::string>& known_source_oid);

// The object the source ref names in the source repository (a branch, tag or visible object id only); for a
// closed pull from another repository whose branch is gone, the hidden head kept in the target repository.
boost::asio::awaitable<std::optional<std::string>> read_current_source_oid(pg::Executor db, const std::filesystem::path& repos_dir,
                                                                           const models::RepoPull& pull);

}  // namespace ops::pull_detail
