#pragma once
// Creating a repository's bare directory and keeping HEAD on its default branch.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "git/libgit2.hpp"

namespace git::utils {

struct HeadSyncError {
    enum class Kind { InvalidDefaultBranch, OpenRepo, ReadHead, UpdateHead };
    Kind kind;
    std::string detail;  // the cause's message, for logs only
    // The cause as the library gave it (its return code and error class), when the library refused; none for
    // InvalidDefaultBranch and for a cause of this code's own (HEAD changed under the edit).
    struct LibraryCause {
        int code = 0;
        int klass = 0;
    };
    std::optional<LibraryCause> library;
    // HEAD did not move because this server's lease is not renewed (UpdateHead).
    bool unleased = false;
};

// The error's debug text, as a log line carries it: the bare variant name for InvalidDefaultBranch; for the
// others the structure form, the variant name and in braces `source`, a colon and the cause's own debug text:
// the library's error as `Error { code: <code>, klass: <class>, message: "<message>" }`, or a cause of this
// code's own as its quoted message.
std::string debug_text(const HeadSyncError& e);

struct RepoInitError {
    enum class Kind { InvalidDefaultBranch, OpenRepo, ReadHead, UpdateHead, CreateRepoDirectory, InitBareRepo };
    Kind kind;
    std::string detail;
    bool unleased = false;  // as HeadSyncError's
};

struct PreviousHead {
    bool symbolic = true;
    std::string value;  // the target reference name, or the detached object id in hex
};

struct HeadUpdate {
    PreviousHead previous;
    std::string target;  // refs/heads/<branch>
    bool changed = false;
};

// refs/heads/<name> when `name` follows the branch name rule of every face (core::ref_name).
std::optional<std::string> validate_branch_name(std::string_view name);

// Writes the "core" section of a bare repository just created: repositoryformatversion, filemode, bare,
// logallrefupdates (false: no reference log is begun), symlinks, ignorecase and precomposeunicode, in this
// order, each file-system setting as the library probed it at creation (its own default where it wrote
// none). Used for every repository the server creates, forks included. The file is replaced whole under its
// lock: a reader sees the library's file or this one, never one without its keys. On failure (the lock held
// by another writer, a full disk) the file is as it was and the reason, for logs, comes back.
std::expected<void, std::string> write_core_config(git_repository* repo);

// Creates (or reuses) the bare repository in `repo_dir` and points HEAD at the default branch.
std::expected<HeadUpdate, RepoInitError> init_bare_repo(const std::string& repo_dir, std::string_view default_branch);

std::expected<HeadUpdate, HeadSyncError> set_head(git_repository* repo, std::string_view branch);

// Opens the repository in `repo_dir` and points HEAD at `default_branch`.
std::expected<HeadUpdate, HeadSyncError> set_default_branch(const std::string& repo_dir, std::string_view default_branch);

// Whether refs/heads/<branch> exists; any name the library can look up counts, also one the rule above refuses.
bool branch_exists(git_repository* repo, std::string_view branch);

}  // namespace git::utils
