#include "git/leftovers.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/ref_lock_leftovers.hpp"
#include "git/utils/fork_clone.hpp"
#include "runtime/server_marks.hpp"

namespace git::leftovers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSpoolPrefix = "voskarn-receive-pack-";
// Pack answers unlink their file as soon as it is made: one is left only by a server killed in between.
constexpr std::string_view kAnswerSpoolPrefix = "voskarn-upload-pack-";
constexpr std::string_view kQuarantinePrefix = "voskarn-quarantine-";

bool starts_with(const fs::path& p, std::string_view prefix) { return p.filename().string().starts_with(prefix); }

bool older(const fs::path& p, fs::file_time_type cutoff) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    return !ec && t < cutoff;
}

std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
    return out;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// The oldest running server's start as the files' clock reads it.
fs::file_time_type oldest_start(const fs::path& repos_dir) {
    auto start = runtime::server_marks::oldest_running_start(repos_dir);
    if (start == std::chrono::system_clock::time_point::min()) return fs::file_time_type::min();
    return fs::file_time_type::clock::from_sys(start);
}

// Lock files no transaction's record covers (the library's one-reference writes, HEAD's among them, and locks
// made before transactions marked theirs), taken by age: each would refuse its reference for ever, and
// whatever a running server locks is newer than its mark.
std::size_t sweep_ref_locks(const fs::path& repo, fs::file_time_type cutoff) {
    std::size_t removed = 0;
    std::error_code ec;
    // A transaction's lock carries its token in place of its time's fraction of a second, so it reads as up to
    // a second older than it is: taken only when older by more than that.
    const auto before = cutoff == fs::file_time_type::min() ? cutoff : cutoff - std::chrono::seconds(2);
    auto take = [&](const fs::path& p) {
        if (older(p, before) && fs::remove(p, ec)) ++removed;
    };
    for (const char* own : {"packed-refs.lock", "HEAD.lock"})
        if (fs::is_regular_file(fs::symlink_status(repo / own, ec))) take(repo / own);
    fs::recursive_directory_iterator it(repo / "refs", fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".lock" && it->is_regular_file(ec)) take(it->path());
    return removed;
}

// Which servers have ended, asked once a pass for each id met. Those whose marks the pass read as ended at its
// start are ended without asking again: another pass's look at a mark holds its lock for a moment, and this pass
// removes those marks once it has walked everything.
class Owners {
public:
    Owners(fs::path repos_dir, const std::vector<runtime::server_marks::EndedMark>& ended) : repos_dir_(std::move(repos_dir)) {
        for (const auto& m : ended) known_.emplace(m.server_id, true);
    }
    bool ended(const std::string& id) {
        auto [it, fresh] = known_.try_emplace(id, false);
        if (fresh) it->second = runtime::server_marks::has_ended(repos_dir_, id);
        return it->second;
    }

private:
    fs::path repos_dir_;
    std::map<std::string, bool> known_;
};

std::size_t files_in(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) ++n;
    return n;
}

bool remove_tree(const fs::path& p) {
    std::error_code ec;
    return fs::remove_all(p, ec) != static_cast<std::uintmax_t>(-1) && !ec;
}

// What a server left names it, and goes once it has ended; what was made before names carried their server
// goes once it is older than every running server.
bool left_behind(const std::optional<std::string>& owner, const fs::path& p, fs::file_time_type cutoff, Owners& owners) {
    return owner ? owners.ended(*owner) : older(p, cutoff);
}

Swept sweep_with(const fs::path& repos_dir, bool ref_locks, bool always_walk, const RepositoryHook& before_each) {
    Swept swept;
    const fs::path spool = runtime::server_marks::marks_dir(repos_dir);
    // Read before any server's work is judged: a server that ends later is left to the next pass.
    const auto ended = runtime::server_marks::ended_marks(repos_dir);
    const auto cutoff = oldest_start(repos_dir);
    Owners owners(repos_dir, ended);

    std::error_code ec;
    // The reference edits' lock files carry their transaction's mark: those of processes that are gone go.
    swept.ref_locks = ref_lock_leftovers::sweep(repos_dir);
    for (const auto& e : entries(spool)) {
        if (is_dir(e)) {
            auto owner = runtime::server_marks::owner_of_folder(e.filename().string());
            if (!owner || !owners.ended(*owner)) continue;
            const std::size_t held = files_in(e);
            if (remove_tree(e)) swept.spool_files += held;
        } else if ((starts_with(e, kSpoolPrefix) || starts_with(e, kAnswerSpoolPrefix)) && older(e, cutoff) && fs::remove(e, ec)) {
            ++swept.spool_files;
        }
    }
    // Nothing in the repositories can be an ended server's that an earlier pass has not walked over: a server
    // that ends leaves its mark, removed only below, once a pass has been everywhere. The oldest running start,
    // which dates what names no server, moves on only when a server ends too.
    if (!always_walk && ended.empty()) return swept;
    for (const auto& bucket : entries(repos_dir)) {
        if (bucket == spool || !is_dir(bucket)) continue;
        for (const auto& repo : entries(bucket)) {
            if (!is_dir(repo)) continue;
            if (before_each) before_each(repo);
            if (utils::is_fork_work_dir(repo)) {
                if (left_behind(utils::fork_work_owner(repo), repo, cutoff, owners) && remove_tree(repo)) ++swept.fork_work_dirs;
                continue;
            }
            if (ref_locks) swept.ref_locks += sweep_ref_locks(repo, cutoff);
            for (const auto& q : entries(repo / "objects" / "quarantine")) {
                if (!starts_with(q, kQuarantinePrefix) || !is_dir(q)) continue;
                const auto owner = runtime::server_marks::owner_in_name(q.filename().string(), kQuarantinePrefix);
                if (left_behind(owner, q, cutoff, owners) && remove_tree(q)) ++swept.quarantine_dirs;
            }
        }
    }
    runtime::server_marks::remove_ended(ended);
    return swept;
}

}  // namespace

fs::path spool_dir(const fs::path& repos_dir) {
    const std::string own = runtime::server_marks::own_id();
    if (own.empty()) return runtime::server_marks::marks_dir(repos_dir);
    return runtime::server_marks::marks_dir(repos_dir) / runtime::server_marks::own_folder_name(own);
}

std::string quarantine_prefix() {
    const std::string own = runtime::server_marks::own_id();
    return std::string(kQuarantinePrefix) + (own.empty() ? "" : own + "-");
}

Swept sweep(const fs::path& repos_dir) { return sweep_with(repos_dir, true, true, {}); }

Swept sweep_ended(const fs::path& repos_dir, const RepositoryHook& before_each) { return sweep_with(repos_dir, false, false, before_each); }

}  // namespace git::leftovers
