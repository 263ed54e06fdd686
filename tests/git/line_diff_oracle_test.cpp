// The line diff against the git client as the judge: for every file pair of a real history, our hunks
// must be the hunks `git diff --histogram` writes, line for line.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "git/diff/line_diff.hpp"
#include "git/libgit2.hpp"
#include "vtest/git_cli.hpp"

namespace {

using vtest::git_cli::quote;
using vtest::git_cli::sh;

// Git's own settings only: no user configuration changes the output.
const std::string kGit = "GIT_CONFIG_GLOBAL=/dev/null git ";
const std::string kDiffFlags = " --histogram --indent-heuristic -U3 --full-index --no-renames --no-color --no-ext-diff --no-textconv ";

// One file of git's patch output: the blob ids from its index line and its hunks, headers written with
// both counts and without the trailing section heading.
struct GitFile {
    std::string header;
    std::string old_id, new_id;
    bool binary = false;
    std::string hunks;
};

std::vector<GitFile> parse_patch(const std::string& out) {
    static const std::regex hunk_re(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@.*$)");
    static const std::regex index_re(R"(^index ([0-9a-f]{40})\.\.([0-9a-f]{40}).*$)");
    std::vector<GitFile> files;
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < out.size();) {
        auto nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        lines.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::smatch m;
        if (line.starts_with("diff --git ")) {
            files.emplace_back();
            files.back().header = line;
        } else if (files.empty()) {
            continue;
        } else if (line.starts_with("index ") && std::regex_match(line, m, index_re)) {
            files.back().old_id = m[1];
            files.back().new_id = m[2];
        } else if (line.starts_with("Binary files ")) {
            files.back().binary = true;
        } else if (line.starts_with("@@ ") && std::regex_match(line, m, hunk_re)) {
            long c1 = m[2].matched ? std::stol(m[2]) : 1, c2 = m[4].matched ? std::stol(m[4]) : 1;
            files.back().hunks +=
                "@@ -" + std::string(m[1]) + "," + std::to_string(c1) + " +" + std::string(m[3]) + "," + std::to_string(c2) + " @@\n";
            // The hunk body is exactly as long as its counts say.
            while ((c1 > 0 || c2 > 0) && i + 1 < lines.size()) {
                const std::string& body = lines[++i];
                if (body.starts_with("\\")) continue;
                char kind = body.empty() ? ' ' : body[0];
                if (kind != '+') --c1;
                if (kind != '-') --c2;
                files.back().hunks += (body.empty() ? std::string(" ") : body) + "\n";
            }
        }
    }
    return files;
}

std::string blob(git_repository* repo, const std::string& hex) {
    if (hex == std::string(40, '0')) return {};
    auto id = git::Oid::from_hex(hex);
    if (!id) return {};
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repo, id->ptr()) != 0) return {};
    git::BlobPtr b(raw);
    return std::string(static_cast<const char*>(git_blob_rawcontent(raw)), static_cast<std::size_t>(git_blob_rawsize(raw)));
}

// Texts on which git's lines and ours are the same lines: ours drop a carriage return before a line end and
// treat a missing final line end like a present one, git keeps both apart.
bool comparable(const std::string& text) {
    return text.find('\r') == std::string::npos && text.find('\0') == std::string::npos && (text.empty() || text.back() == '\n') &&
           base::unicode::is_valid_utf8(text);
}

struct Tally {
    int compared = 0;
    int hunks = 0;
};

// Compares every comparable file pair of git's patch output `patch` read from `repo_dir`.
Tally compare_with_git(const std::string& repo_dir, const std::string& patch) {
    git::ensure_libgit2();
    auto repo = git::open_bare(repo_dir);
    EXPECT_TRUE(repo) << repo_dir;
    Tally t;
    if (!repo) return t;
    for (const auto& f : parse_patch(patch)) {
        if (f.binary || f.old_id.empty() || f.hunks.empty()) continue;
        std::string a = blob(repo.get(), f.old_id), b = blob(repo.get(), f.new_id);
        if (!comparable(a) || !comparable(b)) continue;
        auto ours = git::diff::unified_diff(a, b);
        EXPECT_EQ(ours.hunks, f.hunks) << f.header << " " << f.old_id << ".." << f.new_id;
        std::uint64_t plus = 0, minus = 0;
        for (std::size_t pos = 0; pos < ours.hunks.size();) {
            auto nl = ours.hunks.find('\n', pos);
            if (ours.hunks[pos] == '+') ++plus;
            if (ours.hunks[pos] == '-') ++minus;
            if (ours.hunks.compare(pos, 2, "@@") == 0) ++t.hunks;
            pos = nl + 1;
        }
        EXPECT_EQ(ours.additions, plus) << f.header;
        EXPECT_EQ(ours.deletions, minus) << f.header;
        // The counts of files too large to show, read without the hunks, are the same.
        const auto counts = git::diff::count_changed_lines(a, b);
        EXPECT_EQ(counts.additions, plus) << f.header;
        EXPECT_EQ(counts.deletions, minus) << f.header;
        ++t.compared;
    }
    return t;
}

TEST(LineDiffOracle, ProjectHistoryMatchesGit) {
    vtest::TempDir tmp;
    std::string clone = tmp / "project.git";
    sh(kGit + "clone -q --bare --no-local " + quote(VOSKARN_SOURCE_DIR) + " " + quote(clone));
    auto patch = sh(kGit + "-C " + quote(clone) + " log --no-merges -p -n 250 --format='commit %H'" + kDiffFlags);
    auto t = compare_with_git(clone, patch);
    // A few hundred file pairs, so a fault in a rarely taken path has had its chance to show.
    EXPECT_GE(t.compared, 300);
}

// Lines drawn from a few very frequent texts (blank lines, braces, indented statements) make the anchors
// rare, so stretches fall back to the classic diff and groups slide; two commits carry all the pairs.
TEST(LineDiffOracle, GeneratedHistoryOfRepetitiveFilesMatchesGit) {
    vtest::TempDir tmp;
    std::string work = tmp / "work";
    sh(kGit + "init -q -b main " + quote(work));
    std::mt19937 rng(20261217);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    const std::vector<std::string> common = {"",      "}", "    }", "{", "\treturn 0;", "    x += 1;", "  end", "        if (x) {",
                                             "// --", "#"};
    auto line = [&](const std::string& fresh_prefix) -> std::string {
        if (pick(10) < 6) return common[pick(static_cast<std::uint32_t>(common.size()))];
        return fresh_prefix + std::to_string(pick(60));
    };
    constexpr int kFiles = 120;
    std::vector<std::vector<std::string>> olds, news;
    for (int f = 0; f < kFiles; ++f) {
        std::vector<std::string> a;
        // Every third pair shares only the frequent texts, each present far more than 64 times.
        bool frequent_only = f % 3 == 0;
        std::uint32_t size = frequent_only ? 800 + pick(1200) : 20 + pick(f % 4 == 1 ? 900 : 200);
        for (std::uint32_t i = 0; i < size; ++i) a.push_back(line("a"));
        std::vector<std::string> b;
        if (frequent_only) {
            std::uint32_t nsize = 800 + pick(1200);
            for (std::uint32_t i = 0; i < nsize; ++i) b.push_back(line("b"));
        } else {
            b = a;
            for (std::uint32_t e = 1 + pick(12); e > 0; --e) {
                std::size_t at = pick(static_cast<std::uint32_t>(b.size() + 1));
                std::uint32_t op = pick(3), len = 1 + pick(8);
                if (op == 0) {
                    b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(std::min(b.size(), at + len)));
                } else {
                    std::vector<std::string> ins;
                    for (std::uint32_t k = 0; k < len; ++k) ins.push_back(line("c"));
                    if (op == 2) b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(std::min(b.size(), at + 1)));
                    b.insert(b.begin() + static_cast<long>(std::min(at, b.size())), ins.begin(), ins.end());
                }
            }
        }
        olds.push_back(std::move(a));
        news.push_back(std::move(b));
    }
    auto write_all = [&](const std::vector<std::vector<std::string>>& files) {
        for (int f = 0; f < kFiles; ++f) {
            std::ofstream out(work + "/f" + std::to_string(f) + ".txt", std::ios::binary);
            for (const auto& l : files[static_cast<std::size_t>(f)]) out << l << "\n";
        }
    };
    std::string g = kGit + "-C " + quote(work) + " ";
    write_all(olds);
    sh(g + "add -A && " + g + "commit -q -m old");
    write_all(news);
    sh(g + "add -A && " + g + "commit -q -m new");
    auto patch = sh(g + "diff HEAD~1 HEAD" + kDiffFlags);
    auto t = compare_with_git(work + "/.git", patch);
    EXPECT_GE(t.compared, kFiles - 5);
}

// The counts of a file too large to show come from the same line diff as the rows, so they are git's. Which
// lines pair depends on all the lines the diff is given: the line diff of only what lies between the common
// first and last lines pairs this end of a file otherwise (one line each way, where git counts two).
TEST(LineDiffOracle, CountsWithoutRowsAreTheCountsOfTheRows) {
    const std::string old_text = "}\n\n    co_return Result<void>{};\n}\n\n}  // namespace ops\n";
    const std::string new_text = "    co_return Result<void>{};\n}\n\n}\n\n}  // namespace ops\n";
    const auto shown = git::diff::unified_diff(old_text, new_text);
    EXPECT_EQ(shown.additions, 2u);
    EXPECT_EQ(shown.deletions, 2u);
    const auto counts = git::diff::count_changed_lines(old_text, new_text);
    EXPECT_EQ(counts.additions, shown.additions);
    EXPECT_EQ(counts.deletions, shown.deletions);
}

}  // namespace
