#pragma once
// The objects a pack answer has taken so far, over a pack with a reachability bitmap: a bit by pack position for
// what that pack holds (so a commit's whole set joins with one union), an id for anything elsewhere (pushed since
// the pack was made, loose). Used by clones and fetches alike, so that both take from the bitmap what it covers
// and walk only what lies above it.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "git/pack/bitmap.hpp"
#include "git/pack/pack_files.hpp"
#include "git/protocol/refs.hpp"

namespace git::pack {

class ObjectReader;

class ObjectMarks {
public:
    explicit ObjectMarks(const PackFile& pack) : pack_(pack), bits_((size_t(pack.count()) + 63) / 64, 0) {}

    bool contains(const Oid& id) const {
        auto pos = position(id);
        return pos ? bit_test(bits_, *pos) : others_.contains(id);
    }
    // True when it was not marked yet.
    bool insert(const Oid& id) {
        auto pos = position(id);
        return pos ? insert_position(*pos) : others_.insert(id).second;
    }
    bool insert_position(uint32_t pos) {
        uint64_t& word = bits_[pos >> 6];
        uint64_t bit = uint64_t{1} << (pos & 63);
        if (word & bit) return false;
        word |= bit;
        return true;
    }
    void add(const BitSet& set) {
        for (size_t i = 0; i < bits_.size() && i < set.size(); ++i) bits_[i] |= set[i];
    }
    // Where the bitmapped pack holds the object, if it does.
    std::optional<uint32_t> position(const Oid& id) const {
        auto off = pack_.find(id);
        return off ? pack_.pack_position_of(*off) : std::nullopt;
    }

    const BitSet& bits() const { return bits_; }
    std::size_t others() const { return others_.size(); }

private:
    const PackFile& pack_;
    BitSet bits_;
    protocol::OidSet others_;
};

// Marks the trees and blobs below `roots` that are not marked yet, and lists them in `out` when it is given, in
// traversal order. Submodule commits are left out. False when a tree does not read or the stop was asked.
bool mark_trees(ObjectReader& reader, const std::vector<Oid>& roots, ObjectMarks& marks, std::vector<Oid>* out,
                const std::stop_token& stop);

}  // namespace git::pack
