#pragma once
// The hidden heads of pulls a viewer may see with their changes: a commit a pull from a fork brings is reached
// only from such a head in the target repository, and its commit and file pages open for those who see that
// pull, as they do for a commit a branch or tag reaches.
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "web/repo/context.hpp"

namespace web::repo {

// How many pulls of each status (open, draft, merged) are looked at, newest first: the check stays bounded
// in a repository with many pulls.
inline constexpr std::uint32_t kPullHeadsPerStatus = 100;

// refs/pulls/<number>/head of the open, draft and merged pulls into the page's repository that the viewer may
// see (public ones, or private ones they may read) and whose source repository they may read. Closed pulls
// are left out.
WebTask<std::vector<std::string>> visible_pull_heads(const core::state::AppState& state, const RepoContext& ctx);

// The heads worth testing an id of a commit page against: none when a branch or tag reaches it (or it is no
// commit id), so that the pulls are read only for the ids the branches and tags do not show.
WebTask<std::vector<std::string>> pull_heads_for(const core::state::AppState& state, const RepoPage& page, const std::string& oid);
// The same for a page that names several revisions (a comparison): the heads when any of them wants them.
WebTask<std::vector<std::string>> pull_heads_for(const core::state::AppState& state, const RepoPage& page,
                                                 const std::vector<std::string>& revisions);

}  // namespace web::repo
