#pragma once
// Receive-pack protocol v1: the command list, the rules for direct pushes, and the one reference
// transaction that applies a push.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/branch_protection.hpp"
#include "git/libgit2.hpp"

namespace git::protocol::v1 {

inline constexpr std::string_view kNullOid = "0000000000000000000000000000000000000000";

// One reference a push changed; ids are 40 lower-case hex digits, kNullOid for no object.
struct UpdatedRef {
    std::string name;
    std::string old;
    std::string new_;
    bool forced = false;  // a branch update whose old tip is not in the new tip's history
};

struct ReceivePackOutcome {
    std::string report;  // report-status bytes, empty unless the client asked for them
    std::vector<UpdatedRef> updated;
};

struct ReceiveCommand {
    std::string name;
    Oid old_id;
    Oid new_id;
};

struct ReceiveCapabilities {
    bool atomic = false;
    bool push_options = false;
    bool report_status = false;
    std::optional<std::string> object_format;
};

// Whether a failure text of `receive_pack` says the request itself was written wrong (its command list
// cannot be read), rather than that the server failed to carry it out.
bool is_request_fault(std::string_view failure);

// Handles one push from the spooled body (positioned at its start). Gives the report and what changed, or
// the fixed text of a failure of the whole request. Blocking: runs on the blocking pool.
std::expected<ReceivePackOutcome, std::string> receive_pack(std::FILE* body, git_repository* repo, std::string_view default_branch,
                                                            bool pusher_is_owner, const std::vector<models::BranchProtection>& protections);

}  // namespace git::protocol::v1
