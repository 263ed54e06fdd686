// Changed-file records of a comparison of two commits and the stat text over them.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/diff/file_diff.hpp"
#include "git/diff/line_diff.hpp"
#include "git/libgit2.hpp"
#include "vtest/git_cli.hpp"

namespace {

using git::diff::DiffFileEntry;
using vtest::git_cli::quote;
using vtest::git_cli::sh;

// Two commits of a work tree: every kind of change the records distinguish.
struct History {
    vtest::TempDir tmp;
    std::string work = tmp / "work";
    git::RepoPtr repo;
    git::CommitPtr before, after;

    void write(const std::string& path, const std::string& bytes) {
        sh("mkdir -p \"$(dirname " + quote(work + "/" + path) + ")\" && printf '%b' " + quote(bytes) + " > " +
           quote(work + "/" + path));
    }
    std::string git(const std::string& args) { return sh("git -C " + quote(work) + " " + args); }

    History() {
        sh("git init -q -b main " + quote(work));
        write("src/a.txt", "one\\ntwo\\nthree\\n");
        write("srcx/a.txt", "x\\n");
        write("old/name.txt", "a file that only moves\\nwith a second line\\nand a third one\\n");
        write("gone.txt", "bye\\n");
        write("crlf.txt", "x\\ny\\n");
        write("bin.txt", "text\\n");
        write("mode.sh", "echo\\n");
        write("dashes.txt", "--x\\nkeep\\n");
        git("add -A");
        git("commit -q -m before");
        write("src/a.txt", "one\\n2\\nthree\\nfour\\n");
        write("srcx/a.txt", "y\\n");
        git("mv old/name.txt new-name.txt");
        git("rm -q gone.txt");
        write("crlf.txt", "x\\r\\ny\\r\\n");
        write("bin.txt", "te\\0000xt\\n");
        sh("chmod +x " + quote(work + "/mode.sh"));
        write("dashes.txt", "++y\\nkeep\\n");
        write("added.txt", "one\\ntwo");
        git("add -A");
        git("commit -q -m after");

        git::ensure_libgit2();
        repo = git::open_repo(work + "/.git");
        before = commit("HEAD~1");
        after = commit("HEAD");
    }

    git::CommitPtr commit(const std::string& rev) {
        auto id = git::Oid::from_hex(vtest::git_cli::rev(work, rev));
        auto c = git::diff::find_commit(repo.get(), *id);
        EXPECT_TRUE(c) << rev;
        return c ? std::move(*c) : nullptr;
    }

    std::vector<DiffFileEntry> entries(const std::optional<std::string>& filter) {
        git_tree *a = nullptr, *b = nullptr;
        EXPECT_EQ(git_commit_tree(&a, before.get()), 0);
        EXPECT_EQ(git_commit_tree(&b, after.get()), 0);
        git::TreePtr ta(a), tb(b);
        auto changes = git::diff::tree_changes(repo.get(), a, b);
        EXPECT_TRUE(changes);
        return git::diff::collect_file_diffs(repo.get(), *changes, filter);
    }
};

std::map<std::string, DiffFileEntry> by_path(std::vector<DiffFileEntry> entries) {
    std::map<std::string, DiffFileEntry> out;
    for (auto& e : entries) out.emplace(e.path, std::move(e));
    return out;
}

TEST(FileDiff, EntriesOfEveryKindOfChange) {
    History h;
    auto all = by_path(h.entries(std::nullopt));
    ASSERT_EQ(all.size(), 9u);

    const auto& added = all.at("added.txt");
    EXPECT_EQ(added.old_path, std::nullopt);
    EXPECT_EQ(added.new_path, "added.txt");
    // The last line had no line end; it gets one and no marker.
    EXPECT_EQ(added.diff, "diff --git a/dev/null b/added.txt\n--- /dev/null\n+++ added.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n");
    EXPECT_EQ(added.additions, 2u);
    EXPECT_EQ(added.deletions, 0u);

    const auto& gone = all.at("gone.txt");
    EXPECT_EQ(gone.old_path, "gone.txt");
    EXPECT_EQ(gone.new_path, std::nullopt);
    EXPECT_EQ(gone.diff, "diff --git a/gone.txt b/dev/null\n--- gone.txt\n+++ /dev/null\n@@ -1,1 +0,0 @@\n-bye\n");

    const auto& moved = all.at("new-name.txt");
    EXPECT_EQ(moved.old_path, "old/name.txt");
    EXPECT_EQ(moved.new_path, "new-name.txt");
    EXPECT_EQ(moved.diff, "diff --git a/old/name.txt b/new-name.txt\n--- old/name.txt\n+++ new-name.txt\n");
    EXPECT_EQ(moved.additions + moved.deletions, 0u);

    const auto& a = all.at("src/a.txt");
    EXPECT_EQ(a.diff,
              "diff --git a/src/a.txt b/src/a.txt\n--- src/a.txt\n+++ src/a.txt\n"
              "@@ -1,3 +1,4 @@\n one\n-two\n+2\n three\n+four\n");
    EXPECT_EQ(a.additions, 2u);
    EXPECT_EQ(a.deletions, 1u);
    EXPECT_FALSE(a.binary);

    // Only the line ends changed: no hunks.
    EXPECT_EQ(all.at("crlf.txt").diff, "diff --git a/crlf.txt b/crlf.txt\n--- crlf.txt\n+++ crlf.txt\n");

    const auto& bin = all.at("bin.txt");
    EXPECT_TRUE(bin.binary);
    EXPECT_EQ(bin.diff, "diff --git a/bin.txt b/bin.txt\nBinary files bin.txt and bin.txt differ\n");
    EXPECT_EQ(bin.additions + bin.deletions, 0u);

    const auto& dashes = all.at("dashes.txt");
    EXPECT_EQ(dashes.additions, 1u);
    EXPECT_EQ(dashes.deletions, 1u);
    EXPECT_NE(dashes.diff.find("\n---x\n+++y\n"), std::string::npos) << dashes.diff;

    const auto& mode = all.at("mode.sh");
    EXPECT_EQ(mode.additions + mode.deletions, 0u);
    EXPECT_FALSE(mode.binary);
}

TEST(FileDiff, PathFilterNamesOneFileOrOneDirectory) {
    History h;
    struct Case {
        std::string filter;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {"src", {"src/a.txt"}},
        {"src/a.txt", {"src/a.txt"}},
        {"src/", {}},
        {"sr", {}},
        {"", {}},
        {"old/name.txt", {"new-name.txt"}},
        {"old", {"new-name.txt"}},
        {"new-name.txt", {"new-name.txt"}},
        {"srcx", {"srcx/a.txt"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& e : h.entries(c.filter)) got.push_back(e.path);
        EXPECT_EQ(got, c.paths) << "filter '" << c.filter << "'";
    }
}

TEST(FileDiff, FindCommitRefusesOtherObjects) {
    History h;
    h.git("tag -a v1 -m release");
    struct Case {
        std::string rev;
        bool commit;
    };
    for (const Case& c : std::vector<Case>{{"HEAD", true}, {"v1", false}, {"HEAD^{tree}", false}, {"HEAD:src/a.txt", false}}) {
        auto id = git::Oid::from_hex(vtest::git_cli::rev(h.work, c.rev));
        ASSERT_TRUE(id) << c.rev;
        EXPECT_EQ(git::diff::find_commit(h.repo.get(), *id).has_value(), c.commit) << c.rev;
    }
    EXPECT_FALSE(git::diff::find_commit(h.repo.get(), *git::Oid::from_hex(std::string(40, 'a'))));
}

DiffFileEntry entry(std::string path, std::uint64_t add, std::uint64_t del, bool binary = false) {
    DiffFileEntry e;
    e.path = std::move(path);
    e.additions = add;
    e.deletions = del;
    e.binary = binary;
    return e;
}

TEST(FileDiff, StatText) {
    struct Case {
        std::vector<DiffFileEntry> entries;
        std::string stat;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{entry("a.txt", 2, 1), entry("b.bin", 0, 0, true)},
         " a.txt | 3 ++-\n b.bin | binary\n 2 files changed, 2 insertions(+), 1 deletions(-)\n"},
        {{entry("mode.sh", 0, 0)}, " mode.sh | 0 \n 1 files changed, 0 insertions(+), 0 deletions(-)\n"},
        {{entry("x", 0, 3), entry("y", 4, 0)},
         " x | 3 ---\n y | 4 ++++\n 2 files changed, 4 insertions(+), 3 deletions(-)\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(git::diff::diff_stat(c.entries), c.stat);
}

TEST(LineDiff, SplitLines) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb\n", {"a\rb"}},
        {"a\n\n", {"a", ""}},
    };
    for (const auto& c : cases) {
        auto got = git::diff::split_lines(c.text);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines) << c.text;
    }
}

TEST(LineDiff, HunksJoinWhenContextsTouch) {
    auto numbered = [](int n, int changed_a, int changed_b) {
        std::string s;
        for (int i = 1; i <= n; ++i) s += (i == changed_a || i == changed_b ? "x" : std::to_string(i)) + "\n";
        return s;
    };
    std::string base = numbered(30, 0, 0);
    // Six unchanged lines between the changes: one hunk; seven: two.
    auto joined = git::diff::unified_diff(base, numbered(30, 5, 12));
    EXPECT_EQ(joined.hunks.find("\n@@"), std::string::npos) << joined.hunks;
    EXPECT_TRUE(joined.hunks.starts_with("@@ -2,14 +2,14 @@\n")) << joined.hunks;
    auto split = git::diff::unified_diff(base, numbered(30, 5, 13));
    EXPECT_TRUE(split.hunks.starts_with("@@ -2,7 +2,7 @@\n")) << split.hunks;
    EXPECT_NE(split.hunks.find("@@ -10,7 +10,7 @@\n"), std::string::npos) << split.hunks;
    EXPECT_EQ(git::diff::unified_diff(base, base).hunks, "");
}

}  // namespace
