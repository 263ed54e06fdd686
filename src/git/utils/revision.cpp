/*
 * Turns reference names and object ids into commits through libgit2. peel_to_commit_id is the
 * shared step that follows annotated tags, and direct_target reads where a reference ends without
 * peeling. resolve_commit accepts whatever reference the repository holds, while the visible
 * lookups accept only HEAD, branches, tags and ids reached from them. For an id, the caller's
 * object is peeled and then compared with a list of tip commits, gathered from the branches and
 * tags or from names passed in.
 */
#include "git/utils/revision.hpp"

#include <vector>

namespace git::utils {

// The result has two layers: an error for an object that cannot be read, and an empty optional for
// a tree or blob, so callers test both. With a tag pointing at a tag pointing at commit C, two
// rounds replace `id` and the third returns C.
std::expected<std::optional<Oid>, std::string> peel_to_commit_id(git_repository* repo, const Oid& start) {
    Oid id = start;
    // Bounded so that a corrupt tag loop cannot spin forever.
    for (int hops = 0; hops < 1000; ++hops) {
        git_object* raw = nullptr;
        if (git_object_lookup(&raw, repo, id.ptr(), GIT_OBJECT_ANY) != 0) return std::unexpected(std::string(kObjectNotFound));
        ObjectPtr obj(raw);
        switch (git_object_type(obj.get())) {
            case GIT_OBJECT_COMMIT: return std::optional<Oid>(id);
            // git_tag_target_id points into the tag object, so the new id is built while `obj`
            // still holds it.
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
    // The text is tried as a reference first. A lookup that fails for whatever reason, an
    // ill-formed name included, falls through to the hex reading.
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

namespace {

// Symbolic references are followed but tags are not peeled: for an annotated tag this is the tag
// object's own id.
std::optional<Oid> direct_target(git_repository* repo, const std::string& full_name) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, full_name.c_str()) != 0) return std::nullopt;
    RefPtr ref(raw);
    git_reference* resolved_raw = nullptr;
    if (git_reference_resolve(&resolved_raw, ref.get()) != 0) return std::nullopt;
    RefPtr resolved(resolved_raw);
    const git_oid* target = git_reference_target(resolved.get());
    if (!target) return std::nullopt;
    return Oid(*target);
}

// The call's return code and the flag it fills are separate answers; the name passes only when
// both are good.
bool valid_name(const std::string& full_name) {
    int valid = 0;
    return git_reference_name_is_valid(&valid, full_name.c_str()) == 0 && valid == 1;
}

// The commits every branch and tag points at, tags peeled.
std::vector<git_oid> visible_tips(git_repository* repo) {
    std::vector<git_oid> tips;
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_glob_new(&raw, repo, "refs/*") != 0) return tips;
    RefIterPtr it(raw);
    git_reference* ref_raw = nullptr;
    // The loop ends on the first nonzero code, whether that is the end of the references or an
    // error, and the tips found so far are kept.
    while (git_reference_next(&ref_raw, it.get()) == 0) {
        RefPtr ref(ref_raw);
        std::string_view name = git_reference_name(ref.get());
        if (!name.starts_with("refs/heads/") && !name.starts_with("refs/tags/")) continue;
        auto target = direct_target(repo, std::string(name));
        if (!target) continue;
        auto peeled = peel_to_commit_id(repo, *target);
        // Tags that lead to a tree or blob add no tip. Two references on one commit add it twice,
        // which does not change the reachability answer.
        if (peeled && *peeled) tips.push_back(*(*peeled)->ptr());
    }
    return tips;
}

}  // namespace

std::optional<Oid> resolve_visible_name(git_repository* repo, std::string_view name) {
    // The name later goes to libgit2 as a C string, which stops at the first NUL: "main" followed
    // by NUL and more text would otherwise be looked up as "main".
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    // A text that reads as an id is settled here and is never tried as a branch or tag name.
    if (auto id = Oid::from_hex(name)) {
        auto commit = peel_to_commit_id(repo, *id);
        if (!commit || !*commit) return std::nullopt;
        auto tips = visible_tips(repo);
        // Comparing with the tips first spares the history walk for an id that is itself a tip.
        // What comes back is `id` as given, so a tag object's id is not swapped for its commit's.
        for (const auto& tip : tips)
            if (git_oid_equal(&tip, (*commit)->ptr())) return id;
        if (tips.empty()) return std::nullopt;
        // Only 1 means reachable; a negative error code is treated like 0 and the id is refused.
        if (git_graph_reachable_from_any(repo, (*commit)->ptr(), tips.data(), tips.size()) == 1) return id;
        return std::nullopt;
    }
    std::string text(name);
    if (text == "HEAD") return direct_target(repo, text);
    if (text.starts_with("refs/")) {
        // Full names outside branches and tags stop here, and are not retried below as short names
        // under refs/heads/.
        if (!text.starts_with("refs/heads/") && !text.starts_with("refs/tags/")) return std::nullopt;
        if (!valid_name(text)) return std::nullopt;
        return direct_target(repo, text);
    }
    // Branches come before tags, so when both hold "v1" the branch wins. A text such as "main~1"
    // makes an invalid name and ends the search at the first prefix.
    for (const char* prefix : {"refs/heads/", "refs/tags/"}) {
        std::string full = prefix + text;
        if (!valid_name(full)) return std::nullopt;
        if (auto id = direct_target(repo, full)) return id;
    }
    return std::nullopt;
}

std::optional<Oid> resolve_id_reached_from(git_repository* repo, std::string_view hex, const std::vector<std::string>& refs) {
    auto id = Oid::from_hex(hex);
    if (!id || refs.empty()) return std::nullopt;
    auto commit = peel_to_commit_id(repo, *id);
    if (!commit || !*commit) return std::nullopt;
    std::vector<git_oid> tips;
    tips.reserve(refs.size());
    for (const auto& name : refs) {
        if (!valid_name(name)) continue;
        auto target = direct_target(repo, name);
        if (!target) continue;
        auto peeled = peel_to_commit_id(repo, *target);
        if (!peeled || !*peeled) continue;
        // A match returns at once, leaving the remaining references unread; otherwise the tip is
        // kept for the single graph query after the loop.
        if (git_oid_equal((*peeled)->ptr(), (*commit)->ptr())) return id;
        tips.push_back(*(*peeled)->ptr());
    }
    if (tips.empty()) return std::nullopt;
    if (git_graph_reachable_from_any(repo, (*commit)->ptr(), tips.data(), tips.size()) == 1) return id;
    return std::nullopt;
}

std::optional<Oid> resolve_visible_commit(git_repository* repo, std::string_view name) {
    auto named = resolve_visible_name(repo, name);
    if (!named) return std::nullopt;
    // The visible name may stand for a tag object, a tree or a blob, so it is peeled here before
    // it counts as a commit.
    auto commit = peel_to_commit_id(repo, *named);
    if (!commit || !*commit) return std::nullopt;
    return **commit;
}

}  // namespace git::utils
