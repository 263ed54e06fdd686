#pragma once
// What a fetch with haves sends, answered with the pack's reachability bitmap: the objects the wants reach
// less the objects the haves reach, both exact. The bitmap stands in for the held history below its commits,
// so a client holding hundreds of references costs a union of bit sets, not a walk of their history.
#include <expected>
#include <optional>
#include <stop_token>
#include <vector>

#include "git/libgit2.hpp"
#include "git/pack/commit_walk.hpp"
#include "git/pack/pack_files.hpp"

namespace git::pack {

class ObjectReader;

struct BitmapSelection {
    std::vector<Oid> commits;   // the commits to send
    std::vector<Oid> contents;  // their trees and blobs the client lacks, each once, in traversal order
};

// Nothing when no pack carries a bitmap that reads, or when the haves lie more than a few thousand commits
// above the commits with sets; the walk then decides. `tips` are commits; `held` the
// client's commits (ids the repository lacks left out). Objects outside the bitmap's pack are held or sent
// by their ids. A tip or a commit below it that does not read fails with WalkFailure::Walk, a tree that
// does not read with WalkFailure::Count.
std::optional<std::expected<BitmapSelection, WalkFailure>> select_by_bitmap(const PackSet& packs, ObjectReader& reader,
                                                                            CommitCache& commits, const std::vector<Oid>& tips,
                                                                            const std::vector<Oid>& held, const std::stop_token& stop);

}  // namespace git::pack
