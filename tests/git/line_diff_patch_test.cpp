// The hunks are a patch: applied to the old lines they give the new lines, also for the texts the git oracle
// cannot judge (carriage returns before line ends, a missing final line end, which git keeps apart).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "git/diff/line_diff.hpp"

namespace {

std::vector<std::string> lines_of(std::string_view text) {
    auto views = git::diff::split_lines(text);
    return {views.begin(), views.end()};
}

// Applies unified hunks to `old`; fails the test on a hunk that does not fit.
std::vector<std::string> patched(const std::vector<std::string>& old, const std::string& hunks) {
    std::vector<std::string> out;
    std::size_t at = 0;  // next old line to copy
    std::size_t pos = 0;
    while (pos < hunks.size()) {
        auto nl = hunks.find('\n', pos);
        std::string line = hunks.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.starts_with("@@ -")) {
            long start = std::stol(line.substr(4));
            long count = std::stol(line.substr(line.find(',') + 1));
            std::size_t first = static_cast<std::size_t>(count == 0 ? start : start - 1);
            EXPECT_GE(first, at) << line;
            while (at < first && at < old.size()) out.push_back(old[at++]);
            continue;
        }
        const char kind = line.empty() ? '?' : line[0];
        std::string text = line.substr(1);
        if (kind == '+') {
            out.push_back(text);
        } else {
            EXPECT_LT(at, old.size());
            if (at < old.size()) { EXPECT_EQ(old[at], text); }
            if (kind == ' ') out.push_back(text);
            ++at;
        }
    }
    while (at < old.size()) out.push_back(old[at++]);
    return out;
}

TEST(LineDiffPatch, HunksRebuildTheNewText) {
    std::mt19937 rng(424242);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    const std::vector<std::string> pool = {"", "}", "{", "  x", "\treturn;", "a", "b", "c", "d", "e"};
    int checked = 0;
    for (int round = 0; round < 400; ++round) {
        auto make = [&](std::uint32_t n) {
            std::vector<std::string> v;
            for (std::uint32_t i = 0; i < n; ++i)
                v.push_back(pick(4) ? pool[pick(static_cast<std::uint32_t>(pool.size()))] : "u" + std::to_string(pick(1000)));
            return v;
        };
        auto a = make(pick(120));
        auto b = a;
        for (std::uint32_t e = pick(8); e > 0; --e) {
            std::size_t at = pick(static_cast<std::uint32_t>(b.size() + 1));
            if (pick(2) && at < b.size()) b.erase(b.begin() + static_cast<long>(at));
            else {
                auto ins = make(1 + pick(5));
                b.insert(b.begin() + static_cast<long>(at), ins.begin(), ins.end());
            }
        }
        if (round % 3 == 0) b = make(pick(150));
        // Line ends of either kind, and now and then no final one.
        auto text = [&](const std::vector<std::string>& v) {
            std::string t;
            for (std::size_t i = 0; i < v.size(); ++i) {
                t += v[i];
                if (i + 1 < v.size() || pick(4)) t += pick(3) ? "\n" : "\r\n";
            }
            return t;
        };
        const std::string old_text = text(a), new_text = text(b);
        auto d = git::diff::unified_diff(old_text, new_text);
        auto rebuilt = patched(lines_of(old_text), d.hunks);
        ASSERT_EQ(rebuilt, lines_of(new_text)) << "round " << round << "\n" << d.hunks;
        ++checked;
    }
    EXPECT_EQ(checked, 400);
}

}  // namespace
