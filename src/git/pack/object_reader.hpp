#pragma once
// Reads objects straight out of the mapped packs for the object walk of a pack build: one reusable
// inflater and a bounded cache of delta bases, where a per-object library read would set up zlib and
// resolve the delta chain from scratch for every tree.
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "git/libgit2.hpp"
#include "git/pack/pack_files.hpp"

namespace git::pack {

struct RawObject {
    int type = 0;  // 1 commit, 2 tree, 3 blob, 4 tag
    std::shared_ptr<const std::string> data;
};

class ObjectReader {
public:
    ObjectReader(git_repository* repo, const PackSet& packs);
    ~ObjectReader();
    ObjectReader(const ObjectReader&) = delete;
    ObjectReader& operator=(const ObjectReader&) = delete;

    // The object's type and content; nothing when it cannot be read.
    std::optional<RawObject> read(const Oid& id);

    // The object's type (as read gives it), from a whole stored entry's header without inflating; 0 when
    // it cannot be read.
    int peek_type(const Oid& id);

    // The head of a commit for a walk over many of them: its content up to the end of the committer line
    // (all of it when there is no such line), in `out`, which is reused; kept out of the cache of delta
    // bases. False when the object cannot be read or is no commit.
    bool read_commit_head(const Oid& id, std::string& out);

private:
    std::optional<RawObject> read_packed(const PackFile& pack, uint64_t offset, int depth);
    bool inflate_to(const PackFile& pack, const StoredEntry& e, std::string& out);
    bool inflate_head(const PackFile& pack, const StoredEntry& e, std::string& out);

    git_repository* repo_;
    const PackSet& packs_;
    struct Z;
    std::unique_ptr<Z> z_;
    // Delta bases by (pack, offset), evicted oldest first past a byte budget.
    struct Key {
        const PackFile* pack;
        uint64_t offset;
        bool operator==(const Key& o) const { return pack == o.pack && offset == o.offset; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const { return std::hash<const void*>()(k.pack) ^ (k.offset * 0x9e3779b97f4a7c15ULL); }
    };
    std::unordered_map<Key, std::pair<RawObject, std::list<Key>::iterator>, KeyHash> cache_;
    std::list<Key> order_;
    size_t cached_bytes_ = 0;
    // The 64 KiB windows of each pack read since its pages last went back.
    struct Touched {
        const PackFile* pack;
        std::vector<uint64_t> windows;
        uint32_t fresh;
    };
    std::vector<Touched> touched_;
    void note_read(const PackFile& pack, const StoredEntry& e);
};

// Tree entries as stored: mode, name and id.
struct RawTreeEntry {
    uint32_t mode;
    std::string_view name;
    Oid id;
};
bool parse_tree(std::string_view data, std::vector<RawTreeEntry>& out);

// The tree and parents of a commit's raw content.
bool parse_commit(std::string_view data, Oid& tree, std::vector<Oid>& parents);

}  // namespace git::pack
