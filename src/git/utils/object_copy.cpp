#include "git/utils/object_copy.hpp"

#include <filesystem>
#include <vector>

#include "git/protocol/quarantine.hpp"

namespace git::utils {

namespace {

namespace fs = std::filesystem;
using PackbuilderPtr = std::unique_ptr<git_packbuilder, Freer<git_packbuilder, git_packbuilder_free>>;

OdbPtr odb_of(git_repository* repo) {
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repo) != 0) return nullptr;
    return OdbPtr(raw);
}

struct Hiding {
    git_revwalk* walk;
    git_odb* from_odb;
};

// Leaves out of the walk every commit a reference of the receiving repository reaches, as far as the sending
// one has it too: that history is there already, and the trees of those commits mark what needs no sending.
// A reference that cannot be peeled only makes the pack larger.
int hide_reached(git_reference* ref_raw, void* payload) {
    RefPtr ref(ref_raw);
    auto* h = static_cast<Hiding*>(payload);
    git_object* peeled_raw = nullptr;
    if (git_reference_peel(&peeled_raw, ref.get(), GIT_OBJECT_COMMIT) != 0) return 0;
    ObjectPtr peeled(peeled_raw);
    const git_oid* id = git_object_id(peeled.get());
    if (git_odb_exists(h->from_odb, id) == 1) git_revwalk_hide(h->walk, id);
    return 0;
}

}  // namespace

std::expected<void, std::string> copy_reachable_objects(git_repository* from, git_repository* to, std::span<const Oid> wants) {
    auto from_odb = odb_of(from);
    auto to_odb = odb_of(to);
    if (!from_odb || !to_odb) return std::unexpected(last_error_text());
    std::vector<Oid> missing;
    for (const auto& id : wants)
        if (git_odb_exists(to_odb.get(), id.ptr()) != 1) missing.push_back(id);
    if (missing.empty()) return {};

    git_packbuilder* pb_raw = nullptr;
    if (git_packbuilder_new(&pb_raw, from) != 0) return std::unexpected(last_error_text());
    PackbuilderPtr pb(pb_raw);
    git_revwalk* walk_raw = nullptr;
    if (git_revwalk_new(&walk_raw, from) != 0) return std::unexpected(last_error_text());
    RevwalkPtr walk(walk_raw);
    bool any_commit = false;
    for (const auto& id : missing) {
        git_object* obj_raw = nullptr;
        if (git_object_lookup(&obj_raw, from, id.ptr(), GIT_OBJECT_ANY) != 0) return std::unexpected(last_error_text());
        ObjectPtr obj(obj_raw);
        if (git_object_type(obj.get()) != GIT_OBJECT_COMMIT && git_packbuilder_insert_recur(pb.get(), id.ptr(), nullptr) != 0)
            return std::unexpected(last_error_text());
        git_object* commit_raw = nullptr;
        if (git_object_peel(&commit_raw, obj.get(), GIT_OBJECT_COMMIT) != 0) continue;  // a tree, a blob or a tag of one
        ObjectPtr commit(commit_raw);
        if (git_revwalk_push(walk.get(), git_object_id(commit.get())) != 0) return std::unexpected(last_error_text());
        any_commit = true;
    }
    if (any_commit) {
        Hiding hiding{walk.get(), from_odb.get()};
        git_reference_foreach(to, hide_reached, &hiding);
        if (git_packbuilder_insert_walk(pb.get(), walk.get()) != 0) return std::unexpected(last_error_text());
    }
    if (git_packbuilder_object_count(pb.get()) == 0) return {};

    // Written aside first, then moved in data before index, as a push's pack is: a reader of the target never
    // meets an index whose data is not there yet.
    fs::path objects = fs::path(git_repository_path(to)) / "objects";
    auto quarantine = protocol::v1::make_quarantine(objects);
    if (!quarantine) return std::unexpected(quarantine.error());
    fs::path pack_dir = quarantine->dir() / "pack";
    if (git_packbuilder_write(pb.get(), pack_dir.c_str(), 0, nullptr, nullptr) != 0) return std::unexpected(last_error_text());
    std::string name = std::string("pack-") + git_packbuilder_name(pb.get());
    quarantine->set_written(pack_dir / (name + ".pack"), pack_dir / (name + ".idx"));
    if (auto err = protocol::v1::move_pack_into_store(*quarantine, objects)) return std::unexpected(*err);
    return {};
}

}  // namespace git::utils
