#pragma once
// Read access to a repository's stored pack files (.idx version 2 and .pack), mapped into memory. A mapping
// outlives the files' removal, so a repack running beside a pack build cannot pull them away. Opened packs
// are kept between requests (the offset order of a large index costs more to build than a small fetch
// costs to answer) and shared by every request reading them: a PackFile is read-only once opened.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/libgit2.hpp"

namespace git::pack {

// One stored entry as it sits in a pack file.
struct StoredEntry {
    int type = 0;              // 1 commit, 2 tree, 3 blob, 4 tag, 6 offset delta, 7 reference delta
    uint64_t size = 0;         // inflated size from the entry header (for deltas, the delta's size)
    uint64_t offset = 0;       // where the entry starts in its pack
    uint64_t header_len = 0;   // bytes of the type-and-size header
    uint64_t data_offset = 0;  // where the zlib data starts (after any base reference)
    uint64_t end = 0;          // one past the entry's last byte
    uint64_t base_offset = 0;  // offset deltas: the base entry's offset in the same pack
    Oid base_id;               // reference deltas: the base object
};

class PackFile {
public:
    static std::unique_ptr<PackFile> open(const std::string& idx_path, const std::string& pack_path);
    // Which file a path names: a kept pack is used again only while both of its paths still name the very
    // files it mapped. The modification time is left out on purpose: git touches a pack when it finds an
    // object it was about to write already there, which changes nothing in it. While mapped, a file's inode
    // stays allocated, so its number cannot come back for another file.
    struct FileId {
        uint64_t dev = 0, ino = 0, size = 0;
        bool operator==(const FileId&) const = default;
    };
    ~PackFile();
    PackFile(const PackFile&) = delete;
    PackFile& operator=(const PackFile&) = delete;

    std::optional<uint64_t> find(const Oid& id) const;            // offset of the object's entry
    std::optional<uint32_t> index_position(const Oid& id) const;  // where the index lists the object
    uint32_t count() const { return count_; }
    Oid id_at_index(uint32_t pos) const;
    // Pack order: the objects sorted by where their entries start, as reachability bitmaps number them.
    uint64_t offset_at_pack_position(uint32_t pack_pos) const;
    std::optional<uint32_t> pack_position_of(uint64_t offset) const;
    // The whole file, the trailing checksum included, and the checksum alone.
    std::string_view file() const { return bytes(0, pack_size_); }
    std::string_view checksum() const { return bytes(pack_size_ - 20, pack_size_); }
    const std::string& pack_path() const { return pack_path_; }
    // Gives the pages of a range already sent back to the system (they are read again if touched), so that
    // streaming a large pack does not keep all of it resident.
    void release(uint64_t from, uint64_t to) const;
    const FileId& idx_id() const { return idx_id_; }
    const FileId& pack_id() const { return pack_id_; }
    std::optional<StoredEntry> entry_at(uint64_t offset) const;
    std::optional<Oid> id_at(uint64_t offset) const;  // the object whose entry starts at offset
    bool crc_matches(uint64_t offset, const StoredEntry& e) const;
    std::string_view bytes(uint64_t from, uint64_t to) const {
        return {reinterpret_cast<const char*>(pack_) + from, static_cast<size_t>(to - from)};
    }

private:
    PackFile() = default;
    void build_reverse_index() const;
    uint64_t offset_of(uint32_t pos) const;
    // Where in by_offset_ the first entry starting at or after `offset`, and after it, is.
    std::vector<uint32_t>::const_iterator first_from(uint64_t offset) const;
    std::vector<uint32_t>::const_iterator first_after(uint64_t offset) const;

    std::string pack_path_;
    FileId idx_id_, pack_id_;
    const unsigned char* idx_ = nullptr;
    size_t idx_size_ = 0;
    const unsigned char* pack_ = nullptr;
    size_t pack_size_ = 0;
    uint32_t count_ = 0;
    const unsigned char* oids_ = nullptr;
    const unsigned char* crcs_ = nullptr;
    const unsigned char* offsets32_ = nullptr;
    const unsigned char* offsets64_ = nullptr;
    size_t offsets64_count_ = 0;
    // The index positions sorted by their entries' offsets (read from the index): entry ends and offset-to-id
    // lookups. Four bytes an object, as it stays with the kept pack. Built once, on first use, by whichever
    // request gets there first; the others wait for it.
    mutable std::once_flag by_offset_once_;
    mutable std::vector<uint32_t> by_offset_;
};

using PackSet = std::vector<std::shared_ptr<const PackFile>>;

// Every pack of the repository's object store whose index can be read: the kept ones whose files are
// unchanged, the others opened afresh (and kept). Packs no longer listed are dropped from the keep.
PackSet open_packs(git_repository* repo);

// Whether the repository's own object store (its packs and loose objects) takes at most `bytes`: a bound of what
// a pack of it costs to select and write, known from file sizes alone. At most a few thousand files are looked
// at; a store of more counts as larger.
bool store_within(const std::string& repo_path, std::uint64_t bytes);

}  // namespace git::pack
