#include "git/protocol/ref_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include "base/fd.hpp"

namespace git::protocol {

namespace {

// White space as Git's own character table has it (no form feed, no vertical tab).
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// 40 hex digits at `p`, with at least 40 bytes before `end`.
std::optional<Oid> hex_at(const char* p, const char* end) {
    if (end - p < 40) return std::nullopt;
    return Oid::from_hex(std::string_view(p, 40));
}

struct PackedRef {
    std::string_view name;  // into the file's bytes
    Oid id;
    std::optional<Oid> peel;
};

// The end of the line starting at `p`: its newline, or nothing when a NUL byte or the end of the data comes
// first. The library reads the file as a C string, so that a NUL byte ends a line too soon to be a line.
const char* line_end(const char* p, const char* end) {
    for (; p < end; ++p) {
        if (*p == '\n') return p;
        if (*p == '\0') return nullptr;
    }
    return nullptr;
}

// Parses packed-refs as the library does: an optional "# pack-refs with:" line and comment lines, then
// "<id> <name>" lines, each optionally followed by "^<id>". A name given twice keeps the later id and the
// last peeled id given for it. Nothing when the file is corrupt; `data` must stay alive with the result.
std::optional<std::vector<PackedRef>> parse_packed(const std::string& data) {
    std::vector<PackedRef> refs;
    const char* scan = data.c_str();
    const char* end = scan + data.size();
    if (scan < end && *scan == '#') {
        static constexpr std::string_view traits = "# pack-refs with: ";
        if (std::string_view(scan, end - scan).starts_with(traits)) {
            const char* eol = line_end(scan + traits.size(), end);
            if (!eol) return std::nullopt;
            scan = eol + 1;
        }
    }
    while (scan < end && *scan == '#') {
        const char* eol = line_end(scan, end);
        if (!eol) return std::nullopt;
        scan = eol + 1;
    }
    while (scan < end) {
        auto id = hex_at(scan, end);
        if (!id) return std::nullopt;
        scan += 40;
        if (scan >= end || *scan++ != ' ') return std::nullopt;
        const char* eol = line_end(scan, end);
        if (!eol) return std::nullopt;
        const char* name_end = eol[-1] == '\r' ? eol - 1 : eol;
        PackedRef ref{std::string_view(scan, static_cast<size_t>(std::max<ptrdiff_t>(name_end - scan, 0))), *id, std::nullopt};
        scan = eol + 1;
        if (scan < end && *scan == '^') {
            auto peel = hex_at(scan + 1, end);
            if (!peel) return std::nullopt;
            scan += 41;
            if (scan < end) {
                const char* peel_eol = line_end(scan, end);
                if (!peel_eol) return std::nullopt;
                scan = peel_eol + 1;
            }
            ref.peel = *peel;
        }
        refs.push_back(ref);
    }
    std::stable_sort(refs.begin(), refs.end(), [](const PackedRef& a, const PackedRef& b) { return a.name < b.name; });
    std::vector<PackedRef> merged;
    merged.reserve(refs.size());
    for (auto& r : refs) {
        if (!merged.empty() && merged.back().name == r.name) {
            merged.back().id = r.id;
            if (r.peel) merged.back().peel = r.peel;
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

// The packed-refs file: empty when there is none (or it is a directory), nothing when it cannot be read or
// parsed. `data` holds the bytes the names point into.
std::optional<std::vector<PackedRef>> read_packed(int commondir_fd, std::string& data) {
    if (!read_packed_bytes(commondir_fd, data)) return std::nullopt;
    return parse_packed(data);
}

struct DirCloser {
    void operator()(DIR* d) const noexcept { closedir(d); }
};

bool starts_with_any(std::string_view name, const std::vector<std::string>& prefixes) {
    for (const auto& p : prefixes)
        if (name.starts_with(p)) return true;
    return false;
}

// True when the directory `dir` ("refs/heads/a/") may hold a name one of the prefixes selects.
bool may_hold(std::string_view dir, const std::vector<std::string>& prefixes) {
    for (const auto& p : prefixes)
        if (dir.starts_with(p) || std::string_view(p).starts_with(dir)) return true;
    return false;
}

}  // namespace

bool read_packed_bytes(int commondir_fd, std::string& out) {
    out.clear();
    base::Fd fd(openat(commondir_fd, "packed-refs", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return errno == ENOENT;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

PackedView::PackedView(std::string_view bytes) : bytes_(bytes) {
    static constexpr std::string_view traits = "# pack-refs with:";
    if (bytes_.starts_with(traits)) {
        const std::size_t eol = bytes_.find('\n');
        if (eol == std::string_view::npos) {
            corrupt_ = true;
            return;
        }
        std::string_view list = bytes_.substr(traits.size(), eol - traits.size());
        while (!list.empty()) {
            const std::size_t sp = list.find(' ');
            if (list.substr(0, sp) == "sorted") sorted_ = true;
            if (sp == std::string_view::npos) break;
            list.remove_prefix(sp + 1);
        }
        start_ = eol + 1;
    }
    if (sorted_ && (start_ == bytes_.size() || bytes_.back() == '\n')) {
        // Comment lines after the header would not sort; Git writes none.
        if (start_ < bytes_.size() && bytes_[start_] == '#') sorted_ = false;
        else return;
    }
    sorted_ = false;
    std::string data(bytes_);
    auto parsed = parse_packed(data);
    if (!parsed) {
        corrupt_ = true;
        return;
    }
    // The names point into `data`, which goes: point them into the caller's bytes, the same bytes.
    lines_.reserve(parsed->size());
    for (const auto& r : *parsed)
        lines_.push_back({bytes_.substr(static_cast<std::size_t>(r.name.data() - data.data()), r.name.size()), r.id});
}

std::optional<PackedView::Line> PackedView::line_at(std::size_t at, std::size_t* next) const {
    const std::size_t eol = bytes_.find('\n', at);
    if (eol == std::string_view::npos || eol - at < 42 || bytes_[at + 40] != ' ') {
        corrupt_ = true;
        return std::nullopt;
    }
    auto id = Oid::from_hex(bytes_.substr(at, 40));
    if (!id) {
        corrupt_ = true;
        return std::nullopt;
    }
    if (next) {
        std::size_t after = eol + 1;
        if (after < bytes_.size() && bytes_[after] == '^') {
            const std::size_t peel_eol = bytes_.find('\n', after);
            after = peel_eol == std::string_view::npos ? bytes_.size() : peel_eol + 1;
        }
        *next = after;
    }
    return Line{bytes_.substr(at + 41, eol - at - 41), *id};
}

std::size_t PackedView::lower_bound(std::string_view name) const {
    // Offsets of line starts; a "^" line belongs to the line above it.
    auto record_start = [&](std::size_t lo, std::size_t p) {
        while (p > lo && (bytes_[p - 1] != '\n' || bytes_[p] == '^')) --p;
        return p;
    };
    std::size_t lo = start_, hi = bytes_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const std::size_t rec = record_start(lo, mid);
        std::size_t next = 0;
        auto line = line_at(rec, &next);
        if (!line) return bytes_.size();
        // The line holding `mid` ends past it: every step leaves less to search.
        if (line->name < name) lo = next;
        else hi = rec;
    }
    return lo;
}

std::optional<PackedView::Line> PackedView::find(std::string_view name) const {
    if (!sorted_) {
        auto at = std::lower_bound(lines_.begin(), lines_.end(), name, [](const Line& l, std::string_view n) { return l.name < n; });
        if (at != lines_.end() && at->name == name) return *at;
        return std::nullopt;
    }
    const std::size_t at = lower_bound(name);
    if (at >= bytes_.size()) return std::nullopt;
    auto line = line_at(at, nullptr);
    if (line && line->name == name) return line;
    return std::nullopt;
}

void PackedView::each_under(std::string_view prefix, const std::function<bool(const Line&)>& visit) const {
    if (!sorted_) {
        auto at = std::lower_bound(lines_.begin(), lines_.end(), prefix, [](const Line& l, std::string_view n) { return l.name < n; });
        for (; at != lines_.end() && at->name.starts_with(prefix); ++at)
            if (!visit(*at)) return;
        return;
    }
    for (std::size_t at = lower_bound(prefix); at < bytes_.size();) {
        std::size_t next = 0;
        auto line = line_at(at, &next);
        if (!line || !line->name.starts_with(prefix) || !visit(*line)) return;
        at = next;
    }
}

LooseRef read_loose_ref(int dir_fd, const char* path, int open_flags) {
    base::Fd fd(openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | open_flags));
    // A file where a directory of the path would be leaves no file of the name either.
    if (fd.get() < 0) return {errno == ENOENT || errno == ENOTDIR ? LooseKind::Missing : LooseKind::Broken, {}};
    // Enough of the file to judge it: 41 bytes tell an id line; a symbolic one reads on to its first name byte.
    char buf[256];
    size_t have = 0;
    bool at_end = false;
    auto fill = [&] {
        while (have < sizeof buf) {
            ssize_t n = ::read(fd.get(), buf + have, sizeof buf - have);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EISDIR ? LooseKind::Directory : LooseKind::Broken;
            }
            if (n == 0) {
                at_end = true;
                break;
            }
            have += static_cast<size_t>(n);
            if (have > 40) break;
        }
        return LooseKind::Direct;  // read on
    };
    if (auto k = fill(); k != LooseKind::Direct) return {k, {}};
    if (have >= 4 && std::memcmp(buf, "ref:", 4) == 0) {
        // Symbolic when a name follows the white space after the header; white space alone leaves no name.
        size_t from = 4;
        while (true) {
            for (size_t i = from; i < have; ++i)
                if (!is_space(buf[i])) return {buf[i] == '\0' ? LooseKind::Broken : LooseKind::Symbolic, {}};
            if (at_end) return {LooseKind::Broken, {}};
            have = 0;
            from = 0;
            if (auto k = fill(); k != LooseKind::Direct) return {k, {}};
        }
    }
    if (have < 40) return {LooseKind::Broken, {}};
    auto parsed = Oid::from_hex(std::string_view(buf, 40));
    if (!parsed) return {LooseKind::Broken, {}};
    if (have > 40 && buf[40] != '\0' && !is_space(buf[40])) return {LooseKind::Broken, {}};
    return {LooseKind::Direct, *parsed};
}

bool read_refs(const std::string& commondir, const std::vector<std::string>& prefixes, const std::function<bool(const StoredRef&)>& visit) {
    base::Fd common(open(commondir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (common.get() < 0) return false;
    bool going = true;
    // The names whose loose file hides the packed line: every loose file read, whatever it holds.
    std::vector<std::string> hiding;

    // Directories breadth first, as paths relative to the common directory with a trailing slash. Symbolic
    // links to directories are followed, as Git follows them, but never into a directory the path already
    // passed through (a link loop).
    struct Pending {
        std::string dir;
        std::vector<std::pair<dev_t, ino_t>> above;  // the directories the path passed through
    };
    std::deque<Pending> dirs;
    dirs.push_back({"refs/", {}});
    std::string name;
    bool first = true;
    while (!dirs.empty() && going) {
        Pending pending = std::move(dirs.front());
        dirs.pop_front();
        const std::string& dir = pending.dir;
        std::string rel = dir.substr(0, dir.size() - 1);
        int raw_fd = openat(common.get(), rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (raw_fd < 0) {
            // One removed since its parent was listed is simply gone (what it held packed before it went, and
            // packed-refs is read after this pass); any other failure fails the listing.
            if (!first && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) continue;
            return false;
        }
        first = false;
        std::unique_ptr<DIR, DirCloser> d(fdopendir(raw_fd));
        if (!d) {
            ::close(raw_fd);
            return false;
        }
        int dir_fd = dirfd(d.get());
        struct stat dir_st {};
        if (fstat(dir_fd, &dir_st) != 0) return false;
        std::pair<dev_t, ino_t> here{dir_st.st_dev, dir_st.st_ino};
        if (std::find(pending.above.begin(), pending.above.end(), here) != pending.above.end()) continue;
        pending.above.push_back(here);
        while (going) {
            errno = 0;
            dirent* e = readdir(d.get());
            if (!e) {
                if (errno != 0) return false;
                break;
            }
            const char* entry = e->d_name;
            if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN || type == DT_LNK) {
                // What a link leads to decides; a dangling one is no reference.
                struct stat st {};
                if (fstatat(dir_fd, entry, &st, 0) != 0) continue;
                if (S_ISDIR(st.st_mode)) type = DT_DIR;
                else if (S_ISREG(st.st_mode)) type = DT_REG;
                else continue;
            }
            name.assign(dir);
            name.append(entry);
            if (type == DT_DIR) {
                name.push_back('/');
                if (may_hold(name, prefixes)) dirs.push_back({name, pending.above});
                continue;
            }
            // Fifos, sockets and devices are no references.
            if (type != DT_REG) continue;
            if (name.ends_with(".lock") || !starts_with_any(name, prefixes)) continue;
            const LooseRef loose = read_loose_ref(dir_fd, entry);
            // Gone since the listing (packed, then removed), or turned into a directory: packed-refs answers.
            if (loose.kind == LooseKind::Missing || loose.kind == LooseKind::Directory) continue;
            hiding.push_back(name);
            going = visit(StoredRef{name, loose.kind, loose.id});
        }
    }
    std::string packed_data;
    auto packed = read_packed(common.get(), packed_data);
    if (!packed) return false;
    if (!going) return true;
    std::sort(hiding.begin(), hiding.end());
    for (const auto& r : *packed) {
        if (!starts_with_any(r.name, prefixes) || std::binary_search(hiding.begin(), hiding.end(), r.name)) continue;
        if (!visit(StoredRef{r.name, LooseKind::Direct, r.id, true, r.peel})) return true;
    }
    return true;
}

bool walk_refs(const std::string& commondir, const std::vector<std::string>& prefixes, const std::function<bool(const RefRecord&)>& visit) {
    return read_refs(commondir, prefixes, [&](const StoredRef& r) {
        if (r.kind != LooseKind::Direct) return true;
        return visit(RefRecord{r.name, r.id, r.packed_peel});
    });
}

}  // namespace git::protocol
