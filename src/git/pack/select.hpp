#pragma once
// Which objects a pack carries: everything reachable from the wants that the client does not already hold
// through its common haves.
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "git/libgit2.hpp"
#include "git/protocol/refs.hpp"

namespace git::pack {

inline constexpr std::string_view kCountFailed = "failed to count objects";
inline constexpr std::string_view kBuildFailed = "failed to build pack";
inline constexpr std::string_view kStopped = "the client left";

struct SelectInput {
    std::vector<Oid> wants;
    std::vector<Oid> haves;                       // ids the repository lacks are ignored
    std::vector<Oid> client_shallows;             // the client's history ends at these commits
    const protocol::ShallowPlan* plan = nullptr;  // set for deepen requests
    bool include_tag = false;                     // the client asked that annotated tags of what travels come along
    std::stop_token stop;                         // stops once nobody waits for the pack any more: the work ends at its next step
};

class ObjectReader;

// The tag objects an include-tag request adds to a pack: for each visible tag reference naming an annotated
// tag that the pack does not carry and the client does not list among its haves, every tag object of its
// chain once the object at the chain's end is carried. `carried` says whether the pack holds an object
// already; the references are only read, nothing is walked. Nothing when the references or a tag on a chain
// cannot be read.
std::optional<std::vector<Oid>> tags_to_include(git_repository* repo, ObjectReader& reader, const std::function<bool(const Oid&)>& carried,
                                                const std::vector<Oid>& haves);

// The objects to send, commits first, then tags, then trees and blobs in traversal order; each once.
// With include_tag, the tags tags_to_include gives travel too.
// Failures: "requested object not found", "failed to walk history", "failed to count objects", and kStopped.
std::expected<std::vector<Oid>, std::string> select_objects(git_repository* repo, const SelectInput& in);

}  // namespace git::pack
