#pragma once
// Following object ids and revision texts to commits.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/libgit2.hpp"

namespace git::utils {

// The one failure text of every lookup of a branch, tag, path, commit or wanted object.
inline constexpr std::string_view kObjectNotFound = "requested object not found";

// Follows annotated tags to the first object that is not a tag: a commit gives its id, a tree or a blob gives
// nothing; an unreadable object or tag gives "requested object not found".
std::expected<std::optional<Oid>, std::string> peel_to_commit_id(git_repository* repo, const Oid& id);

// Resolves a revision text (a full reference name in practice) to the commit it designates, following
// symbolic references and annotated tags; every failure is "requested object not found".
std::expected<Oid, std::string> resolve_commit(git_repository* repo, std::string_view revision);

// What a name given by a user may designate in a repository others share: a branch or tag (short or full
// name), HEAD, or a full object id that some branch or tag reaches. Hidden pull heads, other references and
// revision syntax ("main~1", ":/text") name nothing: they would reach commits the caller was never shown.
// The object the name points at (a tag name gives the tag object), or nothing.
std::optional<Oid> resolve_visible_name(git_repository* repo, std::string_view name);

// A full object id whose commit (annotated tags followed) one of `refs` (full reference names, which need not
// be branches or tags) reaches: the id as given, or nothing. Names that do not resolve are passed over. For
// the references a caller was shown beyond the branches and tags, such as the hidden heads of their pulls.
std::optional<Oid> resolve_id_reached_from(git_repository* repo, std::string_view hex, const std::vector<std::string>& refs);

// The commit such a name designates: an annotated tag (or a chain of them) is followed to its commit, as
// a lightweight tag is; a name of a tree or a blob, or one that resolves to nothing, gives nothing.
std::optional<Oid> resolve_visible_commit(git_repository* repo, std::string_view name);

}  // namespace git::utils
