#pragma once
// Receive-pack protocol v1: the command list, what any reference update must be, and the one reference
// transaction that applies a push. Which updates the server's own rules allow is decided above, per reference.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What the caller's rules ask of one reference update, each with the text its report line gives when the
// update does not meet it. An update is first checked as any update is (a name, a value the reference still
// holds, no clash); then `refused` refuses it whatever it is; then a branch update that keeps its reference
// must be a fast-forward when `unless_fast_forward` is set, and must add exactly one commit when
// `unless_one_commit` is set (once its objects are known to be a commit).
struct RefTerms {
    std::optional<std::string> refused;
    std::optional<std::string> unless_fast_forward;
    std::optional<std::string> unless_one_commit;
};

// The terms for one reference, by its full name; asked once per command, on the push's own thread.
using RefJudge = std::function<RefTerms(std::string_view ref_name)>;

// A push that failed as a whole: a request written wrong (its command list cannot be read) is the client's
// fault, anything else the server's.
struct ReceiveFailure {
    enum class Kind { Request, Server };
    Kind kind = Kind::Server;
    std::string message;  // the fixed text the answer gives
};

// Handles one push from the spooled body (positioned at its start), each reference under the terms `judge`
// gives. Gives the report and what changed, or the failure of the whole request. Blocking: runs on the
// blocking pool.
std::expected<ReceivePackOutcome, ReceiveFailure> receive_pack(std::FILE* body, git_repository* repo, std::string_view default_branch,
                                                               const RefJudge& judge);

}  // namespace git::protocol::v1
