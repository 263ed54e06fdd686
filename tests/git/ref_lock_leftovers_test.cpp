// The lock files of a reference edit whose server ended, told from everyone else's by their record: a sweep
// removes them (and packed-refs' staged content) once the server is among those the database says ended, never
// while it runs, and never a lock at one of their names that someone else made after the ended server let its
// own go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "git/leftovers.hpp"
#include "git/ref_lock_leftovers.hpp"
#include "base/test_hold.hpp"
#include "git/ref_transaction.hpp"
#include "runtime/server_marks.hpp"
#include "vtest/git_cli.hpp"

using namespace vtest::git_cli;
using vtest::TempDir;
namespace fs = std::filesystem;

namespace {

namespace marks = runtime::server_marks;

// The server whose transactions the child processes run, ended as the cases see it.
const std::string kGone = marks::draw_id();
const marks::Ended kGoneEnded{{kGone}, ""};

// A repository in a store's layout (<repos>/<bucket>/<repository>) beside the servers' spool directory.
struct Store {
    TempDir tmp;
    fs::path repos = tmp.path();
    fs::path spool = git::leftovers::spool_dir(repos);
    std::string dir = (repos / "abc" / "abcdef00-0000-4000-8000-000000000000").string();
    std::string g = "git -C " + quote(dir) + " ";
    std::string c1;
    Store() {
        fs::create_directories(spool);
        fs::create_directories(fs::path(dir).parent_path());
        sh("git init -q --bare -b main " + quote(dir));
        const std::string tree = sh(g + "mktree < /dev/null").substr(0, 40);
        c1 = sh("GIT_AUTHOR_NAME=a GIT_AUTHOR_EMAIL=a@x GIT_COMMITTER_NAME=a GIT_COMMITTER_EMAIL=a@x " + g + "commit-tree -m one " + tree)
                 .substr(0, 40);
        for (const char* b : {"main", "a", "b"}) sh(g + "update-ref refs/heads/" + b + " " + c1);
        sh(g + "pack-refs --all");
        sh(g + "update-ref refs/heads/b " + c1);  // loose over its packed line
    }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().extension() == ".lock" || e.path().extension() == ".new" || e.path().filename().string().starts_with("voskarn-"))
                out.push_back(fs::relative(e.path(), dir).string());
        for (const auto& e : fs::directory_iterator(spool)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    git::Oid id() const { return *git::Oid::from_hex(c1); }
};

// Runs `act` in a child process that ends (as a kill would end it: no destructor runs) where `act` returns.
void in_child_that_ends(const std::function<void()>& act) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        marks::set_own_id(kGone);
        act();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A transaction of main, a, b that ends at `at` (a removal of a and b, so that packed-refs is locked from
// the second step on), as its process would if killed there.
void end_at(const Store& s, git::RefTransaction::Step at) {
    in_child_that_ends([&] {
        git::RefTransaction tx(s.dir, s.spool);
        if (!tx.lock_to_set("refs/heads/main", s.id()) || !tx.lock_to_remove("refs/heads/a") || !tx.lock_to_remove("refs/heads/b"))
            ::_exit(2);
        base::test_hold::Hook hook([&](std::string_view step) {
            if (step == git::RefTransaction::step_name(at)) ::_exit(0);
        });
        (void)tx.commit();
        ::_exit(3);
    });
}

TEST(GitRefLockLeftovers, AnEndedTransactionsLocksGoAndGitCanEditThemAgain) {
    using Step = git::RefTransaction::Step;
    struct Case {
        Step at;
        std::size_t locks;
    } cases[] = {{Step::Locked, 3}, {Step::PackedStaged, 4}, {Step::Updated, 3}, {Step::PackedWritten, 3}, {Step::LooseRemoved, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.at));
        Store s;
        end_at(s, c.at);
        ASSERT_FALSE(s.leftovers().empty());
        // Not while its server is not said to have ended.
        EXPECT_EQ(git::ref_lock_leftovers::sweep(s.repos, marks::Ended{{marks::draw_id()}, ""}), 0u);
        EXPECT_EQ(git::ref_lock_leftovers::sweep(s.repos, kGoneEnded), c.locks);
        EXPECT_EQ(s.leftovers(), std::vector<std::string>{});
        // Git edits every one of them again.
        EXPECT_EQ(run(s.g + "update-ref refs/heads/main " + s.c1).status, 0);
        EXPECT_EQ(run(s.g + "update-ref refs/heads/a " + s.c1).status, 0);
        EXPECT_EQ(run(s.g + "update-ref -d refs/heads/b").status, 0);
        EXPECT_EQ(run(s.g + "pack-refs --all").status, 0);
        sh(s.g + "fsck --strict --no-dangling");
    }
}

// A live transaction's locks stay, whatever the sweep and whatever their age; and once it is done it leaves
// nothing to sweep.
TEST(GitRefLockLeftovers, ALiveTransactionsLocksStay) {
    Store s;
    const std::string live = marks::draw_id();
    marks::set_own_id(live);
    marks::set_usable_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    git::RefTransaction tx(s.dir, s.spool);
    marks::set_own_id("");
    ASSERT_TRUE(tx.lock_to_set("refs/heads/main", s.id()));
    ASSERT_TRUE(tx.lock_to_remove("refs/heads/a"));
    base::test_hold::Hook hook([&](std::string_view step) {
        if (step != git::RefTransaction::step_name(git::RefTransaction::Step::PackedStaged)) return;
        // Its lock's time set ten minutes back, as a clock stepped back makes it look.
        const fs::path main_lock = s.dir + "/refs/heads/main.lock";
        fs::last_write_time(main_lock, fs::last_write_time(main_lock) - std::chrono::seconds(600));
        EXPECT_EQ(git::ref_lock_leftovers::sweep(s.repos, kGoneEnded), 0u);
        for (const char* l : {"refs/heads/main.lock", "refs/heads/a.lock", "packed-refs.lock", "packed-refs.new"})
            EXPECT_TRUE(fs::exists(s.dir + "/" + l)) << l;
        // The running sweep of the servers leaves them too.
        EXPECT_EQ(git::leftovers::sweep(s.repos, git::leftovers::Judge{kGoneEnded, fs::file_time_type::clock::now()}).ref_locks, 0u);
        EXPECT_TRUE(fs::exists(s.dir + "/refs/heads/main.lock"));
    });
    ASSERT_TRUE(tx.commit());
    EXPECT_EQ(s.leftovers(), std::vector<std::string>{});
    EXPECT_EQ(sh(s.g + "rev-parse --verify -q refs/heads/a || true"), "");
}

// An ended transaction that had let a lock go before its end, and a lock at that name made since by
// someone else (as git makes it: a fresh file): the sweep leaves that one. A lock no record covers stays too.
TEST(GitRefLockLeftovers, ALockSomeoneElseMadeAtAnEndedTransactionsNameStays) {
    Store s;
    in_child_that_ends([&] {
        git::RefTransaction tx(s.dir, s.spool);
        if (!tx.lock_to_keep("refs/heads/main") || !tx.lock_to_keep("refs/heads/a")) ::_exit(2);
        base::test_hold::Hook hook([&](std::string_view) {
            ::unlink((s.dir + "/refs/heads/main.lock").c_str());
            ::_exit(0);
        });
        (void)tx.commit();
        ::_exit(3);
    });
    const std::string others = s.dir + "/refs/heads/main.lock";
    {
        int fd = ::open(others.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const std::string unrecorded = s.dir + "/refs/heads/b.lock";
    std::ofstream(unrecorded) << s.c1 << "\n";
    fs::last_write_time(unrecorded, fs::file_time_type::clock::now() - std::chrono::hours(2));
    EXPECT_EQ(git::ref_lock_leftovers::sweep(s.repos, kGoneEnded), 1u);
    EXPECT_TRUE(fs::exists(others));
    EXPECT_TRUE(fs::exists(unrecorded));
    EXPECT_FALSE(fs::exists(s.dir + "/refs/heads/a.lock"));
    EXPECT_EQ(s.leftovers(), (std::vector<std::string>{"refs/heads/b.lock", "refs/heads/main.lock"}));
}

// A large set whose locks several threads make, ended while some of them are written under their staging
// names alone: the sweep removes every lock and staging file it left, and the references are Git's again.
TEST(GitRefLockLeftovers, AnEndedLargeSetsLocksAndStagingFilesGo) {
    Store s;
    constexpr std::size_t n = 4 * git::RefTransaction::kParallelFrom;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) names.push_back("refs/heads/many/" + std::to_string(i));
    in_child_that_ends([&] {
        git::RefTransaction tx(s.dir, s.spool);
        std::vector<git::RefTransaction::Edit> edits;
        for (const auto& name : names) edits.push_back({name, git::RefTransaction::Action::Set, s.id(), std::nullopt});
        // Each thread that writes a lock past the first half stops there; the last to stop ends the process.
        std::atomic<std::size_t> staged{0}, stopped{0};
        base::test_hold::Hook hook([&](std::string_view step) {
            if (step != "ref-lock-staged" || staged++ < n / 2) return;
            if (++stopped == git::RefTransaction::kLockWorkers) ::_exit(0);
            for (;;) ::pause();
        });
        (void)tx.lock_all(edits);
        ::_exit(3);
    });
    std::size_t staging = 0, locks = 0;
    for (const auto& e : fs::directory_iterator(s.dir)) staging += e.path().filename().string().starts_with("voskarn-ref-lock-");
    for (const auto& e : fs::directory_iterator(s.dir + "/refs/heads/many")) locks += e.path().extension() == ".lock";
    EXPECT_EQ(staging, git::RefTransaction::kLockWorkers);
    EXPECT_GE(locks, n / 2 - git::RefTransaction::kLockWorkers);  // those past the hook may not be linked yet
    EXPECT_EQ(git::ref_lock_leftovers::sweep(s.repos, kGoneEnded), locks);
    EXPECT_EQ(s.leftovers(), std::vector<std::string>{});
    for (const auto& name : names) EXPECT_EQ(run(s.g + "update-ref " + name + " " + s.c1).status, 0) << name;
    sh(s.g + "fsck --strict --no-dangling");
}

}  // namespace
