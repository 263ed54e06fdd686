#pragma once
// Revisions and commits as the history pages read them: names and ids from a URL resolved only to what the
// repository's branches and tags show, commits and trees loaded with the pages' not-found texts, and the
// parts of a commit a page displays (title and body, author, committer time, parents). Synchronous Git
// reads: callers run them on the blocking pool.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/libgit2.hpp"
#include "web/error.hpp"

namespace web::repo {

// The object a branch, tag or HEAD name, or an object id (whole, or abbreviated to at least 4 digits that no
// other object shares) that a branch or tag reaches, names: a tag name gives the tag object. Nothing for
// anything else.
std::optional<git::Oid> resolve_visible_object(git_repository* repo, std::string_view revision);

// A branch, tag or HEAD name, or an object id (whole, or abbreviated to at least 4 digits that no other
// object shares) that a branch or tag reaches; a tag is followed to its commit. Anything else (revision
// syntax, hidden pull heads, trees and blobs) is NotFound "repo_commit".
std::expected<git::Oid, WebError> resolve_commit(git_repository* repo, std::string_view revision);

// resolve_commit, and besides a whole commit id (40 hexadecimal digits) that one of `pull_heads` reaches (the
// hidden heads of pulls the viewer may see), as visible_commit_id takes it.
std::expected<git::Oid, WebError> resolve_commit(git_repository* repo, std::string_view revision,
                                                 const std::vector<std::string>& pull_heads);

// A commit id as a URL gives it: exactly 40 hexadecimal digits (either case) of a commit that a branch or tag
// reaches, or one of `pull_heads` (the hidden heads of pulls the viewer may see); otherwise NotFound
// "repo_commit".
std::expected<git::Oid, WebError> visible_commit_id(git_repository* repo, std::string_view oid_text,
                                                    const std::vector<std::string>& pull_heads = {});

// Whether `oid_text` is a whole id that no branch or tag reaches but that hidden pull heads might: only then
// are the pulls the viewer sees worth reading.
bool wants_pull_heads(git_repository* repo, std::string_view oid_text);

// The commit `id` names; NotFound "repo_commit" when it is missing or another kind of object.
std::expected<git::CommitPtr, WebError> commit_tree(git_repository* repo, const git::Oid& id);
// The commit's tree; NotFound "repo_tree" when it cannot be read.
std::expected<git::TreePtr, WebError> commit_root_tree(git_commit* commit);
// The first parent's tree, or null (a root commit, or a parent or tree that cannot be read).
git::TreePtr first_parent_tree(git_commit* commit);
// The first parent's id in 40 lower-case digits, when the commit names one.
std::optional<std::string> first_parent_hex(git_commit* commit);

// The message after the header block, as stored ("" when there is none).
std::string_view commit_message(git_commit* commit);
// The committer line's seconds, when there is such a line and its time reads.
std::optional<std::int64_t> committer_seconds(git_commit* commit);
// format_git_time of the committer time, or "".
std::string committed_at_text(git_commit* commit);

struct CommitHeadline {
    std::string title;                // first line of the trimmed message
    std::optional<std::string> body;  // the later lines, trimmed; none when empty or equal to the title
};
// The message read as UTF-8 (not UTF-8: empty), trimmed, split into its title and body.
CommitHeadline commit_headline(git_commit* commit);

struct CommitAuthor {
    std::string name;   // trimmed; "" when missing or not UTF-8
    std::string email;  // likewise
};
CommitAuthor commit_author(git_commit* commit);

// The parents' ids in the commit's order, 40 lower-case digits each.
std::vector<std::string> parent_ids(git_commit* commit);

}  // namespace web::repo
