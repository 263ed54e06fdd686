// Times the leftovers sweep over an idle repositories directory (nothing to remove): the pass a server runs once
// its lease's renewal has found an ended server (git::leftovers::sweep with that server's id: it walks every
// repository), and the first pass after a start, which also dates what names no server. At a tick where no server
// ended the pass reads nothing, so there is nothing to time. Prints the median wall time of each over RUNS.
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
    runtime::server_marks::set_own_id(runtime::server_marks::draw_id());
    fs::create_directories(runtime::server_marks::marks_dir(root));
    const double after_end = median_ms(runs, [&] {
        git::leftovers::Judge judge{runtime::server_marks::Ended{{runtime::server_marks::draw_id()}, runtime::server_marks::own_id()}, {}};
        (void)git::leftovers::sweep(root, judge);
    });
    const double start = median_ms(runs, [&] {
        git::leftovers::Judge judge{runtime::server_marks::known_ended(), fs::file_time_type::clock::now() - std::chrono::hours(1)};
        (void)git::leftovers::sweep(root, judge);
    });
    std::printf("repos=%d refs=%d runs=%d pass_after_an_end_ms=%.2f start_sweep_ms=%.2f\n", repos, refs, runs, after_end, start);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
