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
    Missing,    // no file of the name (or it went before it was read)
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

// A direct reference as its files give it.
struct RefRecord {
    std::string_view name;
    Oid id;
    std::optional<Oid> packed_peel;  // the peeled id a "^" line of packed-refs records
};

// read_refs' direct references alone: what a listing shows.
bool walk_refs(const std::string& commondir, const std::vector<std::string>& prefixes, const std::function<bool(const RefRecord&)>& visit);

}  // namespace git::protocol
