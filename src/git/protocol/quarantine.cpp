#include "git/protocol/quarantine.hpp"

#include <git2/sys/odb_backend.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>

#include "git/leftovers.hpp"
#include "git/protocol/quarantine_git.hpp"
#include "git/protocol/pkt_line.hpp"
#include "base/log.hpp"

namespace git::protocol::v1 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidPackData = "invalid pack data";

std::string random_suffix() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string s(6, ' ');
    for (auto& c : s) c = alphabet[pick(rng)];
    return s;
}

// A fresh directory named voskarn-quarantine-<server id>-<6 characters> (git::leftovers::quarantine_prefix), so
// that any live server removes it once this one has ended; another name is drawn when one exists.
std::optional<fs::path> make_quarantine_dir(const fs::path& parent) {
    const std::string prefix = git::leftovers::quarantine_prefix();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path dir = parent / (prefix + random_suffix());
        if (::mkdir(dir.c_str(), 0777) == 0) return dir;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

// How many objects the pushed tips reach, through the pack, that are in neither the pack nor the repository,
// blobs included; the fixed failure text when the pack cannot be read back. The walk stops at objects the
// repository already holds, as its own objects are complete, and passes over submodule entries (gitlinks):
// their commits belong to another repository and never travel. Tips outside the pack are left to the
// commands' own checks. Run before the quarantine is made visible, so `repo_odb` answers for the repository
// alone. The commits and trees of the pack it read go into `walked`: when nothing is missing, all of them
// are complete.
std::expected<size_t, std::string> missing_objects(git_odb* repo_odb, const fs::path& quarantine_dir, const std::vector<Oid>& tips,
                                                   SeenObjects& walked) {
    git_odb* pack_raw = nullptr;
    if (git_odb_open(&pack_raw, quarantine_dir.c_str()) != 0) return std::unexpected(last_error_text());
    OdbPtr pack_odb(pack_raw);
    git_repository* view_raw = nullptr;
    if (git_repository_wrap_odb(&view_raw, pack_odb.get()) != 0) return std::unexpected(last_error_text());
    RepoPtr pack_view(view_raw);
    // Lookups that miss are the common case here (every new object misses the repository), so they must not
    // rescan the pack directories each time; a miss in both places is asked again with a rescan below.
    auto in = [](git_odb* odb, const Oid& id) { return git_odb_exists_ext(odb, id.ptr(), GIT_ODB_LOOKUP_NO_REFRESH) == 1; };

    struct Pending {
        Oid id;
        git_object_t type;
    };
    std::vector<Pending> stack;
    for (const auto& t : tips)
        if (in(pack_odb.get(), t)) stack.push_back({t, GIT_OBJECT_ANY});
    OidSet seen;
    size_t missing = 0;
    while (!stack.empty()) {
        Pending p = stack.back();
        stack.pop_back();
        if (!seen.insert(p.id).second || in(repo_odb, p.id)) continue;
        if (!in(pack_odb.get(), p.id)) {
            if (git_odb_exists(repo_odb, p.id.ptr()) != 1) ++missing;
            continue;
        }
        if (p.type == GIT_OBJECT_BLOB) continue;
        git_object* raw = nullptr;
        if (git_object_lookup(&raw, pack_view.get(), p.id.ptr(), p.type) != 0) {
            ++missing;  // not an object of the kind that names it
            continue;
        }
        ObjectPtr obj(raw);
        switch (git_object_type(obj.get())) {
            case GIT_OBJECT_COMMIT: {
                auto* commit = reinterpret_cast<git_commit*>(obj.get());
                walked.commits.insert(p.id);
                stack.push_back({Oid(*git_commit_tree_id(commit)), GIT_OBJECT_TREE});
                for (unsigned i = 0, n = git_commit_parentcount(commit); i < n; ++i)
                    stack.push_back({Oid(*git_commit_parent_id(commit, i)), GIT_OBJECT_COMMIT});
                break;
            }
            case GIT_OBJECT_TREE: {
                auto* tree = reinterpret_cast<git_tree*>(obj.get());
                walked.trees.insert(p.id);
                for (size_t i = 0, n = git_tree_entrycount(tree); i < n; ++i) {
                    const git_tree_entry* e = git_tree_entry_byindex(tree, i);
                    git_object_t kind = git_tree_entry_type(e);
                    if (kind == GIT_OBJECT_COMMIT) continue;
                    stack.push_back({Oid(*git_tree_entry_id(e)), kind});
                }
                break;
            }
            case GIT_OBJECT_TAG: {
                auto* tag = reinterpret_cast<git_tag*>(obj.get());
                stack.push_back({Oid(*git_tag_target_id(tag)), git_tag_target_type(tag)});
                break;
            }
            default: break;
        }
    }
    return missing;
}

bool move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (fs::exists(to, ec)) return true;  // the same pack arrived before: its content is identical
    fs::rename(from, to, ec);
    if (!ec) return true;
    fs::copy_file(from, to, fs::copy_options::skip_existing, ec);
    if (ec) return false;
    fs::remove(from, ec);
    return true;
}

}  // namespace

Quarantine::Quarantine(Quarantine&& o) noexcept
    : dir_(std::move(o.dir_)), pack_(std::move(o.pack_)), index_(std::move(o.index_)), complete_(std::move(o.complete_)) {
    o.dir_.clear();
}

Quarantine::~Quarantine() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::expected<Quarantine, std::string> make_quarantine(const fs::path& objects_dir) {
    std::error_code ec;
    fs::create_directories(objects_dir / "quarantine", ec);
    if (ec) return std::unexpected(std::string("failed to create quarantine dir"));
    auto dir = make_quarantine_dir(objects_dir / "quarantine");
    if (!dir) return std::unexpected(std::string("failed to create quarantine dir"));
    Quarantine q(*dir);
    if (::mkdir((q.dir() / "pack").c_str(), 0777) != 0) return std::unexpected(std::string("failed to create quarantine pack dir"));
    return q;
}

IntakeResult take_in_pack(git_repository* repo, std::FILE* body, std::int64_t start, std::int64_t length, const std::vector<Oid>& tips) {
    auto refuse = [](std::string m) { return IntakeResult(std::unexpect, IntakeRefused{std::move(m)}); };
    auto fail = [](std::string_view m) { return IntakeResult(std::unexpect, IntakeFailed{std::string(m)}); };
    if (length < 4) return refuse(std::string(kInvalidPackData));
    unsigned char head[12] = {};
    const std::size_t head_size = static_cast<std::size_t>(std::min<std::int64_t>(length, sizeof head));
    if (::fseeko(body, start, SEEK_SET) != 0 || std::fread(head, 1, head_size, body) != head_size) return fail(kInvalidPackData);
    if (std::string_view(reinterpret_cast<const char*>(head), 4) != "PACK") return refuse(std::string(kInvalidPackData));
    // The indexer sizes its tables by the object count the header claims, before any object arrives: a few
    // bytes claiming hundreds of millions of objects would have it reserve gigabytes. No object takes fewer
    // than nine bytes (a one-byte header and the shortest zlib stream), so a count the body cannot hold is
    // refused before indexing starts.
    // A header cut short is left to the indexer, which refuses it.
    std::uint32_t count = 0;
    if (head_size == sizeof head) {
        count = (std::uint32_t{head[8]} << 24) | (std::uint32_t{head[9]} << 16) | (std::uint32_t{head[10]} << 8) | std::uint32_t{head[11]};
        constexpr std::int64_t kSmallestObject = 9;
        if (count > (length - static_cast<std::int64_t>(sizeof head)) / kSmallestObject) return refuse(std::string(kInvalidPackData));
    }

    auto made = make_quarantine(fs::path(git_repository_path(repo)) / "objects");
    if (!made) return fail(made.error());
    Quarantine q(std::move(*made));
    fs::path pack_dir = q.dir() / "pack";

    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo) != 0) return fail("failed to write alternates");
    OdbPtr odb(odb_raw);
    // Whatever made the writer refuse it, the pusher's pack or the server's store, is logged as the write's failure.
    auto refuse_pack = [&](const std::string& error) {
        VOSKARN_ERROR("failed to write pack bundle error={}", error);
        return refuse("failed to write pack bundle: " + error);
    };
    // git's own indexer, started per push: it completes thin packs from the repository and checks each
    // object, on several threads, in a process whose memory is returned when it ends.
    const fs::path git_dir(git_repository_path(repo));
    auto name = run_index_pack(::fileno(body), start, length, git_dir, q.dir());
    if (!name) {
        if (!name.error().refused) return fail(name.error().message);
        // The disk's fault is the server's: logged with what git said, the client told as for any refused pack.
        if (name.error().not_written) {
            VOSKARN_ERROR("failed to write pack bundle error={}", name.error().detail);
            return refuse("failed to write pack bundle: " + name.error().message);
        }
        return refuse_pack(name.error().message);
    }
    // An empty pack is checked all the same, but nothing of it is kept.
    if (count > 0) {
        // The tips the pack holds; the others are left to the commands' own checks.
        git_odb* pack_raw = nullptr;
        if (git_odb_open(&pack_raw, q.dir().c_str()) != 0) return refuse_pack(last_error_text());
        OdbPtr pack_odb(pack_raw);
        std::vector<Oid> held;
        OidSet held_commits;
        for (const auto& t : tips) {
            size_t size = 0;
            git_object_t type = GIT_OBJECT_INVALID;
            if (git_odb_read_header(&size, &type, pack_odb.get(), t.ptr()) != 0) continue;
            held.push_back(t);
            if (type == GIT_OBJECT_COMMIT) held_commits.insert(t);
        }
        pack_odb.reset();
        // git's own walk answers the common case, a complete push, quickly and in its own memory. Whatever it
        // does not pass is walked here, which counts what is missing and has the last word.
        if (tips_complete(held, git_dir, q.dir())) {
            q.complete().commits = std::move(held_commits);
        } else {
            auto missing = missing_objects(odb.get(), q.dir(), tips, q.complete());
            if (!missing) return refuse_pack(missing.error());
            if (*missing > 0) return refuse_pack("packfile is missing " + std::to_string(*missing) + " objects");
        }
        q.set_written(pack_dir / ("pack-" + *name + ".pack"), pack_dir / ("pack-" + *name + ".idx"));
        // Visible to this push's own repository handle only; nothing on disk points at the quarantine, so a
        // concurrent push or a crash cannot leave another reader seeing objects that were never accepted.
        if (git_odb_add_disk_alternate(odb.get(), q.dir().c_str()) != 0) return fail("failed to write alternates");
    }
    return q;
}

std::optional<std::string> check_tag_target(git_repository* repo, const Oid& id, SeenObjects& seen) {
    if (seen.tags.contains(id)) return std::nullopt;
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repo, id.ptr(), GIT_OBJECT_ANY) != 0) return std::string("target object missing");
    ObjectPtr obj(raw);
    if (git_object_type(obj.get()) == GIT_OBJECT_TAG) {
        auto* tag = reinterpret_cast<git_tag*>(obj.get());
        git_odb* odb_raw = nullptr;
        if (git_repository_odb(&odb_raw, repo) != 0) return std::string("tag target missing");
        OdbPtr odb(odb_raw);
        if (!git_odb_exists(odb.get(), git_tag_target_id(tag))) return std::string("tag target missing");
    }
    seen.tags.insert(id);
    return std::nullopt;
}

std::optional<std::string> check_commit_graph(git_repository* repo, const Oid& old_id, const Oid& new_id, SeenObjects& seen) {
    // Objects join the shared sets only once this command's whole walk passed, so a later command of the
    // same push never skips an object whose check failed here.
    OidSet commits, trees;
    std::vector<Oid> stack{new_id};
    while (!stack.empty()) {
        Oid id = stack.back();
        stack.pop_back();
        if ((!old_id.is_zero() && id == old_id) || seen.commits.contains(id) || commits.contains(id)) continue;
        git_commit* craw = nullptr;
        if (git_commit_lookup(&craw, repo, id.ptr()) != 0) return std::string("target is not a commit");
        CommitPtr commit(craw);
        git_tree* troot = nullptr;
        if (git_commit_tree(&troot, commit.get()) != 0) return std::string("commit tree missing");
        TreePtr root(troot);
        std::vector<Oid> tree_stack{Oid(*git_tree_id(root.get()))};
        while (!tree_stack.empty()) {
            Oid tid = tree_stack.back();
            tree_stack.pop_back();
            if (seen.trees.contains(tid) || trees.contains(tid)) continue;
            git_tree* traw = nullptr;
            if (git_tree_lookup(&traw, repo, tid.ptr()) != 0) return std::string("tree entry missing");
            TreePtr tree(traw);
            size_t n = git_tree_entrycount(tree.get());
            for (size_t i = 0; i < n; ++i) {
                const git_tree_entry* e = git_tree_entry_byindex(tree.get(), i);
                if (!e) return std::string("invalid tree entry");
                if (git_tree_entry_filemode(e) == GIT_FILEMODE_TREE) tree_stack.emplace_back(*git_tree_entry_id(e));
            }
            trees.insert(tid);
        }
        unsigned parents = git_commit_parentcount(commit.get());
        for (unsigned i = 0; i < parents; ++i) stack.emplace_back(*git_commit_parent_id(commit.get(), i));
        commits.insert(id);
    }
    seen.commits.merge(commits);
    seen.trees.merge(trees);
    return std::nullopt;
}

std::optional<std::string> move_pack_into_store(const Quarantine& q, const fs::path& objects_dir) {
    fs::path dest = objects_dir / "pack";
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return std::string("failed to create pack directory");
    if (!q.pack() || !q.index()) return std::nullopt;
    if (!q.pack()->has_filename()) return std::string("invalid pack data name");
    if (!q.index()->has_filename()) return std::string("invalid pack index name");
    // Data first, index last: a reader only trusts a pack once its index exists.
    if (!move_file(*q.pack(), dest / q.pack()->filename())) return std::string("failed to move pack data");
    if (!move_file(*q.index(), dest / q.index()->filename())) return std::string("failed to move pack index");
    return std::nullopt;
}

std::string write_report_status(const std::vector<CommandResult>& results, const std::optional<std::string>& unpack_error,
                                bool report_status) {
    std::string out;
    if (!report_status) return out;
    if (unpack_error) write_text_line(out, "unpack error " + *unpack_error);
    else write_text_line(out, "unpack ok");
    for (const auto& r : results) {
        if (r.reason) write_text_line(out, "ng " + r.name + " " + *r.reason);
        else write_text_line(out, "ok " + r.name);
    }
    out.append(kFlush);
    return out;
}

}  // namespace git::protocol::v1
