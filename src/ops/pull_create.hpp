#pragma once
// The rules every face applies when a pull is opened: who may open one in the target repository, whether the
// two branches exist, whether the pull may be public, and the hidden head a pull from another repository
// gets once it is stored. They decide; each face words the refusals its own way.
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace ops::pull_create {

enum class PullCreateAccess {
    Allowed,
    TeamMembersOnly,  // public repository whose pull policy admits team members, owners and staff
    OwnersOnly,       // public repository whose pull policy admits owners and staff
    Archived,
};

// The pull policy governs public repositories only: a private one admits whoever passed the read gate.
boost::asio::awaitable<models::DbResult<PullCreateAccess>> pull_create_access(pg::Executor db, const models::Repo& target,
                                                                              const std::optional<models::User>& user);

struct PullRefCheck {
    enum class Kind { Present, SourceMissing, TargetMissing };
    Kind kind = Kind::Present;
    std::string branch;  // the missing one
};

// Both branches, the source first; a repository that does not open or a name that is not a branch name
// counts as missing. Runs on the blocking pool.
boost::asio::awaitable<PullRefCheck> check_pull_refs_exist(const std::filesystem::path& repos_dir, const models::Repo& source,
                                                           const models::Repo& target, const std::string& source_ref,
                                                           const std::string& target_ref);

// The same for an edit: only the branches named, each in its own repository (a ref not named is not looked
// at, so a pull whose branch is gone can still be retitled).
boost::asio::awaitable<PullRefCheck> check_named_refs_exist(const std::filesystem::path& repos_dir, const models::Repo& source,
                                                            const models::Repo& target, const std::optional<std::string>& source_ref,
                                                            const std::optional<std::string>& target_ref);

// The visibility of a new pull: public only in a public repository, and where the repository requires private
// pulls only for its maintainers. Absent when a public pull was asked for and is not allowed.
std::optional<models::RepoPullVisibility> pull_visibility(std::optional<models::RepoPullVisibility> requested, const models::Repo& target,
                                                          bool maintainer);

// After the creating transaction committed: points the hidden head of a pull from another repository at its
// source branch. Failures are logged only; the next push or the merge writes the head again.
boost::asio::awaitable<void> sync_created_pull_head(const std::filesystem::path& repos_dir, const models::Repo& target,
                                                    const models::Repo& source, const models::RepoPull& pull);

}  // namespace ops::pull_create
