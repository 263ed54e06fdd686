#include "git/pack/bitmap_select.hpp"

#include "git/pack/bitmap.hpp"
#include "git/pack/object_marks.hpp"
#include "git/pack/object_reader.hpp"
#include "git/protocol/refs.hpp"

namespace git::pack {

namespace {

// Commits of the haves' history walked one by one before the bitmap gives way to the walk by date: a pack
// whose bitmap lies far below the held references would otherwise cost a read of every held snapshot.
constexpr size_t kHeldWalkLimit = 2000;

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
    ObjectMarks marks(*pack);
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
    if (!mark_trees(reader, roots, marks, nullptr, stop)) return failed(WalkFailure::Count);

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
    if (!mark_trees(reader, roots, marks, &out.contents, stop)) return failed(WalkFailure::Count);
    return Result(std::move(out));
}

}  // namespace git::pack
