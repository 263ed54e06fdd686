#include "git/protocol/refs.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "base/unicode.hpp"
#include "git/protocol/ref_files.hpp"
#include "git/protocol/text.hpp"
#include "git/utils/revision.hpp"

namespace git::protocol {

namespace {

bool visible_name(std::string_view name) {
    return (name.starts_with("refs/heads/") || name.starts_with("refs/tags/")) && base::unicode::is_valid_utf8(name);
}

constexpr std::string_view kVisibleRoots[] = {"refs/heads/", "refs/tags/"};

// The prefixes that select, among the names asked for (all when none are), the visible ones: only the
// directories that may hold them are read.
std::vector<std::string> visible_prefixes(const std::vector<std::string>& asked) {
    std::vector<std::string> out;
    if (asked.empty()) {
        for (auto r : kVisibleRoots) out.emplace_back(r);
        return out;
    }
    for (const auto& p : asked) {
        for (auto r : kVisibleRoots) {
            if (p.starts_with(r)) {
                out.push_back(p);
                break;
            }
            if (r.starts_with(p)) out.emplace_back(r);
        }
    }
    return out;
}

// The object at the end of a reference's tag chain, as the library peels a reference: from the peeled id
// packed-refs records when there is one. Nothing when an object on the way is missing.
std::optional<Oid> peel_record(git_repository* repo, const RefRecord& r) {
    const Oid& start = r.packed_peel && !r.packed_peel->is_zero() ? *r.packed_peel : r.id;
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repo, start.ptr(), GIT_OBJECT_ANY) != 0) return std::nullopt;
    ObjectPtr obj(raw);
    if (git_object_type(obj.get()) != GIT_OBJECT_TAG) return Oid(*git_object_id(obj.get()));
    git_object* peeled_raw = nullptr;
    if (git_object_peel(&peeled_raw, obj.get(), GIT_OBJECT_ANY) != 0) return std::nullopt;
    ObjectPtr peeled(peeled_raw);
    return Oid(*git_object_id(peeled.get()));
}

bool walk_visible(git_repository* repo, const std::vector<std::string>& prefixes, const std::function<bool(const RefRecord&)>& visit) {
    const char* common = git_repository_commondir(repo);
    if (!common) return false;
    return walk_refs(common, visible_prefixes(prefixes), [&](const RefRecord& r) {
        if (!visible_name(r.name)) return true;
        return visit(r);
    });
}

}  // namespace

namespace {

// Up to this many lookups, scanning the references costs less than indexing them.
constexpr std::size_t kScannedLookups = 16;

}  // namespace

VisibleRefIndex::VisibleRefIndex(const std::vector<VisibleRef>& refs, std::size_t lookups) : refs_(refs) {
    if (lookups <= kScannedLookups) return;
    by_name_.reserve(refs.size());
    for (const auto& r : refs) by_name_.emplace(r.name, &r);
}

const VisibleRef* VisibleRefIndex::find(std::string_view name) const {
    if (by_name_.empty()) {
        for (const auto& r : refs_)
            if (r.name == name) return &r;
        return nullptr;
    }
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

std::optional<std::vector<VisibleRef>> list_visible_refs(git_repository* repo, bool peeled, const std::vector<std::string>& prefixes) {
    std::vector<VisibleRef> out;
    bool ok = walk_visible(repo, prefixes, [&](const RefRecord& r) {
        Oid id = r.id;
        std::optional<Oid> recorded;
        if (peeled) {
            auto p = peel_record(repo, r);
            if (!p) return true;
            id = *p;
        } else if (r.packed_peel && !r.packed_peel->is_zero()) {
            recorded = r.packed_peel;
        }
        out.push_back({std::string(r.name), id, recorded});
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

void sort_refs(std::vector<VisibleRef>& refs) {
    std::stable_sort(refs.begin(), refs.end(), [](const VisibleRef& a, const VisibleRef& b) { return a.name < b.name; });
}

bool odb_contains(git_repository* repo, const Oid& id) {
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repo) != 0) return false;
    OdbPtr odb(raw);
    return git_odb_exists(odb.get(), id.ptr()) == 1;
}

namespace {

// The objects a reference reaches without a history walk: its target and, through annotated tags, every
// object of the tag chain down to the first that is not a tag. Nothing when the chain cannot be read, as a
// broken reference does not make the others unfetchable.
struct RefChain {
    std::vector<Oid> objects;
    std::optional<Oid> commit;  // the end of the chain when it is a commit
};

std::optional<RefChain> follow_tag_chain(git_odb* odb, git_repository* repo, const Oid& start) {
    RefChain chain;
    Oid id = start;
    // Bounded so that a corrupt tag loop cannot spin forever.
    for (int hops = 0; hops < 1000; ++hops) {
        chain.objects.push_back(id);
        size_t size = 0;
        git_object_t type = GIT_OBJECT_INVALID;
        if (git_odb_read_header(&size, &type, odb, id.ptr()) != 0) return std::nullopt;
        if (type == GIT_OBJECT_COMMIT) chain.commit = id;
        if (type != GIT_OBJECT_TAG) return chain;
        git_tag* raw = nullptr;
        if (git_tag_lookup(&raw, repo, id.ptr()) != 0) return std::nullopt;
        TagPtr tag(raw);
        id = Oid(*git_tag_target_id(tag.get()));
    }
    return std::nullopt;
}

// True when every want is the target of a visible reference whose tag chain reads whole: such a want is
// fetchable whatever the other references are, so the usual fetch, of reference tips, needs no more reads.
bool all_wants_are_tips(git_odb* odb, git_repository* repo, const std::vector<Oid>& wants, const std::vector<VisibleRef>& visible) {
    OidSet targets;
    for (const auto& r : visible) targets.insert(r.id);
    for (const auto& w : wants)
        if (!targets.contains(w)) return false;
    OidSet checked;
    for (const auto& w : wants)
        if (checked.insert(w).second && !follow_tag_chain(odb, repo, w)) return false;
    return true;
}

}  // namespace

std::optional<std::vector<VisibleRef>> visible_refs_for_wants(git_repository* repo, const std::vector<Oid>& wants) {
    // Stops once the references read satisfy all_wants_are_tips, which check_wants_reachable tries first.
    OidSet pending(wants.begin(), wants.end());
    bool stop_early = !pending.empty();
    OdbPtr odb;
    std::vector<VisibleRef> out;
    bool ok = walk_visible(repo, {}, [&](const RefRecord& r) {
        out.push_back({std::string(r.name), r.id});
        if (!stop_early || !pending.contains(r.id)) return true;
        if (!odb) {
            git_odb* raw = nullptr;
            if (git_repository_odb(&raw, repo) != 0) {
                stop_early = false;
                return true;
            }
            odb.reset(raw);
        }
        if (follow_tag_chain(odb.get(), repo, r.id)) pending.erase(r.id);
        return !pending.empty();
    });
    if (!ok) return std::nullopt;
    return out;
}

std::optional<std::string> check_wants_reachable(git_repository* repo, const std::vector<Oid>& wants,
                                                 const std::vector<VisibleRef>& visible) {
    if (wants.empty()) return std::nullopt;
    if (visible.empty()) return std::string(kNotReachable);
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo) != 0) return std::string(utils::kObjectNotFound);
    OdbPtr odb(odb_raw);
    if (all_wants_are_tips(odb.get(), repo, wants, visible)) return std::nullopt;
    // Whatever a visible reference names, directly or through tags, may be fetched whatever its type: a tag
    // may name a tree or a blob, and a client that lists the tag wants all of its chain.
    OidSet tips;
    std::vector<Oid> tip_commits;
    for (const auto& r : visible) {
        auto chain = follow_tag_chain(odb.get(), repo, r.id);
        if (!chain) continue;
        tips.insert(chain->objects.begin(), chain->objects.end());
        if (chain->commit) tip_commits.push_back(*chain->commit);
    }
    OidSet pending;
    for (const auto& w : wants) {
        if (tips.contains(w)) continue;
        auto p = utils::peel_to_commit_id(repo, w);
        if (!p) return p.error();
        if (!*p) return std::string(kNotReachable);
        pending.insert(**p);
    }
    if (pending.empty()) return std::nullopt;
    if (tip_commits.empty()) return std::string(kNotReachable);
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, repo) != 0) return std::string(kWalkFailed);
    RevwalkPtr walk(raw);
    for (const auto& t : tip_commits)
        if (git_revwalk_push(walk.get(), t.ptr()) != 0) return std::string(kWalkFailed);
    git_oid next;
    while (true) {
        int rc = git_revwalk_next(&next, walk.get());
        if (rc == GIT_ITEROVER) break;
        if (rc != 0) return std::string(kWalkFailed);
        pending.erase(Oid(next));
        if (pending.empty()) return std::nullopt;
    }
    return std::string(kNotReachable);
}

namespace {

std::expected<std::vector<Oid>, std::string> commit_parents(git_repository* repo, const Oid& id) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, id.ptr()) != 0) return std::unexpected(std::string(kNotACommit));
    CommitPtr c(raw);
    std::vector<Oid> out;
    unsigned n = git_commit_parentcount(c.get());
    for (unsigned i = 0; i < n; ++i) out.emplace_back(*git_commit_parent_id(c.get(), i));
    return out;
}

// The client's shallow commits, each of which must be a commit here.
std::expected<OidSet, std::string> client_shallow_set(git_repository* repo, const std::vector<Oid>& client_shallows) {
    OidSet client;
    for (const auto& s : client_shallows) {
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo, s.ptr()) != 0) return std::unexpected(std::string(kNotACommit));
        git_commit_free(raw);
        client.insert(s);
    }
    return client;
}

}  // namespace

std::expected<ShallowPlan, std::string> plan_shallow(git_repository* repo, const std::vector<Oid>& wants, uint32_t depth,
                                                     const std::vector<Oid>& client_shallows, bool relative) {
    ShallowPlan plan;
    auto client = client_shallow_set(repo, client_shallows);
    if (!client) return std::unexpected(client.error());
    if (depth == 0) {
        plan.unshallow = client_shallows;
        plan.no_objects = true;
        return plan;
    }
    // Levels are counted breadth-first so that a commit reached by a short and a long path gets the short one.
    std::vector<Oid> starts;
    uint64_t limit = depth;
    if (relative) {
        starts = client_shallows;
        limit = static_cast<uint64_t>(depth) + 1;  // the client already holds the shallow commits themselves
    } else {
        for (const auto& w : wants) {
            auto p = utils::peel_to_commit_id(repo, w);
            if (!p) return std::unexpected(p.error());
            // A tag of a tree or a blob has no history to cut; it travels whole beside the commits.
            if (*p) starts.push_back(**p);
        }
    }
    std::unordered_map<Oid, uint64_t, OidHash> level;
    std::vector<Oid> order;
    std::deque<Oid> queue;
    for (const auto& s : starts)
        if (level.emplace(s, 0).second) {
            queue.push_back(s);
            order.push_back(s);
        }
    OidSet boundary;
    while (!queue.empty()) {
        Oid c = queue.front();
        queue.pop_front();
        uint64_t l = level[c];
        if (l + 1 >= limit) {
            boundary.insert(c);
            continue;
        }
        auto parents = commit_parents(repo, c);
        if (!parents) return std::unexpected(parents.error());
        if (parents->empty()) continue;
        for (const auto& p : *parents)
            if (level.emplace(p, l + 1).second) {
                queue.push_back(p);
                order.push_back(p);
            }
    }
    for (const auto& c : order)
        if (boundary.contains(c) && !client->contains(c)) plan.shallow.push_back(c);
    for (const auto& s : client_shallows)
        if (level.contains(s) && !boundary.contains(s) &&
            std::find(plan.unshallow.begin(), plan.unshallow.end(), s) == plan.unshallow.end())
            plan.unshallow.push_back(s);
    plan.stops = boundary;
    OidSet unshallowed(plan.unshallow.begin(), plan.unshallow.end());
    for (const auto& s : client_shallows)
        if (!unshallowed.contains(s)) plan.stops.insert(s);
    for (const auto& u : plan.unshallow) {
        auto parents = commit_parents(repo, u);
        if (!parents) return std::unexpected(parents.error());
        for (const auto& p : *parents) plan.extra_wants.push_back(p);
    }
    return plan;
}

std::expected<ShallowPlan, std::string> plan_shallow_cut(git_repository* repo, const std::vector<Oid>& wants, const DeepenCut& cut,
                                                         const std::vector<Oid>& client_shallows) {
    std::vector<Oid> starts;
    for (const auto& w : wants) {
        auto p = utils::peel_to_commit_id(repo, w);
        if (!p) return std::unexpected(p.error());
        if (*p) starts.push_back(**p);
    }
    // What the excluded references reach is left to the library's walk, which stops once only their history
    // remains: the commits the wants reach without them.
    std::optional<OidSet> allowed;
    if (!cut.excluded.empty()) {
        git_revwalk* raw = nullptr;
        if (git_revwalk_new(&raw, repo) != 0) return std::unexpected(std::string(kWalkFailed));
        RevwalkPtr walk(raw);
        for (const auto& s : starts)
            if (git_revwalk_push(walk.get(), s.ptr()) != 0) return std::unexpected(std::string(kWalkFailed));
        for (const auto& e : cut.excluded) {
            auto p = utils::peel_to_commit_id(repo, e);
            if (!p) return std::unexpected(p.error());
            if (*p && git_revwalk_hide(walk.get(), (**p).ptr()) != 0) return std::unexpected(std::string(kWalkFailed));
        }
        allowed.emplace();
        git_oid next;
        for (;;) {
            int rc = git_revwalk_next(&next, walk.get());
            if (rc == GIT_ITEROVER) break;
            if (rc != 0) return std::unexpected(std::string(kWalkFailed));
            allowed->insert(Oid(next));
        }
    }
    // A commit older than the cut ends its line: its parents are not looked at, as a history read newest
    // first would stop there.
    struct Read {
        bool taken;
        std::vector<Oid> parents;
    };
    std::unordered_map<Oid, Read, OidHash> seen;
    std::vector<Oid> order;
    std::deque<Oid> queue;
    auto visit = [&](const Oid& id) -> std::optional<std::string> {
        if (seen.contains(id)) return std::nullopt;
        Read r{false, {}};
        if (!allowed || allowed->contains(id)) {
            git_commit* raw = nullptr;
            if (git_commit_lookup(&raw, repo, id.ptr()) != 0) return std::string(kNotACommit);
            CommitPtr c(raw);
            if (!cut.since || static_cast<int64_t>(git_commit_time(c.get())) >= *cut.since) {
                r.taken = true;
                unsigned n = git_commit_parentcount(c.get());
                for (unsigned i = 0; i < n; ++i) r.parents.emplace_back(*git_commit_parent_id(c.get(), i));
            }
        }
        seen.emplace(id, std::move(r));
        if (seen.at(id).taken) {
            queue.push_back(id);
            order.push_back(id);
        }
        return std::nullopt;
    };
    for (const auto& s : starts)
        if (auto failed = visit(s)) return std::unexpected(*failed);
    while (!queue.empty()) {
        Oid c = queue.front();
        queue.pop_front();
        for (const auto& p : seen.at(c).parents)
            if (auto failed = visit(p)) return std::unexpected(*failed);
    }
    if (order.empty()) return std::unexpected(std::string(kNothingSelected));
    auto client = client_shallow_set(repo, client_shallows);
    if (!client) return std::unexpected(client.error());
    ShallowPlan plan;
    for (const auto& c : order) {
        bool cut_below = false;
        for (const auto& p : seen.at(c).parents) cut_below = cut_below || !seen.at(p).taken;
        if (cut_below) {
            plan.stops.insert(c);
            if (!client->contains(c)) plan.shallow.push_back(c);
        }
    }
    // A client shallow commit sent with all its parents now is whole on the client too; one that was not
    // reached keeps its cut, and the pack walk stops there as the client's history does.
    for (const auto& s : client_shallows) {
        auto it = seen.find(s);
        bool whole = it != seen.end() && it->second.taken && !plan.stops.contains(s);
        if (whole && std::find(plan.unshallow.begin(), plan.unshallow.end(), s) == plan.unshallow.end()) {
            plan.unshallow.push_back(s);
            for (const auto& p : it->second.parents) plan.extra_wants.push_back(p);
        } else if (!whole) {
            plan.stops.insert(s);
        }
    }
    return plan;
}

bool haves_cover_wants(git_repository* repo, const std::vector<Oid>& wants, const std::vector<Oid>& common) {
    // Commits whose answer is settled: true when a common have lies in their history (within the cut-off).
    std::unordered_map<Oid, bool, OidHash> known;
    int64_t cutoff = INT64_MAX;
    for (const auto& h : common) {
        auto p = utils::peel_to_commit_id(repo, h);
        if (!p || !*p) continue;
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo, (**p).ptr()) != 0) continue;
        CommitPtr c(raw);
        cutoff = std::min<int64_t>(cutoff, git_commit_time(c.get()));
        known[**p] = true;
    }
    if (known.empty()) return false;
    constexpr size_t kBudget = 20000;  // commits read over all wants
    size_t spent = 0;
    // Reads a commit for the search: its parents, or nothing when it is unreadable or older than the cut-off.
    // A want itself is never cut: a new commit dated before the client's newest (a rebase, a wrong clock)
    // still has its have one step below it, and cutting it would keep the client negotiating for rounds.
    auto expand = [&](const Oid& id, bool is_want) -> std::optional<std::vector<Oid>> {
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo, id.ptr()) != 0) return std::nullopt;
        CommitPtr c(raw);
        if (!is_want && git_commit_time(c.get()) < cutoff) return std::nullopt;
        std::vector<Oid> parents;
        unsigned n = git_commit_parentcount(c.get());
        for (unsigned i = 0; i < n; ++i) parents.emplace_back(*git_commit_parent_id(c.get(), i));
        return parents;
    };
    for (const auto& w : wants) {
        auto p = utils::peel_to_commit_id(repo, w);
        if (!p) return false;
        if (!*p) continue;  // a tree or a blob: no history to search
        Oid start = **p;
        if (auto it = known.find(start); it != known.end()) {
            if (!it->second) return false;
            continue;
        }
        // Depth first, each frame holding the parents still to look at; a commit whose parents all came back
        // without a have is settled false, and a hit settles every commit on the current path true.
        struct Frame {
            Oid id;
            std::vector<Oid> rest;
        };
        std::vector<Frame> stack;
        auto push = [&](const Oid& id, bool is_want) {
            auto parents = expand(id, is_want);
            ++spent;
            if (!parents) known[id] = false;
            else stack.push_back({id, std::move(*parents)});
        };
        push(start, true);
        bool found = false;
        while (!stack.empty() && !found) {
            if (spent > kBudget) return false;
            Frame& top = stack.back();
            if (top.rest.empty()) {
                known[top.id] = false;
                stack.pop_back();
                continue;
            }
            Oid next = top.rest.back();
            top.rest.pop_back();
            if (auto it = known.find(next); it != known.end()) {
                found = it->second;
                continue;
            }
            push(next, false);
        }
        if (!found) return false;
        for (const auto& f : stack) known[f.id] = true;
    }
    return true;
}

std::vector<Oid> common_haves(git_repository* repo, const std::vector<Oid>& haves, size_t limit) {
    std::vector<Oid> out;
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repo) != 0) return out;
    OdbPtr odb(raw);
    for (const auto& h : haves) {
        if (out.size() >= limit) break;
        if (git_odb_exists(odb.get(), h.ptr()) == 1) out.push_back(h);
    }
    return out;
}

}  // namespace git::protocol
