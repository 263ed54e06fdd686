/*
 * Walks trees depth first from the given roots with an explicit stack, using the caller's marks to
 * visit each object once and to skip whatever was marked before the call.
 */
#include "git/pack/object_marks.hpp"

#include "git/pack/object_reader.hpp"

namespace git::pack {

bool mark_trees(ObjectReader& reader, const std::vector<Oid>& roots, ObjectMarks& marks, std::vector<Oid>* out,
                const std::stop_token& stop) {
    std::vector<Oid> stack;
    std::vector<RawTreeEntry> entries;
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back(*it);
    while (!stack.empty()) {
        if (stop.stop_requested()) return false;
        Oid t = stack.back();
        stack.pop_back();
        // A tree can be stacked twice before it is first taken, so the mark is settled here; a
        // marked tree is skipped with everything below it.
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

}  // namespace git::pack
