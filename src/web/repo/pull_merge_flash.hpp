#pragma once
// The failure of a merge asked from the pull page, kept in the session for the page's next view.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/repo.hpp"
#include "http/response.hpp"
#include "http/session.hpp"

namespace web::repo {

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
