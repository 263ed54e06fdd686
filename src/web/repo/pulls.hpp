#pragma once
// What the pull pages share: who may see a pull, who may edit it, and the merge failure kept in the session
// for the next view of the pull. Both rules ask the shared access decision, never a store test of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/user.hpp"
#include "http/response.hpp"
#include "http/session.hpp"
#include "pg/pool.hpp"
#include "web/repo/context.hpp"

namespace web::repo {

// A public pull: whoever reads the repository. A private pull: its author and the repository's writers (staff,
// the creator of a personal repository, the owning team's members); anyone else gets NotFound "repo pull not
// found", the answer of a pull that does not exist.
WebTask<void> ensure_pull_visible(pg::Executor db, const std::optional<models::User>& viewer, const models::Repo& target,
                                  const models::RepoPull& pull);

// The author while the repository is writable and readable to them; otherwise whoever may write to it.
WebTask<bool> viewer_can_edit_pull(pg::Executor db, const models::Repo& target, const models::RepoPull& pull, const models::User& viewer);

struct PullMergeErrorFlash {
    std::string kind;  // "fast_forward_required", "content_conflict" or "generic"
    std::string message;
    std::string source_ref;
    std::string target_ref;
    std::vector<std::string> conflict_paths;
};

// "repo_pull_merge_error:<repository uuid>:<number>".
std::string pull_merge_error_key(const models::Repo& target, std::int32_t number);
// Compact JSON in the order kind, message, source_ref, target_ref, conflict_paths (left out when empty).
std::string pull_merge_error_json(const PullMergeErrorFlash& flash);

// Keeps the flash in the session and answers the 303 back to "<repo_path>/pulls/<number>".
http::Response store_pull_merge_error(std::string_view repo_path, http::Session& session, const models::Repo& target,
                                      const PullMergeErrorFlash& flash, std::int32_t number);

}  // namespace web::repo
