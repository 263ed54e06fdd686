// Times the line counts of a file too large to show in a diff (`git::diff::count_changed_lines`) beside the
// full unified diff of the same two texts, and beside the anchor: one pass that cuts both texts into lines.
// The counts run the same line diff as the hunks (so they are the diff's own), without writing the rows;
// they should stay bounded where the whole file changed. Prints the median of RUNS runs of each and the ratios to the anchor.
//
//   cmake -S . -B build -DVOSKARN_BUILD_BENCH=ON && cmake --build build --target bench_line_counts
//   build/bench/git/bench_line_counts [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "git/diff/line_diff.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string numbered(int lines, const std::string& prefix) {
    std::string out;
    for (int i = 1; i <= lines; ++i) out += prefix + std::to_string(i) + " of the generated file\n";
    return out;
}

// `text` with every `every`-th line replaced.
std::string changed(const std::string& text, int every) {
    std::string out;
    int line = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto end = text.find('\n', pos);
        ++line;
        if (line % every == 0) out += "a changed line " + std::to_string(line) + "\n";
        else out.append(text, pos, end - pos + 1);
        pos = end + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 11;
    struct Pair {
        const char* what;
        std::string old_text, new_text;
    };
    const std::string small = numbered(25000, "line ");
    const std::string large = numbered(200000, "line ");
    std::string one_line = small;
    one_line.replace(one_line.find("line 12000 "), 10, "line 12000x");
    const std::vector<Pair> pairs = {
        {"25,000 lines, one changed", small, one_line},
        {"200,000 lines, every 20,000th changed", large, changed(large, 20000)},
        {"25,000 lines, all rewritten", small, numbered(25000, "other ")},
    };
    std::printf("%-40s %12s %12s %12s %10s %10s\n", "", "anchor (ms)", "counts (ms)", "hunks (ms)", "counts/a", "hunks/a");
    for (const auto& p : pairs) {
        std::uint64_t sink = 0;
        const double anchor =
            median_ms(runs, [&] { sink += git::diff::split_lines(p.old_text).size() + git::diff::split_lines(p.new_text).size(); });
        git::diff::LineCounts counts;
        const double count_ms = median_ms(runs, [&] { counts = git::diff::count_changed_lines(p.old_text, p.new_text); });
        git::diff::TextDiff full;
        const double hunk_ms = median_ms(runs, [&] { full = git::diff::unified_diff(p.old_text, p.new_text); });
        if (full.additions != counts.additions || full.deletions != counts.deletions) {
            std::fprintf(stderr, "%s: counts %llu/%llu differ from the hunks' %llu/%llu\n", p.what,
                         static_cast<unsigned long long>(counts.additions), static_cast<unsigned long long>(counts.deletions),
                         static_cast<unsigned long long>(full.additions), static_cast<unsigned long long>(full.deletions));
            return 1;
        }
        std::printf("%-40s %12.3f %12.3f %12.3f %10.2f %10.2f   (+%llu -%llu, %llu lines)\n", p.what, anchor, count_ms, hunk_ms,
                    count_ms / anchor, hunk_ms / anchor, static_cast<unsigned long long>(counts.additions),
                    static_cast<unsigned long long>(counts.deletions), static_cast<unsigned long long>(sink / runs));
    }
    return 0;
}
