#pragma once
// What the pull page and its fragments share: the repository, the pull by its number and the private-pull
// rule, in that order.
#include <cstdint>
#include <optional>
#include <string>

#include "db/repo_pull.hpp"
#include "web/repo/context.hpp"

namespace web::repo {

struct PullRef {
    RepoContext context;
    models::RepoPull pull;
};

// NotFound "repo pull number '<n>' not found" when there is none; NotFound "repo pull not found" for a
// private pull the viewer may not see.
WebTask<PullRef> find_visible_pull(const core::state::AppState& state, const RequestContext& ctx, const OwnerLocator& locator,
                                   const std::string& slug, std::int32_t number, const std::optional<std::string>& target);

}  // namespace web::repo
