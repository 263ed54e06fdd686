#pragma once
// What a push does with its objects before and after its commands are judged: the quarantine the pack is
// indexed into, the connectivity checks of pushed tips, the move into the object store, and the report.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "git/libgit2.hpp"

namespace git::protocol::v1 {

using OidSet = std::unordered_set<Oid, OidHash>;

// Objects that passed their check in this push; every command of the push shares them.
struct SeenObjects {
    OidSet commits;
    OidSet trees;
    OidSet tags;
};

// One push's directory under <objects>/quarantine, removed with everything in it when the push ends.
class Quarantine {
public:
    Quarantine() = default;
    explicit Quarantine(std::filesystem::path dir) : dir_(std::move(dir)) {}
    ~Quarantine();
    // The moved-from value owns no directory, so only one of the two removes it.
    Quarantine(Quarantine&& o) noexcept;
    Quarantine& operator=(Quarantine&&) = delete;
    Quarantine(const Quarantine&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    // The written pack data and index; absent when the pack held nothing to store.
    const std::optional<std::filesystem::path>& pack() const { return pack_; }
    const std::optional<std::filesystem::path>& index() const { return index_; }
    void set_written(std::filesystem::path pack, std::filesystem::path index) {
        pack_ = std::move(pack);
        index_ = std::move(index);
    }
    // Commits and trees of the pack that the intake found complete: everything they reach is in the pack or
    // the repository. The commands' checks start from them instead of walking them again.
    SeenObjects& complete() { return complete_; }

private:
    std::filesystem::path dir_;
    std::optional<std::filesystem::path> pack_;
    std::optional<std::filesystem::path> index_;
    SeenObjects complete_;
};

// A fresh directory of its own under <objects>/quarantine with the pack/ a pack is written into; the fixed
// failure text when either cannot be made.
std::expected<Quarantine, std::string> make_quarantine(const std::filesystem::path& objects_dir);

// Outcome of the pack intake: the filled quarantine, or a refusal that every command is reported with.
struct IntakeRefused {
    std::string message;
};
struct IntakeFailed {
    std::string message;
};
using IntakeResult = std::expected<Quarantine, std::variant<IntakeRefused, IntakeFailed>>;

// Indexes the pack part of the body (from `start`, `length` bytes) into a fresh quarantine, thin packs
// completed from the repository's objects. Everything the new tips `tips` reach through the pack must be in
// the pack or the repository, blobs included and submodule commits excepted; a pack that lacks any is
// refused. Then makes the quarantine visible to lookups through `repo` only: an in-process alternate,
// nothing written to disk.
IntakeResult take_in_pack(git_repository* repo, std::FILE* body, std::int64_t start, std::int64_t length, const std::vector<Oid>& tips);

// Tag create or update: the object and, for an annotated tag, its target must exist.
std::optional<std::string> check_tag_target(git_repository* repo, const Oid& id, SeenObjects& seen);

// Branch create or update: every commit from `new_id` down to `old_id` must exist with its trees.
std::optional<std::string> check_commit_graph(git_repository* repo, const Oid& old_id, const Oid& new_id, SeenObjects& seen);

// Moves the pack data, then the index, into <objects>/pack; a pack already there is left as it is. Gives
// the failure text when a move fails.
std::optional<std::string> move_pack_into_store(const Quarantine& q, const std::filesystem::path& objects_dir);

struct CommandResult {
    std::string name;
    std::optional<std::string> reason;  // nothing: accepted
};

// The report-status answer; empty when the client did not ask for it. No side-band framing.
std::string write_report_status(const std::vector<CommandResult>& results, const std::optional<std::string>& unpack_error,
                                bool report_status);

}  // namespace git::protocol::v1
