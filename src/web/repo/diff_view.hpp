#pragma once
// Changed files and line diffs as the history pages show them: the tree comparison's changes turned into
// changed-file records (directories dropped), each file's line diff cut into numbered display rows with
// links to the file view, and the change list with its totals. The commit page, the compare page, the
// per-file diff bodies and the pull pages all build their diffs here. Synchronous Git reads: callers run
// them on the blocking pool. Nothing here fails: what cannot be read counts as empty.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "git/diff/file_diff.hpp"
#include "git/libgit2.hpp"

namespace web::repo {

// One changed file between two trees. Added: no old side; deleted: no new side; a rename or copy has two
// different paths; a mode-only change has two equal ids.
struct FileChange {
    std::string path;  // the new path; for a deletion the old one
    std::optional<std::string> old_path;
    std::optional<std::string> new_path;
    std::optional<git::Oid> old_id;
    std::optional<git::Oid> new_id;
};

// One display row: "hunk", "context", "del" or "add".
struct DiffLine {
    std::string old_label;
    std::string new_label;
    std::optional<std::string> old_href;
    std::optional<std::string> new_href;
    std::string text;
    std::string kind;
};

// What one file view or diff may show: the file explorer's limits per file.
inline constexpr std::uint64_t kFileBytesLimit = 1048576;
inline constexpr std::size_t kFileLinesLimit = 20000;

// Whether a text is too large to show as lines: more than kFileBytesLimit bytes or kFileLinesLimit lines.
bool too_large_to_show(std::string_view text);

struct FileDiff {
    std::string path;
    std::vector<DiffLine> lines;  // only when rows were asked for; never for a binary file
    bool rows = false;            // the rows were made (a file without line changes has none)
    bool binary = false;
    bool too_large = false;               // a side is too large to show: no rows, a link to the raw file
    std::optional<std::string> raw_href;  // the raw file of the newer side (the old one for a deletion)
    std::uint64_t additions = 0;
    std::uint64_t deletions = 0;
};

// One side of a file diff: where it is read from.
struct DiffSide {
    git_repository* repo = nullptr;
    std::optional<std::string> path;
    std::optional<git::Oid> id;
};

// What the line links are built from: "/alice/tools" or "/teams/core/app", and the 40-digit ids of the
// revisions whose file views the links open (no old one for a root commit).
struct DiffLinks {
    std::string repo_path;
    std::string new_commit;
    std::optional<std::string> old_commit;
};

struct ChangeList {
    std::vector<FileDiff> diffs;
    std::uint64_t files_changed = 0;
    std::uint64_t insertions = 0;
    std::uint64_t deletions = 0;
};

// The changes from `old_tree` (null: the empty tree) to `new_tree`; a comparison that fails gives none. Every
// page that numbers files compares this way, so the same two trees always give the same list.
std::vector<git::diff::TreeChange> compare_trees(git_repository* repo, git_tree* old_tree, git_tree* new_tree);

// Whether one side of a change is a tree (present, and the empty tree or an object of that kind).
bool side_is_tree(git_repository* repo, const std::optional<git::Oid>& id);

// The record of one change, each side checked in its own repository; nothing for a path that is not UTF-8
// (a rename's source path becomes "" instead) or a change with a tree on either side.
std::optional<FileChange> file_change_entry(git_repository* old_repo, git_repository* new_repo, const git::diff::TreeChange& change);
// The records of every change that gives one, in order.
std::vector<FileChange> file_changes(git_repository* repo, const std::vector<git::diff::TreeChange>& changes);

// The counts and binary flag of one file, and its rows when `rows` is set. The caller sets `path`. A side
// too large to show gives no rows, but the counts are still the file's.
FileDiff render_file_diff(const DiffSide& old_side, const DiffSide& new_side, const DiffLinks& links, bool rows);

// Every kept change rendered in order, the first with its rows and the others with their counts only; the
// totals over all of them.
ChangeList render_change_list(git_repository* repo, const std::vector<git::diff::TreeChange>& changes, const DiffLinks& links);
ChangeList render_change_list(git_repository* repo, const std::vector<FileChange>& changes, const DiffLinks& links);

// {path, lines, rows, binary, too_large, raw_href, additions, deletions}; rows as {old_label, new_label, old_href, new_href, text, kind}.
boost::json::object file_diff_value(const FileDiff& diff);
boost::json::array file_diffs_value(const std::vector<FileDiff>& diffs);

}  // namespace web::repo
