#pragma once
// Reading history for the repository pages: whether a commit changed a path (against its first parent), the
// entry at a path of a tree, and a commit's summary line, author and time as pages show them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "git/libgit2.hpp"

namespace git::utils {

struct PathEntry {
    Oid id;
    std::uint32_t mode = 0;
};

// The entry at `path` ("a/b/c", already normalised; empty is the root tree itself, mode 040000), or nothing.
std::optional<PathEntry> path_entry(git_repository* repo, git_tree* root, std::string_view path);

// True when the entry at `path` differs (id or mode, or present on one side only) between the commit's tree
// and its first parent's (no parent, or an unreadable one, counts as absent). The empty path: always true.
bool commit_changes_path(git_repository* repo, git_commit* commit, std::string_view path);

struct CommitText {
    std::string summary;    // first line of the message, White_Space trimmed; empty when not UTF-8
    std::string author;     // the author's name; empty when unreadable or not UTF-8
    std::int64_t time = 0;  // committer time in seconds, 0 when unreadable
};
CommitText commit_text(git_commit* commit);

}  // namespace git::utils
