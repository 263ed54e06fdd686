// The sweep of what servers killed mid-push or mid-upload left: spooled bodies, quarantine directories and
// staged upload files older than every running server go, the work of a running server stays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "git/leftovers.hpp"
#include "vtest/git_cli.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void touch(const fs::path& p, fs::file_time_type::duration age) {
    if (!fs::exists(p)) std::ofstream(p) << "x";
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

fs::path make_dir(const fs::path& p, fs::file_time_type::duration age) {
    fs::create_directories(p / "pack");
    std::ofstream(p / "pack" / "tmp_pack_x") << "x";
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
}

struct Tree {
    vtest::TempDir tmp;
    fs::path repos = tmp.path();
    fs::path spool = git::leftovers::spool_dir(repos);
    fs::path quarantine = repos / "abc" / "abcdef00-0000-4000-8000-000000000000" / "objects" / "quarantine";
    fs::path staging = fs::path(tmp.path()) / "uploads" / ".staging";
    Tree() {
        fs::create_directories(spool);
        fs::create_directories(quarantine);
        fs::create_directories(staging);
    }
};

TEST(GitLeftovers, SweepRemovesOnlyWhatNoRunningServerCanUse) {
    Tree t;
    // Left by a server that ended: its mark is no longer locked.
    touch(t.spool / "server-4000000", 3h);
    auto old_spool = t.spool / "voskarn-receive-pack-Old001";
    touch(old_spool, 2h);
    // A pack answer's file is unlinked as soon as it is made; one is left only by a server killed in between.
    auto old_answer = t.spool / "voskarn-upload-pack-Old001";
    touch(old_answer, 2h);
    auto old_quarantine = make_dir(t.quarantine / "voskarn-quarantine-Old001", 2h);
    auto foreign = make_dir(t.quarantine / "kept-by-someone-else", 2h);
    auto old_staged = t.staging / "voskarn-upload-Old001";
    touch(old_staged, 2h);

    auto mark = git::leftovers::ServerMark::take(t.repos);
    ASSERT_TRUE(mark) << mark.error();
    // Written by this running server after its start.
    auto new_spool = t.spool / "voskarn-receive-pack-New001";
    touch(new_spool, 0s);
    auto new_quarantine = make_dir(t.quarantine / "voskarn-quarantine-New001", 0s);
    auto new_staged = t.staging / "voskarn-upload-New001";
    touch(new_staged, 0s);

    auto swept = git::leftovers::sweep(t.repos, t.staging);
    EXPECT_EQ(swept.spool_files, 2u);
    EXPECT_EQ(swept.quarantine_dirs, 1u);
    EXPECT_EQ(swept.staged_uploads, 1u);
    EXPECT_FALSE(fs::exists(old_answer));
    EXPECT_FALSE(fs::exists(old_staged));
    EXPECT_TRUE(fs::exists(new_staged));
    EXPECT_FALSE(fs::exists(old_spool));
    EXPECT_FALSE(fs::exists(old_quarantine));
    EXPECT_FALSE(fs::exists(t.spool / "server-4000000"));
    EXPECT_TRUE(fs::exists(t.spool / ("server-" + std::to_string(::getpid()))));
    EXPECT_TRUE(fs::exists(new_spool));
    EXPECT_TRUE(fs::exists(new_quarantine));
    EXPECT_TRUE(fs::exists(foreign));
}

TEST(GitLeftovers, AnOlderRunningServerKeepsEverythingSinceItsStart) {
    Tree t;
    // Another server, started three hours ago and still running, holds its mark locked.
    auto other = t.spool / "server-4000001";
    touch(other, 0s);
    int fd = ::open(other.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    touch(other, 3h);
    auto before = t.spool / "voskarn-receive-pack-Old002";
    touch(before, 4h);
    auto since = t.spool / "voskarn-receive-pack-Its002";
    touch(since, 2h);
    auto in_use = make_dir(t.quarantine / "voskarn-quarantine-Its002", 2h);
    auto staged = t.staging / "voskarn-upload-Its002";
    touch(staged, 2h);

    auto swept = git::leftovers::sweep(t.repos, t.staging);
    EXPECT_EQ(swept.spool_files, 1u);
    EXPECT_EQ(swept.quarantine_dirs, 0u);
    EXPECT_EQ(swept.staged_uploads, 0u);
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(before));
    EXPECT_TRUE(fs::exists(since));
    EXPECT_TRUE(fs::exists(in_use));
    EXPECT_TRUE(fs::exists(other));
    ::close(fd);
    // Once it has ended, what it left goes too.
    swept = git::leftovers::sweep(t.repos, t.staging);
    EXPECT_EQ(swept.spool_files, 1u);
    EXPECT_EQ(swept.quarantine_dirs, 1u);
    EXPECT_EQ(swept.staged_uploads, 1u);
    EXPECT_FALSE(fs::exists(other));
}

}  // namespace
