// Times the leftovers passes over an idle repositories directory (nothing to remove): the pass every server
// runs at each timer tick (git::leftovers::sweep_ended) while no server has ended, the same pass once one has
// (it walks every repository, then removes that server's mark), and the start's sweep, which also reads every
// repository's references for lock files (git::leftovers::sweep). Prints the median wall time of each over RUNS.
//
//   cmake -S . -B build -DVOSKARN_BUILD_BENCH=ON && cmake --build build --target bench_leftovers_sweep
//   build/bench/git/bench_leftovers_sweep [REPOS] [REFS] [RUNS]     (defaults: 2000 repositories, 20 refs, 15 runs)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "git/leftovers.hpp"
#include "runtime/server_marks.hpp"

namespace {

namespace fs = std::filesystem;

template <class F>
double median_ms(int runs, F f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int repos = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int refs = argc > 2 ? std::atoi(argv[2]) : 20;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 15;
    const fs::path root = fs::temp_directory_path() / ("bench-leftovers-" + std::to_string(::getpid()));
    for (int r = 0; r < repos; ++r) {
        char name[40];
        std::snprintf(name, sizeof name, "%08x-0000-4000-8000-000000000000", r);
        const fs::path repo = root / std::string(name, 3) / name;
        fs::create_directories(repo / "objects" / "quarantine");
        fs::create_directories(repo / "refs" / "heads");
        for (int i = 0; i < refs; ++i) std::ofstream(repo / "refs" / "heads" / ("b" + std::to_string(i))) << "0\n";
    }
    auto mark = runtime::server_marks::ServerMark::take(root);
    if (!mark) {
        std::fprintf(stderr, "%s\n", mark.error().c_str());
        return 1;
    }
    const double tick = median_ms(runs, [&] { (void)git::leftovers::sweep_ended(root); });
    int ended = 0;
    const double after_end = median_ms(runs, [&] {
        std::ofstream(runtime::server_marks::marks_dir(root) / ("server-" + std::to_string(900000000 + ++ended))).flush();
        (void)git::leftovers::sweep_ended(root);
    });
    const double start = median_ms(runs, [&] { (void)git::leftovers::sweep(root); });
    std::printf("repos=%d refs=%d runs=%d tick_pass_ms=%.2f tick_pass_after_an_end_ms=%.2f start_sweep_ms=%.2f\n", repos, refs, runs, tick,
                after_end, start);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
