// Creating a repository or a fork on a file system that has room for what the library makes and for nothing
// more: the creation fails as a whole and says so, never a repository reported made without its settings.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "core/repo_dir.hpp"
#include "git/utils/fork_clone.hpp"
#include "git/utils/repo_init.hpp"
#include "vtest/captured_log.hpp"
#include "vtest/git_cli.hpp"

namespace {

namespace fs = std::filesystem;
using vtest::TempDir;

// A small file system of the test's own, in a mount namespace of the test process alone, so nothing of it is
// seen outside or outlives the process. Its count of files can be cut to what is in use plus a given number.
class BoundedFiles {
public:
    explicit BoundedFiles(const std::string& at) : at_(at) {
        if (::unshare(CLONE_NEWNS) != 0) {
            error_ = errno;
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", at_.c_str(), "tmpfs", 0, "nr_inodes=1000,size=4m") != 0)
            error_ = errno;
        mounted_ = error_ == 0;
    }
    ~BoundedFiles() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    BoundedFiles(const BoundedFiles&) = delete;
    BoundedFiles& operator=(const BoundedFiles&) = delete;

    int error() const { return error_; }
    unsigned long in_use() const {
        struct statvfs st {};
        ::statvfs(at_.c_str(), &st);
        return st.f_files - st.f_ffree;
    }
    bool allow(unsigned long more) {
        const std::string opts = "nr_inodes=" + std::to_string(in_use() + more);
        return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT, opts.c_str()) == 0;
    }

private:
    std::string at_;
    int error_ = 0;
    bool mounted_ = false;
};

}  // namespace

// Each creation is first made once where there is room, to count the files it makes; then, with room for just
// that many, the library's repository still fits and the rewrite of its settings, which needs one file more
// for its lock, does not.
TEST(RepoCreationOnAFullDisk, FailsWhenTheSettingsCannotBeWritten) {
    TempDir tmp;
    const std::string root = tmp / "repos";
    fs::create_directories(root);
    BoundedFiles disk(root);
    if (disk.error() == EPERM) GTEST_SKIP() << "mounting a file system of the test's own is not permitted here";
    ASSERT_EQ(disk.error(), 0) << std::strerror(disk.error());

    // The files a creation makes where there is room; nothing when it fails even there.
    auto files_of = [&](auto&& make) -> std::optional<unsigned long> {
        const unsigned long before = disk.in_use();
        if (!make()) return std::nullopt;
        return disk.in_use() - before;
    };

    // A new repository.
    const auto repo_files = files_of([&] { return git::utils::init_bare_repo(root + "/probe", "main").has_value(); });
    ASSERT_TRUE(repo_files);
    fs::remove_all(root + "/probe");
    ASSERT_TRUE(disk.allow(*repo_files));
    {
        vtest::CapturedLog log(vtest::CapturedLog::kWithTarget);
        auto made = git::utils::init_bare_repo(root + "/made", "main");
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind, git::utils::RepoInitError::Kind::InitBareRepo);
        EXPECT_NE(made.error().detail.find(std::strerror(ENOSPC)), std::string::npos) << made.error().detail;
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"error voskarn::git::utils::repo_init failed to init bare repo error=" + made.error().detail});
    }
    // What stays behind, as after any failed initialisation, still reads as the library wrote it.
    EXPECT_EQ(vtest::git_cli::sh("git config -f " + vtest::git_cli::quote(root + "/made/config") + " core.bare"), "true\n");
    fs::remove_all(root + "/made");

    // A fork of an empty upstream, whose folder's parent is there already.
    ASSERT_TRUE(disk.allow(200));
    models::Repo upstream, probe, fork;  // the clone reads no more of a record than these two fields
    for (models::Repo* r : {&upstream, &probe, &fork}) {
        r->uuid = *base::uuid::new_v4();
        r->default_branch = "main";
    }
    ASSERT_TRUE(git::utils::init_bare_repo(core::repo_dir_path(root, upstream.uuid).string(), "main"));
    for (const auto& r : {probe, fork}) fs::create_directories(core::repo_dir_path(root, r.uuid).parent_path());
    const auto fork_files = files_of([&] { return git::utils::clone_fork_repo(root, upstream, probe).has_value(); });
    ASSERT_TRUE(fork_files);
    fs::remove_all(core::repo_dir_path(root, probe.uuid));
    ASSERT_TRUE(disk.allow(*fork_files));
    auto forked = git::utils::clone_fork_repo(root, upstream, fork);
    ASSERT_FALSE(forked);
    EXPECT_EQ(forked.error().kind, git::utils::ForkCloneError::Kind::PrepareClone) << forked.error().detail;
    EXPECT_NE(forked.error().detail.find(std::strerror(ENOSPC)), std::string::npos) << forked.error().detail;
}
