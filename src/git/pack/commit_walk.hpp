#pragma once
// The commits a fetch sends: those the wants reach and the haves do not, found by a walk in commit-date
// order over the mapped packs.
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "git/libgit2.hpp"

namespace git::pack {

class ObjectReader;

struct CommitNode {
    Oid tree;
    std::vector<Oid> parents;
    int64_t date = 0;  // the committer's time; 0 when the line does not read
};

// Commits read once for the whole pack build: the walk, the border and the tree walk all ask for the same ones.
class CommitCache {
public:
    explicit CommitCache(ObjectReader& reader) : reader_(reader) {}
    // Nothing when the object is missing or not a commit.
    const CommitNode* get(const Oid& id);

private:
    ObjectReader& reader_;
    std::unordered_map<Oid, CommitNode, OidHash> nodes_;
    std::unordered_map<Oid, bool, OidHash> missing_;
    std::string head_;  // the commit being read
};

enum class WalkFailure { Walk, Count, Stopped };

// The commits reachable from `tips` and not from `held`, newest first. The walk takes commits by date and
// ends once every commit still queued is held, plus a few more, so that a held commit whose clock ran ahead
// of its children's still marks them; a history whose dates lie further than that may send a held commit
// again, which the client takes as it takes any duplicate. A held commit that does not read is passed over
// (the client claims more than is stored); a tip or a commit below one that does not read fails the walk.
std::expected<std::vector<Oid>, WalkFailure> commits_to_send(CommitCache& commits, const std::vector<Oid>& tips,
                                                             const std::vector<Oid>& held, const std::stop_token& stop);

// The committer time of a commit's raw content, 0 when its committer line does not read.
int64_t commit_date(std::string_view data);

}  // namespace git::pack
