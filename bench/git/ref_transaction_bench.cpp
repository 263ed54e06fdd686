// Times a push's reference edit on its own, on a bare repository: N references created, moved, and deleted
// (loose, then packed), through `git::RefTransaction` and, beside it, through the library's transaction,
// which keeps a lock file open per reference (the way pushes were applied before). Prints the median of RUNS
// edits and the most descriptors the process held during one, beside the machine's load; an edit the
// library cannot make (out of descriptors) prints "failed".
//
//   cmake -S . -B build -DVOSKARN_BUILD_BENCH=ON && cmake --build build --target bench_ref_transaction
//   build/bench/git/bench_ref_transaction [RUNS] [N...]   (default 5 runs of 20 200 3000 20000)
#include <git2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "git/libgit2.hpp"
#include "git/ref_transaction.hpp"

namespace fs = std::filesystem;

namespace {

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A bare repository with two commits, `a` and its child `b`.
struct Repo {
    std::string dir;
    git::Oid a, b;
};

Repo make_repo() {
    char tmpl[] = "/tmp/voskarn-ref-tx-XXXXXX";
    Repo r{::mkdtemp(tmpl), {}, {}};
    git_repository* repo = nullptr;
    git_repository_init(&repo, r.dir.c_str(), 1);
    git_oid tree, a, b;
    git_treebuilder* tb = nullptr;
    git_treebuilder_new(&tb, repo, nullptr);
    git_treebuilder_write(&tree, tb);
    git_treebuilder_free(tb);
    git_tree* t = nullptr;
    git_tree_lookup(&t, repo, &tree);
    git_signature* sig = nullptr;
    git_signature_new(&sig, "Bench", "bench@example.org", 1700000000, 0);
    git_commit_create(&a, repo, nullptr, sig, sig, nullptr, "a", t, 0, nullptr);
    git_commit* ca = nullptr;
    git_commit_lookup(&ca, repo, &a);
    const git_commit* parents[] = {ca};
    git_commit_create(&b, repo, nullptr, sig, sig, nullptr, "b", t, 1, parents);
    git_commit_free(ca);
    git_signature_free(sig);
    git_tree_free(t);
    git_repository_free(repo);
    r.a = git::Oid(a);
    r.b = git::Oid(b);
    return r;
}

std::string name(int i) { return "refs/heads/b" + std::to_string(i); }

// What one edit does: every reference set to `to`, or removed when `to` is null.
using Edit = std::function<bool(git_repository*, const std::string& dir, int n, const git::Oid* to, std::size_t& peak)>;

bool with_library(git_repository* repo, const std::string&, int n, const git::Oid* to, std::size_t& peak) {
    git_transaction* raw = nullptr;
    if (git_transaction_new(&raw, repo) != 0) return false;
    git::TxPtr tx(raw);
    for (int i = 0; i < n; ++i)
        if (git_transaction_lock_ref(tx.get(), name(i).c_str()) != 0) return false;
    peak = std::max(peak, open_descriptors());
    for (int i = 0; i < n; ++i) {
        int rc = to ? git_transaction_set_target(tx.get(), name(i).c_str(), to->ptr(), nullptr, nullptr)
                    : git_transaction_remove(tx.get(), name(i).c_str());
        if (rc != 0) return false;
    }
    return git_transaction_commit(tx.get()) == 0;
}

bool with_lock_files(git_repository*, const std::string& dir, int n, const git::Oid* to, std::size_t& peak) {
    git::RefTransaction tx(dir);
    // As a push locks them: all at once.
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(name(i));
    std::vector<git::RefTransaction::Edit> edits;
    for (const auto& nm : names)
        edits.push_back(
            {nm, to ? git::RefTransaction::Action::Set : git::RefTransaction::Action::Remove, to ? *to : git::Oid{}, std::nullopt});
    if (!tx.lock_all(edits)) return false;
    peak = std::max(peak, open_descriptors());
    return bool(tx.commit());
}

// Sets every reference to `to` with the installed git, outside the timing.
void prepare(const std::string& dir, int n, const git::Oid& to, bool packed) {
    const std::string script = dir + "/prepare";
    {
        std::ofstream out(script);
        for (int i = 0; i < n; ++i) out << "update " << name(i) << ' ' << to.hex() << '\n';
    }
    std::string cmd = "git -C '" + dir + "' update-ref --stdin < '" + script + "'";
    if (packed) cmd += " && git -C '" + dir + "' pack-refs --all";
    if (std::system(cmd.c_str()) != 0) std::exit(1);
}

struct Figure {
    double ms = -1;  // -1: an edit failed
    std::size_t peak = 0;
};

// The median of `runs` edits of `n` references, each on a repository in the state `step` starts from.
Figure measure(const Edit& edit, const std::string& step, int n, int runs) {
    std::vector<double> times;
    Figure f;
    for (int run = 0; run < runs; ++run) {
        Repo r = make_repo();
        if (step != "create") prepare(r.dir, n, r.a, step == "delete packed" || step == "move packed");
        git_repository* repo = nullptr;
        git_repository_open(&repo, r.dir.c_str());
        const git::Oid* to = step.starts_with("delete") ? nullptr : (step == "create" ? &r.a : &r.b);
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = edit(repo, r.dir, n, to, f.peak);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        git_repository_free(repo);
        fs::remove_all(r.dir);
        if (!ok) return Figure{-1, f.peak};
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    f.ms = times[times.size() / 2];
    return f;
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
    git_libgit2_init();
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {20, 200, 3000, 20000};
    std::printf("| refs | edit | lock files (ms) | peak fds | library (ms) | peak fds | library / lock files | load |\n");
    std::printf("| --- | --- | --- | --- | --- | --- | --- | --- |\n");
    for (int n : sizes) {
        for (const char* step : {"create", "move loose", "move packed", "delete loose", "delete packed"}) {
            const Figure mine = measure(with_lock_files, step, n, runs);
            const Figure lib = measure(with_library, step, n, runs);
            auto ms = [](const Figure& f) { return f.ms < 0 ? std::string("failed") : std::to_string(f.ms).substr(0, 8); };
            const std::string ratio = mine.ms > 0 && lib.ms > 0 ? std::to_string(lib.ms / mine.ms).substr(0, 5) : "-";
            std::printf("| %d | %s | %s | %zu | %s | %zu | %s | %s |\n", n, step, ms(mine).c_str(), mine.peak, ms(lib).c_str(), lib.peak,
                        ratio.c_str(), load().c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
