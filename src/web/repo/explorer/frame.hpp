#pragma once
// What every page of the file explorer ("<repo>/files...") shares: its query records, its links, the
// breadcrumbs, the branch and tag options of the ref picker, the commit summaries and the common context keys.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/utils/listing.hpp"
#include "http/extract.hpp"
#include "http/request.hpp"
#include "web/repo/context.hpp"
#include "web/repo/values.hpp"

namespace web::repo::explorer {

inline constexpr std::size_t kPageEntries = 100;
inline constexpr std::size_t kHistoryBound = 500;

struct FilesQuery {
    std::optional<std::string> ref, path, notice;
    std::optional<std::uint64_t> page;
};
struct FilePathQuery {
    std::optional<std::string> ref, path;
};
struct ArchiveQuery {
    std::optional<std::string> ref, format;
};

// The query records; a repeated key or a `page` that is no unsigned number refuses the request (400).
std::expected<FilesQuery, http::Rejection> files_query(const http::Request& req);
std::expected<FilePathQuery, http::Rejection> file_path_query(const http::Request& req);
std::expected<ArchiveQuery, http::Rejection> archive_query(const http::Request& req);

// "<repo_path>/files?ref=<ref>&path=<path>" (values form-encoded; "path=" always present).
std::string files_href(std::string_view repo_path, std::string_view ref, std::string_view path);
std::string paged_files_href(std::string_view repo_path, std::string_view ref, std::string_view path, std::uint64_t n);
std::string history_href(std::string_view repo_path, std::string_view ref, std::string_view path,
                         std::optional<std::uint64_t> page = std::nullopt);
std::string raw_href(std::string_view repo_path, std::string_view ref, std::string_view path);
std::string download_href(std::string_view repo_path, std::string_view ref, std::string_view path);
std::string archive_href(std::string_view repo_path, std::string_view ref, std::string_view format);

// The root crumb (`root_label`, the ref at the empty path), then one per non-empty component of `path`.
std::vector<NameHref> breadcrumbs(std::string_view root_label, std::string_view repo_path, std::string_view ref, std::string_view path);

struct RefOption {
    std::string name, canonical, href, kind;
    bool selected = false;
};
// Every branch then every tag, linking to `path` on that ref; sorted selected first, then branches before
// tags, then by lower-cased name. Blocking.
std::vector<RefOption> ref_options(git_repository* repo, std::string_view repo_path, std::string_view path,
                                   const std::optional<git::utils::ResolvedRef>& current);
boost::json::array ref_options_value(const std::vector<RefOption>& options);

struct CommitSummary {
    std::string id, short_id, summary, author, committed_at, href;
};
CommitSummary commit_summary(const git::Oid& id, std::string summary, std::string author, std::int64_t seconds, std::string_view repo_path);
boost::json::object commit_summary_value(const CommitSummary& summary);
boost::json::value latest_commit_value(const std::optional<CommitSummary>& summary);
boost::json::value forked_from_value(const std::optional<std::string>& forked_from);

// "main", "tag v1", "commit 0123abcd".
std::string revision_label(const git::utils::ResolvedRef& ref);

// The ref a page shows: a branch or tag name (short or full) or a full commit id that a branch or tag
// reaches (ids of hidden pull heads and other unreachable commits name nothing). Blocking.
std::expected<git::utils::ResolvedRef, std::string> resolve_visible_ref(git_repository* repo, const std::optional<std::string>& requested,
                                                                        std::string_view fallback);

// The branches a repository has while its default branch names none of them (`missing_default_branch`): the
// missing name, the first branches with their files and history, whether there are more (the Branches page
// lists them all), and the Settings where the default is changed, for who may. None when the default branch
// is there or the repository has no branch and no tag (a repository nothing was pushed to). Blocking.
boost::json::value missing_default_branch_value(git_repository* repo, const RepoContext& ctx);

// The keys every explorer page opens with: title, repo, open_pulls_count, repo_settings_path.
void open_keys(boost::json::object& c, const RepoContext& ctx, std::string title);
// The keys every explorer page closes with: forked_from, current_user, session, csrf_token.
void close_keys(boost::json::object& c, const RepoContext& ctx, const std::string& csrf_token);

}  // namespace web::repo::explorer
