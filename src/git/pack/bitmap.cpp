#include "git/pack/bitmap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace git::pack {

namespace {

constexpr uint16_t kFullDag = 0x1;
constexpr size_t kHeader = 4 + 2 + 2 + 4 + 20;
constexpr uint32_t kMaxXor = 160;
constexpr size_t kDecodedBudgetWords = (32u << 20) / 8;

uint32_t be32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]); }
uint64_t be64(const unsigned char* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

}  // namespace

PackBitmap::~PackBitmap() {
    if (data_) munmap(const_cast<unsigned char*>(data_), size_);
}

std::unique_ptr<PackBitmap> PackBitmap::open(const PackFile& pack) {
    std::string path = pack.pack_path();
    if (!path.ends_with(".pack")) return nullptr;
    path.replace(path.size() - 5, 5, ".bitmap");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kHeader)) {
        ::close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    std::unique_ptr<PackBitmap> bm(new PackBitmap());
    bm->data_ = static_cast<const unsigned char*>(p);
    bm->size_ = static_cast<size_t>(st.st_size);
    bm->objects_ = pack.count();
    const unsigned char* d = bm->data_;
    // "BITM", version 1, options, number of commit sets, and the checksum of the pack it describes: a
    // bitmap left from an earlier pack of the same name would number other objects.
    if (std::memcmp(d, "BITM", 4) != 0 || d[4] != 0 || d[5] != 1) return nullptr;
    uint16_t flags = static_cast<uint16_t>((d[6] << 8) | d[7]);
    if (!(flags & kFullDag)) return nullptr;
    uint32_t n = be32(d + 8);
    if (std::memcmp(d + 12, pack.checksum().data(), 20) != 0) return nullptr;
    size_t at = kHeader;
    BitSet scratch;
    // The four type sets (commits, trees, blobs, tags) come first; a clone does not need them.
    for (int i = 0; i < 4; ++i) {
        size_t start = at;
        if (!bm->decode(start, scratch)) return nullptr;
        at = start + 8 + size_t(be32(d + start + 4)) * 8 + 4;
    }
    bm->entries_.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        if (at > bm->size_ || bm->size_ - at < 6 + 12) return nullptr;
        uint32_t commit = be32(d + at);
        uint32_t xor_with = d[at + 4];
        if (commit >= bm->objects_ || xor_with > i || xor_with > kMaxXor) return nullptr;
        size_t set_at = at + 6;
        size_t words = be32(d + set_at + 4);
        if (words > (bm->size_ - set_at - 12) / 8) return nullptr;
        bm->entries_.push_back({set_at, xor_with});
        bm->by_commit_.emplace(commit, i);
        at = set_at + 8 + words * 8 + 4;
    }
    return bm;
}

// Expands one compressed set: a run-length word (bit 0 the running bit, bits 1-32 how many words of it,
// bits 33-63 how many literal words follow), then those literal words, and so on.
bool PackBitmap::decode(size_t at, BitSet& out) const {
    size_t cap = (size_t(objects_) + 63) / 64;
    out.assign(cap, 0);
    if (at > size_ || size_ - at < 12) return false;
    uint32_t bits = be32(data_ + at);
    size_t words = be32(data_ + at + 4);
    if (bits > cap * 64 || words > (size_ - at - 12) / 8) return false;
    const unsigned char* w = data_ + at + 8;
    size_t i = 0, pos = 0;
    while (i < words) {
        uint64_t rlw = be64(w + i * 8);
        ++i;
        uint64_t run = (rlw >> 1) & 0xffffffffu;
        uint64_t literals = rlw >> 33;
        if (run > cap - pos) return false;
        if (rlw & 1)
            for (uint64_t k = 0; k < run; ++k) out[pos + k] = ~uint64_t{0};
        pos += run;
        if (literals > words - i || literals > cap - pos) return false;
        for (uint64_t k = 0; k < literals; ++k) out[pos++] = be64(w + (i++) * 8);
    }
    // Bits past the last object mean nothing; a set never names objects the pack does not hold.
    if (objects_ % 64 && !out.empty()) out.back() &= (uint64_t{1} << (objects_ % 64)) - 1;
    return true;
}

std::optional<BitSet> PackBitmap::reachable(uint32_t commit_index_position) {
    auto found = by_commit_.find(commit_index_position);
    if (found == by_commit_.end()) return std::nullopt;
    // Each set may be stored as its difference to an earlier one: follow the chain back to a whole set,
    // then apply the differences forward.
    std::vector<uint32_t> chain{found->second};
    while (!decoded_.contains(chain.back()) && entries_[chain.back()].xor_with != 0)
        chain.push_back(chain.back() - entries_[chain.back()].xor_with);
    BitSet acc;
    size_t k = chain.size();
    if (auto it = decoded_.find(chain.back()); it != decoded_.end()) {
        acc = it->second;
        --k;
    }
    while (k-- > 0) {
        uint32_t e = chain[k];
        BitSet set;
        if (!decode(entries_[e].at, set)) return std::nullopt;
        if (!acc.empty())
            for (size_t i = 0; i < set.size(); ++i) set[i] ^= acc[i];
        acc = std::move(set);
        // Sets met on the way are kept for the other wants of the request, within a bound.
        if (decoded_words_ + acc.size() <= kDecodedBudgetWords) {
            decoded_words_ += acc.size();
            decoded_[e] = acc;
        }
    }
    return acc;
}

BitmappedPack first_bitmapped(const PackSet& packs) {
    for (const auto& p : packs)
        if (auto bitmap = PackBitmap::open(*p)) return {p.get(), std::move(bitmap)};
    return {};
}

}  // namespace git::pack
