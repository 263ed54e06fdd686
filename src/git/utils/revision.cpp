#include "git/utils/revision.hpp"

namespace git::utils {

std::expected<std::optional<Oid>, std::string> peel_to_commit_id(git_repository* repo, const Oid& start) {
    Oid id = start;
    // Bounded so that a corrupt tag loop cannot spin forever.
    for (int hops = 0; hops < 1000; ++hops) {
        git_object* raw = nullptr;
        if (git_object_lookup(&raw, repo, id.ptr(), GIT_OBJECT_ANY) != 0)
            return std::unexpected(std::string(kObjectNotFound));
        ObjectPtr obj(raw);
        switch (git_object_type(obj.get())) {
            case GIT_OBJECT_COMMIT: return std::optional<Oid>(id);
            case GIT_OBJECT_TAG: id = Oid(*git_tag_target_id(reinterpret_cast<git_tag*>(obj.get()))); break;
            default: return std::optional<Oid>();
        }
    }
    return std::unexpected(std::string(kObjectNotFound));
}

std::expected<Oid, std::string> resolve_commit(git_repository* repo, std::string_view revision) {
    // Only reference names and full object ids are understood: revision syntax such as ":/text" or "@{1}"
    // would let outside input search history in ways no caller means.
    std::optional<Oid> start;
    std::string name(revision);
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, name.c_str()) == 0) {
        RefPtr ref(raw);
        git_reference* resolved_raw = nullptr;
        if (git_reference_resolve(&resolved_raw, ref.get()) != 0) return std::unexpected(std::string(kObjectNotFound));
        RefPtr resolved(resolved_raw);
        const git_oid* target = git_reference_target(resolved.get());
        if (!target) return std::unexpected(std::string(kObjectNotFound));
        start = Oid(*target);
    } else {
        start = Oid::from_hex(revision);
    }
    if (!start) return std::unexpected(std::string(kObjectNotFound));
    auto peeled = peel_to_commit_id(repo, *start);
    if (!peeled || !*peeled) return std::unexpected(std::string(kObjectNotFound));
    return **peeled;
}

}  // namespace git::utils
