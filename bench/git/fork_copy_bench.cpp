// Times the disk work of a fork (git::utils::clone_fork_repo) on a bare repository beside the anchor
// `git clone --bare --local` of the same repository into the same file system, runs alternating. Prints the
// median wall time, the median CPU (this process's own for the fork, with any git it ran; the git process's for
// the anchor), the peak resident memory (this process's growth over the forks, or the git it ran when larger;
// the git process's largest) and the ratios
// (goal: within 2x). bench/git/fork_bench.sh times the whole fork over HTTP.
//
//   cmake -S . -B build -DVOSKARN_BUILD_BENCH=ON && cmake --build build --target bench_fork_copy
//   build/bench/git/bench_fork_copy REPO [RUNS]     (REPO: a bare repository; a scratch folder is made beside it)
//
// A repository whose hidden pull head reaches a commit no branch holds takes the other way (a pack of what the
// branches and tags reach, written by the installed git); to time it, on a linked copy:
//   cp -al REPO HIDDEN && git -C HIDDEN update-ref refs/pulls/1/head $(git -C HIDDEN commit-tree -p main -m x 'main^{tree}')
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "core/repo_dir.hpp"
#include "db/repo.hpp"
#include "git/libgit2.hpp"
#include "git/utils/fork_clone.hpp"

namespace {

namespace fs = std::filesystem;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpu_of(int who) {
    rusage u{};
    getrusage(who, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

long peak_kib(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_maxrss;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `git clone --bare --local -q SOURCE TARGET`, waited for, under /usr/bin/time writing git's peak resident KiB
// to `peak`: a child's own figure would start from this process's size at the spawn.
bool clone_local(const fs::path& source, const fs::path& target, const fs::path& peak) {
    std::vector<std::string> args{"/usr/bin/time", "-f", "%M",     "-o",      peak.string(),   "git",
                                  "clone",         "-q", "--bare", "--local", source.string(), target.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

models::Repo record() {
    models::Repo r;
    r.uuid = *base::uuid::new_v4();
    r.default_branch = "main";
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s REPO [RUNS]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    git::ensure_libgit2();
    const fs::path source = fs::absolute(argv[1]);
    const fs::path scratch = source.parent_path() / ("fork-copy-bench-" + std::to_string(getpid()));
    const fs::path repos = scratch / "repos";
    fs::remove_all(scratch);
    // The upstream where the server keeps it; a link, so nothing of the source is copied for the bench.
    const models::Repo upstream = record();
    const fs::path up_dir = core::repo_dir_path(repos, upstream.uuid);
    fs::create_directories(up_dir.parent_path());
    fs::create_directory_symlink(source, up_dir);

    std::vector<double> fork_wall, fork_cpu, anchor_wall, anchor_cpu;
    long anchor_peak = 0, fork_child_peak = 0;
    const long peak_before = peak_kib(RUSAGE_SELF);
    for (int i = 0; i < runs; ++i) {
        const models::Repo fork = record();
        double c0 = cpu_of(RUSAGE_SELF) + cpu_of(RUSAGE_CHILDREN);
        auto t0 = std::chrono::steady_clock::now();
        auto done = git::utils::clone_fork_repo(repos, upstream, fork);
        fork_wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        fork_cpu.push_back(cpu_of(RUSAGE_SELF) + cpu_of(RUSAGE_CHILDREN) - c0);
        // A git the fork ran is a child of this process; before the first anchor, the children's peak is its.
        if (i == 0) fork_child_peak = peak_kib(RUSAGE_CHILDREN);
        if (!done) {
            std::fprintf(stderr, "fork failed: %d %s\n", static_cast<int>(done.error().kind), done.error().detail.c_str());
            return 1;
        }
        fs::remove_all(core::repo_dir_path(repos, fork.uuid));

        const fs::path anchor = scratch / "anchor.git";
        c0 = cpu_of(RUSAGE_CHILDREN);
        t0 = std::chrono::steady_clock::now();
        if (!clone_local(source, anchor, scratch / "peak")) {
            std::fprintf(stderr, "git clone --bare --local failed\n");
            return 1;
        }
        std::FILE* f = std::fopen((scratch / "peak").c_str(), "r");
        long kib = 0;
        if (f && std::fscanf(f, "%ld", &kib) == 1) anchor_peak = std::max(anchor_peak, kib);
        if (f) std::fclose(f);
        anchor_wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        anchor_cpu.push_back(cpu_of(RUSAGE_CHILDREN) - c0);
        fs::remove_all(anchor);
    }
    const long fork_peak = std::max(peak_kib(RUSAGE_SELF) - peak_before, fork_child_peak);
    fs::remove_all(scratch);

    std::uintmax_t pack_bytes = 0;
    for (const auto& e : fs::directory_iterator(source / "objects" / "pack"))
        if (e.is_regular_file()) pack_bytes += e.file_size();
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("repository %s, packs %.1f MiB; median of %d runs, alternating; load %.2f %.2f %.2f\n", source.c_str(),
                static_cast<double>(pack_bytes) / (1024.0 * 1024.0), runs, load[0], load[1], load[2]);
    std::printf("%-28s %12s %16s %8s\n", "", "fork copy", "clone --local", "ratio");
    const double fw = median(fork_wall), aw = median(anchor_wall), fc = median(fork_cpu), ac = median(anchor_cpu);
    std::printf("%-28s %12.4f %16.4f %8.2f\n", "wall time (s)", fw, aw, fw / std::max(aw, 1e-6));
    std::printf("%-28s %12.4f %16.4f %8.2f\n", "CPU (s)", fc, ac, fc / std::max(ac, 1e-6));
    std::printf("%-28s %12ld %16ld %8.2f\n", "peak memory (KiB)", fork_peak, anchor_peak,
                static_cast<double>(fork_peak) / static_cast<double>(std::max(anchor_peak, 1L)));
    return 0;
}
