#pragma once
// What a client may see and fetch: visible references, want reachability, depth planning, common haves.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "git/libgit2.hpp"

namespace git::protocol {

using OidSet = std::unordered_set<Oid, OidHash>;

// A reference a client may see: only refs/heads/* and refs/tags/*, never HEAD, symbolic references or the
// hidden pull heads.
struct VisibleRef {
    std::string name;
    Oid id;                                           // when listed peeled, the object at the end of the tag chain
    std::optional<Oid> recorded_peel = std::nullopt;  // listed unpeeled: the end of the chain packed-refs records
};

inline constexpr std::string_view kNotReachable = "requested object not reachable";
inline constexpr std::string_view kWalkFailed = "failed to walk history";
inline constexpr std::string_view kNotACommit = "target is not a commit";
inline constexpr std::string_view kRefsFailed = "failed to read references";

// Nothing when the reference store cannot be read; callers answer "failed to read references". With
// `prefixes`, only the references whose names start with one of them (and only the directories that may
// hold them are read). In no set order: sort_refs gives the listed one.
std::optional<std::vector<VisibleRef>> list_visible_refs(git_repository* repo, bool peeled, const std::vector<std::string>& prefixes = {});

// Visible references by name, for a request that names any number of them (want-ref, deepen-not). A few
// lookups compare the name with each reference; past that, the names are indexed once, where comparing every
// name with every reference made a long request cost its length times the references. The references must
// outlive the index; of two of one name, the first is found.
class VisibleRefIndex {
public:
    VisibleRefIndex(const std::vector<VisibleRef>& refs, std::size_t lookups);
    const VisibleRef* find(std::string_view name) const;

private:
    const std::vector<VisibleRef>& refs_;
    std::unordered_map<std::string_view, const VisibleRef*> by_name_;  // empty while the lookups are few
};

// The visible references (unpeeled) a want check needs: read until each want is the target of one of them,
// where the rest cannot change the answer of check_wants_reachable, else all of them. Nothing when the
// reference store cannot be read.
std::optional<std::vector<VisibleRef>> visible_refs_for_wants(git_repository* repo, const std::vector<Oid>& wants);

// Sorted by name bytes, as the advertisement and ls-refs show them.
void sort_refs(std::vector<VisibleRef>& refs);

// Nothing when every want may be fetched, else the message. A want may be any object of a visible reference's
// tag chain (its target through to the first object that is not a tag, whatever its type) or a commit, or a
// tag of one, in the history of those references. Pass the unpeeled list (the whole of it, or what
// visible_refs_for_wants read), so that the tags themselves count; call after every want was found in the odb.
std::optional<std::string> check_wants_reachable(git_repository* repo, const std::vector<Oid>& wants,
                                                 const std::vector<VisibleRef>& visible);

// The answer to a depth-limited request, and what the pack walk needs to honour it.
struct ShallowPlan {
    std::vector<Oid> shallow;      // announced "shallow": new boundary commits whose parents are not sent
    std::vector<Oid> unshallow;    // announced "unshallow": client shallow commits whose parents now travel
    OidSet stops;                  // commits whose parents the pack walk does not follow
    std::vector<Oid> extra_wants;  // parents of the unshallowed commits
    bool no_objects = false;       // depth 0: nothing travels
};

// Plans a deepen request. Absolute depths count from the wants; with `relative` (deepen-relative) the depth
// counts from the client's current shallow commits, as a fetch --deepen means.
std::expected<ShallowPlan, std::string> plan_shallow(git_repository* repo, const std::vector<Oid>& wants, uint32_t depth,
                                                     const std::vector<Oid>& client_shallows, bool relative);

// A shallow answer cut by time or by references instead of a depth: the commits sent are those reachable from
// the wants that are no older than `since` (seconds since the epoch) and not reachable from `excluded`; each of
// them with a parent left out is announced shallow. Client shallow commits that are now sent whole are
// announced unshallow. Fails with "no commits selected for shallow requests" when nothing is left.
struct DeepenCut {
    std::optional<int64_t> since;
    std::vector<Oid> excluded;
};
inline constexpr std::string_view kNothingSelected = "no commits selected for shallow requests";
std::expected<ShallowPlan, std::string> plan_shallow_cut(git_repository* repo, const std::vector<Oid>& wants, const DeepenCut& cut,
                                                         const std::vector<Oid>& client_shallows);

// True when every wanted commit has one of the common haves in its history, searched no further back than
// the oldest common have's commit time: the client has said enough for a pack that leaves out what it holds,
// and the negotiation may stop ("ready"). Wants that are not commits count as covered. False, too, when the
// search grows past a fixed number of commits; the client then simply keeps negotiating.
bool haves_cover_wants(git_repository* repo, const std::vector<Oid>& wants, const std::vector<Oid>& common);

// The haves the object database contains, in request order, at most `limit`.
std::vector<Oid> common_haves(git_repository* repo, const std::vector<Oid>& haves, size_t limit);

// True when the object database holds the object.
bool odb_contains(git_repository* repo, const Oid& id);

}  // namespace git::protocol
