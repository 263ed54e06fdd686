#pragma once
// Copying objects from one repository of this server into another without a transport: one pack of what the
// wanted objects reach, less what the receiving repository's own references already reach.
#include <expected>
#include <span>
#include <string>

#include "git/libgit2.hpp"

namespace git::utils {

// Packs the objects that `wants` reach in `from` (a commit with its whole history, trees and blobs; a wanted
// tag with what it points at) and that `to` does not already reach through its references, and moves the pack
// into `to`'s object store, data before index. Nothing else of `from` travels: objects that only its other
// references reach (hidden pull heads, tags) stay behind, and no reference of either side is written. Gives
// the failure's text, for logs only. Blocking.
std::expected<void, std::string> copy_reachable_objects(git_repository* from, git_repository* to, std::span<const Oid> wants);

}  // namespace git::utils
