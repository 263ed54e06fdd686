#pragma once
// Who may see a pull and who may edit it, and the pull a page names found as its viewer may see it: the
// repository, the pull by its number, then the private-pull rule, in that order. Both rules ask the shared
// access decision, never a store test of their own.
#include <cstdint>
#include <optional>
#include <string>

#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"
#include "web/repo/context.hpp"

namespace web::repo {

// NotFound "repo pull number '<n>' not found": the answer of a number with no pull in the repository.
WebError missing_pull(std::int32_t number);

// A public pull: whoever reads the repository. A private pull: its author and the repository's writers (staff,
// the creator of a personal repository, the owning team's members); anyone else, signed in or not, gets
// `missing_pull` of its number, byte for byte the answer of a pull that does not exist, so that a page never
// tells that a hidden pull is there.
WebTask<void> ensure_pull_visible(pg::Executor db, const std::optional<models::User>& viewer, const models::Repo& target,
                                  const models::RepoPull& pull);
// Whether the viewer sees every private pull of the repository on the pages (staff, the owner of a personal
// repository, the members of a team's), whatever its status: the rule of ensure_pull_visible for others' pulls,
// for the lists and the pull heads, so that a list shows what the pull pages open.
WebTask<bool> sees_private_pulls(pg::Executor db, const std::optional<models::User>& viewer, const models::Repo& target);

// The author while the repository is writable and readable to them; otherwise whoever may write to it.
WebTask<bool> viewer_can_edit_pull(pg::Executor db, const models::Repo& target, const models::RepoPull& pull, const models::User& viewer);

struct PullRef {
    RepoContext context;
    models::RepoPull pull;
};

// `missing_pull` when there is none, and for a private pull the viewer may not see.
WebTask<PullRef> find_visible_pull(const core::state::AppState& state, const RequestContext& ctx, const OwnerLocator& locator,
                                   const std::string& slug, std::int32_t number, const std::optional<std::string>& target);

}  // namespace web::repo
