#pragma once
// A pack's reachability bitmap (the .bitmap file beside the .pack, as `git repack -b` writes it): for
// selected commits, the set of every object reachable from them, one bit per object in pack order. With it
// a clone's object set is a union of a few bit sets instead of a walk over every tree of the history.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "git/pack/pack_files.hpp"

namespace git::pack {

// One bit per object of the pack, in pack order, least significant bit first within each word.
using BitSet = std::vector<uint64_t>;

inline bool bit_test(const BitSet& b, uint32_t i) { return (b[i >> 6] >> (i & 63)) & 1; }

class PackBitmap {
public:
    // The bitmap file of `pack`, when there is one that belongs to exactly this pack and reads cleanly.
    static std::unique_ptr<PackBitmap> open(const PackFile& pack);
    ~PackBitmap();
    PackBitmap(const PackBitmap&) = delete;
    PackBitmap& operator=(const PackBitmap&) = delete;

    // Everything reachable from the commit at this index position, when the file holds its set.
    std::optional<BitSet> reachable(uint32_t commit_index_position);

private:
    PackBitmap() = default;
    struct Entry {
        size_t at = 0;          // where its compressed set starts in the file
        uint32_t xor_with = 0;  // entries back whose set this one is stored against; 0 for none
    };
    bool decode(size_t at, BitSet& out) const;

    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
    uint32_t objects_ = 0;
    std::vector<Entry> entries_;
    std::unordered_map<uint32_t, uint32_t> by_commit_;  // index position -> entry
    std::unordered_map<uint32_t, BitSet> decoded_;      // entry -> its set, for chains of stored differences
    size_t decoded_words_ = 0;
};

// The first pack of a set whose bitmap reads, with that bitmap; `pack` is null when no pack has one.
struct BitmappedPack {
    const PackFile* pack = nullptr;
    std::unique_ptr<PackBitmap> bitmap;
};
BitmappedPack first_bitmapped(const PackSet& packs);

}  // namespace git::pack
