/*
 * Exercises creating bare repositories, pointing HEAD at a default branch, listing and resolving
 * refs and trees, and telling a missing repository from one that fails to open. Each test builds
 * its repositories under a temporary directory of its own, mostly with the git command line, then
 * calls the library and checks its answer against git's or against the files on disk. Failures
 * come back as values, so the tests check which kind of error was given and that nothing on disk
 * moved. Two tests lower or use up limits of the whole process and give them back before they
 * judge the results.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <expected>
#include <iterator>
#include <optional>

#include "git/libgit2.hpp"
#include "git/utils/listing.hpp"
#include "git/utils/repo_init.hpp"
#include "vtest/git_cli.hpp"

using namespace vtest::git_cli;
using vtest::TempDir;
using namespace git::utils;

TEST(RepoInit, CreatesBareRepositoryWithHeadOnTheDefaultBranch) {
    TempDir tmp;
    std::string dir = tmp / "abc/abc-uuid";
    // The parent directory "abc" does not exist yet either, so creation has to make the whole
    // path.
    auto made = init_bare_repo(dir, "trunk");
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->changed);
    EXPECT_EQ(made->target, "refs/heads/trunk");
    EXPECT_EQ(sh("cat " + quote(dir + "/HEAD")), "ref: refs/heads/trunk\n");
    // The "core" section in its order, the file-system settings as this file system has them.
    EXPECT_EQ(sh("git config -f " + quote(dir + "/config") + " --list"),
              "core.repositoryformatversion=0\ncore.filemode=true\ncore.bare=true\ncore.logallrefupdates=false\n"
              "core.symlinks=true\ncore.ignorecase=false\ncore.precomposeunicode=false\n");
    // A second call on the existing repository writes nothing.
    auto again = init_bare_repo(dir, "trunk");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->changed);
    // The repository is new, yet the result says unchanged: the flag tells whether HEAD had to be
    // rewritten, not whether a repository was made. With "trunk" above, HEAD had to move away from
    // main.
    auto main_head = init_bare_repo(tmp / "fresh", "main");
    ASSERT_TRUE(main_head);
    EXPECT_FALSE(main_head->changed) << "a new repository's HEAD already names main";
}

TEST(RepoInit, RefusesInvalidBranchesBeforeTouchingDisk) {
    TempDir tmp;
    // Every character here is legal, so only the length of 256 can get this name refused.
    const std::string too_long(256, 'a');
    for (const char* bad : {"a..b", "x.lock", "a/x.lock/b", ".hidden", "a/",   "a//b", "a b", "a~1", "a^",   "a:b",
                            "a?",   "a[",     "a*",         "a@{b",    "end.", "",     "-",   "-x",  "HEAD", too_long.c_str()}) {
        auto r = init_bare_repo(tmp / "never", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, RepoInitError::Kind::InvalidDefaultBranch) << bad;
        EXPECT_FALSE(validate_branch_name(bad)) << bad;
    }
    // Every bad name was tried on this same path, so one look after the loop covers them all.
    EXPECT_FALSE(std::filesystem::exists(tmp / "never"));
    // Near misses of the refused names: a dash is barred only at the start, a dot and an @ pass on
    // their own, and bytes beyond ASCII are allowed.
    for (const char* good : {"x-", "feature/x", "v1.2", "a@b", "zweig-\xC3\xBC"})
        EXPECT_EQ(validate_branch_name(good), std::string("refs/heads/") + good) << good;
}

// A default branch that fails the name rule and a second fault at the same call: creation judges the name
// before it looks at the path; applying a record's branch opens the repository first, then judges the name,
// then reads HEAD.
TEST(RepoInit, TwoFaultsAtOnceGetTheEarlierStep) {
    TempDir tmp;
    const std::string existing = tmp / "existing.git", unreadable_head = tmp / "head.git", blocked = tmp / "file";
    make_sample_repo(existing);
    make_sample_repo(unreadable_head);
    // The rest of the repository stays whole, so it still opens and only reading HEAD can fail.
    // The unnamed stream closes at the end of the statement, which puts the text on disk before
    // the library looks.
    std::ofstream(unreadable_head + "/HEAD", std::ios::trunc) << "neither a name nor an id\n";
    std::ofstream(blocked) << "a file where a directory would go";
    const std::string head_before = sh("cat " + quote(existing + "/HEAD"));
    using I = RepoInitError::Kind;
    using H = HeadSyncError::Kind;
    struct InitCase {
        const char* what;
        std::string dir;
        I kind;
    };
    // A regular file stands where the second path needs a directory, so that path would fail even
    // with a good name. The name's fault must still be the one reported.
    const InitCase inits[] = {
        {"a repository already at the path", existing, I::InvalidDefaultBranch},
        {"a path that cannot be made", blocked + "/below", I::InvalidDefaultBranch},
        {"a directory that holds no repository", tmp.path(), I::InvalidDefaultBranch},
    };
    for (const auto& c : inits) {
        auto r = init_bare_repo(c.dir, "a..b");
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
    }
    EXPECT_EQ(sh("cat " + quote(existing + "/HEAD")), head_before);
    EXPECT_FALSE(std::filesystem::exists(blocked + "/below"));

    struct HeadCase {
        const char* what;
        std::string dir, branch;
        H kind;
    };
    // Each row takes away the fault that stopped the row before: without a repository the open
    // fails, with one the name "a..b" is refused, and with "trunk" the broken HEAD is reached at
    // last.
    const HeadCase heads[] = {
        {"no repository and a bad name", tmp / "missing.git", "a..b", H::OpenRepo},
        {"an unreadable HEAD and a bad name", unreadable_head, "a..b", H::InvalidDefaultBranch},
        {"an unreadable HEAD alone", unreadable_head, "trunk", H::ReadHead},
    };
    for (const auto& c : heads) {
        auto r = set_default_branch(c.dir, c.branch);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
    }
}

TEST(RepoInit, DirectoryWithAnUnrelatedFileIsNotARepository) {
    TempDir tmp;
    std::string dir = tmp / "busy";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/stray") << "x";
    // The name is valid, so the error can only come from what the directory holds.
    auto r = init_bare_repo(dir, "main");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RepoInitError::Kind::InitBareRepo);
}

namespace {

// Gives the bytes as they are, and an empty string when the file cannot be opened.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Holds the process to a largest file size while it lives; a write past it fails instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Must come before the limit is lowered: by default this signal ends the process, while
        // ignored it lets the write return an error.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        // Only the soft limit moves. A lowered hard limit could not be raised again by a process
        // without privileges.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Undoes the constructor in reverse, so the low limit is never in force while the signal has
    // its old action back.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    // The limit belongs to the whole process, and a copy would restore it a second time, perhaps
    // while another object still needs it lowered.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

}  // namespace

// A settings file that cannot be written whole stays as the library wrote it at creation, and the failure is
// told: never a file whose keys were taken out and not all written back.
TEST(RepoInit, CoreSettingsThatCannotBeWrittenLeaveTheFileAsItWas) {
    struct Case {
        const char* name;
        bool foreign_lock;  // another writer holds the file's lock
        rlim_t size_limit;  // 0: none; else the file may grow past the library's own file but not to the whole
    };
    // The first case fails because the lock is already taken, the second while the new text is
    // being written.
    for (const Case& c : {Case{"lock held by another writer", true, 0}, Case{"file-size limit below the whole file", false, 120}}) {
        TempDir tmp;
        const std::string dir = tmp / "r.git";
        sh("git init -q --bare " + quote(dir));
        auto repo = git::open_bare(dir);
        ASSERT_TRUE(repo) << c.name;
        const std::string config = dir + "/config", lock = config + ".lock";
        const std::string before = file_text(config);
        // The second case needs a starting file that fits under its limit of 120 bytes; otherwise
        // it would not show a write that fails on the way from the old text to the longer one.
        ASSERT_LT(before.size(), 120u) << c.name;
        if (c.foreign_lock) std::ofstream(lock) << "theirs";
        std::expected<void, std::string> written;
        {
            // The block ends the limit before anything is checked, since the test's own output may
            // go to a file and would fall under it too. The optional builds the guard in place, as
            // it cannot be copied, and stays empty for a limit of 0.
            std::optional<FileSizeLimit> limit;
            if (c.size_limit) limit.emplace(c.size_limit);
            written = write_core_config(repo.get());
        }
        EXPECT_FALSE(written) << c.name;
        EXPECT_EQ(file_text(config), before) << c.name;
        // Another writer's lock is theirs to remove; one of this write's own is never left behind.
        if (c.foreign_lock) EXPECT_EQ(file_text(lock), "theirs") << c.name;
        else EXPECT_FALSE(std::filesystem::exists(lock)) << c.name;
    }
}

TEST(RepoInit, DetachedHeadIsReplacedAndReported) {
    TempDir tmp;
    std::string bare = tmp / "s.git";
    make_sample_repo(bare);
    std::string head = rev(bare, "main");
    // Without --no-deref git would follow HEAD and update the branch it names; with it, the commit
    // id is stored in HEAD itself.
    sh("git -C " + quote(bare) + " update-ref --no-deref HEAD " + head);
    auto r = set_default_branch(bare, "other");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->changed);
    EXPECT_FALSE(r->previous.symbolic);
    // A detached HEAD has no branch name to report, so the previous value is the commit id.
    EXPECT_EQ(r->previous.value, head);
    EXPECT_EQ(sh("git -C " + quote(bare) + " symbolic-ref HEAD"), "refs/heads/other\n");
    // A branch stored before the name rule tightened is still found by a lookup.
    sh("git -C " + quote(bare) + " update-ref refs/heads/-old main");
    auto repo = git::open_bare(bare);
    // Packing moves the refs out of their own files after the repository was opened, so the
    // lookups below must find them in packed-refs through a handle that is older than the change.
    sh("git -C " + quote(bare) + " pack-refs --all");
    EXPECT_TRUE(branch_exists(repo.get(), "feature"));
    EXPECT_TRUE(branch_exists(repo.get(), "-old"));
    EXPECT_FALSE(branch_exists(repo.get(), "nope"));
    // A name that could not be a branch counts as absent and is no error.
    EXPECT_FALSE(branch_exists(repo.get(), "a..b"));
}

TEST(Listing, BranchesTagsAndRefNames) {
    TempDir tmp;
    std::string bare = tmp / "s.git";
    make_sample_repo(bare);
    // As loose refs, A is a file and a is a directory, so the two can stand side by side only
    // where the file system tells case apart.
    sh("git -C " + quote(bare) + " branch A main && git -C " + quote(bare) + " branch a/x main");
    auto repo = git::open_bare(bare);
    EXPECT_EQ(list_branches(repo.get()), (std::vector<std::string>{"A", "a/x", "feature", "main", "other"}));

    auto tags = list_tags(repo.get());
    ASSERT_EQ(tags.size(), 3u);
    std::map<std::string, TagInfo> by_name;
    // Keyed by name, so the checks below do not depend on the order of the list.
    for (auto& t : tags) by_name[t.name] = t;
    // A lightweight tag is a bare ref to a commit, with no tag object that could name a tagger.
    EXPECT_FALSE(by_name["light"].tagger_name);
    EXPECT_EQ(by_name["v1"].tagger_name, "Tester");
    EXPECT_TRUE(by_name["v1"].tagger_time);
    // resolve_tag follows one level only: the tag of a tag gives the inner tag object.
    EXPECT_EQ(resolve_tag(repo.get(), "v1-signed-off")->hex(), rev(bare, "v1"));
    EXPECT_EQ(resolve_tag(repo.get(), "nope").error(), "requested object not found");

    sh("git -C " + quote(bare) + " tag other main~1");  // a tag named like a branch
    // The blanks around the name are dropped, and a short name shared by a branch and a tag means
    // the branch.
    auto r = resolve_ref_name(repo.get(), std::string_view("  other "), "main");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, RefKind::Branch);
    EXPECT_EQ(r->commit_id.hex(), rev(bare, "refs/heads/other"));
    // The full name is the way to reach the tag that the branch hides.
    r = resolve_ref_name(repo.get(), std::string_view("refs/tags/other"), "main");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, RefKind::Tag);
    // Nothing but blanks counts as no ref given, which falls back to the default branch.
    r = resolve_ref_name(repo.get(), std::string_view("   "), "main");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->full_name, "refs/heads/main");
    std::string upper = rev(bare, "main~1");
    // A commit id is accepted in upper case, but the name given back is in git's lower case.
    for (auto& c : upper) c = static_cast<char>(toupper(c));
    r = resolve_ref_name(repo.get(), std::string_view(upper), "main");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, RefKind::Commit);
    EXPECT_EQ(r->name, rev(bare, "main~1"));
    // This object exists but is no commit, and gets the same answer as an unknown id.
    std::string tree = rev(bare, "main^{tree}");
    EXPECT_EQ(resolve_ref_name(repo.get(), std::string_view(tree), "main").error(), "requested object not found");
    // Git itself would read this as a search through commit messages; such revision expressions
    // are not resolved here.
    EXPECT_EQ(resolve_ref_name(repo.get(), std::string_view(":/commit"), "main").error(), "requested object not found");
}

TEST(Listing, TreeEntriesSortDirectoriesFirstThenByLowerCaseName) {
    TempDir tmp;
    std::string work = tmp / "w";
    sh("git init -q -b main " + quote(work));
    sh("cd " + quote(work) +
       " && mkdir src && echo x > src/a && echo r > README.md && echo b > b.txt && "
       "echo m > Makefile && chmod +x Makefile && ln -s README.md link && git add -A && git commit -qm one");
    auto repo = git::open_bare(work + "/.git");
    ASSERT_TRUE(repo);
    auto ref = resolve_ref_name(repo.get(), std::nullopt, "main");
    ASSERT_TRUE(ref);
    auto view = list_tree_entries(repo.get(), *ref, "");
    ASSERT_TRUE(view);
    auto& dir = std::get<PathDirectory>(*view);
    std::vector<std::string> names, kinds;
    for (auto& e : dir.entries) {
        names.push_back(e.name);
        kinds.push_back(e.kind);
    }
    // Plain byte order would put Makefile and README.md before b.txt; compared in lower case they
    // come after link. The directory src leads in spite of its letter.
    EXPECT_EQ(names, (std::vector<std::string>{"src", "b.txt", "link", "Makefile", "README.md"}));
    EXPECT_EQ(kinds, (std::vector<std::string>{"tree", "blob", "link", "exe", "blob"}));
    EXPECT_EQ(dir.entries[2].target, "README.md");
    // The letter b and the newline that echo adds make 2 bytes.
    EXPECT_EQ(dir.entries[1].size, 2u);

    auto sub = list_tree_entries(repo.get(), *ref, "src");
    ASSERT_TRUE(sub);
    // The path counts from the root of the repository, not from the directory listed.
    EXPECT_EQ(std::get<PathDirectory>(*sub).entries[0].path, "src/a");
    auto file = list_tree_entries(repo.get(), *ref, "README.md");
    ASSERT_TRUE(file);
    EXPECT_EQ(std::get<PathFile>(*file).content, "r\n");
    // A path that goes on below a file is not found, just like one that does not exist.
    EXPECT_EQ(list_tree_entries(repo.get(), *ref, "README.md/x").error(), "requested object not found");
}

// A repository that is not there is "missing"; one that is there but cannot be read for want of descriptors is a
// failure of its own, never "missing".
TEST(OpenRepo, TellsAMissingRepositoryFromOneThatDidNotOpen) {
    TempDir tmp;
    make_sample_repo(tmp / "repo.git");
    std::filesystem::create_directories(tmp / "plain");
    ASSERT_TRUE(git::open_bare_checked(tmp / "repo.git"));
    // A path with nothing there and a directory that holds no repository both count as missing.
    for (const std::string& path : {tmp / "none", tmp / "plain"}) {
        auto opened = git::open_bare_checked(path);
        ASSERT_FALSE(opened) << path;
        EXPECT_EQ(opened.error(), git::OpenFault::Missing) << path;
    }
    std::vector<int> held;
    // Opens until the process has no descriptor left. Until the closing loop below, nothing else
    // that needs one can work.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    auto starved = git::open_bare_checked(tmp / "repo.git");
    // The missing path must be recognised even now, so running out of descriptors may not turn
    // every answer into a failure.
    auto still_missing = git::open_bare_checked(tmp / "none");
    // Comes before the assertions, because a failed one returns at once and would leave later
    // tests without descriptors.
    for (int fd : held) ::close(fd);
    ASSERT_FALSE(starved);
    EXPECT_EQ(starved.error(), git::OpenFault::Failed);
    ASSERT_FALSE(still_missing);
    EXPECT_EQ(still_missing.error(), git::OpenFault::Missing);
}
