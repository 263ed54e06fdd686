#include "git/ref_transaction.hpp"

#include "base/test_hold.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>

#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "git/protocol/ref_files.hpp"
#include "runtime/server_marks.hpp"

namespace git {

namespace {

using ref_lock_leftovers::write_all;

std::string errno_text(int err) { return std::strerror(err); }

// Makes every directory above `path` below `base` (which ends in a slash) that is not there yet.
bool make_parents(const std::string& base, const std::string& path) {
    for (std::size_t slash = path.find('/', base.size()); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Removes the directories above the reference `name` that hold nothing any more, up to the namespace
// ("refs/heads/a/b" for "refs/heads/a/b/c", never "refs/heads" itself), as the Git client does: an empty
// directory left where a reference was would stand in the way of a reference of that name.
void prune_parents(const std::string& base, std::string_view name) {
    std::size_t keep = name.find('/');
    if (keep != std::string_view::npos) keep = name.find('/', keep + 1);
    if (keep == std::string_view::npos) return;
    for (std::size_t slash = name.rfind('/'); slash != std::string_view::npos && slash > keep; slash = name.rfind('/', slash - 1)) {
        std::string dir = base + std::string(name.substr(0, slash));
        if (::rmdir(dir.c_str()) != 0) return;
    }
}

// Removes a tree of directories that holds no file at all; false when it holds one (or cannot be read).
bool remove_empty_tree(const std::string& dir) {
    if (::rmdir(dir.c_str()) == 0) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    std::vector<std::string> inner;
    bool only_dirs = true;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = dir + "/" + std::string(n);
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            only_dirs = false;
            break;
        }
        inner.push_back(std::move(p));
    }
    ::closedir(d);
    if (!only_dirs) return false;
    for (const auto& p : inner)
        if (!remove_empty_tree(p)) return false;
    return ::rmdir(dir.c_str()) == 0;
}

// How long a removal waits for packed-refs while another writer (a `git pack-refs`, another removal) holds
// it: the Git client's own default.
constexpr auto kPackedLockPatience = std::chrono::milliseconds(1000);

// The whole of a file; empty when there is none. False when it cannot be read.
bool read_whole(const std::string& path, std::string& out, int& err) {
    out.clear();
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        err = errno;
        return errno == ENOENT;
    }
    char buf[65536];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    err = errno;
    ::close(in);
    return n == 0;
}

// Calls `visit` with each line of packed-refs (its newline included) and the reference it names, empty for
// the header and the peeled lines.
template <typename Visit>
void each_packed_line(std::string_view text, Visit&& visit) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(at, end - at);
        at = end;
        std::string_view name;
        if (!line.starts_with('^') && !line.starts_with('#') && line.size() > 41 && line[40] == ' ') {
            name = line.substr(41);
            if (name.ends_with('\n')) name.remove_suffix(1);
        }
        visit(line, name);
    }
}

// The value a loose reference file holds: nothing when there is no file (or a directory is there), a
// readable id, or another content (a symbolic reference, a broken file).
struct LooseRead {
    bool file = false;
    bool directory = false;
    std::optional<Oid> id;
};

// Read as every reader of the store reads a loose file (git::protocol::read_loose_ref), without following a
// symbolic link: one standing there is a file of no readable value.
LooseRead read_loose(const std::string& path) {
    LooseRead out;
    const protocol::LooseRef loose = protocol::read_loose_ref(AT_FDCWD, path.c_str(), O_NOFOLLOW);
    out.directory = loose.kind == protocol::LooseKind::Directory;
    out.file = loose.kind != protocol::LooseKind::Missing && !out.directory;
    if (loose.kind == protocol::LooseKind::Direct) out.id = loose.id;
    return out;
}

}  // namespace

RefTransaction::RefTransaction(std::string commondir, std::filesystem::path records)
    : dir_(std::move(commondir)), records_(std::move(records)), server_(runtime::server_marks::own_id()) {
    if (dir_.empty() || dir_.back() != '/') dir_.push_back('/');
}

RefTransaction::RefTransaction(git_repository* repo, std::filesystem::path records)
    : RefTransaction(std::string(git_repository_commondir(repo)), std::move(records)) {}

RefTransaction::~RefTransaction() { release_all(); }

std::expected<void, std::string> RefTransaction::lock_to_set(std::string_view name, const Oid& id, std::optional<Oid> expected) {
    return take(name, Action::Set, &id, expected);
}

std::expected<void, std::string> RefTransaction::lock_to_remove(std::string_view name, std::optional<Oid> expected) {
    return take(name, Action::Remove, nullptr, expected);
}

std::expected<void, std::string> RefTransaction::lock_to_keep(std::string_view name, std::optional<Oid> expected) {
    return take(name, Action::Keep, nullptr, expected);
}

int RefTransaction::make_lock(const std::string& lock, std::string_view content, std::size_t slot) {
    if (record_) return record_->make_lock(lock, content, slot);
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    bool written = write_all(fd, content);
    int err = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        ::unlink(lock.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

// Whether what stands at `path` (the file or directory of the reference `name`) is only references this
// transaction already removes, and their lock files: gone once the removals are done.
bool RefTransaction::makes_way(const std::string& path, std::string_view name) const {
    const auto& removed = removing_;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return removed.contains(std::string(name));
    if (!S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(path, std::filesystem::directory_options::none, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) continue;
        std::string inner = std::string(name) + "/" + it->path().lexically_relative(path).string();
        if (inner.ends_with(".lock")) inner.resize(inner.size() - 5);
        if (!removed.contains(inner)) return false;
    }
    return !ec;
}

std::expected<void, std::string> RefTransaction::open_record() {
    if (!record_ && !records_.empty() && !server_.empty()) {
        auto opened = ref_lock_leftovers::Record::open(records_, dir_, server_);
        if (!opened) return std::unexpected(std::move(opened.error()));
        record_.emplace(std::move(*opened));
    }
    return {};
}

// Makes the lock file of `name` and reads its loose file under it: what alone touches the file system for
// that name, so that the locks of independent names can be attempted by several threads at once.
RefTransaction::Attempt RefTransaction::attempt(std::string_view name, std::string_view content, std::size_t slot) {
    const std::string path = dir_ + std::string(name);
    const std::string lock = path + ".lock";
    Attempt a;
    a.rc = make_lock(lock, content, slot);
    // A directory the name needs may not be there yet, or may have been pruned by another writer meanwhile.
    for (int tries = 0; a.rc < 0 && errno == ENOENT && tries < 3; ++tries) {
        if (!make_parents(dir_, lock)) break;
        a.rc = make_lock(lock, content, slot);
    }
    if (a.rc < 0) {
        a.err = errno;
        return a;
    }
    // Read under the lock: nobody else writes the loose file while it is held.
    const LooseRead loose = read_loose(path);
    a.file = loose.file;
    a.directory = loose.directory;
    a.id = loose.id;
    return a;
}

std::expected<void, std::string> RefTransaction::take(std::string_view name, Action action, const Oid* id, std::optional<Oid> expected) {
    if (auto opened = open_record(); !opened) return opened;
    const std::string content = action == Action::Set ? id->hex() + "\n" : std::string();
    return settle(name, action, id, expected, attempt(name, content, 0));
}

// What a lock attempt means for the transaction, judged in the order of the edits: whether a removal taken
// before makes way for it, and whether what stands at its name lets it be taken.
std::expected<void, std::string> RefTransaction::settle(std::string_view name, Action action, const Oid* id, std::optional<Oid> expected,
                                                        const Attempt& a) {
    const std::string path = dir_ + std::string(name);
    const std::string lock = path + ".lock";
    Lock l{std::string(name), action, expected, std::nullopt, id ? *id : Oid{}};
    l.held = a.rc == 0;
    if (a.rc < 0) {
        // A file where a directory of the name must be: a reference this transaction removes makes way for
        // it once its loose file is gone, and the lock is taken then.
        bool waits = false;
        if (a.err == ENOTDIR && action == Action::Set)
            for (std::size_t slash = name.find('/'); slash != std::string_view::npos && !waits; slash = name.find('/', slash + 1))
                waits = makes_way(dir_ + std::string(name.substr(0, slash)), name.substr(0, slash));
        if (!waits) return std::unexpected(fmt::format("failed to lock file '{}' for writing: {}", lock, errno_text(a.err)));
        l.late = true;
        locks_.push_back(std::move(l));
        unsure_ = true;
        return {};
    }
    if (action == Action::Set && a.directory && !remove_empty_tree(path)) {
        if (!makes_way(path, name)) {
            ::unlink(lock.c_str());
            return std::unexpected(fmt::format("cannot lock ref '{}': there is a non-empty directory '{}' blocking it", name, path));
        }
        l.late = true;
    }
    if (a.file && !a.id && expected) {
        ::unlink(lock.c_str());
        return std::unexpected(fmt::format("cannot lock ref '{}': unable to read its value", name));
    }
    l.loose = a.id;
    if (action == Action::Remove) removing_.insert(l.name);
    locks_.push_back(std::move(l));
    // A loose file of the name is a reference that lives beside all the others; any other may clash with a
    // packed one.
    if (action == Action::Set && !a.file) unsure_ = true;
    return {};
}

// Whether what making each edit's lock finds hangs on nothing another edit of the set makes: no name twice
// (the second would fail on the first's lock, whichever came first) and none nesting in another (one's
// directory the other's file, or one's lock made in a directory the other looks at).
bool RefTransaction::independent(std::span<const Edit> edits) const {
    std::unordered_set<std::string_view> names;
    names.reserve(edits.size());
    for (const auto& e : edits)
        if (!names.insert(e.name).second) return false;
    for (const auto& e : edits)
        for (std::size_t slash = e.name.find('/'); slash != std::string_view::npos; slash = e.name.find('/', slash + 1))
            if (names.contains(e.name.substr(0, slash))) return false;
    return true;
}

// Attempts the set edits' locks with kLockWorkers threads, this one among them, each under its own staging
// slot. A worker that meets a lock no later judgement can take (anything but a file in the way of a
// directory) makes no lock after it in order: the walk fails there or before.
void RefTransaction::attempt_in_parallel(std::span<const Edit> edits, std::vector<std::optional<Attempt>>& tried) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> stop{edits.size()};
    std::mutex thrown_mutex;
    std::exception_ptr thrown;
    auto work = [&](std::size_t slot) {
        std::string content;
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < edits.size();) {
            if (i > stop.load(std::memory_order_relaxed)) break;
            const Edit& e = edits[i];
            if (e.action != Action::Set) continue;
            // What throws below (out of memory, a suite's fault at a step) ends every worker's walk and is
            // thrown again on the calling thread once they are done, as the walk of one thread throws it.
            try {
                content = e.id.hex();
                content.push_back('\n');
                tried[i] = attempt(e.name, content, slot);
            } catch (...) {
                std::lock_guard lock(thrown_mutex);
                if (!thrown) thrown = std::current_exception();
                stop.store(0);
                break;
            }
            if (tried[i]->rc < 0 && tried[i]->err != ENOTDIR)
                for (std::size_t seen = stop.load(); i < seen && !stop.compare_exchange_weak(seen, i);) {}
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t slot = 1; slot < kLockWorkers; ++slot) {
        // A thread the system does not give leaves its share to the others.
        try {
            helpers.emplace_back(work, slot);
        } catch (const std::system_error&) { break; }
    }
    work(0);
    for (auto& t : helpers) t.join();
    if (thrown) {
        let_go(edits, tried, 0);
        release_all();
        std::rethrow_exception(thrown);
    }
}

// Unlinks the locks attempted for the edits from `from` on, and the directories they made that hold nothing.
void RefTransaction::let_go(std::span<const Edit> edits, const std::vector<std::optional<Attempt>>& tried, std::size_t from) {
    for (std::size_t j = from; j < edits.size(); ++j) {
        if (!tried[j]) continue;
        if (tried[j]->rc == 0) ::unlink((dir_ + std::string(edits[j].name) + ".lock").c_str());
        prune_parents(dir_, edits[j].name);
    }
}

std::expected<void, std::string> RefTransaction::lock_all(std::span<const Edit> edits) {
    if (auto opened = open_record(); !opened) return opened;
    std::vector<std::optional<Attempt>> tried(edits.size());
    const auto sets =
        static_cast<std::size_t>(std::count_if(edits.begin(), edits.end(), [](const Edit& e) { return e.action == Action::Set; }));
    // Only recorded locks gain: each is three directory operations in two directories, which the threads
    // overlap. A bare exclusive create in one directory is as fast from one thread as the kernel lets it be.
    if (record_ && sets >= kParallelFrom && independent(edits)) attempt_in_parallel(edits, tried);
    std::string content;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const Edit& e = edits[i];
        if (!tried[i]) {
            content = e.action == Action::Set ? e.id.hex() + "\n" : std::string();
            tried[i] = attempt(e.name, content, 0);
        }
        if (auto settled = settle(e.name, e.action, e.action == Action::Set ? &e.id : nullptr, e.expected, *tried[i]); !settled) {
            // The later locks the workers took go with every other one.
            let_go(edits, tried, i + 1);
            release_all();
            return settled;
        }
    }
    return {};
}

// Both ask packed-refs by name (protocol::PackedView: a binary search of the sorted file Git writes), so that
// a transaction of a few references reads a few of its lines however many it holds.
std::expected<void, std::string> RefTransaction::check_values(std::string_view packed) const {
    std::optional<protocol::PackedView> view;
    for (const auto& l : locks_) {
        if (!l.expected) continue;
        std::optional<Oid> current = l.loose;
        if (!current && l.held) {
            if (!view) view.emplace(packed);
            if (auto line = view->find(l.name)) current = line->id;
            if (view->corrupt()) return std::unexpected(fmt::format("unable to read '{}packed-refs'", dir_));
        }
        if (!current && !l.expected->is_zero()) return std::unexpected(l.name + ": ref does not exist");
        if (current && l.expected->is_zero()) return std::unexpected(l.name + ": ref already exists");
        if (current && !(*current == *l.expected)) return std::unexpected(l.name + ": stale info");
    }
    return {};
}

std::expected<void, std::string> RefTransaction::conflicts(std::string_view packed) const {
    if (!unsure_) return {};
    std::set<std::string_view> set;
    std::unordered_set<std::string_view> removed;
    for (const auto& l : locks_) {
        if (l.action == Action::Set) set.insert(l.name);
        if (l.action == Action::Remove) removed.insert(l.name);
    }
    // Every reference there will be: what this transaction sets, and the packed ones it does not remove
    // (loose files in the way were found when the locks were made).
    const protocol::PackedView view(packed);
    auto packed_there = [&](std::string_view name) { return !removed.contains(name) && view.find(name).has_value(); };
    for (std::string_view name : set) {
        // One it would nest in ("refs/heads/a" for "refs/heads/a/b"), or one that would nest in it.
        for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
            const std::string_view outer = name.substr(0, slash);
            if (set.contains(outer) || packed_there(outer))
                return std::unexpected(fmt::format("cannot lock ref '{}': '{}' exists", name, outer));
        }
        const std::string inside = std::string(name) + "/";
        std::optional<std::string> below;
        if (auto next = set.lower_bound(inside); next != set.end() && next->starts_with(inside)) below = std::string(*next);
        if (!below)
            view.each_under(inside, [&](const protocol::PackedView::Line& line) {
                if (removed.contains(line.name)) return true;
                below = std::string(line.name);
                return false;
            });
        if (below) return std::unexpected(fmt::format("cannot lock ref '{}': '{}' exists", name, *below));
    }
    if (view.corrupt()) return std::unexpected(fmt::format("unable to read '{}packed-refs'", dir_));
    return {};
}

// The new content of packed-refs, written beside it (packed-refs.new, as the Git client names it) under its
// lock: every line but a removed reference's and the peeled line under it stays byte for byte.
std::expected<void, std::string> RefTransaction::stage_packed(std::string_view packed) {
    std::unordered_set<std::string_view> names;
    for (const auto& l : locks_)
        if (l.action == Action::Remove) names.insert(l.name);
    std::string kept;
    kept.reserve(packed.size());
    bool dropped = false, dropping = false;
    each_packed_line(packed, [&](std::string_view line, std::string_view name) {
        if (line.starts_with('^')) {
            if (!dropping) kept.append(line);
            return;
        }
        dropping = !name.empty() && names.contains(name);
        if (dropping) dropped = true;
        else kept.append(line);
    });
    if (!dropped) return {};
    const std::string staged = dir_ + "packed-refs.new";
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(fmt::format("failed to write '{}': {}", staged, errno_text(errno)));
    packed_staged_ = true;
    bool written = write_all(fd, kept);
    int err = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) return std::unexpected(fmt::format("failed to write '{}': {}", staged, errno_text(err)));
    return {};
}

// The set references whose way a removed one stood in: their locks are taken (or their directories, emptied
// by the removals, go) now that the removals are done, and they move.
std::expected<void, std::string> RefTransaction::set_deferred() {
    for (auto& l : locks_) {
        if (!l.late) continue;
        const std::string path = dir_ + l.name;
        const std::string lock = path + ".lock";
        if (!l.held) {
            int rc = -1;
            for (int tries = 0; tries < 3 && rc < 0; ++tries) {
                if (!make_parents(dir_, lock)) break;
                rc = make_lock(lock, l.id.hex() + "\n");
                if (rc < 0 && errno != ENOENT) break;
            }
            if (rc < 0) return std::unexpected(fmt::format("failed to lock file '{}' for writing: {}", lock, errno_text(errno)));
            l.held = true;
        } else {
            remove_empty_tree(path);
        }
        if (::rename(lock.c_str(), path.c_str()) != 0)
            return std::unexpected(fmt::format("failed to rename lock file '{}': {}", lock, errno_text(errno)));
        l.held = false;
        l.applied = true;
        l.moved = true;
    }
    return {};
}

std::string_view RefTransaction::step_name(Step s) {
    switch (s) {
        case Step::Locked: return "ref-tx-locked";
        case Step::PackedStaged: return "ref-tx-packed-staged";
        case Step::Renamed: return "ref-tx-renamed";
        case Step::Updated: return "ref-tx-updated";
        case Step::PackedWritten: return "ref-tx-packed-written";
        case Step::LooseRemoved: return "ref-tx-loose-removed";
        case Step::Released: return "ref-tx-released";
    }
    return "ref-tx";
}

// Where a suite holds the transaction, or acts in it (base/test_hold.hpp).
void RefTransaction::step(Step s) const { base::test_hold::at(step_name(s)); }

std::expected<void, RefTransaction::CommitFailure> RefTransaction::commit() {
    auto fail = [&](std::string why) {
        release_all();
        return std::unexpected(CommitFailure{std::move(why), {}});
    };
    step(Step::Locked);
    const bool removals = std::any_of(locks_.begin(), locks_.end(), [](const Lock& l) { return l.action == Action::Remove; });
    const std::string packed_path = dir_ + "packed-refs";
    if (removals) {
        const std::string lock = packed_path + ".lock";
        const auto deadline = std::chrono::steady_clock::now() + kPackedLockPatience;
        int rc = make_lock(lock, "");
        for (auto pause = std::chrono::milliseconds(1); rc < 0 && errno == EEXIST && std::chrono::steady_clock::now() < deadline;
             pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
            std::this_thread::sleep_for(pause);
            rc = make_lock(lock, "");
        }
        if (rc < 0) return fail(fmt::format("failed to lock file '{}' for writing: {}", lock, errno_text(errno)));
        packed_locked_ = true;
    }
    // Read once every lock is held (packed-refs' own too, when references leave it): what another writer
    // packed a moment ago counts, and nobody can change what the locked references hold in it.
    std::string packed;
    const bool unknown = std::any_of(locks_.begin(), locks_.end(), [](const Lock& l) { return l.expected && !l.loose; });
    if (removals || unsure_ || unknown)
        if (int err = 0; !read_whole(packed_path, packed, err))
            return fail(fmt::format("failed to read '{}': {}", packed_path, errno_text(err)));
    if (auto checked = check_values(packed); !checked) return fail(std::move(checked.error()));
    // A reference that cannot live beside another (one a file where the other needs a directory) would fail
    // its rename after others had moved: it fails the set before anything moves.
    if (auto clear = conflicts(packed); !clear) return fail(std::move(clear.error()));
    // A server whose lease may lapse soon moves nothing: once it has lapsed, another server's sweep takes what
    // the record covers.
    if (record_ && !runtime::server_marks::usable_as(server_)) {
        release_all();
        return std::unexpected(CommitFailure{"this server's lease in the database is not renewed: it moves no reference", {}, true});
    }
    if (removals) {
        if (auto staged = stage_packed(packed); !staged) return fail(std::move(staged.error()));
        step(Step::PackedStaged);
    }

    // Nothing has moved yet: a failure up to here leaves every reference as it was.
    std::expected<void, CommitFailure> result;
    // From here on a failure names what had moved before it: the locks' record goes with release_all().
    auto ends = [&] {
        if (!result)
            for (const auto& l : locks_)
                if (l.moved) result.error().moved.push_back(l.name);
        release_all();
        step(Step::Released);
        return result;
    };
    auto failed = [&](std::string why) {
        result = std::unexpected(CommitFailure{std::move(why), {}});
        return ends();
    };
    for (auto& l : locks_) {
        if (l.action != Action::Set || l.late) continue;
        const std::string path = dir_ + l.name;
        const std::string lock = path + ".lock";
        if (::rename(lock.c_str(), path.c_str()) != 0)
            return failed(fmt::format("failed to rename lock file '{}': {}", lock, errno_text(errno)));
        l.held = false;
        l.applied = true;
        l.moved = true;
        step(Step::Renamed);
    }
    step(Step::Updated);
    if (packed_staged_) {
        if (::rename((packed_path + ".new").c_str(), packed_path.c_str()) != 0)
            return failed(fmt::format("failed to write '{}': {}", packed_path, errno_text(errno)));
        packed_staged_ = false;
        // A removed reference that had no loose file is gone now.
        for (auto& l : locks_)
            if (l.action == Action::Remove && !l.loose) l.moved = true;
        step(Step::PackedWritten);
    }
    if (removals) {
        for (auto& l : locks_) {
            if (l.action != Action::Remove) continue;
            const std::string path = dir_ + l.name;
            if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR)
                return failed(fmt::format("failed to remove '{}': {}", path, errno_text(errno)));
            // Its lock goes with it, so that a directory it leaves empty can make way for a set reference.
            ::unlink((path + ".lock").c_str());
            l.held = false;
            l.applied = true;
            l.moved = true;
            prune_parents(dir_, l.name);
        }
        step(Step::LooseRemoved);
    }
    if (auto deferred = set_deferred(); !deferred) return failed(std::move(deferred.error()));
    return ends();
}

void RefTransaction::release_all() {
    const std::string packed = dir_ + "packed-refs";
    if (packed_staged_) ::unlink((packed + ".new").c_str());
    packed_staged_ = false;
    // packed-refs is let go once every removed loose file is gone.
    if (packed_locked_) ::unlink((packed + ".lock").c_str());
    packed_locked_ = false;
    for (const auto& l : locks_) {
        if (l.applied) continue;
        if (l.held) ::unlink((dir_ + l.name + ".lock").c_str());
        prune_parents(dir_, l.name);
    }
    locks_.clear();
    removing_.clear();
    record_.reset();
}

}  // namespace git
