#include "git/ref_transaction.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

namespace git {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Writes all of `data` to `fd`.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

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

int open_lock(const std::string& lock) { return ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }

}  // namespace

RefTransaction::RefTransaction(std::string commondir) : dir_(std::move(commondir)) {
    if (dir_.empty() || dir_.back() != '/') dir_.push_back('/');
}

RefTransaction::RefTransaction(git_repository* repo) : RefTransaction(std::string(git_repository_commondir(repo))) {}

RefTransaction::~RefTransaction() { release_all(); }

std::expected<void, std::string> RefTransaction::lock_to_set(std::string_view name, const Oid& id) { return take(name, Action::Set, &id); }

std::expected<void, std::string> RefTransaction::lock_to_remove(std::string_view name) { return take(name, Action::Remove, nullptr); }

std::expected<void, std::string> RefTransaction::lock_to_keep(std::string_view name) { return take(name, Action::Keep, nullptr); }

std::expected<void, std::string> RefTransaction::take(std::string_view name, Action action, const Oid* id) {
    const std::string path = dir_ + std::string(name);
    const std::string lock = path + ".lock";
    bool loose = false;
    if (action == Action::Set) {
        // A directory where the reference's file must go: left empty by references removed from it, it goes;
        // holding references, it cannot, and the rename at commit would fail after others had moved.
        struct stat st {};
        const bool there = ::lstat(path.c_str(), &st) == 0;
        if (there && S_ISDIR(st.st_mode) && !remove_empty_tree(path))
            return std::unexpected(fmt::format("cannot lock ref '{}': there is a non-empty directory '{}' blocking it", name, path));
        loose = there && S_ISREG(st.st_mode);
    }
    int fd = open_lock(lock);
    // A directory the name needs may not be there yet, or may have been pruned by another writer meanwhile.
    for (int tries = 0; fd < 0 && errno == ENOENT && tries < 3; ++tries) {
        if (!make_parents(dir_, lock)) break;
        fd = open_lock(lock);
    }
    if (fd < 0) return std::unexpected(fmt::format("failed to lock file '{}' for writing: {}", lock, errno_text(errno)));
    bool written = action != Action::Set || write_all(fd, id->hex() + "\n");
    int write_err = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        write_err = errno;
    }
    if (!written) {
        ::unlink(lock.c_str());
        return std::unexpected(fmt::format("failed to write lock file '{}': {}", lock, errno_text(write_err)));
    }
    locks_.push_back(Lock{std::string(name), action});
    // A loose file of the name is a reference that lives beside all the others; any other may clash with a
    // packed one.
    if (action == Action::Set && !loose) unsure_ = true;
    return {};
}

std::expected<void, std::string> RefTransaction::drop_packed(const std::vector<const Lock*>& removed) {
    const std::string packed = dir_ + "packed-refs";
    const std::string lock = packed + ".lock";
    const auto deadline = std::chrono::steady_clock::now() + kPackedLockPatience;
    int fd = open_lock(lock);
    for (auto pause = std::chrono::milliseconds(1); fd < 0 && errno == EEXIST && std::chrono::steady_clock::now() < deadline;
         pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
        std::this_thread::sleep_for(pause);
        fd = open_lock(lock);
    }
    if (fd < 0) return std::unexpected(fmt::format("failed to lock file '{}' for writing: {}", lock, errno_text(errno)));
    auto give_up = [&](std::string why) {
        ::close(fd);
        ::unlink(lock.c_str());
        return std::unexpected(std::move(why));
    };

    // Read under the lock: what another writer packed a moment ago counts.
    std::string old;
    if (int err = 0; !read_whole(packed, old, err)) return give_up(fmt::format("failed to read '{}': {}", packed, errno_text(err)));

    std::unordered_set<std::string_view> names;
    for (const auto* l : removed) names.insert(l->name);
    // Every line but a removed reference's and the peeled line under it stays byte for byte.
    std::string kept;
    kept.reserve(old.size());
    bool dropped = false, dropping = false;
    each_packed_line(old, [&](std::string_view line, std::string_view name) {
        if (line.starts_with('^')) {
            if (!dropping) kept.append(line);
            return;
        }
        dropping = !name.empty() && names.contains(name);
        if (dropping) dropped = true;
        else kept.append(line);
    });
    if (!dropped) {
        ::close(fd);
        ::unlink(lock.c_str());
        return {};
    }
    if (!write_all(fd, kept)) return give_up(fmt::format("failed to write lock file '{}': {}", lock, errno_text(errno)));
    if (::close(fd) != 0) {
        ::unlink(lock.c_str());
        return std::unexpected(fmt::format("failed to write lock file '{}': {}", lock, errno_text(errno)));
    }
    if (::rename(lock.c_str(), packed.c_str()) != 0) {
        const int err = errno;
        ::unlink(lock.c_str());
        return std::unexpected(fmt::format("failed to write '{}': {}", packed, errno_text(err)));
    }
    return {};
}

std::expected<void, std::string> RefTransaction::conflicts() const {
    std::unordered_set<std::string_view> set, removed;
    for (const auto& l : locks_) (l.action == Action::Set ? set : removed).insert(l.name);
    if (!unsure_) return {};
    std::string text;
    const std::string packed = dir_ + "packed-refs";
    if (int err = 0; !read_whole(packed, text, err))
        return std::unexpected(fmt::format("failed to read '{}': {}", packed, errno_text(err)));
    // Every reference there will be: what this transaction sets, and the packed ones it leaves (loose files
    // in the way were found when the locks were made).
    std::vector<std::string_view> all(set.begin(), set.end());
    each_packed_line(text, [&](std::string_view, std::string_view name) {
        if (!name.empty() && !removed.contains(name)) all.push_back(name);
    });
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (std::string_view name : set) {
        // One it would nest in ("refs/heads/a" for "refs/heads/a/b"), or one that would nest in it.
        for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1))
            if (std::binary_search(all.begin(), all.end(), name.substr(0, slash)))
                return std::unexpected(fmt::format("cannot lock ref '{}': '{}' exists", name, name.substr(0, slash)));
        const std::string inside = std::string(name) + "/";
        auto next = std::lower_bound(all.begin(), all.end(), std::string_view(inside));
        if (next != all.end() && next->starts_with(inside))
            return std::unexpected(fmt::format("cannot lock ref '{}': '{}' exists", name, *next));
    }
    return {};
}

std::expected<void, std::string> RefTransaction::commit() {
    // A reference that cannot live beside another (one a file where the other needs a directory) would fail
    // its rename after others had moved: it fails the set before anything moves.
    if (auto clear = conflicts(); !clear) return clear;
    std::vector<const Lock*> removed;
    for (const auto& l : locks_)
        if (l.action == Action::Remove) removed.push_back(&l);
    // Nothing has moved until packed-refs is written: a failure here leaves every reference as it was.
    if (!removed.empty())
        if (auto dropped = drop_packed(removed); !dropped) return dropped;

    std::size_t done = 0;
    std::expected<void, std::string> result;
    for (; done < locks_.size(); ++done) {
        const Lock& l = locks_[done];
        const std::string path = dir_ + l.name;
        const std::string lock = path + ".lock";
        if (l.action == Action::Set) {
            if (::rename(lock.c_str(), path.c_str()) != 0) {
                result = std::unexpected(fmt::format("failed to rename lock file '{}': {}", lock, errno_text(errno)));
                break;
            }
            continue;
        }
        if (l.action == Action::Remove && ::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
            result = std::unexpected(fmt::format("failed to remove '{}': {}", path, errno_text(errno)));
            break;
        }
        ::unlink(lock.c_str());
        prune_parents(dir_, l.name);
    }
    // What was applied holds no lock any more; what was not is released by the rollback.
    locks_.erase(locks_.begin(), locks_.begin() + static_cast<std::ptrdiff_t>(done));
    release_all();
    return result;
}

void RefTransaction::release_all() {
    for (const auto& l : locks_) {
        const std::string lock = dir_ + l.name + ".lock";
        ::unlink(lock.c_str());
        prune_parents(dir_, l.name);
    }
    locks_.clear();
}

}  // namespace git
