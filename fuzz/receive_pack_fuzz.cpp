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

git_repository* empty_repo() {
    static git_repository* repo = [] {
        git_libgit2_init();
        char dir[] = "/tmp/voskarn-fuzz-receive-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        git_repository* r = nullptr;
        if (git_repository_init(&r, dir, 1) != 0) std::abort();
        return r;
    }();
    return repo;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    git_repository* repo = empty_repo();
    std::FILE* body = std::tmpfile();
    if (!body) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, body) != size) std::abort();
    std::rewind(body);
    const std::vector<models::BranchProtection> protections;
    (void)git::protocol::v1::receive_pack(body, repo, "main", true, protections);
    std::fclose(body);
    return 0;
}
