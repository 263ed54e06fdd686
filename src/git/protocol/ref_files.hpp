#pragma once
// The references of a repository read straight from its files, for the listings every fetch makes: a few
// system calls a reference (open, read, close relative to its directory) where the library's iterator stats,
// opens and reads each one through its whole path. It gives exactly the set the library's reference store
// gives: a readable loose reference overrides the packed one of its name, a broken loose reference is left
// out and leaves the packed one in view, symbolic references are left out (and still override), and a
// corrupt packed-refs file fails the listing.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/libgit2.hpp"

namespace git::protocol {

// A direct reference as its files give it.
struct RefRecord {
    std::string_view name;
    Oid id;
    std::optional<Oid> packed_peel;  // the peeled id a "^" line of packed-refs records
};

// Calls `visit` for each direct reference of the repository whose directory is `commondir` and whose name
// starts with one of `prefixes` (none when the list is empty: the store is still read, so that a broken one
// still fails). Loose references come first, directory by directory from the top (a directory's files before
// the directories below it), then the packed ones no loose file overrides. Stops when `visit` answers false.
// False when the store cannot be read: refs/ cannot be listed, a directory in it cannot be opened, or
// packed-refs cannot be read or parsed.
bool walk_refs(const std::string& commondir, const std::vector<std::string>& prefixes, const std::function<bool(const RefRecord&)>& visit);

}  // namespace git::protocol
