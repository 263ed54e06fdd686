#pragma once
// A comparison of two trees of one repository as changed-file records: each file's own unified diff with
// its line counts, and the short stat text over a list of them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "git/libgit2.hpp"

namespace git::diff {

// One change between two trees, as the tree comparison reports it. Paths are the stored bytes.
struct TreeChange {
    enum class Kind { Added, Deleted, Modified, Renamed, Copied };
    Kind kind = Kind::Modified;
    std::string old_path;
    std::string new_path;
    std::optional<Oid> old_id;   // absent for an addition
    std::optional<Oid> new_id;   // absent for a deletion
    std::uint32_t old_mode = 0;  // the tree entry's mode (0100644, 0100755, 0120000, 0160000); 0 when absent
    std::uint32_t new_mode = 0;
    int similarity = 0;  // percent, for a rename or a copy
};

// One changed file.
struct DiffFileEntry {
    std::string path;                     // after the change; for a deletion, before it
    std::string diff;                     // as `git diff --full-index` writes it, so that `git apply` takes it back
    std::optional<std::string> old_path;  // absent for an added file
    std::optional<std::string> new_path;  // absent for a deleted file
    std::uint64_t additions = 0;
    std::uint64_t deletions = 0;
    bool binary = false;
};

// True when `id` names a tree: the empty tree's well-known id without a lookup, else what the object header
// says. An absent id or one the object database cannot read (a submodule's commit) is no tree.
bool is_tree_object(git_repository* repo, const std::optional<Oid>& id);

// The bytes of the blob `id` names; an absent id, a missing object or one that is not a blob is empty.
std::string blob_bytes(git_repository* repo, const std::optional<Oid>& id);

// The commit with this id; an object of another kind (an annotated tag included) or none is an error.
std::expected<CommitPtr, std::string> find_commit(git_repository* repo, const Oid& id);

// The changes from `old_tree` (null: the empty tree) to `new_tree`, with renames paired up, in the order
// the comparison gives them.
std::expected<std::vector<TreeChange>, std::string> tree_changes(git_repository* repo, git_tree* old_tree, git_tree* new_tree);

// The record of one change, or nothing for a directory entry, a path outside `filter` (one file or one
// directory, without a trailing "/"), or an added or deleted path that is not UTF-8.
std::optional<DiffFileEntry> file_diff_entry(git_repository* repo, const TreeChange& change, const std::optional<std::string>& filter);

// The records of the changes, in their order (but a path's deletion before its addition, as git writes a
// change of type), leaving out those `file_diff_entry` gives nothing for.
std::vector<DiffFileEntry> collect_file_diffs(git_repository* repo, const std::vector<TreeChange>& changes,
                                              const std::optional<std::string>& filter);

// One line per entry (" path | n +++--" or " path | binary"), then the totals line; empty for no entries.
std::string diff_stat(const std::vector<DiffFileEntry>& entries);

}  // namespace git::diff
