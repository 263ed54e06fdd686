#include "git/pack/writer.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <deque>
#include <functional>
#include <unordered_map>

#include "git/pack/bitmap.hpp"
#include "git/pack/object_marks.hpp"
#include "git/pack/object_reader.hpp"
#include "git/pack/pack_files.hpp"
#include "git/protocol/pkt_line.hpp"

namespace git::pack {

namespace {

// Buffers pack bytes into messages as large as the framing allows, hashing everything for the trailer.
class PackOutput {
public:
    PackOutput(Sink& sink, bool side_band) : sink_(sink), side_band_(side_band) {
        md_ = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md_, EVP_sha1(), nullptr);
        buf_.reserve(kChunk + 8);
        start_message();
    }
    ~PackOutput() { EVP_MD_CTX_free(md_); }

    uint64_t offset() const { return offset_; }

    bool write(std::string_view bytes) {
        EVP_DigestUpdate(md_, bytes.data(), bytes.size());
        offset_ += bytes.size();
        while (!bytes.empty()) {
            size_t room = kChunk - (buf_.size() - prefix_);
            size_t take = std::min(room, bytes.size());
            buf_.append(bytes.data(), take);
            bytes.remove_prefix(take);
            if (buf_.size() - prefix_ == kChunk && !flush()) return false;
        }
        return true;
    }

    bool finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(md_, digest, &len);
        buf_.append(reinterpret_cast<const char*>(digest), len);  // the trailer is not part of its own hash
        if (!flush()) return false;
        if (side_band_) sink_.send(std::string(protocol::kFlush));  // a lost final flush changes nothing
        return true;
    }

private:
    static constexpr size_t kChunk = protocol::kMaxSideBandData;

    void start_message() {
        buf_.clear();
        if (side_band_) {
            buf_.append("0000");
            buf_.push_back(protocol::kBandData);
        }
        prefix_ = buf_.size();
    }

    bool flush() {
        if (buf_.size() == prefix_) return true;
        if (side_band_) {
            char head[5];
            std::snprintf(head, sizeof head, "%04zx", buf_.size());
            std::memcpy(buf_.data(), head, 4);
        }
        std::string msg;
        msg.swap(buf_);
        buf_.reserve(kChunk + 8);
        bool ok = sink_.send(std::move(msg));
        start_message();
        return ok;
    }

    Sink& sink_;
    bool side_band_;
    EVP_MD_CTX* md_ = nullptr;
    std::string buf_;
    size_t prefix_ = 0;
    uint64_t offset_ = 0;
};

std::string entry_header(int type, uint64_t size) {
    std::string h;
    unsigned char c = static_cast<unsigned char>((type << 4) | (size & 15));
    size >>= 4;
    while (size) {
        h.push_back(static_cast<char>(c | 0x80));
        c = size & 0x7f;
        size >>= 7;
    }
    h.push_back(static_cast<char>(c));
    return h;
}

std::string ofs_encoding(uint64_t back) {
    char tmp[16];
    int pos = sizeof tmp - 1;
    tmp[pos] = static_cast<char>(back & 0x7f);
    while (back >>= 7) tmp[--pos] = static_cast<char>(0x80 | (--back & 0x7f));
    return std::string(tmp + pos, sizeof tmp - pos);
}

constexpr uint64_t kReleaseEvery = 4u << 20;
constexpr uint64_t kReleaseInOrder = 1u << 20;

struct Location {
    const PackFile* pack = nullptr;
    uint64_t offset = 0;
};

class Builder {
public:
    Builder(git_repository* repo, git_odb* odb, const PackSet& packs, PackOutput& out, std::function<void()> release)
        : repo_(repo), odb_(odb), packs_(packs), out_(out), release_(std::move(release)) {}

    // Takes the objects to write (repeats count once); how many distinct ones there are.
    uint32_t prepare(const std::vector<Oid>& objects) {
        state_.reserve(objects.size());
        for (const auto& id : objects) state_.emplace(id, State{});
        return static_cast<uint32_t>(state_.size());
    }

    // Writes them in this order; a repeat finds its object written already.
    bool run(const std::vector<Oid>& objects) {
        uint64_t released_at = 0;
        for (const auto& id : objects) {
            if (!emit(id, 0)) return false;
            if (out_.offset() - released_at >= kReleaseEvery) {
                release_();
                released_at = out_.offset();
            }
        }
        return true;
    }

private:
    struct State {
        bool written = false;
        bool in_progress = false;
        uint64_t out_offset = 0;
    };

    std::optional<Location> locate(const Oid& id) const {
        for (const auto& p : packs_)
            if (auto off = p->find(id)) return Location{p.get(), *off};
        return std::nullopt;
    }

    bool emit(const Oid& id, int depth) {
        State& st = state_[id];
        if (st.written) return true;
        st.in_progress = true;
        bool ok = emit_copy(id, st, depth);
        if (!ok && !failed_) ok = emit_whole(id, st);
        st.in_progress = false;
        return ok;
    }

    // Copies the stored entry. False (nothing written) when it cannot be copied and must go whole.
    bool emit_copy(const Oid& id, State& st, int depth) {
        if (depth > 10000) return false;
        auto loc = locate(id);
        if (!loc) return false;
        auto e = loc->pack->entry_at(loc->offset);
        if (!e || !loc->pack->crc_matches(loc->offset, *e)) return false;
        if (e->type >= 1 && e->type <= 4) {
            st.out_offset = out_.offset();
            if (!out_.write(loc->pack->bytes(e->offset, e->end))) return fail();
            st.written = true;
            return true;
        }
        Oid base;
        if (e->type == 6) {
            auto b = loc->pack->id_at(e->base_offset);
            if (!b) return false;
            base = *b;
        } else {
            base = e->base_id;
        }
        auto it = state_.find(base);
        if (it == state_.end() || it->second.in_progress) return false;  // base not sent: go whole
        if (!it->second.written && !emit(base, depth + 1)) return false;
        if (failed_) return false;
        uint64_t base_out = state_[base].out_offset;
        st.out_offset = out_.offset();
        std::string head = entry_header(6, e->size);
        head += ofs_encoding(st.out_offset - base_out);
        if (!out_.write(head) || !out_.write(loc->pack->bytes(e->data_offset, e->end))) return fail();
        st.written = true;
        return true;
    }

    bool emit_whole(const Oid& id, State& st) {
        git_odb_object* raw = nullptr;
        if (git_odb_read(&raw, odb_, id.ptr()) != 0) return fail();
        OdbObjectPtr obj(raw);
        int type = static_cast<int>(git_odb_object_type(obj.get()));
        const auto* data = static_cast<const Bytef*>(git_odb_object_data(obj.get()));
        size_t size = git_odb_object_size(obj.get());
        uLongf cap = compressBound(static_cast<uLong>(size));
        std::string z(cap, '\0');
        // Level 1: objects written whole are few (loose objects, deltas whose base stays home) and speed
        // matters more than a few bytes here.
        if (compress2(reinterpret_cast<Bytef*>(z.data()), &cap, data, static_cast<uLong>(size), 1) != Z_OK) return fail();
        z.resize(cap);
        st.out_offset = out_.offset();
        if (!out_.write(entry_header(type, size)) || !out_.write(z)) return fail();
        st.written = true;
        return true;
    }

    bool fail() {
        failed_ = true;
        return false;
    }

    git_repository* repo_;
    git_odb* odb_;
    const PackSet& packs_;
    PackOutput& out_;
    std::function<void()> release_;
    std::unordered_map<Oid, State, OidHash> state_;
    bool failed_ = false;
};

// Writes an object whole, freshly compressed.
bool write_whole(PackOutput& out, int type, std::string_view data) {
    uLongf cap = compressBound(static_cast<uLong>(data.size()));
    std::string z(cap, '\0');
    if (compress2(reinterpret_cast<Bytef*>(z.data()), &cap, reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                  1) != Z_OK)
        return false;
    z.resize(cap);
    return out.write(entry_header(type, data.size())) && out.write(z);
}

// The object a tag names, from the tag's content.
std::optional<Oid> tag_target(std::string_view tag) {
    if (!tag.starts_with("object ") || tag.size() < 47) return std::nullopt;
    return Oid::from_hex(tag.substr(7, 40));
}

// Writes the objects the bitmapped pack lacks, after its own: by pack and offset, so that a stored offset delta's
// base comes first; loose ones last. A stored delta stays a delta when its base is written already (from either
// side), else it goes whole. `written` holds where the bitmapped pack's chosen objects start in the output.
bool write_outside(const PackSet& packs, const PackFile* bitmapped, const ObjectMarks& marks, const std::vector<uint64_t>& written,
                   const std::vector<Oid>& outside, ObjectReader& reader, PackOutput& out) {
    struct Placed {
        size_t pack;  // packs.size() for a loose object
        uint64_t offset;
        Oid id;
    };
    std::vector<Placed> placed;
    placed.reserve(outside.size());
    for (const auto& id : outside) {
        Placed p{packs.size(), 0, id};
        for (size_t i = 0; i < packs.size(); ++i) {
            if (packs[i].get() == bitmapped) continue;
            if (auto off = packs[i]->find(id)) {
                p.pack = i;
                p.offset = *off;
                break;
            }
        }
        placed.push_back(p);
    }
    std::sort(placed.begin(), placed.end(),
              [](const Placed& a, const Placed& b) { return std::tie(a.pack, a.offset) < std::tie(b.pack, b.offset); });
    std::unordered_map<Oid, uint64_t, OidHash> at;
    auto written_at = [&](const Oid& id) -> std::optional<uint64_t> {
        if (auto pos = marks.position(id)) return bit_test(marks.bits(), *pos) ? std::optional<uint64_t>(written[*pos]) : std::nullopt;
        auto it = at.find(id);
        return it == at.end() ? std::nullopt : std::optional<uint64_t>(it->second);
    };
    for (const auto& p : placed) {
        const uint64_t here = out.offset();
        std::optional<bool> copied;  // nothing: the stored entry cannot be copied
        if (p.pack < packs.size()) {
            const PackFile& file = *packs[p.pack];
            auto e = file.entry_at(p.offset);
            if (e && file.crc_matches(p.offset, *e)) {
                if (e->type >= 1 && e->type <= 4) {
                    copied = out.write(file.bytes(e->offset, e->end));
                } else {
                    auto base = e->type == 6 ? file.id_at(e->base_offset) : std::optional<Oid>(e->base_id);
                    if (auto base_out = base ? written_at(*base) : std::nullopt)
                        copied = out.write(entry_header(6, e->size) + ofs_encoding(here - *base_out)) &&
                                 out.write(file.bytes(e->data_offset, e->end));
                }
            }
        }
        if (!copied) {
            auto obj = reader.read(p.id);
            copied = obj && write_whole(out, obj->type, *obj->data);
        }
        if (!*copied) return false;
        at.emplace(p.id, here);
    }
    return true;
}

// A request without haves or depth, from a pack with a reachability bitmap: the objects are the union of the
// wants' sets (and the tag objects on the way to them), and what lies above the bitmapped pack (pushed since it
// was made) walked down to the commits that have sets. The pack's objects are written in pack order, so that every
// stored delta's base is written before it, the others after them. When the union is the whole pack, the pack's
// own bytes go out as they are. Nothing when the bitmap cannot answer (no bitmap, an object that does not read):
// the walk does.
std::optional<std::optional<std::string>> write_from_bitmap(git_repository* repo, const SelectInput& in, bool side_band, Sink& sink) {
    if (!in.haves.empty() || !in.client_shallows.empty() || in.plan || in.wants.empty()) return std::nullopt;
    auto packs = open_packs(repo);
    auto [pack, bitmap] = first_bitmapped(packs);
    if (!pack) return std::nullopt;
    const uint32_t n = pack->count();
    ObjectMarks marks(*pack);
    std::vector<Oid> outside;  // taken objects the bitmapped pack lacks, as they were found
    ObjectReader reader(repo, packs);
    auto take = [&](const Oid& id) {
        if (marks.insert(id) && !marks.position(id)) outside.push_back(id);
    };
    // Adds the set of a commit that has one; false otherwise.
    auto add_set = [&](const Oid& id) {
        auto index_pos = pack->index_position(id);
        auto set = index_pos ? bitmap->reachable(*index_pos) : std::nullopt;
        if (!set) return false;
        marks.add(*set);
        return true;
    };
    // Wants through their tag chains to commits, trees or blobs; commits without a set of their own and trees
    // are walked below, a blob is taken as it is.
    std::deque<Oid> walk;
    std::vector<Oid> trees;
    for (const auto& w : in.wants) {
        Oid id = w;
        for (int hops = 0;; ++hops) {
            if (hops > 1000) return std::nullopt;
            if (marks.contains(id) || add_set(id)) break;
            auto obj = reader.read(id);
            if (!obj) return std::nullopt;
            if (obj->type == 1) {
                walk.push_back(id);
                break;
            }
            if (obj->type == 2) {
                trees.push_back(id);
                break;
            }
            if (obj->type == 3) {
                take(id);
                break;
            }
            if (obj->type != 4) return std::nullopt;
            auto target = tag_target(*obj->data);
            if (!target) return std::nullopt;
            take(id);
            id = *target;
        }
    }
    // History down to the commits that have sets; the snapshots of the commits passed on the way are walked
    // afterwards, skipping whatever a set already holds (a set holds everything below its objects).
    Oid tree;
    std::vector<Oid> parents;
    while (!walk.empty()) {
        if (in.stop.stop_requested()) return std::optional<std::string>(std::string(kStopped));
        Oid c = walk.front();
        walk.pop_front();
        if (marks.contains(c) || add_set(c)) continue;
        auto obj = reader.read(c);
        if (!obj || obj->type != 1 || !parse_commit(*obj->data, tree, parents)) return std::nullopt;
        take(c);
        trees.push_back(tree);
        for (const auto& p : parents) walk.push_back(p);
    }
    std::vector<Oid> listed;
    if (!mark_trees(reader, trees, marks, &listed, in.stop)) {
        if (in.stop.stop_requested()) return std::optional<std::string>(std::string(kStopped));
        return std::nullopt;
    }
    for (const auto& id : listed)
        if (!marks.position(id)) outside.push_back(id);
    if (in.include_tag) {
        auto carried = [&](const Oid& id) { return marks.contains(id); };
        auto extra = tags_to_include(repo, reader, carried, in.haves);
        if (!extra) return std::optional<std::string>(std::string(kCountFailed));
        for (const auto& t : *extra) take(t);
    }
    const BitSet& chosen = marks.bits();
    uint64_t count = outside.size();
    for (auto word : chosen) count += static_cast<uint32_t>(__builtin_popcountll(word));
    if (count > UINT32_MAX) return std::nullopt;
    std::string_view file = pack->file();
    PackOutput out(sink, side_band);
    auto failed = std::optional<std::string>(std::string(kBuildFailed));
    auto stored_count = [&] {
        const auto* h = reinterpret_cast<const unsigned char*>(file.data()) + 8;
        return (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | uint32_t(h[3]);
    };
    if (outside.empty() && count == n && file.size() >= 32 && file.substr(0, 8) == std::string_view("PACK\0\0\0\2", 8) &&
        stored_count() == n) {
        constexpr size_t kStep = 1u << 20;
        for (size_t at = 0, end = file.size() - 20; at < end; at += kStep) {
            size_t take_now = std::min(kStep, end - at);
            if (!out.write(file.substr(at, take_now))) return failed;
            pack->release(at, at + take_now);
        }
        if (!out.finish()) return failed;
        return std::optional<std::string>();
    }
    unsigned char header[12] = {'P', 'A', 'C', 'K', 0, 0, 0, 2};
    header[8] = static_cast<unsigned char>(count >> 24);
    header[9] = (count >> 16) & 0xff;
    header[10] = (count >> 8) & 0xff;
    header[11] = count & 0xff;
    if (!out.write(std::string_view(reinterpret_cast<const char*>(header), 12))) return failed;
    std::vector<uint64_t> written(n, 0);  // where each chosen object starts in the output, by pack position
    // The pack is read once, front to back: each mebibyte passed is given back at once (a delta's base lies
    // before it, written already), so no more than that of it is resident while the answer is written.
    uint64_t released = 0;
    for (uint32_t p = 0; p < n; ++p) {
        if (!bit_test(chosen, p)) continue;
        uint64_t off = pack->offset_at_pack_position(p);
        if (off - released >= kReleaseInOrder) {
            pack->release(released, off);
            released = off;
        }
        written[p] = out.offset();
        auto e = pack->entry_at(off);
        std::optional<uint32_t> base;
        if (e && e->type == 6) {
            base = pack->pack_position_of(e->base_offset);
        } else if (e && e->type == 7) {
            auto base_off = pack->find(e->base_id);
            if (base_off) base = pack->pack_position_of(*base_off);
        }
        bool ok;
        if (e && e->type >= 1 && e->type <= 4) {
            ok = out.write(pack->bytes(e->offset, e->end));
        } else if (e && base && *base < p && bit_test(chosen, *base)) {
            std::string head = entry_header(6, e->size) + ofs_encoding(written[p] - written[*base]);
            ok = out.write(head) && out.write(pack->bytes(e->data_offset, e->end));
        } else {
            // The stored delta's base stays home: the object goes whole.
            auto id = pack->id_at(off);
            auto obj = id ? reader.read(*id) : std::nullopt;
            ok = obj && write_whole(out, obj->type, *obj->data);
        }
        if (!ok) return failed;
    }
    pack->release(released, pack->file().size());
    const bool wrote = write_outside(packs, pack, marks, written, outside, reader, out);
    for (const auto& p : packs)
        if (p.get() != pack) p->release(0, p->file().size());
    if (!wrote || !out.finish()) return failed;
    return std::optional<std::string>();
}

}  // namespace

std::optional<std::string> write_pack(git_repository* repo, const std::vector<Oid>& objects_in, bool side_band, Sink& sink) {
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo) != 0) return std::string(kBuildFailed);
    OdbPtr odb(odb_raw);
    auto packs = open_packs(repo);
    PackOutput out(sink, side_band);
    // Entries are copied in traversal order, all over the packs: the pages read are given back every few
    // megabytes written (and at the end), so a large pack built from the walk does not stay resident.
    // Pages still needed are read again from the page cache.
    auto release_all = [&] {
        for (const auto& p : packs) p->release(0, p->file().size());
    };
    Builder b(repo, odb.get(), packs, out, release_all);
    unsigned char header[12] = {'P', 'A', 'C', 'K', 0, 0, 0, 2};
    uint32_t n = b.prepare(objects_in);
    header[8] = n >> 24;
    header[9] = (n >> 16) & 0xff;
    header[10] = (n >> 8) & 0xff;
    header[11] = n & 0xff;
    if (!out.write(std::string_view(reinterpret_cast<const char*>(header), 12))) return std::string(kBuildFailed);
    bool ok = b.run(objects_in) && out.finish();
    if (out.offset() >= kReleaseEvery) release_all();
    if (!ok) return std::string(kBuildFailed);
    return std::nullopt;
}

std::optional<std::string> write_pack_for(git_repository* repo, const SelectInput& in, bool side_band, Sink& sink) {
    if (auto answered = write_from_bitmap(repo, in, side_band, sink)) return *answered;
    auto objects = select_objects(repo, in);
    if (!objects) return objects.error();
    return write_pack(repo, *objects, side_band, sink);
}

}  // namespace git::pack
