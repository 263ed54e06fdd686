#pragma once
// Thin ownership wrappers over libgit2 handles and object ids, shared by every part of the Git service.
#include <git2.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace git {

// Initialises libgit2 once per process. Safe to call from any thread, any number of times.
void ensure_libgit2();

template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const noexcept {
        if (p) Free(p);
    }
};

using RepoPtr = std::unique_ptr<git_repository, Freer<git_repository, git_repository_free>>;
using OdbPtr = std::unique_ptr<git_odb, Freer<git_odb, git_odb_free>>;
using OdbObjectPtr = std::unique_ptr<git_odb_object, Freer<git_odb_object, git_odb_object_free>>;
using ObjectPtr = std::unique_ptr<git_object, Freer<git_object, git_object_free>>;
using CommitPtr = std::unique_ptr<git_commit, Freer<git_commit, git_commit_free>>;
using TreePtr = std::unique_ptr<git_tree, Freer<git_tree, git_tree_free>>;
using TagPtr = std::unique_ptr<git_tag, Freer<git_tag, git_tag_free>>;
using BlobPtr = std::unique_ptr<git_blob, Freer<git_blob, git_blob_free>>;
using RefPtr = std::unique_ptr<git_reference, Freer<git_reference, git_reference_free>>;
using RefIterPtr = std::unique_ptr<git_reference_iterator, Freer<git_reference_iterator, git_reference_iterator_free>>;
using RevwalkPtr = std::unique_ptr<git_revwalk, Freer<git_revwalk, git_revwalk_free>>;
using TxPtr = std::unique_ptr<git_transaction, Freer<git_transaction, git_transaction_free>>;
using RefdbPtr = std::unique_ptr<git_refdb, Freer<git_refdb, git_refdb_free>>;

// Opens the bare repository at `path` without searching parent directories; nothing when it does not open.
RepoPtr open_bare(const std::string& path);

// Why a repository did not open: nothing is there (no such directory, or no repository in it), or it is there
// and could not be read (no descriptor left, no memory, a broken or unreadable file): the latter is the
// server's failure, never "not found".
enum class OpenFault { Missing, Failed };

// open_bare telling the two failures apart.
std::expected<RepoPtr, OpenFault> open_bare_checked(const std::string& path);

// The last libgit2 error message, for logs only.
std::string last_error_text();

// A 20-byte SHA-1 object id with value semantics, usable as a hash key.
struct Oid {
    git_oid raw{};

    Oid() = default;
    explicit Oid(const git_oid& o) : raw(o) {}
    static std::optional<Oid> from_hex(std::string_view hex);  // exactly 40 hex digits, either case
    std::string hex() const;
    const git_oid* ptr() const { return &raw; }
    bool is_zero() const { return git_oid_is_zero(&raw); }
    friend bool operator==(const Oid& a, const Oid& b) { return std::memcmp(a.raw.id, b.raw.id, 20) == 0; }
    friend bool operator<(const Oid& a, const Oid& b) { return std::memcmp(a.raw.id, b.raw.id, 20) < 0; }
};

struct OidHash {
    size_t operator()(const Oid& o) const noexcept {
        uint64_t v;
        std::memcpy(&v, o.raw.id, sizeof v);  // SHA-1 bytes are already uniformly spread
        return static_cast<size_t>(v);
    }
};

}  // namespace git
