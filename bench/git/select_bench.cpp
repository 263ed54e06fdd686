// Times the object selection of a fetch on a bare repository: the objects reachable from one want and not
// from the haves, where the haves are every other reference of the repository (a client holding them all).
// Prints the median of RUNS selections and the object count, to set beside
// `git rev-list --objects WANT --not HAVES...` on the same repository; a profile of the selection alone.
//
//   cmake -S . -B build -DVOSKARN_BUILD_BENCH=ON && cmake --build build --target bench_pack_select
//   build/bench/git/bench_pack_select REPO refs/heads/late [RUNS]
#include <git2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "git/libgit2.hpp"
#include "git/pack/select.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s REPO WANT_REF [RUNS]\n", argv[0]);
        return 2;
    }
    int runs = argc > 3 ? std::atoi(argv[3]) : 21;
    git::ensure_libgit2();
    git_repository* repo = nullptr;
    if (git_repository_open_bare(&repo, argv[1]) != 0) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    git::pack::SelectInput in;
    git_reference_iterator* it = nullptr;
    git_reference_iterator_new(&it, repo);
    git_reference* ref = nullptr;
    while (git_reference_next(&ref, it) == 0) {
        git_reference* resolved = nullptr;
        if (git_reference_resolve(&resolved, ref) == 0) {
            git::Oid id(*git_reference_target(resolved));
            if (std::string(git_reference_name(ref)) == argv[2]) in.wants.push_back(id);
            else in.haves.push_back(id);
            git_reference_free(resolved);
        }
        git_reference_free(ref);
    }
    git_reference_iterator_free(it);
    if (in.wants.empty()) {
        std::fprintf(stderr, "no reference %s\n", argv[2]);
        return 1;
    }
    std::vector<double> ms;
    size_t count = 0;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto objects = git::pack::select_objects(repo, in);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!objects) {
            std::fprintf(stderr, "selection failed: %s\n", objects.error().c_str());
            return 1;
        }
        count = objects->size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%zu haves, %zu objects, median %.2f ms (min %.2f) of %d\n", in.haves.size(), count, ms[ms.size() / 2], ms.front(), runs);
    git_repository_free(repo);
    return 0;
}
