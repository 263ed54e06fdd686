#pragma once
// The other repository of a fork pair, as the compare page offers it: a fork's upstream as the target of a
// pull, or the viewer's own fork of a repository as its source. Only repositories the viewer
// reads are offered, and only forks whose copy is done.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "db/repo.hpp"
#include "web/repo/context.hpp"

namespace web::repo {

struct PairedRepo {
    models::Repo repo;
    std::string locator;  // as the pull form's source repository takes it: "<user>/<repo>" or "teams/<team>/<repo>"
    std::string path;     // "/" + locator
};

// The upstream of the page's repository when it is a done fork and the viewer reads the upstream.
WebTask<std::optional<PairedRepo>> readable_upstream(const core::state::AppState& state, const RepoContext& ctx);

// The signed-in viewer's own done fork of the page's repository, when there is one they read.
WebTask<std::optional<PairedRepo>> viewer_own_fork(const core::state::AppState& state, const RepoContext& ctx);

// How many branch names a choice list holds at most.
inline constexpr std::size_t kBranchChoices = 200;

// The repository's branch names, the first kBranchChoices in name order; none when it cannot be opened.
WebTask<std::vector<std::string>> branch_choices(const core::state::AppState& state, const models::Repo& repo);

}  // namespace web::repo
