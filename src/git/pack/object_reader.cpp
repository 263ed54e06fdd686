#include "git/pack/object_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace git::pack {

namespace {
// What the walk keeps of the objects it read, for the deltas still to come against them, counting the
// bookkeeping of each kept object (map and list nodes, shared string) too: a walk over every tree of a
// history reads each tree once, newest first, and a delta's base is most often a tree read shortly before.
constexpr size_t kCacheBudget = 16u << 20;
constexpr size_t kEntryOverhead = 160;
constexpr size_t kCacheMaxObject = 1u << 20;
// A page fault maps the cached pages around the one touched as well, 64 KiB: the unit in which reads
// make a mapping resident.
constexpr unsigned kWindowShift = 16;
constexpr uint32_t kReleaseWindows = 64;  // 4 MiB brought in since the last release
constexpr uint32_t kKeepWindows = 16;     // at the end, less than 1 MiB stays for the next request

bool read_varint(std::string_view d, size_t& pos, uint64_t& v) {
    v = 0;
    int shift = 0;
    while (pos < d.size()) {
        unsigned char c = d[pos++];
        v |= uint64_t(c & 0x7f) << shift;
        if (!(c & 0x80)) return true;
        shift += 7;
        if (shift > 63) return false;
    }
    return false;
}

bool apply_delta(std::string_view base, std::string_view delta, std::string& out) {
    size_t pos = 0;
    uint64_t src_size, dst_size;
    if (!read_varint(delta, pos, src_size) || !read_varint(delta, pos, dst_size) || src_size != base.size()) return false;
    out.clear();
    out.reserve(dst_size);
    while (pos < delta.size()) {
        unsigned char op = delta[pos++];
        if (op & 0x80) {
            uint64_t off = 0, size = 0;
            for (int i = 0; i < 4; ++i)
                if (op & (1 << i)) {
                    if (pos >= delta.size()) return false;
                    off |= uint64_t(static_cast<unsigned char>(delta[pos++])) << (8 * i);
                }
            for (int i = 0; i < 3; ++i)
                if (op & (0x10 << i)) {
                    if (pos >= delta.size()) return false;
                    size |= uint64_t(static_cast<unsigned char>(delta[pos++])) << (8 * i);
                }
            if (size == 0) size = 0x10000;
            if (off + size > base.size()) return false;
            out.append(base.substr(off, size));
        } else if (op) {
            if (pos + op > delta.size()) return false;
            out.append(delta.substr(pos, op));
            pos += op;
        } else {
            return false;
        }
    }
    return out.size() == dst_size;
}
}  // namespace

struct ObjectReader::Z {
    z_stream s{};
    bool ok = false;
    Z() { ok = inflateInit(&s) == Z_OK; }
    ~Z() {
        if (ok) inflateEnd(&s);
    }
};

ObjectReader::ObjectReader(git_repository* repo, const PackSet& packs) : repo_(repo), packs_(packs), z_(std::make_unique<Z>()) {}

ObjectReader::~ObjectReader() {
    for (auto& t : touched_)
        if (t.fresh >= kKeepWindows) t.pack->release(0, t.pack->file().size());
}

void ObjectReader::note_read(const PackFile& pack, const StoredEntry& e) {
    // A walk over every tree of a history reads pages all over the packs (kept mapped between requests):
    // they are given back whenever a few megabytes were brought in, and at the end unless few were, so
    // that neither a walk nor the keep holds whole packs resident. Pages needed again come back from the
    // page cache.
    Touched* t = nullptr;
    for (auto& x : touched_)
        if (x.pack == &pack) t = &x;
    if (!t) {
        touched_.push_back({&pack, std::vector<uint64_t>(((pack.file().size() >> kWindowShift) >> 6) + 1, 0), 0});
        t = &touched_.back();
    }
    for (uint64_t w = e.offset >> kWindowShift, last = (e.end - 1) >> kWindowShift; w <= last; ++w) {
        uint64_t& word = t->windows[w >> 6];
        uint64_t bit = uint64_t{1} << (w & 63);
        if (word & bit) continue;
        word |= bit;
        if (++t->fresh >= kReleaseWindows) {
            pack.release(0, pack.file().size());
            std::fill(t->windows.begin(), t->windows.end(), 0);
            t->fresh = 0;
        }
    }
}

bool ObjectReader::inflate_to(const PackFile& pack, const StoredEntry& e, std::string& out) {
    if (!z_->ok || inflateReset(&z_->s) != Z_OK) return false;
    std::string_view in = pack.bytes(e.data_offset, e.end);
    out.resize(e.size);
    z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_->s.avail_in = static_cast<uInt>(in.size());
    z_->s.next_out = reinterpret_cast<Bytef*>(out.data());
    z_->s.avail_out = static_cast<uInt>(out.size());
    // A zero-length object still has a zlib stream to finish, which needs room for nothing.
    int rc = inflate(&z_->s, Z_FINISH);
    return rc == Z_STREAM_END && z_->s.avail_out == 0;
}

namespace {
// Whether a commit's content holds its whole committer line.
bool has_committer_line(std::string_view d) {
    size_t at = d.starts_with("committer ") ? 0 : d.find("\ncommitter ");
    return at != std::string_view::npos && d.find('\n', at + 1) != std::string_view::npos;
}
}  // namespace

bool ObjectReader::inflate_head(const PackFile& pack, const StoredEntry& e, std::string& out) {
    // The head is a few hundred bytes: inflating in small steps stops long before a long message's end.
    constexpr size_t kStep = 512;
    if (!z_->ok || inflateReset(&z_->s) != Z_OK) return false;
    std::string_view in = pack.bytes(e.data_offset, e.end);
    out.resize(e.size);
    z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_->s.avail_in = static_cast<uInt>(in.size());
    size_t done = 0;
    while (true) {
        size_t room = std::min(kStep, out.size() - done);
        z_->s.next_out = reinterpret_cast<Bytef*>(out.data() + done);
        z_->s.avail_out = static_cast<uInt>(room);
        int rc = inflate(&z_->s, Z_SYNC_FLUSH);
        done += room - z_->s.avail_out;
        if (rc == Z_STREAM_END) {
            out.resize(done);
            return done == e.size;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
        if (has_committer_line(std::string_view(out.data(), done))) {
            out.resize(done);
            return true;
        }
        if (done == out.size() || (rc == Z_BUF_ERROR && z_->s.avail_in == 0)) return false;
    }
}

bool ObjectReader::read_commit_head(const Oid& id, std::string& out) {
    for (const auto& p : packs_)
        if (auto off = p->find(id)) {
            auto e = p->entry_at(*off);
            if (!e) return false;
            if (e->type == 1) {
                note_read(*p, *e);
                return inflate_head(*p, *e, out);
            }
            break;  // stored as a delta, or another type: read it whole
        }
    auto obj = read(id);
    if (!obj || obj->type != 1) return false;
    out.assign(*obj->data);
    return true;
}

std::optional<RawObject> ObjectReader::read_packed(const PackFile& pack, uint64_t offset, int depth) {
    if (depth > 10000) return std::nullopt;
    Key key{&pack, offset};
    if (auto it = cache_.find(key); it != cache_.end()) {
        order_.splice(order_.end(), order_, it->second.second);
        return it->second.first;
    }
    auto e = pack.entry_at(offset);
    if (!e) return std::nullopt;
    note_read(pack, *e);
    RawObject obj;
    if (e->type >= 1 && e->type <= 4) {
        auto data = std::make_shared<std::string>();
        if (!inflate_to(pack, *e, *data)) return std::nullopt;
        obj = {e->type, std::move(data)};
    } else {
        std::optional<RawObject> base;
        if (e->type == 6) {
            base = read_packed(pack, e->base_offset, depth + 1);
        } else if (auto off = pack.find(e->base_id)) {
            base = read_packed(pack, *off, depth + 1);
        } else {
            base = read(e->base_id);
        }
        if (!base) return std::nullopt;
        std::string delta;
        if (!inflate_to(pack, *e, delta)) return std::nullopt;
        auto data = std::make_shared<std::string>();
        if (!apply_delta(*base->data, delta, *data)) return std::nullopt;
        obj = {base->type, std::move(data)};
    }
    if (obj.data->size() <= kCacheMaxObject) {
        order_.push_back(key);
        cache_.emplace(key, std::make_pair(obj, std::prev(order_.end())));
        cached_bytes_ += obj.data->size() + kEntryOverhead;
        while (cached_bytes_ > kCacheBudget && !order_.empty()) {
            auto old = cache_.find(order_.front());
            cached_bytes_ -= old->second.first.data->size() + kEntryOverhead;
            cache_.erase(old);
            order_.pop_front();
        }
    }
    return obj;
}

std::optional<RawObject> ObjectReader::read(const Oid& id) {
    for (const auto& p : packs_)
        if (auto off = p->find(id))
            if (auto obj = read_packed(*p, *off, 0)) return obj;
    // Loose objects and packs we could not map go through the library.
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo_) != 0) return std::nullopt;
    OdbPtr odb(odb_raw);
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb.get(), id.ptr()) != 0) return std::nullopt;
    OdbObjectPtr obj(raw);
    return RawObject{
        static_cast<int>(git_odb_object_type(obj.get())),
        std::make_shared<std::string>(static_cast<const char*>(git_odb_object_data(obj.get())), git_odb_object_size(obj.get()))};
}

int ObjectReader::peek_type(const Oid& id) {
    for (const auto& p : packs_)
        if (auto off = p->find(id)) {
            auto e = p->entry_at(*off);
            if (e && e->type >= 1 && e->type <= 4) return e->type;
            if (auto obj = read_packed(*p, *off, 0)) return obj->type;
        }
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo_) != 0) return 0;
    OdbPtr odb(odb_raw);
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb.get(), id.ptr()) != 0) return 0;
    return static_cast<int>(type);
}

bool parse_tree(std::string_view d, std::vector<RawTreeEntry>& out) {
    out.clear();
    size_t pos = 0;
    while (pos < d.size()) {
        uint32_t mode = 0;
        while (pos < d.size() && d[pos] != ' ') {
            char c = d[pos++];
            if (c < '0' || c > '7') return false;
            mode = mode * 8 + static_cast<uint32_t>(c - '0');
        }
        if (pos >= d.size()) return false;
        size_t nul = d.find('\0', ++pos);
        if (nul == std::string_view::npos || nul + 21 > d.size()) return false;
        RawTreeEntry e{mode, d.substr(pos, nul - pos), {}};
        std::memcpy(e.id.raw.id, d.data() + nul + 1, 20);
        out.push_back(e);
        pos = nul + 21;
    }
    return true;
}

bool parse_commit(std::string_view d, Oid& tree, std::vector<Oid>& parents) {
    parents.clear();
    if (!d.starts_with("tree ") || d.size() < 46) return false;
    auto t = Oid::from_hex(d.substr(5, 40));
    if (!t) return false;
    tree = *t;
    size_t pos = 46;
    while (d.substr(pos).starts_with("parent ")) {
        auto p = Oid::from_hex(d.substr(pos + 7, 40));
        if (!p) return false;
        parents.push_back(*p);
        pos += 48;
    }
    return true;
}

}  // namespace git::pack
