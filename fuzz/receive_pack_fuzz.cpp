// Feeds arbitrary bytes to receive-pack as a spooled push body against an empty repository: the command list,
// the capabilities and the pack must be refused or applied, never crash the process.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <git2.h>

#include "git/protocol/receive_pack.hpp"

namespace {

// The repository, made once; each input opens a handle of its own, as each push does in the server. An
// accepted pack's quarantine joins the handle's object database for that push alone, so one handle for
// every input would gather them all.
const std::string& empty_repo_dir() {
    static const std::string dir = [] {
        git_libgit2_init();
        char made[] = "/tmp/voskarn-fuzz-receive-XXXXXX";
        if (!::mkdtemp(made)) std::abort();
        git_repository* r = nullptr;
        if (git_repository_init(&r, made, 1) != 0) std::abort();
        git_repository_free(r);
        return std::string(made);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    git_repository* repo = nullptr;
    if (git_repository_open(&repo, empty_repo_dir().c_str()) != 0) std::abort();
    std::FILE* body = std::tmpfile();
    if (!body) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, body) != size) std::abort();
    std::rewind(body);
    const std::vector<models::BranchProtection> protections;
    (void)git::protocol::v1::receive_pack(body, repo, "main", true, protections);
    std::fclose(body);
    git_repository_free(repo);
    return 0;
}
