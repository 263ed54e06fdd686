#pragma once
// The tools that read a repository's files and compare its revisions: the contribution rules, one file at a
// revision, and the diff between two revisions. Revisions named by the caller are branches, tags, HEAD or
// object ids some branch or tag reaches, never hidden pull heads or revision syntax.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/user.hpp"
#include "git/diff/file_diff.hpp"
#include "git/libgit2.hpp"
#include "mcp/tools/result.hpp"

namespace core::state {
struct AppState;
}

namespace mcp::tools::read {

// The changed-file machinery is the Git layer's, shared with every face.
using git::diff::collect_file_diffs;
using git::diff::diff_stat;
using git::diff::DiffFileEntry;
using git::diff::find_commit;

// The text of `path` at the commit `revision` names; nothing for a revision that does not resolve, a path
// that is no file, or bytes that are not UTF-8.
std::optional<std::string> read_text_file(git_repository* repo, std::string_view revision, std::string_view path);

// Two commits compared, the target's tree as the old side: both ids and the changed files.
struct Comparison {
    std::string source_oid;
    std::string target_oid;
    std::vector<DiffFileEntry> entries;
};
// The failures are the tools' sentences ("Source commit could not be loaded.", ...).
std::expected<Comparison, std::string> compare_commits(git_repository* repo, const git::Oid& source, const git::Oid& target,
                                                       const std::optional<std::string>& filter);

// The diff texts of the entries one after the other.
std::string joined_diffs(const std::vector<DiffFileEntry>& entries);

boost::asio::awaitable<ToolResult> get_repo_rules(const boost::json::value* args, const core::state::AppState& state,
                                                  const models::User& user);
boost::asio::awaitable<ToolResult> get_file_at_ref(const boost::json::value* args, const core::state::AppState& state,
                                                   const models::User& user);
boost::asio::awaitable<ToolResult> get_diff(const boost::json::value* args, const core::state::AppState& state, const models::User& user);

}  // namespace mcp::tools::read
