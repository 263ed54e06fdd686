#include "git/libgit2.hpp"

#include <mutex>

namespace git {

void ensure_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] {
        git_libgit2_init();
        // Repositories live under the server's own repositories directory at paths derived from record UUIDs,
        // never at a path a client names. They are often created by one account (voskarn-adm, a deploy step)
        // and served by another; libgit2's owner check would then refuse to open them and every Git request
        // would answer a silent 404. The check guards against foreign repositories a user walks into, which
        // cannot happen here, so it is switched off on purpose.
        git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    });
}

RepoPtr open_bare(const std::string& path) {
    ensure_libgit2();
    git_repository* r = nullptr;
    if (git_repository_open_ext(&r, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return {};
    return RepoPtr(r);
}

std::expected<RepoPtr, OpenFault> open_bare_checked(const std::string& path) {
    ensure_libgit2();
    git_repository* r = nullptr;
    const int rc = git_repository_open_ext(&r, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    if (rc == 0) return RepoPtr(r);
    // The library finds a repository by looking at paths, which needs no descriptor; only what it then reads
    // (the configuration, HEAD) opens files, and a failure there is its own error, never "not found".
    return std::unexpected(rc == GIT_ENOTFOUND ? OpenFault::Missing : OpenFault::Failed);
}

std::string last_error_text() {
    const git_error* e = git_error_last();
    return e && e->message ? std::string(e->message) : std::string("unknown libgit2 error");
}

std::optional<Oid> Oid::from_hex(std::string_view hex) {
    if (hex.size() != 40) return std::nullopt;
    for (char c : hex) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok) return std::nullopt;
    }
    Oid o;
    if (git_oid_fromstrn(&o.raw, hex.data(), 40) != 0) return std::nullopt;
    return o;
}

std::string Oid::hex() const {
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, &raw);
    return std::string(buf, GIT_OID_HEXSZ);
}

}  // namespace git
