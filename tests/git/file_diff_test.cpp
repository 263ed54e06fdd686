// Changed-file records of a comparison of two commits and the stat text over them.
#include <gtest/gtest.h>

#include <fstream>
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
        sh("mkdir -p \"$(dirname " + quote(work + "/" + path) + ")\" && printf '%b' " + quote(bytes) + " > " + quote(work + "/" + path));
    }
    std::string git(const std::string& args) { return sh("git -C " + quote(work) + " " + args); }

    History() {
        sh("git init -q -b main " + quote(work));
        write("src/a.txt", "one\\ntwo\\nthree\\n");
        write("srcx/a.txt", "x\\n");
        write("old/name.txt", "a file that only moves\\nwith a second line\\nand a third one\\n");
        write("ren/from.txt", "one\\ntwo\\nthree\\nfour\\nfive\\nsix\\n");
        write("gone.txt", "bye\\n");
        write("crlf.txt", "x\\ny\\n");
        write("bin.txt", "text\\n");
        write("mode.sh", "echo\\n");
        write("dashes.txt", "--x\\nkeep\\n");
        write("tail.txt", "a\\nb");
        write("link", "x\\n");
        write("with space.txt", "1\\n");
        write("say\"hi\".txt", "1\\n");
        write("caf\xc3\xa9.txt", "1\\n");
        git("add -A");
        git("commit -q -m before");
        write("src/a.txt", "one\\n2\\nthree\\nfour\\n");
        write("srcx/a.txt", "y\\n");
        git("mv old/name.txt new-name.txt");
        git("mv ren/from.txt ren/to.txt");
        write("ren/to.txt", "one\\ntwo\\nthree\\nfour\\nfive\\n6\\n");
        git("rm -q gone.txt");
        write("crlf.txt", "x\\r\\ny\\r\\n");
        write("bin.txt", "te\\0000xt\\n");
        sh("chmod +x " + quote(work + "/mode.sh"));
        write("dashes.txt", "++y\\nkeep\\n");
        write("added.txt", "one\\ntwo");
        write("empty.txt", "");
        write("tail.txt", "a\\nb\\nc\\n");
        sh("rm " + quote(work + "/link") + " && ln -s target " + quote(work + "/link"));
        write("with space.txt", "2\\n");
        write("say\"hi\".txt", "2\\n");
        write("caf\xc3\xa9.txt", "2\\n");
        git("add -A");
        git("commit -q -m after");

        git::ensure_libgit2();
        repo = git::open_bare(work + "/.git");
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

// What git itself writes for `paths` (both paths of a rename) between the two commits, with the similarity
// score left out: the two measure it differently.
std::string git_patch(History& h, const std::vector<std::string>& paths) {
    std::string args;
    for (const auto& p : paths) args += " " + quote(p);
    auto text = h.git("-c core.quotepath=false diff --full-index -M --histogram --no-color --no-ext-diff HEAD~1 HEAD --" + args);
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, 17, "similarity index ") != 0) out += text.substr(at, end - at);
        at = end;
    }
    return out;
}

std::string without_similarity(const std::string& diff) {
    auto at = diff.find("similarity index ");
    if (at == std::string::npos) return diff;
    return diff.substr(0, at) + diff.substr(diff.find('\n', at) + 1);
}

TEST(FileDiff, EntriesOfEveryKindOfChange) {
    History h;
    const auto list = h.entries(std::nullopt);
    // Sixteen paths changed; the file that became a symbolic link is a deletion and then an addition of it.
    ASSERT_EQ(list.size(), 17u);
    std::vector<bool> link_sides;  // has the old side, in list order
    for (const auto& e : list)
        if (e.path == "link") link_sides.push_back(e.old_path.has_value());
    EXPECT_EQ(link_sides, (std::vector<bool>{true, false}));
    std::map<std::string, std::string> diffs;  // by path, in list order
    for (const auto& e : list) diffs[e.path] += e.diff;
    auto all = by_path(list);

    // Each file's text is the one git writes.
    for (const auto& [path, diff] : diffs) {
        std::vector<std::string> paths{path};
        if (all.at(path).old_path && *all.at(path).old_path != path) paths.push_back(*all.at(path).old_path);
        EXPECT_EQ(without_similarity(diff), git_patch(h, paths)) << path;
    }

    const auto& added = all.at("added.txt");
    EXPECT_EQ(added.old_path, std::nullopt);
    EXPECT_EQ(added.new_path, "added.txt");
    const std::string added_blob = vtest::git_cli::rev(h.work, "HEAD:added.txt");
    EXPECT_EQ(added.diff, "diff --git a/added.txt b/added.txt\nnew file mode 100644\nindex " + std::string(40, '0') + ".." + added_blob +
                              "\n--- /dev/null\n+++ b/added.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n\\ No newline at end of file\n");
    EXPECT_EQ(added.additions, 2u);
    EXPECT_EQ(added.deletions, 0u);

    const auto& gone = all.at("gone.txt");
    EXPECT_EQ(gone.old_path, "gone.txt");
    EXPECT_EQ(gone.new_path, std::nullopt);
    EXPECT_TRUE(gone.diff.starts_with("diff --git a/gone.txt b/gone.txt\ndeleted file mode 100644\n")) << gone.diff;
    EXPECT_TRUE(gone.diff.ends_with("\n--- a/gone.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-bye\n")) << gone.diff;

    const auto& moved = all.at("new-name.txt");
    EXPECT_EQ(moved.old_path, "old/name.txt");
    EXPECT_EQ(moved.new_path, "new-name.txt");
    EXPECT_EQ(moved.diff,
              "diff --git a/old/name.txt b/new-name.txt\nsimilarity index 100%\nrename from old/name.txt\nrename to new-name.txt\n");
    EXPECT_EQ(moved.additions + moved.deletions, 0u);
    const auto& renamed = all.at("ren/to.txt");
    EXPECT_EQ(renamed.old_path, "ren/from.txt");
    EXPECT_EQ(renamed.additions, 1u);
    EXPECT_EQ(renamed.deletions, 1u);

    const auto& a = all.at("src/a.txt");
    EXPECT_EQ(a.additions, 2u);
    EXPECT_EQ(a.deletions, 1u);
    EXPECT_FALSE(a.binary);

    // Line ends are part of the lines: changing them changes every line.
    EXPECT_EQ(all.at("crlf.txt").additions, 2u);
    EXPECT_EQ(all.at("crlf.txt").deletions, 2u);

    const auto& bin = all.at("bin.txt");
    EXPECT_TRUE(bin.binary);
    EXPECT_TRUE(bin.diff.ends_with("\nBinary files a/bin.txt and b/bin.txt differ\n")) << bin.diff;
    EXPECT_EQ(bin.additions + bin.deletions, 0u);

    const auto& dashes = all.at("dashes.txt");
    EXPECT_EQ(dashes.additions, 1u);
    EXPECT_EQ(dashes.deletions, 1u);
    EXPECT_NE(dashes.diff.find("\n---x\n+++y\n"), std::string::npos) << dashes.diff;

    const auto& mode = all.at("mode.sh");
    EXPECT_EQ(mode.diff, "diff --git a/mode.sh b/mode.sh\nold mode 100644\nnew mode 100755\n");
    EXPECT_EQ(mode.additions + mode.deletions, 0u);
    EXPECT_FALSE(mode.binary);

    EXPECT_NE(all.at("with space.txt").diff.find("\n--- a/with space.txt\t\n+++ b/with space.txt\t\n"), std::string::npos);
    EXPECT_TRUE(all.at("say\"hi\".txt").diff.starts_with("diff --git \"a/say\\\"hi\\\".txt\" \"b/say\\\"hi\\\".txt\"\n"))
        << all.at("say\"hi\".txt").diff;
}

TEST(FileDiff, TheJoinedDiffsApplyWithGit) {
    History h;
    std::string patch;
    for (const auto& e : h.entries(std::nullopt)) patch += e.diff;
    const std::string after_tree = vtest::git_cli::rev(h.work, "HEAD^{tree}");
    const std::string file = h.tmp / "all.patch";
    std::ofstream(file, std::ios::binary) << patch;
    h.git("checkout -q --detach HEAD~1");
    h.git("apply --check " + quote(file));
    h.git("apply --index " + quote(file));
    EXPECT_EQ(h.git("write-tree").substr(0, 40), after_tree);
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
        {{entry("x", 0, 3), entry("y", 4, 0)}, " x | 3 ---\n y | 4 ++++\n 2 files changed, 4 insertions(+), 3 deletions(-)\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(git::diff::diff_stat(c.entries), c.stat);
}

TEST(LineDiff, SplitLines) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {}}, {"\n", {""}}, {"a", {"a"}}, {"a\nb", {"a", "b"}}, {"a\r\nb\r\n", {"a", "b"}}, {"a\rb\n", {"a\rb"}}, {"a\n\n", {"a", ""}},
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
