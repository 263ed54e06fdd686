#include "git/pack/bitmap_select.hpp"

#include "git/pack/bitmap.hpp"
#include "git/pack/object_reader.hpp"
#include "git/protocol/refs.hpp"

namespace git::pack {

namespace {

// Commits of the haves' history walked one by one before the bitmap gives way to the walk by date: a pack
// whose bitmap lies far below the held references would otherwise cost a read of every held snapshot.
constexpr size_t kHeldWalkLimit = 2000;

// Objects marked by bit where the bitmap's pack holds them, by id elsewhere.
class Marks {
public:
    explicit Marks(const PackFile& pack) : pack_(pack), bits_((size_t(pack.count()) + 63) / 64, 0) {}

    bool contains(const Oid& id) const {
        auto pos = position(id);
        return pos ? bit_test(bits_, *pos) : others_.contains(id);
    }
    // True when it was not marked yet.
    bool insert(const Oid& id) {
        auto pos = position(id);
        if (!pos) return others_.insert(id).second;
        uint64_t& word = bits_[*pos >> 6];
        uint64_t bit = uint64_t{1} << (*pos & 63);
        if (word & bit) return false;
        word |= bit;
        return true;
    }
    void add(const BitSet& set) {
        for (size_t i = 0; i < bits_.size() && i < set.size(); ++i) bits_[i] |= set[i];
    }

private:
    std::optional<uint32_t> position(const Oid& id) const {
        auto off = pack_.find(id);
        return off ? pack_.pack_position_of(*off) : std::nullopt;
    }

    const PackFile& pack_;
    BitSet bits_;
    protocol::OidSet others_;
};

// Trees and blobs below `roots` not marked yet: marked, and listed in `out` when it is given.
bool mark_trees(ObjectReader& reader, std::vector<Oid> roots, Marks& marks, std::vector<Oid>* out, const std::stop_token& stop) {
    std::vector<Oid> stack;
    std::vector<RawTreeEntry> entries;
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back(*it);
    while (!stack.empty()) {
        if (stop.stop_requested()) return false;
        Oid t = stack.back();
        stack.pop_back();
        if (!marks.insert(t)) continue;
        if (out) out->push_back(t);
        auto obj = reader.read(t);
        if (!obj || obj->type != 2 || !parse_tree(*obj->data, entries)) return false;
        for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
            uint32_t kind = e->mode & 0xF000;
            if (kind == 0x4000) {
                if (!marks.contains(e->id)) stack.push_back(e->id);
            } else if (kind == 0x8000 || kind == 0xA000) {  // submodule commits never travel
                if (marks.insert(e->id) && out) out->push_back(e->id);
            }
        }
    }
    return true;
}

}  // namespace

std::optional<std::expected<BitmapSelection, WalkFailure>> select_by_bitmap(const PackSet& packs, ObjectReader& reader,
                                                                            CommitCache& commits, const std::vector<Oid>& tips,
                                                                            const std::vector<Oid>& held, const std::stop_token& stop) {
    auto [pack, bitmap] = first_bitmapped(packs);
    if (!pack) return std::nullopt;
    using Result = std::expected<BitmapSelection, WalkFailure>;
    auto failed = [&](WalkFailure f) { return std::optional<Result>(std::unexpected(stop.stop_requested() ? WalkFailure::Stopped : f)); };

    // What the haves reach: the sets of the commits that have one, and the history between the haves and
    // those commits walked, its snapshots after it.
    Marks marks(*pack);
    std::vector<Oid> stack(held.rbegin(), held.rend()), roots;
    size_t walked = 0;
    while (!stack.empty()) {
        if (stop.stop_requested()) return failed(WalkFailure::Walk);
        Oid c = stack.back();
        stack.pop_back();
        if (marks.contains(c)) continue;
        if (auto index_pos = pack->index_position(c))
            if (auto set = bitmap->reachable(*index_pos)) {
                marks.add(*set);
                continue;
            }
        const CommitNode* node = commits.get(c);
        if (!node) continue;  // the client claims more than is stored: nothing to leave out below it
        if (++walked > kHeldWalkLimit) return std::nullopt;
        marks.insert(c);
        roots.push_back(node->tree);
        for (auto p = node->parents.rbegin(); p != node->parents.rend(); ++p) stack.push_back(*p);
    }
    if (!mark_trees(reader, std::move(roots), marks, nullptr, stop)) return failed(WalkFailure::Count);

    // What the wants reach beyond that, newest history first.
    BitmapSelection out;
    roots.clear();
    stack.assign(tips.rbegin(), tips.rend());
    while (!stack.empty()) {
        if (stop.stop_requested()) return failed(WalkFailure::Walk);
        Oid c = stack.back();
        stack.pop_back();
        if (!marks.insert(c)) continue;
        const CommitNode* node = commits.get(c);
        if (!node) return failed(WalkFailure::Walk);
        out.commits.push_back(c);
        roots.push_back(node->tree);
        for (auto p = node->parents.rbegin(); p != node->parents.rend(); ++p)
            if (!marks.contains(*p)) stack.push_back(*p);
    }
    if (!mark_trees(reader, std::move(roots), marks, &out.contents, stop)) return failed(WalkFailure::Count);
    return Result(std::move(out));
}

}  // namespace git::pack
