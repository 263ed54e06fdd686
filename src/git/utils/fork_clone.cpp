#include "git/utils/fork_clone.hpp"

#include "git/utils/object_copy.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "core/repo_dir.hpp"
#include "git/protocol/quarantine_git.hpp"
#include "git/utils/repo_init.hpp"
#include "runtime/child_process.hpp"
#include "runtime/server_marks.hpp"
#include "base/log.hpp"

namespace git::utils {

namespace {

using Kind = ForkCloneError::Kind;

std::unexpected<ForkCloneError> fail(Kind k, std::string detail = {}) { return std::unexpected(ForkCloneError{k, std::move(detail)}); }

Kind from_head(HeadSyncError::Kind k) {
    switch (k) {
        case HeadSyncError::Kind::InvalidDefaultBranch: return Kind::InvalidDefaultBranch;
        case HeadSyncError::Kind::OpenRepo: return Kind::OpenRepo;
        case HeadSyncError::Kind::ReadHead: return Kind::ReadHead;
        case HeadSyncError::Kind::UpdateHead: return Kind::UpdateHead;
    }
    return Kind::UpdateHead;
}

bool valid_ref_name(const std::string& name) {
    int valid = 0;
    return git_reference_name_is_valid(&valid, name.c_str()) == 0 && valid;
}

// Calls `fn(name, ref)` for every readable reference, loose and packed.
template <class Fn>
void for_each_ref(git_repository* repo, Fn fn) {
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_new(&raw, repo) != 0) return;
    RefIterPtr it(raw);
    for (;;) {
        git_reference* ref_raw = nullptr;
        int rc = git_reference_next(&ref_raw, it.get());
        if (rc == GIT_ITEROVER) return;
        if (rc != 0) {
            if (rc == GIT_ENOTFOUND || rc == GIT_EINVALIDSPEC) continue;  // an unreadable entry
            return;
        }
        RefPtr ref(ref_raw);
        std::string_view name = git_reference_name(ref.get());
        if (!base::unicode::is_valid_utf8(name)) continue;
        if (!fn(name, ref.get())) return;
    }
}

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// What the fork takes over from the upstream.
struct UpstreamRefs {
    std::vector<std::pair<std::string, Oid>> branches;  // names without refs/heads/
    std::vector<std::pair<std::string, Oid>> tags;      // full names
    std::optional<std::string> head_branch;             // the branch the upstream's HEAD names, when it exists
};

UpstreamRefs read_upstream_refs(git_repository* up) {
    UpstreamRefs out;
    for_each_ref(up, [&](std::string_view name, git_reference* ref) {
        const git_oid* id = git_reference_target(ref);
        if (!id) return true;  // symbolic
        if (name.size() > 11 && name.starts_with("refs/heads/")) out.branches.emplace_back(std::string(name.substr(11)), Oid(*id));
        else if (name.size() > 10 && name.starts_with("refs/tags/")) out.tags.emplace_back(std::string(name), Oid(*id));
        return true;
    });
    git_reference* head_raw = nullptr;
    if (git_reference_lookup(&head_raw, up, "HEAD") == 0) {
        RefPtr head(head_raw);
        if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
            std::string_view target = git_reference_symbolic_target(head.get());
            if (target.starts_with("refs/heads/")) {
                std::string branch(target.substr(11));
                for (const auto& b : out.branches)
                    if (b.first == branch) out.head_branch = branch;
            }
        }
    }
    return out;
}

using ConfigPtr = std::unique_ptr<git_config, Freer<git_config, git_config_free>>;

namespace fs = std::filesystem;

// Peels a reference's target to the commit it names; nothing for a tag of a tree or a blob.
std::optional<Oid> commit_of(git_repository* repo, const Oid& id) {
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repo, id.ptr(), GIT_OBJECT_ANY) != 0) return std::nullopt;
    ObjectPtr obj(raw);
    git_object* peeled_raw = nullptr;
    if (git_object_peel(&peeled_raw, obj.get(), GIT_OBJECT_COMMIT) != 0) return std::nullopt;
    ObjectPtr peeled(peeled_raw);
    return Oid(*git_object_id(peeled.get()));
}

// Whether the upstream's object store may be taken over whole: every commit that a reference outside its
// branches and tags reaches (hidden pull heads, whose content may come from a repository the fork's owner
// cannot read; a detached HEAD) is reached by a branch or a tag too, and the store has no alternates and no
// pack of unreachable objects. What else comes along is what no reference reaches at all: objects the
// upstream's writers pushed that nothing holds now (history moved away from, a refused push), which no face
// serves and only a push naming an id could reach again, as in the upstream itself. Otherwise only what the
// branches and tags reach is packed.
bool store_may_be_shared(git_repository* up, const std::string& up_path, const UpstreamRefs& refs) {
    std::error_code ec;
    const fs::path objects = fs::path(up_path) / "objects";
    if (fs::exists(objects / "info" / "alternates", ec) || ec) return false;
    for (const auto& entry : fs::directory_iterator(objects / "pack", ec))
        if (entry.path().extension() == ".mtimes") return false;
    if (ec) return false;

    std::vector<Oid> hidden;
    bool unreadable = false;
    for_each_ref(up, [&](std::string_view name, git_reference* ref) {
        const git_oid* id = git_reference_target(ref);
        if (!id) return true;  // symbolic: what it names is judged by its own name
        if ((name.size() > 11 && name.starts_with("refs/heads/")) || (name.size() > 10 && name.starts_with("refs/tags/"))) return true;
        auto commit = commit_of(up, Oid(*id));
        if (!commit) unreadable = true;  // a hidden tree or blob: nothing cheap tells what it holds
        else hidden.push_back(*commit);
        return !unreadable;
    });
    git_reference* head_raw = nullptr;
    if (!unreadable && git_reference_lookup(&head_raw, up, "HEAD") == 0) {
        RefPtr head(head_raw);
        if (const git_oid* id = git_reference_target(head.get())) {  // detached
            if (auto commit = commit_of(up, Oid(*id))) hidden.push_back(*commit);
            else unreadable = true;
        }
    }
    if (unreadable) return false;
    if (hidden.empty()) return true;

    git_revwalk* walk_raw = nullptr;
    if (git_revwalk_new(&walk_raw, up) != 0) return false;
    RevwalkPtr walk(walk_raw);
    for (const auto& id : hidden)
        if (git_revwalk_push(walk.get(), id.ptr()) != 0) return false;
    auto hide = [&](const Oid& id) {
        auto commit = commit_of(up, id);
        return !commit || git_revwalk_hide(walk.get(), commit->ptr()) == 0;
    };
    for (const auto& [name, id] : refs.branches)
        if (!hide(id)) return false;
    for (const auto& [name, id] : refs.tags)
        if (!hide(id)) return false;
    git_oid next;
    return git_revwalk_next(&next, walk.get()) == GIT_ITEROVER;
}

// Puts `from` at `to` as a hard link, or as a copy where a link cannot be made (another file system).
bool link_or_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (!ec) return true;
    if (ec == std::errc::no_such_file_or_directory) return false;  // gone meanwhile (a repack): not ours to guess
    ec.clear();
    return fs::copy_file(from, to, fs::copy_options::none, ec) && !ec;
}

// Takes the upstream's packs and loose objects into the fork as `git clone --local` does: links where it can,
// copies where it cannot. Pack files and loose objects are never changed once written, so sharing their inodes
// is safe; a repack of either side makes new files and unlinks only its own names. Data goes before its index,
// so no reader meets an index without its pack. False when a file vanished under it (the store was repacked):
// the caller starts again the other way.
bool link_objects(const std::string& up_path, const std::string& fork_path) {
    const fs::path from = fs::path(up_path) / "objects";
    const fs::path to = fs::path(fork_path) / "objects";
    std::error_code ec;
    fs::create_directories(to / "pack", ec);
    if (ec) return false;
    // Loose objects before the packs: a repack that packs them and prunes them meanwhile has written its pack
    // before the packs are listed, or makes a link here fail.
    for (const auto& dir : fs::directory_iterator(from, ec)) {
        const std::string name = dir.path().filename().string();
        if (name.size() != 2 || !std::isxdigit(static_cast<unsigned char>(name[0])) || !std::isxdigit(static_cast<unsigned char>(name[1])))
            continue;
        std::error_code made;
        fs::create_directories(to / name, made);
        if (made) return false;
        for (const auto& obj : fs::directory_iterator(dir.path(), ec)) {
            const std::string file = obj.path().filename().string();
            if (file.size() != 38 || file.starts_with("tmp")) continue;
            if (!link_or_copy(obj.path(), to / name / file)) return false;
        }
    }
    if (ec) return false;
    std::vector<fs::path> packs;
    for (const auto& entry : fs::directory_iterator(from / "pack", ec))
        if (entry.path().extension() == ".pack" && entry.path().filename().string().starts_with("pack-")) packs.push_back(entry.path());
    if (ec) return false;
    for (const auto& pack : packs) {
        fs::path idx = fs::path(pack).replace_extension(".idx");
        if (!fs::exists(idx, ec)) continue;  // still being written by a push: not part of the store yet
        if (!link_or_copy(pack, to / "pack" / pack.filename())) return false;
        for (const char* extra : {".rev", ".bitmap"}) {
            fs::path side = fs::path(pack).replace_extension(extra);
            if (fs::exists(side, ec) && !link_or_copy(side, to / "pack" / side.filename())) return false;
        }
        if (!link_or_copy(idx, to / "pack" / idx.filename())) return false;
    }
    return !ec;
}

// Whether the fork's store now has every object the references it is about to take name.
bool has_every_tip(const std::string& fork_path, const UpstreamRefs& refs) {
    auto fork = open_bare(fork_path);
    if (!fork) return false;
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, fork.get()) != 0) return false;
    OdbPtr odb(raw);
    for (const auto& [name, id] : refs.branches)
        if (git_odb_exists(odb.get(), id.ptr()) != 1) return false;
    for (const auto& [name, id] : refs.tags)
        if (git_odb_exists(odb.get(), id.ptr()) != 1) return false;
    return true;
}

enum class PackRun { Done, NotStarted, Failed };

// Packs what the branches and tags reach with the installed git, which copies the stored objects and deltas as
// they are (no fresh delta search, `--window=0`) instead of compressing the history again: seconds where a
// pack built object by object takes a minute. The tips go in on standard input from a file, git's error output
// to a file read back for the log; no pipe to tend.
PackRun pack_with_git(const std::string& up_path, const std::string& fork_path, const UpstreamRefs& refs, std::string& detail) {
    const fs::path tips = fs::path(fork_path) / "fork-tips";
    const fs::path errors = fs::path(fork_path) / "fork-pack-errors";
    {
        std::ofstream out(tips);
        for (const auto& [name, id] : refs.branches) out << id.hex() << '\n';
        for (const auto& [name, id] : refs.tags) out << id.hex() << '\n';
        if (!out) return PackRun::NotStarted;
    }
    std::vector<std::string> args{"git",
                                  "pack-objects",
                                  "--revs",
                                  "--delta-base-offset",
                                  "--window=0",
                                  "-q",
                                  (fs::path(fork_path) / "objects" / "pack" / "pack").string()};
    using runtime::child::Stdio;
    auto pid = runtime::child::spawn({.args = std::move(args),
                                      .env = protocol::v1::git_environment(up_path),
                                      .in = Stdio::open(tips.string(), O_RDONLY),
                                      .out = Stdio::open("/dev/null", O_WRONLY),
                                      .err = Stdio::open(errors.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600)});
    std::error_code ec;
    if (!pid) {
        fs::remove(tips, ec);
        fs::remove(errors, ec);
        return PackRun::NotStarted;
    }
    int status = 0;
    pid_t waited = -1;
    do waited = ::waitpid(*pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    fs::remove(tips, ec);
    const bool ok = waited == *pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
        std::ifstream in(errors);
        std::getline(in, detail, '\0');
        if (detail.size() > 2000) detail.resize(2000);
    }
    fs::remove(errors, ec);
    return ok ? PackRun::Done : PackRun::Failed;
}

// Empties the fork's object store again after a link that did not finish.
void clear_objects(const std::string& fork_path) {
    const fs::path objects = fs::path(fork_path) / "objects";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(objects, ec)) {
        const std::string name = entry.path().filename().string();
        if (name == "info") continue;
        std::error_code rm;
        fs::remove_all(entry.path(), rm);
    }
    fs::create_directories(objects / "pack", ec);
}

// Creates the fork's bare repository and gives it the objects the upstream's branches and tags reach. When
// nothing but the branches and tags reaches any commit of the upstream, its packs and loose objects are taken
// over whole, linked (what a local clone does, at about its cost). Otherwise, or when the store changed under
// the links, one pack of exactly what the branches and tags reach is written, by the installed git where it
// can be run: objects that only hidden pull heads (or any other reference) reach stay behind.
std::expected<UpstreamRefs, ForkCloneError> copy_heads_and_tags(const std::string& up_path, const std::string& fork_path) {
    auto up = open_bare(up_path);
    if (!up) return fail(Kind::OpenUpstream, last_error_text());
    UpstreamRefs refs = read_upstream_refs(up.get());

    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    opts.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_NO_REINIT | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_MKDIR;
    git_repository* raw = nullptr;
    if (git_repository_init_ext(&raw, fork_path.c_str(), &opts) != 0) return fail(Kind::PrepareClone, last_error_text());
    RepoPtr fork(raw);
    if (auto written = write_core_config(fork.get()); !written) return fail(Kind::PrepareClone, written.error());
    if (refs.branches.empty() && refs.tags.empty()) return refs;

    if (store_may_be_shared(up.get(), up_path, refs)) {
        if (link_objects(up_path, fork_path) && has_every_tip(fork_path, refs)) return refs;
        clear_objects(fork_path);
    }

    std::string detail;
    switch (pack_with_git(up_path, fork_path, refs, detail)) {
        case PackRun::Done: return refs;
        case PackRun::Failed: return fail(Kind::Fetch, detail);
        case PackRun::NotStarted: break;  // no git to run: the library packs it, slowly
    }
    std::vector<Oid> wants;
    for (const auto& [name, id] : refs.branches) wants.push_back(id);
    for (const auto& [name, id] : refs.tags) wants.push_back(id);
    if (auto copied = utils::copy_reachable_objects(up.get(), fork.get(), wants); !copied) return fail(Kind::Fetch, copied.error());
    return refs;
}

// The remote "origin" at the upstream's path, its branches as remote-tracking references, its tags, and the
// local branch of its HEAD.
std::expected<void, ForkCloneError> write_origin_refs(git_repository* repo, const std::string& up_path, const UpstreamRefs& refs) {
    // Written as two plain entries, as the Git client's clone writes them. The library's remote creation
    // would check the new fetch entry against existing ones with a regular expression, and the library
    // (libgit2 1.5) keeps the match data of every check that finds nothing: memory lost on every fork.
    git_config* cfg_raw = nullptr;
    if (git_repository_config(&cfg_raw, repo) != 0) return fail(Kind::Fetch, last_error_text());
    ConfigPtr cfg(cfg_raw);
    if (git_config_set_string(cfg.get(), "remote.origin.url", up_path.c_str()) != 0 ||
        git_config_set_string(cfg.get(), "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*") != 0)
        return fail(Kind::Fetch, last_error_text());
    std::string message = "clone: from " + up_path;
    auto create = [&](const std::string& name, const Oid& id) {
        git_reference* out = nullptr;
        if (!valid_ref_name(name)) return true;
        if (git_reference_create(&out, repo, name.c_str(), id.ptr(), 0, message.c_str()) != 0) return false;
        git_reference_free(out);
        return true;
    };
    for (const auto& [name, id] : refs.branches)
        if (!create("refs/remotes/origin/" + name, id)) return fail(Kind::Fetch, last_error_text());
    for (const auto& [name, id] : refs.tags)
        if (!create(name, id)) return fail(Kind::Fetch, last_error_text());
    if (refs.head_branch) {
        for (const auto& [name, id] : refs.branches)
            if (name == *refs.head_branch && !create("refs/heads/" + name, id)) return fail(Kind::Fetch, last_error_text());
        std::string target = "refs/remotes/origin/" + *refs.head_branch;
        git_reference* out = nullptr;
        if (git_reference_symbolic_create(&out, repo, "refs/remotes/origin/HEAD", target.c_str(), 0, message.c_str()) != 0)
            return fail(Kind::Fetch, last_error_text());
        git_reference_free(out);
    }
    return {};
}

}  // namespace

bool repo_has_heads(git_repository* repo) {
    bool found = false;
    for_each_ref(repo, [&](std::string_view name, git_reference*) {
        if (name.size() > 11 && name.starts_with("refs/heads/")) found = true;
        return !found;
    });
    return found;
}

void mirror_origin_heads(git_repository* repo) {
    constexpr std::string_view prefix = "refs/remotes/origin/";
    std::vector<std::pair<std::string, Oid>> remote;
    for_each_ref(repo, [&](std::string_view name, git_reference* ref) {
        const git_oid* id = git_reference_target(ref);
        if (name.size() >= prefix.size() && name.starts_with(prefix) && id)
            remote.emplace_back(std::string(name.substr(prefix.size())), Oid(*id));
        return true;
    });
    for (const auto& [rest, id] : remote) {
        std::string local = "refs/heads/" + rest;
        if (!valid_ref_name(local)) continue;
        git_reference* existing = nullptr;
        if (git_reference_lookup(&existing, repo, local.c_str()) == 0) {
            git_reference_free(existing);
            continue;
        }
        git_reference* made = nullptr;
        if (git_reference_create(&made, repo, local.c_str(), id.ptr(), 0, "mirror origin head") == 0) git_reference_free(made);
    }
}

namespace {

// Makes the fork in `work` (an empty directory beside its place): objects, origin, branches, HEAD.
std::expected<void, ForkCloneError> fill_fork(const std::string& up_str, const std::string& work, bool upstream_has_heads,
                                              const std::string& default_branch) {
    auto copied = copy_heads_and_tags(up_str, work);
    if (!copied) return std::unexpected(copied.error());
    auto repo = open_bare(work);
    if (!repo) return fail(Kind::ReopenFork, last_error_text());
    if (auto written = write_origin_refs(repo.get(), up_str, *copied); !written) return written;
    if (upstream_has_heads && !repo_has_heads(repo.get())) mirror_origin_heads(repo.get());
    auto head = set_head(repo.get(), default_branch);
    if (!head) return fail(from_head(head.error().kind), head.error().detail);
    if (upstream_has_heads && !repo_has_heads(repo.get())) {
        VOSKARN_ERROR("fork repo missing heads after clone");
        return fail(Kind::MissingHeads);
    }
    return {};
}

constexpr std::string_view kWorkMark = ".voskarn-fork-";

// A new, empty work directory beside the fork's path, named after the server making it (when this process holds
// a mark) so that others can tell once it has ended; its path, or the system's error.
std::expected<fs::path, int> make_work_dir(const fs::path& fork_path, const std::string& own) {
    std::string name = fork_path.string() + std::string(kWorkMark) + (own.empty() ? "" : own + "-") + "XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(errno);
    return fs::path(name);
}

bool is_directory_itself(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

}  // namespace

bool is_fork_work_dir(const fs::path& p) {
    const std::string name = p.filename().string();
    const std::size_t at = name.find(kWorkMark);
    if (at == std::string::npos || at == 0) return false;
    return name.size() == at + kWorkMark.size() + 6 || fork_work_owner(p).has_value();
}

std::optional<std::string> fork_work_owner(const fs::path& p) {
    const std::string name = p.filename().string();
    const std::size_t at = name.find(kWorkMark);
    if (at == std::string::npos || at == 0) return std::nullopt;
    return runtime::server_marks::owner_in_name(std::string_view(name).substr(at), kWorkMark);
}

std::expected<void, std::string> withdraw_fork_dir(const fs::path& repos_dir, const base::uuid::Uuid& fork_uuid) {
    const fs::path fork_path = core::repo_dir_path(repos_dir, fork_uuid);
    if (!is_directory_itself(fork_path)) return {};
    auto aside = make_work_dir(fork_path, runtime::server_marks::own_id());
    if (!aside) return std::unexpected(std::error_code(aside.error(), std::generic_category()).message());
    // A directory replaces an empty one in the same step.
    if (::rename(fork_path.c_str(), aside->c_str()) != 0) {
        const int err = errno;
        std::error_code ec;
        fs::remove(*aside, ec);
        return std::unexpected(std::error_code(err, std::generic_category()).message());
    }
    return {};
}

void remove_fork_work(const fs::path& repos_dir, const base::uuid::Uuid& fork_uuid) {
    const fs::path fork_path = core::repo_dir_path(repos_dir, fork_uuid);
    const std::string prefix = fork_path.filename().string() + std::string(kWorkMark);
    std::error_code ec;
    std::vector<fs::path> work;
    for (fs::directory_iterator it(fork_path.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().starts_with(prefix) && is_fork_work_dir(it->path())) work.push_back(it->path());
    for (const auto& w : work) {
        std::error_code rm;
        fs::remove_all(w, rm);
    }
}

std::expected<void, ForkCloneError> clone_fork_repo(const std::filesystem::path& repos_dir, const models::Repo& upstream,
                                                    const models::Repo& fork) {
    ensure_libgit2();
    if (!validate_branch_name(fork.default_branch)) return fail(Kind::InvalidDefaultBranch);
    auto upstream_path = core::repo_dir_path(repos_dir, upstream.uuid);
    auto fork_path = core::repo_dir_path(repos_dir, fork.uuid);

    if (auto existing = open_bare(fork_path.string())) {
        if (repo_has_heads(existing.get())) return {};
    }
    // What earlier calls left beside the path (clones cut short) goes; so does a directory at the path that is
    // no complete fork: a repository without branches, or the half-made directory of a build that cloned in
    // place, cut short in the library's initialisation (no HEAD yet: no repository to open). The path is the
    // fork's own, named by its uuid: no one else's files are there.
    remove_fork_work(repos_dir, fork.uuid);
    if (is_directory_itself(fork_path)) {
        std::error_code ec;
        fs::remove_all(fork_path, ec);
        if (ec) {
            VOSKARN_ERROR("failed to remove empty fork repo directory error={}", ec.message());
            return fail(Kind::Io, ec.message());
        }
    }
    if (path_exists(fork_path)) return fail(Kind::DestinationExists);

    auto up = open_bare(upstream_path.string());
    if (!up) return fail(Kind::OpenUpstream, last_error_text());
    bool upstream_has_heads = repo_has_heads(up.get());
    up.reset();

    std::error_code ec;
    fs::create_directories(fork_path.parent_path(), ec);
    if (ec) {
        VOSKARN_ERROR("failed to create fork repo directory error={}", ec.message());
        return fail(Kind::Io, ec.message());
    }
    const std::string own = runtime::server_marks::own_id();
    auto work = make_work_dir(fork_path, own);
    if (!work) return fail(Kind::PrepareClone, std::error_code(work.error(), std::generic_category()).message());
    auto drop_work = [&work] {
        std::error_code rm;
        fs::remove_all(*work, rm);
    };
    if (auto filled = fill_fork(upstream_path.string(), work->string(), upstream_has_heads, fork.default_branch); !filled) {
        drop_work();  // nothing half-made stays
        return filled;
    }
    // Not once this server's lease may lapse: another server may by then take the fork over and clone it anew.
    if (!runtime::server_marks::usable_as(own)) {
        drop_work();
        return fail(Kind::Io, "this server's lease in the database is not renewed");
    }
    // Whole, it takes its place in one step; nothing is replaced. (A file system without the flag gets a plain
    // rename, which replaces no directory that holds anything, nor any file.)
    int moved = ::renameat2(AT_FDCWD, work->c_str(), AT_FDCWD, fork_path.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) moved = path_exists(fork_path) ? (errno = EEXIST, -1) : ::rename(work->c_str(), fork_path.c_str());
    if (moved != 0) {
        const int err = errno;
        drop_work();
        if (err == EEXIST) return fail(Kind::DestinationExists);
        return fail(Kind::Io, std::error_code(err, std::generic_category()).message());
    }
    return {};
}

}  // namespace git::utils
