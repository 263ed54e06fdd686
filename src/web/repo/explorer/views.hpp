#pragma once
// The views of "<repo>/files": the directory page (with newest commits and README), the page of a repository
// without history, the file view (highlighted lines, image preview) and the submodule view. All blocking; the file view's
// lines are highlighted before it, on the highlighting threads.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "state/app_state.hpp"
#include "git/utils/listing.hpp"
#include "highlight/highlight.hpp"
#include "web/page.hpp"
#include "web/repo/context.hpp"
#include "web/repo/explorer/frame.hpp"
#include "web/repo/explorer/readme.hpp"

namespace web::repo::explorer {

struct CommitInfo {
    git::Oid id;
    std::string summary, author;
    std::int64_t time = 0;
};
struct LatestCommits {
    std::optional<CommitInfo> directory;
    std::unordered_map<std::string, CommitInfo> entries;
};

// The newest commit that changed the directory and each named entry of it, in one walk from `start` (commit
// time, newest first, all parents, each commit compared with its first parent), at most 500 commits.
LatestCommits latest_commits(git_repository* repo, const git::Oid& start, std::string_view dir, const std::vector<std::string>& names);

struct ViewInput {
    const RepoPage* page = nullptr;
    const core::state::AppState* state = nullptr;
    std::string csrf_token;
    git::utils::ResolvedRef ref;
    std::string path;
};

PageResult render_tree_page(const ViewInput& in, const std::vector<git::utils::TreeEntry>& entries, std::optional<std::uint64_t> page,
                            const std::optional<std::string>& notice);
// With `missing`, the repository has branches or tags but none its default branch names: the page answers that
// refusal's status and says which branch is missing, with the branches there are.
PageResult render_empty_tree_page(const ViewInput& in, std::optional<WebError> missing = std::nullopt);
// Whether the file view shows the content's lines: text (no NUL, UTF-8) not too large to show.
bool shows_lines(std::string_view content);
// The file view; `shown` holds the lines (highlighted, highlight::highlighted) of a file that shows_lines.
PageResult render_blob(const ViewInput& in, const git::utils::PathFile& file, const std::vector<ThreadRef>& threads,
                       std::optional<highlight::Highlighted> shown);
PageResult render_submodule(const ViewInput& in, const git::utils::PathSubmodule& entry);

// The revision's ".gitmodules" as links; empty when it is missing, over 1 MiB or not UTF-8.
SubmoduleLinks load_gitmodules(git_repository* repo, const git::utils::ResolvedRef& ref);

}  // namespace web::repo::explorer
