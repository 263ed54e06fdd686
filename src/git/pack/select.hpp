#pragma once
// Which objects a pack carries: everything reachable from the wants that the client does not already hold
// through its common haves.
#include <expected>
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
    std::vector<Oid> haves;             // ids the repository lacks are ignored
    std::vector<Oid> client_shallows;   // the client's history ends at these commits
    const protocol::ShallowPlan* plan = nullptr;  // set for deepen requests
    std::stop_token stop;  // stops once nobody waits for the pack any more: the work ends at its next step
};

// The objects to send, commits first, then tags, then trees and blobs in traversal order; each once.
// Failures: "requested object not found", "failed to walk history", "failed to count objects", and kStopped.
std::expected<std::vector<Oid>, std::string> select_objects(git_repository* repo, const SelectInput& in);

}  // namespace git::pack
