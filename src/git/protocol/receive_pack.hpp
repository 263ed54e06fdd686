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
#include <variant>
#include <vector>

#include "git/libgit2.hpp"
#include "git/protocol/quarantine.hpp"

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
    // The references that moved before the push failed (its reference transaction failed part-way): told as
    // an applied push's are, though the push failed.
    std::vector<UpdatedRef> moved;
};

// What a command's new objects are, found while its pack is taken in, whatever rules judge it later: a failure
// judged before the fast-forward and single-commit rules (`before_rules`: not a commit, an ancestry that cannot
// be walked) or after them (`after_rules`: a tag's target or a commit's history incomplete), whether it
// fast-forwards its branch, and how many commits it adds (counted up to two).
struct ObjectFacts {
    std::optional<std::string> before_rules;
    std::optional<std::string> after_rules;
    bool fast_forward = true;
    int new_commits = 0;
};

// A push whose commands are read and whose pack is taken into its quarantine, not judged yet: the quarantine
// stays visible to the repository handle it was taken in with until the push is dropped.
struct TakenPush {
    std::vector<ReceiveCommand> commands;
    ReceiveCapabilities caps;
    std::optional<Quarantine> quarantine;
    std::vector<ObjectFacts> facts;  // one per command
};

// What reading a push gives: its answer already (nothing to judge: no commands, a shallow push, another object
// format, a pack refused as a whole), or the push to judge and apply.
using Intake = std::variant<ReceivePackOutcome, TakenPush>;

// Reads the commands of the spooled body (positioned at its start) and takes its pack in. Blocking.
std::expected<Intake, ReceiveFailure> take_in_push(std::FILE* body, git_repository* repo);

// Every command of `push` refused with `reason`, nothing moved: a push no longer allowed once its body came.
ReceivePackOutcome refuse_push(const TakenPush& push, std::string_view reason);

// Judges each command of `push` under the terms `judge` gives, moves the pack into the store when any is
// accepted, and applies the accepted ones in one reference transaction. Once only for a push. Blocking.
std::expected<ReceivePackOutcome, ReceiveFailure> apply_push(TakenPush& push, git_repository* repo, std::string_view default_branch,
                                                             const RefJudge& judge);

// The commands of a push cut off around its reference transaction whose references hold their new value now
// (a deleted one is gone), as that push would have reported them; the others did not move. A command that
// leaves its ref as it was is among them only beside one that changed its ref: alone, nothing tells that the
// transaction ran. A command with a value in `held_after` (all zeros for none) is judged by that value, what its
// reference held once the push's window was over as a later push found it, in place of what it holds now.
// Blocking.
std::expected<std::vector<UpdatedRef>, std::string> updates_in_place(git_repository* repo, const std::vector<ReceiveCommand>& commands,
                                                                     const std::vector<std::optional<Oid>>& held_after = {});

// Handles one push from the spooled body (positioned at its start), each reference under the terms `judge`
// gives. Gives the report and what changed, or the failure of the whole request. Blocking: runs on the
// blocking pool.
std::expected<ReceivePackOutcome, ReceiveFailure> receive_pack(std::FILE* body, git_repository* repo, std::string_view default_branch,
                                                               const RefJudge& judge);

}  // namespace git::protocol::v1
