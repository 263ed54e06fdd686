/*
 * Maps pack and index pairs read-only and answers lookups on them: an id leads to an index
 * position by binary search, the position to an offset, and an offset back to its position through
 * an order sorted on first use. entry_at decodes the header at an offset and bounds the entry by
 * the start of the next one. open_packs lists a repository's packs and reuses mappings from a
 * table shared by the whole process under a mutex; shared pointers keep a mapping alive after the
 * table lets it go. store_within stands apart and only measures the objects directory.
 */
#include "git/pack/pack_files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <unordered_map>

namespace git::pack {

namespace {

// Index numbers are stored most significant byte first: 00 00 01 02 reads as 258.
uint32_t be32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]); }

PackFile::FileId file_id(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size)};
}

// The identity comes from the descriptor that is mapped, so it describes exactly the bytes in the mapping.
const unsigned char* map_file(const std::string& path, size_t& size, PackFile::FileId& id) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // An empty file is refused here because mmap does not accept a length of zero.
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);  // the mapping keeps the file's data alive even if a repack unlinks it
    if (p == MAP_FAILED) return nullptr;
    size = static_cast<size_t>(st.st_size);
    id = file_id(st);
    return static_cast<const unsigned char*>(p);
}

}  // namespace

PackFile::~PackFile() {
    if (idx_) munmap(const_cast<unsigned char*>(idx_), idx_size_);
    if (pack_) munmap(const_cast<unsigned char*>(pack_), pack_size_);
}

// Each early return destroys the half-filled object, whose destructor unmaps whichever of the two
// files was already mapped.
std::unique_ptr<PackFile> PackFile::open(const std::string& idx_path, const std::string& pack_path) {
    std::unique_ptr<PackFile> pf(new PackFile());
    pf->idx_ = map_file(idx_path, pf->idx_size_, pf->idx_id_);
    if (!pf->idx_) return nullptr;
    pf->pack_ = map_file(pack_path, pf->pack_size_, pf->pack_id_);
    if (!pf->pack_) return nullptr;
    pf->pack_path_ = pack_path;
    const unsigned char* p = pf->idx_;
    // Only version 2 indexes are read; objects of older packs still travel, read whole through libgit2.
    if (pf->idx_size_ < 8 + 1024 + 40 || std::memcmp(p, "\377tOc", 4) != 0 || be32(p + 4) != 2) return nullptr;
    if (pf->pack_size_ < 32 || std::memcmp(pf->pack_, "PACK", 4) != 0) return nullptr;
    const unsigned char* fanout = p + 8;
    // The fanout is cumulative: entry b counts the ids whose first byte is at most b, so entry 255
    // is the number of objects.
    pf->count_ = be32(fanout + 255 * 4);
    size_t n = pf->count_;
    // Header, fanout, ids, checksums, 4-byte offsets and two trailing hashes; 1000 objects need
    // 29072 bytes. Whatever the file holds beyond that is the table of 8-byte offsets, which is
    // how its length is found below.
    size_t need = 8 + 1024 + n * 20 + n * 4 + n * 4 + 40;
    if (pf->idx_size_ < need) return nullptr;
    pf->oids_ = fanout + 1024;
    pf->crcs_ = pf->oids_ + n * 20;
    pf->offsets32_ = pf->crcs_ + n * 4;
    pf->offsets64_ = pf->offsets32_ + n * 4;
    pf->offsets64_count_ = (pf->idx_size_ - need) / 8;
    return pf;
}

uint64_t PackFile::offset_of(uint32_t pos) const {
    uint32_t o = be32(offsets32_ + size_t(pos) * 4);
    // With the top bit clear the value is the offset itself. With it set, the rest is an index
    // into the 8-byte table: 0x80000002 reads entry 2, at bytes 16 to 23. An index past that table
    // yields UINT64_MAX, which callers treat as no offset.
    if (!(o & 0x80000000u)) return o;
    size_t i = o & 0x7fffffffu;
    if (i >= offsets64_count_) return UINT64_MAX;
    const unsigned char* q = offsets64_ + i * 8;
    return (uint64_t(be32(q)) << 32) | be32(q + 4);
}

std::optional<uint32_t> PackFile::index_position(const Oid& id) const {
    const unsigned char* fanout = idx_ + 8;
    unsigned first = id.raw.id[0];
    uint32_t lo = first == 0 ? 0 : be32(fanout + (first - 1) * 4);
    // For an id starting with 05 the search runs from fanout[4] up to fanout[5]. Capping hi at
    // count_ keeps mid inside the id table whatever the fanout says.
    uint32_t hi = std::min(be32(fanout + first * 4), count_);
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        int c = std::memcmp(oids_ + size_t(mid) * 20, id.raw.id, 20);
        if (c == 0) return mid;
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return std::nullopt;
}

std::optional<uint64_t> PackFile::find(const Oid& id) const {
    auto pos = index_position(id);
    if (!pos) return std::nullopt;
    uint64_t off = offset_of(*pos);
    if (off == UINT64_MAX) return std::nullopt;
    return off;
}

Oid PackFile::id_at_index(uint32_t pos) const {
    Oid o;
    std::memcpy(o.raw.id, oids_ + size_t(pos) * 20, 20);
    return o;
}

// pack_pos counts entries in offset order and must be below count_; it is not checked here.
uint64_t PackFile::offset_at_pack_position(uint32_t pack_pos) const {
    build_reverse_index();
    return offset_of(by_offset_[pack_pos]);
}

void PackFile::release(uint64_t from, uint64_t to) const {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // Only whole pages inside the range are given up, so from rounds up and to rounds down: with
    // 4096-byte pages, 5000 to 20000 releases 8192 to 16384. The mapping stays valid, and a later
    // read brings the pages back from the file.
    from = (from + page - 1) / page * page;
    to = std::min<uint64_t>(to, pack_size_) / page * page;
    if (from < to) madvise(const_cast<unsigned char*>(pack_) + from, to - from, MADV_DONTNEED);
}

std::optional<uint32_t> PackFile::pack_position_of(uint64_t offset) const {
    build_reverse_index();
    auto it = first_from(offset);
    if (it == by_offset_.end() || offset_of(*it) != offset) return std::nullopt;
    return static_cast<uint32_t>(it - by_offset_.begin());
}

void PackFile::build_reverse_index() const {
    // Packs are shared between requests, so several threads may ask for the order at once;
    // call_once lets one build it while the others wait. Afterwards it is only read.
    std::call_once(by_offset_once_, [this] {
        by_offset_.resize(count_);
        for (uint32_t i = 0; i < count_; ++i) by_offset_[i] = i;
        std::sort(by_offset_.begin(), by_offset_.end(), [this](uint32_t a, uint32_t b) {
            uint64_t oa = offset_of(a), ob = offset_of(b);
            return oa != ob ? oa < ob : a < b;
        });
    });
}

// Both searches need by_offset_ to be built already, so their callers run build_reverse_index
// first.
std::vector<uint32_t>::const_iterator PackFile::first_from(uint64_t offset) const {
    return std::lower_bound(by_offset_.begin(), by_offset_.end(), offset,
                            [this](uint32_t pos, uint64_t off) { return offset_of(pos) < off; });
}

std::vector<uint32_t>::const_iterator PackFile::first_after(uint64_t offset) const {
    return std::upper_bound(by_offset_.begin(), by_offset_.end(), offset,
                            [this](uint64_t off, uint32_t pos) { return off < offset_of(pos); });
}

std::optional<Oid> PackFile::id_at(uint64_t offset) const {
    build_reverse_index();
    auto it = first_from(offset);
    if (it == by_offset_.end() || offset_of(*it) != offset) return std::nullopt;
    Oid o;
    std::memcpy(o.raw.id, oids_ + size_t(*it) * 20, 20);
    return o;
}

std::optional<StoredEntry> PackFile::entry_at(uint64_t offset) const {
    build_reverse_index();
    // Entries lie between the 12-byte pack header and the 20-byte trailing hash.
    uint64_t limit = pack_size_ - 20;
    if (offset < 12 || offset >= limit) return std::nullopt;
    StoredEntry e;
    e.offset = offset;
    auto it = first_after(offset);
    e.end = it == by_offset_.end() ? limit : offset_of(*it);
    // An unresolvable offset sorts last as UINT64_MAX, so an entry followed by one gets an end
    // past the limit and is refused as well.
    if (e.end > limit || e.end <= offset) return std::nullopt;
    uint64_t p = offset;
    unsigned char c = pack_[p++];
    // The first byte holds the type in three bits and the low four bits of the size; following
    // bytes add seven bits each. 95 0a gives type 1 and size 5 + (10 << 4) = 165. The size is that
    // of the inflated data.
    e.type = (c >> 4) & 7;
    e.size = c & 15;
    int shift = 4;
    while (c & 0x80) {
        if (p >= e.end || shift > 60) return std::nullopt;
        c = pack_[p++];
        e.size |= uint64_t(c & 0x7f) << shift;
        shift += 7;
    }
    e.header_len = p - offset;
    if (e.type == 6) {
        if (p >= e.end) return std::nullopt;
        c = pack_[p++];
        // The distance back to the base has its high bits first, and one is added per continuation
        // so that no two lengths encode the same value: 7f is 127, 80 00 is 128, 81 00 is 256. The
        // bound on back keeps the shift from overflowing.
        uint64_t back = c & 0x7f;
        while (c & 0x80) {
            if (p >= e.end || back > (UINT64_MAX >> 8)) return std::nullopt;
            c = pack_[p++];
            back = ((back + 1) << 7) | (c & 0x7f);
        }
        // A distance of zero would make the entry its own base, and one beyond offset would wrap
        // around. The base therefore lies before its delta, so a chain of such entries cannot
        // loop.
        if (back == 0 || back > offset) return std::nullopt;
        e.base_offset = offset - back;
    } else if (e.type == 7) {
        if (p + 20 > e.end) return std::nullopt;
        std::memcpy(e.base_id.raw.id, pack_ + p, 20);
        p += 20;
    } else if (e.type < 1 || e.type > 4) {
        return std::nullopt;
    }
    e.data_offset = p;
    if (e.data_offset >= e.end) return std::nullopt;
    return e;
}

// The checksum covers the entry as stored, header and compressed bytes alike, so nothing is
// inflated. `e` must be the entry that starts at `offset`.
bool PackFile::crc_matches(uint64_t offset, const StoredEntry& e) const {
    build_reverse_index();
    auto found = first_from(offset);
    if (found == by_offset_.end() || offset_of(*found) != offset) return false;
    uint32_t want = be32(crcs_ + size_t(*found) * 4);
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t pos = e.offset;
    while (pos < e.end) {  // zlib's crc32 takes at most a uInt per call
        uInt chunk = static_cast<uInt>(std::min<uint64_t>(e.end - pos, 1u << 30));
        crc = crc32(crc, pack_ + pos, chunk);
        pos += chunk;
    }
    return static_cast<uint32_t>(crc) == want;
}

namespace {

// Packs kept between requests, by pack directory. A directory's entry is replaced by every listing of it, so
// packs a repack or a push removed leave it at the next request to that repository; directories left idle
// are dropped, and so are the least recently used ones past a budget, so removed packs of a repository
// nobody asks for again do not hold their disk space (a mapping keeps an unlinked file's blocks) for long.
// The budget counts objects: each kept pack holds 12 bytes per object in its offset order once built.
struct KeptDir {
    PackSet packs;
    std::chrono::steady_clock::time_point used;
    uint64_t objects = 0;
};
constexpr size_t kKeptDirs = 64;
constexpr uint64_t kKeptObjects = 8'000'000;
constexpr auto kKeptIdle = std::chrono::minutes(5);

std::mutex kept_mutex;
std::unordered_map<std::string, KeptDir> kept;

// Drops idle directories, then the least recently used ones until the budget holds (never `current`).
void trim_kept(const std::string& current, std::chrono::steady_clock::time_point now, std::vector<PackSet>& dropped) {
    uint64_t objects = 0;
    for (auto it = kept.begin(); it != kept.end();) {
        // The current directory is exempt, since its packs are about to be returned.
        if (it->first != current && now - it->second.used > kKeptIdle) {
            dropped.push_back(std::move(it->second.packs));
            it = kept.erase(it);
        } else {
            objects += it->second.objects;
            ++it;
        }
    }
    // Dropping stops as soon as both limits hold: with 5 million objects in the current directory
    // and others of 1 and 3 million, losing the 1 million one is enough if it is the older. A
    // current directory over the budget by itself stays.
    while (kept.size() > 1 && (kept.size() > kKeptDirs || objects > kKeptObjects)) {
        auto oldest = kept.end();
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (it->first != current && (oldest == kept.end() || it->second.used < oldest->second.used)) oldest = it;
        if (oldest == kept.end()) break;
        objects -= oldest->second.objects;
        dropped.push_back(std::move(oldest->second.packs));
        kept.erase(oldest);
    }
}

}  // namespace

PackSet open_packs(git_repository* repo) {
    std::string dir = (std::filesystem::path(git_repository_path(repo)) / "objects" / "pack").string();
    std::error_code ec;
    std::vector<std::filesystem::path> idxs;
    for (const auto& ent : std::filesystem::directory_iterator(dir, ec))
        if (ent.path().extension() == ".idx") idxs.push_back(ent.path());
    // Directory listings come in no fixed order; sorting gives the packs the same order on every
    // call.
    std::sort(idxs.begin(), idxs.end());

    struct Listed {
        std::string idx, pack;
        PackFile::FileId idx_id, pack_id;
        std::shared_ptr<const PackFile> file;
    };
    std::vector<Listed> listed;
    for (const auto& idx : idxs) {
        auto pack = idx;
        pack.replace_extension(".pack");
        struct stat is {
        }, ps{};
        // An index without its pack, or a pair removed since the listing, is passed over.
        if (::stat(idx.c_str(), &is) != 0 || ::stat(pack.c_str(), &ps) != 0) continue;
        listed.push_back({idx.string(), pack.string(), file_id(is), file_id(ps), nullptr});
    }
    {
        std::lock_guard lock(kept_mutex);
        // A kept mapping is reused only if path, device, inode and size agree for both files; a
        // pack replaced under the same name is opened anew.
        if (auto it = kept.find(dir); it != kept.end())
            for (auto& l : listed)
                for (const auto& k : it->second.packs)
                    if (k->pack_path() == l.pack && k->idx_id() == l.idx_id && k->pack_id() == l.pack_id) l.file = k;
    }
    // Opening (mapping and checking the index) happens outside the lock; two requests opening the same new
    // pack at once both map it, and the later listing wins the keep.
    PackSet out;
    for (auto& l : listed) {
        if (!l.file) l.file = PackFile::open(l.idx, l.pack);
        if (l.file) out.push_back(l.file);
    }
    std::vector<PackSet> dropped;  // unmapped after the lock is released
    {
        std::lock_guard lock(kept_mutex);
        auto now = std::chrono::steady_clock::now();
        // The entry is looked up again because another request may have replaced it while the lock
        // was free.
        if (auto it = kept.find(dir); it != kept.end()) {
            dropped.push_back(std::move(it->second.packs));
            kept.erase(it);
        }
        if (!out.empty()) {
            KeptDir& k = kept[dir];
            k.packs = out;
            k.used = now;
            // The old entry was erased above, so this count starts from zero and repeated listings
            // do not add up.
            for (const auto& p : out) k.objects += p->count();
        }
        trim_kept(dir, now, dropped);
    }
    return out;
}

// True when the regular files under the objects directory total at most `bytes`: with a limit of
// 1000, files of 600 and 400 still pass. A directory that cannot be opened gives false, as does a
// tree of more than 4096 entries, which bounds the time spent counting.
bool store_within(const std::string& repo_path, std::uint64_t bytes) {
    constexpr int kMostFiles = 4096;
    const std::filesystem::path objects = std::filesystem::path(repo_path) / "objects";
    std::uint64_t total = 0;
    int files = 0;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(objects, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec || ++files > kMostFiles) return false;
        struct stat st {};
        // lstat does not follow links, so a link's target adds nothing to the total. Directories
        // and links still count as entries.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        total += static_cast<std::uint64_t>(st.st_size);
        if (total > bytes) return false;
    }
    return true;
}

}  // namespace git::pack
