#pragma once
// Read-only listings of branches, tags and trees for the repository pages.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "git/libgit2.hpp"

namespace git::utils {

struct TaggerTime {
    int64_t seconds = 0;         // since the Unix epoch
    int32_t offset_seconds = 0;  // the tagger's UTC offset
};

struct TagInfo {
    std::string name;  // without refs/tags/
    std::optional<std::string> tagger_name;
    std::optional<TaggerTime> tagger_time;
};

enum class RefKind { Branch, Tag, Commit };

struct ResolvedRef {
    std::string name;
    std::string full_name;
    Oid commit_id;
    RefKind kind = RefKind::Branch;
};

enum class TreeEntryType { Tree, File, Link, Submodule, Other };

struct TreeEntry {
    std::string name;
    std::string path;
    std::string kind;  // "tree", "blob", "exe", "link", "commit"
    std::optional<uint64_t> size;
    std::optional<std::string> target;
    Oid id;
    TreeEntryType entry_type = TreeEntryType::Other;
};

struct PathDirectory {
    std::vector<TreeEntry> entries;
};
struct PathFile {
    std::string kind;
    std::string content;
    Oid id;
};
struct PathSubmodule {
    std::string kind;  // "commit"
    Oid id;
};
using PathView = std::variant<PathDirectory, PathFile, PathSubmodule>;

std::vector<std::string> list_branches(git_repository* repo);
std::vector<TagInfo> list_tags(git_repository* repo);
std::expected<Oid, std::string> resolve_tag(git_repository* repo, std::string_view name);
std::expected<ResolvedRef, std::string> resolve_ref_name(git_repository* repo, std::optional<std::string_view> requested,
                                                         std::string_view fallback);
std::expected<std::vector<TreeEntry>, std::string> collect_tree_entries(git_repository* repo, git_tree* tree, std::string_view dir);
std::expected<PathView, std::string> list_tree_entries(git_repository* repo, const ResolvedRef& ref, std::string_view path);

}  // namespace git::utils
