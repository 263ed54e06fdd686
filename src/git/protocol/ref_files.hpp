#pragma once
// The references of a repository read straight from its files, as Git's own files backend reads them, for
// every reader here: the listings of fetches, receive-pack's judgement of a push and the values a reference
// transaction checks under its locks. A few system calls a reference (open, read, close relative to its
// directory).
//
// The order is Git's: the loose files first, then packed-refs, opened once and read whole after the loose
// pass, so that a `git pack-refs` (or `git gc`) running meanwhile, which writes packed-refs before it removes
// the loose files it packed, can never hide a reference: a loose file listed and gone when it is opened was
// packed first, and the packed-refs read after it holds it.
//
// A loose file is read as Git reads it (its trailing white space cut): "ref:" and a name after optional white
// space is a symbolic reference; 40 hex digits followed by the end, a NUL byte or white space a direct one;
// anything else is broken. Any loose file of a name hides the packed line of that name, a broken or symbolic
// one too (Git leaves the broken name out of its listings altogether); symbolic references are left out of
// the listings. A corrupt packed-refs file fails the reading.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/libgit2.hpp"

namespace git::protocol {

enum class LooseKind {
    Missing,    // no file of the name (or it went before it was read, or a file stands where its directory would)
    Directory,  // a directory where the file would be
    Direct,
    Symbolic,
    Broken,  // unreadable, or no reference's content
};

struct LooseRef {
    LooseKind kind = LooseKind::Missing;
    Oid id;  // of a direct one
};

// The loose reference file `path`, relative to `dir_fd` (or absolute, with AT_FDCWD), read as Git reads it.
// `open_flags` are added to the open's own (O_NOFOLLOW: a symbolic link there reads as broken).
LooseRef read_loose_ref(int dir_fd, const char* path, int open_flags = 0);

// A reference as the store gives it: a loose file's, or a packed line no loose file hides.
struct StoredRef {
    std::string_view name;
    LooseKind kind;  // Direct, Symbolic or Broken for a loose file; Direct for a packed line
    Oid id;
    bool packed = false;
    std::optional<Oid> packed_peel;  // the peeled id a "^" line of packed-refs records
};

// Calls `visit` for each reference of the repository whose directory is `commondir` and whose name starts
// with one of `prefixes` (none when the list is empty: the store is still read, so that a broken one still
// fails). Loose references come first, directory by directory from the top (a directory's files before the
// directories below it), then the packed ones no loose file hides. Stops calling `visit` when it answers false
// (packed-refs is still read). False when the store cannot be read: refs/ cannot be listed, a directory in it
// cannot be opened, or packed-refs cannot be read or parsed.
bool read_refs(const std::string& commondir, const std::vector<std::string>& prefixes, const std::function<bool(const StoredRef&)>& visit);

// The bytes of one packed-refs file (read once, held by the caller), asked by name. A file whose header says
// "sorted", as Git writes it, is searched in place (a binary search over its lines, as Git's packed backend
// searches its snapshot), so that a question costs a few lines whatever the file holds; any other is parsed
// whole and sorted once. A line found malformed (or any, for an unsorted file) makes the view corrupt: its
// answers are then not to be trusted.
class PackedView {
public:
    struct Line {
        std::string_view name;
        Oid id;
    };
    explicit PackedView(std::string_view bytes);
    bool corrupt() const { return corrupt_; }
    // The line of `name`.
    std::optional<Line> find(std::string_view name) const;
    // Calls `visit` with each line whose name starts with `prefix`, in name order, until it answers false.
    void each_under(std::string_view prefix, const std::function<bool(const Line&)>& visit) const;

private:
    std::size_t lower_bound(std::string_view name) const;  // sorted: the offset of the first line not before it
    std::optional<Line> line_at(std::size_t at, std::size_t* next) const;
    std::string_view bytes_;
    std::size_t start_ = 0;  // the first reference line
    bool sorted_ = false;
    mutable bool corrupt_ = false;
    std::vector<Line> lines_;  // unsorted files: every line, sorted
};

// The whole of the packed-refs file in `commondir_fd` into `out`, empty when there is none. False when it
// cannot be read.
bool read_packed_bytes(int commondir_fd, std::string& out);

// A direct reference as its files give it.
struct RefRecord {
    std::string_view name;
    Oid id;
    std::optional<Oid> packed_peel;  // the peeled id a "^" line of packed-refs records
};

// read_refs' direct references alone: what a listing shows.
bool walk_refs(const std::string& commondir, const std::vector<std::string>& prefixes, const std::function<bool(const RefRecord&)>& visit);

}  // namespace git::protocol
