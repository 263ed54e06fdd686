#include "git/pack/select.hpp"

#include <deque>
#include <unordered_map>

#include "git/pack/bitmap_select.hpp"
#include "git/pack/commit_walk.hpp"
#include "git/pack/object_reader.hpp"
#include "git/utils/revision.hpp"

namespace git::pack {

namespace {

using protocol::OidSet;

std::string not_found() { return std::string(utils::kObjectNotFound); }
std::string walk_failed() { return std::string(protocol::kWalkFailed); }
std::string count_failed() { return std::string(kCountFailed); }
std::string stopped() { return std::string(kStopped); }

// Adds every tree and blob under `root` that is neither excluded nor seen; with `out` null it only marks.
// False when a tree does not read, or when `stop` stops (the caller tells which).
bool walk_tree(ObjectReader& reader, const Oid& root, OidSet& seen, const OidSet* excluded, std::vector<Oid>* out,
               const std::stop_token& stop) {
    if ((excluded && excluded->contains(root)) || !seen.insert(root).second) return true;
    if (out) out->push_back(root);
    std::vector<Oid> stack{root};
    std::vector<RawTreeEntry> entries;
    while (!stack.empty()) {
        if (stop.stop_requested()) return false;
        Oid t = stack.back();
        stack.pop_back();
        auto obj = reader.read(t);
        if (!obj || obj->type != 2 || !parse_tree(*obj->data, entries)) return false;
        for (const auto& e : entries) {
            uint32_t kind = e.mode & 0xF000;
            bool is_tree = kind == 0x4000;
            if (!is_tree && kind != 0x8000 && kind != 0xA000) continue;  // submodule commits never travel
            if (excluded && excluded->contains(e.id)) continue;
            if (!seen.insert(e.id).second) continue;
            if (out) out->push_back(e.id);
            if (is_tree) stack.push_back(e.id);
        }
    }
    return true;
}

// Marks as held what the client holds below the snapshots at the border, walking only the paths where a sent
// snapshot and a held one differ: at each path, the trees found there in sent and in held snapshots; when
// both kinds are present, every entry of a held tree is marked held and the paths below are compared in
// turn. A path where only held trees remain is not entered: the sent trees never reach below it, so nothing
// there needs to be told apart. Objects the client holds only elsewhere in its snapshots may travel again
// (a valid pack; the client keeps one copy), in exchange for not reading every tree of the held snapshots.
bool mark_held_sparse(ObjectReader& reader, std::vector<Oid> trees, OidSet& held, const std::stop_token& stop) {
    struct Level {
        std::vector<Oid> trees;  // distinct trees at one path
    };
    std::vector<Level> pending{{std::move(trees)}};
    std::vector<RawTreeEntry> entries;
    std::unordered_map<std::string, OidSet> below;  // name -> the trees at that name, one path down
    while (!pending.empty()) {
        if (stop.stop_requested()) return false;
        Level level = std::move(pending.back());
        pending.pop_back();
        bool some_held = false, some_sent = false;
        for (const auto& t : level.trees) (held.contains(t) ? some_held : some_sent) = true;
        if (!some_held || !some_sent) continue;
        below.clear();
        for (const auto& t : level.trees) {
            auto obj = reader.read(t);
            if (!obj || obj->type != 2 || !parse_tree(*obj->data, entries)) return false;
            bool is_held = held.contains(t);
            for (const auto& e : entries) {
                uint32_t kind = e.mode & 0xF000;
                if (kind != 0x4000 && kind != 0x8000 && kind != 0xA000) continue;  // submodule commits never travel
                if (is_held) held.insert(e.id);
                if (kind == 0x4000) below[std::string(e.name)].insert(e.id);
            }
        }
        for (auto& [name, at] : below)
            if (at.size() > 1) pending.push_back({std::vector<Oid>(at.begin(), at.end())});
    }
    return true;
}

// The object a tag's content names.
std::optional<Oid> tag_object(std::string_view tag) {
    if (!tag.starts_with("object ") || tag.size() < 47) return std::nullopt;
    return Oid::from_hex(tag.substr(7, 40));
}

}  // namespace

std::optional<std::vector<Oid>> tags_to_include(git_repository* repo, ObjectReader& reader, const std::function<bool(const Oid&)>& carried,
                                                const std::vector<Oid>& haves) {
    auto refs = protocol::list_visible_refs(repo, false, {"refs/tags/"});
    if (!refs) return std::nullopt;
    OidSet held(haves.begin(), haves.end());
    OidSet added;
    std::vector<Oid> out, chain;
    for (const auto& r : *refs) {
        // A fetch that wants every tag (a clone) stops here for each of them, before reading anything.
        if (carried(r.id) || held.contains(r.id) || added.contains(r.id)) continue;
        // An old tag of a fetch that brings only new history: packed-refs tells where it ends without a read.
        if (r.recorded_peel && !carried(*r.recorded_peel)) continue;
        if (reader.peek_type(r.id) != 4) continue;  // a lightweight tag: its object travels, or not, as it is
        chain.clear();
        Oid id = r.id;
        bool ends_carried = false;
        for (int hops = 0;; ++hops) {
            if (hops > 1000) return std::nullopt;
            auto obj = reader.read(id);
            if (!obj) return std::nullopt;
            if (obj->type != 4) break;
            chain.push_back(id);
            auto target = tag_object(*obj->data);
            if (!target) return std::nullopt;
            id = *target;
            if (carried(id)) {
                ends_carried = true;  // a carried tag carries the rest of its chain
                break;
            }
        }
        if (!ends_carried) continue;
        for (const auto& t : chain)
            if (!held.contains(t) && added.insert(t).second) out.push_back(t);
    }
    return out;
}

std::expected<std::vector<Oid>, std::string> select_objects(git_repository* repo, const SelectInput& in) {
    std::vector<Oid> commits, tags, contents;
    if (in.plan && in.plan->no_objects) return commits;

    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo) != 0) return std::unexpected(not_found());
    OdbPtr odb(odb_raw);

    auto packs = open_packs(repo);
    ObjectReader reader(repo, packs);
    OidSet listed;
    std::vector<Oid> tips, loose_roots;
    std::vector<Oid> wants = in.wants;
    if (in.plan) wants.insert(wants.end(), in.plan->extra_wants.begin(), in.plan->extra_wants.end());
    for (const auto& w : wants) {
        Oid id = w;
        for (int hops = 0;; ++hops) {
            if (hops > 1000) return std::unexpected(not_found());
            size_t size = 0;
            git_object_t type = GIT_OBJECT_INVALID;
            if (git_odb_read_header(&size, &type, odb.get(), id.ptr()) != 0) return std::unexpected(not_found());
            if (type == GIT_OBJECT_TAG) {
                if (listed.insert(id).second) tags.push_back(id);
                git_tag* raw = nullptr;
                if (git_tag_lookup(&raw, repo, id.ptr()) != 0) return std::unexpected(not_found());
                TagPtr tag(raw);
                id = Oid(*git_tag_target_id(tag.get()));
                continue;
            }
            if (type == GIT_OBJECT_COMMIT) tips.push_back(id);
            else loose_roots.push_back(id);
            break;
        }
    }

    // Commits the client holds: the common haves, peeled to commits; ids the repository lacks are passed over.
    CommitCache commit_cache(reader);
    std::vector<Oid> have_commits;
    for (const auto& h : in.haves) {
        Oid id = h;
        for (int hops = 0; hops <= 1000; ++hops) {
            int type = reader.peek_type(id);
            if (type == 1) {
                have_commits.push_back(id);
                break;
            }
            if (type != 4) break;
            auto obj = reader.read(id);
            auto target = obj ? tag_object(*obj->data) : std::nullopt;
            if (!target) break;
            id = *target;
        }
    }

    OidSet commit_set;
    OidSet seen;
    bool by_bitmap = false;
    if (in.client_shallows.empty() && !in.plan && !have_commits.empty() && !tips.empty()) {
        if (auto picked = select_by_bitmap(packs, reader, commit_cache, tips, have_commits, in.stop)) {
            if (!*picked) {
                auto f = picked->error();
                return std::unexpected(f == WalkFailure::Stopped ? stopped() : f == WalkFailure::Count ? count_failed() : walk_failed());
            }
            by_bitmap = true;
            commits = std::move((*picked)->commits);
            commit_set.insert(commits.begin(), commits.end());
            contents = std::move((*picked)->contents);
            seen.insert(contents.begin(), contents.end());
        }
    }
    std::vector<Oid> edges;  // commits the client holds whose snapshots border what is sent
    OidSet client_stop(in.client_shallows.begin(), in.client_shallows.end());
    const OidSet* stops = in.plan ? &in.plan->stops : &client_stop;

    if (by_bitmap) {
        // chosen above
    } else if (!stops->empty() || !in.client_shallows.empty()) {
        // A shallow client: its history ends at its shallow commits, so what its haves reach must be walked
        // with those cut-offs rather than through the full history the server holds.
        OidSet uninteresting;
        std::deque<Oid> q;
        for (const auto& h : have_commits)
            if (uninteresting.insert(h).second) q.push_back(h);
        while (!q.empty()) {
            if (in.stop.stop_requested()) return std::unexpected(stopped());
            Oid c = q.front();
            q.pop_front();
            if (client_stop.contains(c)) continue;
            auto info = commit_cache.get(c);
            if (!info) continue;  // the client claims more than we hold; nothing to exclude below it
            for (const auto& p : info->parents)
                if (uninteresting.insert(p).second) q.push_back(p);
        }
        std::deque<Oid> w;
        for (const auto& t : tips)
            if (!uninteresting.contains(t) && commit_set.insert(t).second) w.push_back(t);
        OidSet edge_set;
        while (!w.empty()) {
            if (in.stop.stop_requested()) return std::unexpected(stopped());
            Oid c = w.front();
            w.pop_front();
            commits.push_back(c);
            if (stops->contains(c)) continue;
            auto info = commit_cache.get(c);
            if (!info) return std::unexpected(walk_failed());
            for (const auto& p : info->parents) {
                if (uninteresting.contains(p)) {
                    if (edge_set.insert(p).second) edges.push_back(p);
                } else if (commit_set.insert(p).second) {
                    w.push_back(p);
                }
            }
        }
        if (in.plan)
            for (const auto& u : in.plan->unshallow)
                if (edge_set.insert(u).second) edges.push_back(u);
    } else if (!tips.empty()) {
        auto sent = commits_to_send(commit_cache, tips, have_commits, in.stop);
        if (!sent) return std::unexpected(sent.error() == WalkFailure::Stopped ? stopped() : walk_failed());
        for (const auto& c : *sent)
            if (commit_set.insert(c).second) commits.push_back(c);
        // Only the held parents of sent commits border what travels: their snapshots are what the new trees
        // mostly share. A held commit elsewhere in history would cost a walk of its whole tree for the few
        // objects it might still share, and a client holding hundreds of references would pay that per
        // reference; those objects travel again instead, which the client takes as it does any duplicate.
        if (!have_commits.empty()) {
            OidSet edge_set;
            for (const auto& c : commits) {
                if (in.stop.stop_requested()) return std::unexpected(stopped());
                auto info = commit_cache.get(c);
                if (!info) return std::unexpected(walk_failed());
                for (const auto& p : info->parents)
                    if (!commit_set.contains(p) && edge_set.insert(p).second) edges.push_back(p);
            }
        }
    }

    // Trees and blobs the client holds through the snapshots at the border, where they meet the sent ones.
    OidSet excluded;
    for (const auto& e : edges) {
        auto info = commit_cache.get(e);
        if (info) excluded.insert(info->tree);
    }
    if (!excluded.empty()) {
        OidSet roots = excluded;
        for (const auto& c : commits) {
            auto info = commit_cache.get(c);
            if (!info) return std::unexpected(count_failed());
            roots.insert(info->tree);
        }
        if (!mark_held_sparse(reader, std::vector<Oid>(roots.begin(), roots.end()), excluded, in.stop))
            return std::unexpected(in.stop.stop_requested() ? stopped() : count_failed());
    }

    if (!by_bitmap)
        for (const auto& c : commits) {
            auto info = commit_cache.get(c);
            if (!info) return std::unexpected(count_failed());
            if (!walk_tree(reader, info->tree, seen, &excluded, &contents, in.stop))
                return std::unexpected(in.stop.stop_requested() ? stopped() : count_failed());
        }
    for (const auto& r : loose_roots) {
        size_t size = 0;
        git_object_t type = GIT_OBJECT_INVALID;
        if (git_odb_read_header(&size, &type, odb.get(), r.ptr()) != 0) return std::unexpected(count_failed());
        if (type == GIT_OBJECT_TREE) {
            if (!walk_tree(reader, r, seen, nullptr, &contents, in.stop))
                return std::unexpected(in.stop.stop_requested() ? stopped() : count_failed());
        } else if (seen.insert(r).second) {
            contents.push_back(r);
        }
    }

    if (in.include_tag) {
        auto carried = [&](const Oid& id) { return commit_set.contains(id) || listed.contains(id) || seen.contains(id); };
        auto extra = tags_to_include(repo, reader, carried, in.haves);
        if (!extra) return std::unexpected(count_failed());
        for (const auto& t : *extra)
            if (listed.insert(t).second) tags.push_back(t);
    }

    std::vector<Oid> out;
    out.reserve(commits.size() + tags.size() + contents.size());
    out.insert(out.end(), commits.begin(), commits.end());
    for (const auto& t : tags)
        if (!commit_set.contains(t)) out.push_back(t);
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

}  // namespace git::pack
