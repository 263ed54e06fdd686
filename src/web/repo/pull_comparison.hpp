#pragma once
// The comparison of a pull as the pull pages use it: the one comparison every face shares
// (ops::pull_comparison), its failures worded as page errors, and the changed-files section of the pull page,
// kept for the next view of the same two commits.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "state/app_state.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/user.hpp"
#include "ops/pull_comparison.hpp"
#include "web/error.hpp"
#include "web/repo/context.hpp"

namespace web::repo {

using PullComparison = ops::pull_comparison::Comparison;

// A failure of the comparison as a page error: the source hidden from the viewer and a missing commit,
// branch or repository are NotFound ("commit_diff", "repo_commit", "repo_tree", "repo_disk"); a merged pull
// without its recorded commits, a hidden head that could not be moved and a failed diff are Internal.
WebError pull_comparison_error(const ops::OpError& error);

WebTask<PullComparison> load_pull_comparison(const core::state::AppState& state, const std::optional<models::User>& viewer,
                                             const models::Repo& target, const models::RepoPull& pull);

// The changed files of a comparison as the pull page's template takes them: one JSON object with `diffs` (each
// file's value, its rows when the page shows them) and the totals `files_changed`, `insertions` and
// `deletions`; and those keys drawn once by "repo/_diff_files.html", which the page shows rather than draw
// thousands of rows again on every view. `bytes` is what a cache counts it by: both, as text.
struct ChangedFiles {
    std::shared_ptr<const boost::json::value> keys;
    std::shared_ptr<const std::string> html;
    std::size_t bytes = 0;
};

// Sections by a key that names everything they were made from, the least recently used dropped first once
// the sections and keys together pass `max_bytes`; a section larger than that is never kept. Safe to share
// between threads.
class SectionCache {
public:
    explicit SectionCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

    std::shared_ptr<const ChangedFiles> find(const std::string& key);
    void keep(const std::string& key, std::shared_ptr<const ChangedFiles> section);

    std::size_t bytes() const;
    std::size_t size() const;

private:
    struct Entry {
        std::string key;
        std::shared_ptr<const ChangedFiles> section;
    };
    static std::size_t cost(const Entry& e);

    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::list<Entry> order_;  // the most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
};

// What the kept changed-files sections of pull pages may hold in all.
inline constexpr std::size_t kChangedFilesCacheBytes = 16 * 1024 * 1024;

// The one cache of the pull pages' changed-files sections.
SectionCache& changed_files_cache();

// The changed files of the pull page of `target` for comparison `c`, with line links under `repo_path` and
// each file's own rows under `diff_link` followed by its position. Two commits' trees and blobs never change,
// so a section is kept by the repository, both links and both commit ids, and a later view of the same pair
// takes it from `cache`; nothing in it depends on the viewer, whose rights were judged before the comparison
// was made. Blocking.
std::expected<std::shared_ptr<const ChangedFiles>, WebError> changed_files_section(SectionCache& cache, const core::state::AppState& state,
                                                                                   const models::Repo& target, const PullComparison& c,
                                                                                   const std::string& repo_path,
                                                                                   const std::string& diff_link);

}  // namespace web::repo
