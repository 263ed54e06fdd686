// Feeds arbitrary bytes to receive-pack as a spooled push body against an empty repository: the command list,
// the capabilities and the pack must be refused or applied, never crash the process.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <git2.h>

#include "git/protocol/receive_pack.hpp"

namespace {

std::string made_dir;

void remove_repo() {
    std::error_code ignored;
    std::filesystem::remove_all(made_dir, ignored);
}

// The repository, made once and removed when the run ends; each input opens a handle of its own, as each
// push does in the server. An accepted pack's quarantine joins the handle's object database for that push
// alone, so one handle for every input would gather them all.
const std::string& empty_repo_dir() {
    static const std::string dir = [] {
        git_libgit2_init();
        char made[] = "/tmp/voskarn-fuzz-receive-XXXXXX";
        if (!::mkdtemp(made)) std::abort();
        made_dir = made;
        std::atexit(remove_repo);
        git_repository* r = nullptr;
        if (git_repository_init(&r, made, 1) != 0) std::abort();
        git_repository_free(r);
        return made_dir;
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
    // The default branch is held to both history rules, as a protected branch is; every other reference only
    // to what any update must be.
    const git::protocol::v1::RefJudge judge = [](std::string_view ref) {
        git::protocol::v1::RefTerms terms;
        if (ref == "refs/heads/main") {
            terms.unless_fast_forward = "not a fast-forward";
            terms.unless_one_commit = "not one commit";
        }
        return terms;
    };
    (void)git::protocol::v1::receive_pack(body, repo, "main", judge);
    std::fclose(body);
    git_repository_free(repo);
    return 0;
}
