/*
 * Removes the spool files, quarantine directories, fork work directories and reference locks that
 * ended servers left under the repositories directory, and names the places this process writes
 * such things to. The sweep takes the locks first, then the spool, then the repositories bucket by
 * bucket. The judge decides by the owner in a name or, for unnamed things, by age. A directory
 * entry that cannot be read or removed is passed over, so one bad entry does not stop the pass.
 */
#include "git/leftovers.hpp"

#include <chrono>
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

// A time that cannot be read counts as not old, so the entry stays.
bool older(const fs::path& p, fs::file_time_type cutoff) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    return !ec && t < cutoff;
}

// The listing is finished before the caller starts removing, so no removal disturbs an open
// iteration.
std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
    return out;
}

// symlink_status does not follow links: a link to a directory is no directory here, and the sweep
// does not descend through it.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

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
// goes, when the caller gives a time for it, once older than that.
bool left_behind(const std::optional<std::string>& owner, const fs::path& p, const Judge& judge) {
    if (owner) return judge.ended(*owner);
    return judge.unnamed_before && older(p, *judge.unnamed_before);
}

}  // namespace

Swept sweep(const fs::path& repos_dir, const Judge& judge, const RepositoryHook& before_each) {
    Swept swept;
    const fs::path spool = runtime::server_marks::marks_dir(repos_dir);
    std::error_code ec;
    // The reference edits' lock files carry their transaction's record: those of ended servers go.
    swept.ref_locks = ref_lock_leftovers::sweep(repos_dir, judge.ended);
    for (const auto& e : entries(spool)) {
        if (is_dir(e)) {
            auto owner = runtime::server_marks::owner_of_folder(e.filename().string());
            // A folder that names no server stays whatever its age; in the spool directory the age
            // rule serves only loose files.
            if (!owner || !judge.ended(*owner)) continue;
            // Counted before removal, as nothing is left to count afterwards; the count is added
            // only if the whole folder went.
            const std::size_t held = files_in(e);
            if (remove_tree(e)) swept.spool_files += held;
        } else if ((starts_with(e, kSpoolPrefix) || starts_with(e, kAnswerSpoolPrefix)) && left_behind(std::nullopt, e, judge) &&
                   fs::remove(e, ec)) {
            ++swept.spool_files;
        }
    }
    for (const auto& bucket : entries(repos_dir)) {
        if (bucket == spool || !is_dir(bucket)) continue;
        for (const auto& repo : entries(bucket)) {
            if (!is_dir(repo)) continue;
            if (before_each) before_each(repo);
            if (utils::is_fork_work_dir(repo)) {
                if (left_behind(utils::fork_work_owner(repo), repo, judge) && remove_tree(repo)) ++swept.fork_work_dirs;
                // A fork's work directory is not searched for quarantines, even when it stays.
                continue;
            }
            for (const auto& q : entries(repo / "objects" / "quarantine")) {
                if (!starts_with(q, kQuarantinePrefix) || !is_dir(q)) continue;
                const auto owner = runtime::server_marks::owner_in_name(q.filename().string(), kQuarantinePrefix);
                if (left_behind(owner, q, judge) && remove_tree(q)) ++swept.quarantine_dirs;
            }
        }
    }
    return swept;
}

fs::path spool_dir(const fs::path& repos_dir) {
    const std::string own = runtime::server_marks::own_id();
    if (own.empty()) return runtime::server_marks::marks_dir(repos_dir);
    return runtime::server_marks::marks_dir(repos_dir) / runtime::server_marks::own_folder_name(own);
}

std::string quarantine_prefix() {
    const std::string own = runtime::server_marks::own_id();
    // With the id "abc" this gives "voskarn-quarantine-abc-"; with no id the bare prefix remains.
    return std::string(kQuarantinePrefix) + (own.empty() ? "" : own + "-");
}

}  // namespace git::leftovers
