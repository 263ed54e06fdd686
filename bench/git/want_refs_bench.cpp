// Times the judgement of a protocol v2 fetch that names references by want-ref, on a bare repository of REFS
// branches: the median of RUNS calls to `git::protocol::v2::fetch` (no pack is written) for 1, 1,000 and
// REFS want-ref lines. A fetch's body is bounded by size, not by its count of lines: its cost should follow
// the lines, not the lines times the references.
//
//   cmake -S . -B build -DVOSKARN_BUILD_BENCH=ON && cmake --build build --target bench_want_refs
//   build/bench/git/bench_want_refs [REFS] [RUNS]
#include <git2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "git/libgit2.hpp"
#include "git/protocol/v2.hpp"

namespace {

// A bare repository whose REFS branches all name one commit, in packed-refs as a large repository keeps them.
std::string make_repo(int refs) {
    char tmpl[] = "/tmp/voskarn-want-refs-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    git_repository* repo = nullptr;
    git_repository_init(&repo, dir.c_str(), 1);
    git_oid blob, tree, commit;
    git_blob_create_from_buffer(&blob, repo, "a\n", 2);
    git_treebuilder* tb = nullptr;
    git_treebuilder_new(&tb, repo, nullptr);
    git_treebuilder_insert(nullptr, tb, "a.txt", &blob, GIT_FILEMODE_BLOB);
    git_treebuilder_write(&tree, tb);
    git_treebuilder_free(tb);
    git_tree* t = nullptr;
    git_tree_lookup(&t, repo, &tree);
    git_signature* sig = nullptr;
    git_signature_new(&sig, "Bench", "bench@example.org", 1700000000, 0);
    git_commit_create(&commit, repo, nullptr, sig, sig, nullptr, "one", t, 0, nullptr);
    git_signature_free(sig);
    git_tree_free(t);
    git_repository_free(repo);
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &commit);
    std::ofstream packed(dir + "/packed-refs");
    packed << "# pack-refs with: peeled fully-peeled sorted \n";
    std::vector<std::string> names;
    for (int i = 0; i < refs; ++i) names.push_back("refs/heads/b" + std::to_string(i));
    std::sort(names.begin(), names.end());
    for (const auto& n : names) packed << hex << ' ' << n << '\n';
    return dir;
}

}  // namespace

int main(int argc, char** argv) {
    const int refs = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    git::ensure_libgit2();
    const std::string dir = make_repo(refs);
    git_repository* repo = nullptr;
    if (git_repository_open_bare(&repo, dir.c_str()) != 0) {
        std::fprintf(stderr, "cannot open %s\n", dir.c_str());
        return 1;
    }
    std::printf("%d references\n%-10s %12s\n", refs, "want-refs", "median ms");
    for (int count : {1, 1000, refs}) {
        std::vector<std::string> lines;
        for (int i = 0; i < count; ++i) lines.push_back("want-ref refs/heads/b" + std::to_string(i * 7919 % refs));
        lines.push_back("done");
        const std::vector<std::string_view> args(lines.begin(), lines.end());
        std::vector<double> ms;
        for (int r = 0; r < runs; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            auto prepared = git::protocol::v2::fetch(repo, dir, args);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            if (std::holds_alternative<git::protocol::Refusal>(prepared)) {
                std::fprintf(stderr, "refused: %s\n", std::get<git::protocol::Refusal>(prepared).message.c_str());
                return 1;
            }
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-10d %12.2f\n", count, ms[ms.size() / 2]);
    }
    git_repository_free(repo);
    std::filesystem::remove_all(dir);
    return 0;
}
