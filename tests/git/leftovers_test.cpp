// The sweep of what servers killed mid-push left: spooled bodies and quarantine directories older than every
// running server go, the work of a running server stays; and a server started at once after one was killed
// sweeps what that one left as soon as it has ended, also when it was still ending as the new one started.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "files/upload_storage.hpp"
#include "git/leftovers.hpp"
#include "base/test_hold.hpp"
#include "git/ref_transaction.hpp"
#include "runtime/server_marks.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"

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

// A reference edit of main and topic/x and a removal of gone in `repo`, its process ended (as a kill ends it)
// once it held packed-refs.lock too.
void end_ref_edit_with_packed_refs_locked(const fs::path& repo, const fs::path& spool) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        git::RefTransaction tx(repo.string(), spool);
        const auto id = *git::Oid::from_hex("1111111111111111111111111111111111111111");
        if (!tx.lock_to_set("refs/heads/main", id) || !tx.lock_to_set("refs/heads/topic/x", id) || !tx.lock_to_remove("refs/heads/gone"))
            ::_exit(2);
        base::test_hold::Hook hook([](std::string_view s) {
            if (s == git::RefTransaction::step_name(git::RefTransaction::Step::PackedStaged)) ::_exit(0);
        });
        (void)tx.commit();
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

struct Tree {
    vtest::TempDir tmp;
    fs::path repos = tmp.path();
    fs::path spool = git::leftovers::spool_dir(repos);
    fs::path quarantine = repos / "abc" / "abcdef00-0000-4000-8000-000000000000" / "objects" / "quarantine";
    Tree() {
        fs::create_directories(spool);
        fs::create_directories(quarantine);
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
    // Git's lock files of a reference edit the killed server was making: each would refuse its reference for ever.
    const fs::path repo = t.quarantine.parent_path().parent_path();
    fs::create_directories(repo / "refs" / "heads" / "topic");
    end_ref_edit_with_packed_refs_locked(repo, t.spool);
    const fs::path old_locks[] = {repo / "refs" / "heads" / "main.lock", repo / "refs" / "heads" / "topic" / "x.lock",
                                  repo / "refs" / "heads" / "gone.lock", repo / "packed-refs.lock", repo / "HEAD.lock"};
    touch(repo / "HEAD.lock", 2h);
    const fs::path old_ref = repo / "refs" / "heads" / "kept";
    touch(old_ref, 2h);
    // A fork's clone not yet in place, and a failed fork's directory moved aside: the work of a server that ended.
    const fs::path bucket = t.repos / "abc";
    auto old_fork_work = make_dir(bucket / "abcdef01-0000-4000-8000-000000000000.voskarn-fork-Old001", 2h);
    auto old_withdrawn = make_dir(bucket / "abcdef02-0000-4000-8000-000000000000.voskarn-fork-Old002", 2h);
    auto old_repo = make_dir(bucket / "abcdef03-0000-4000-8000-000000000000", 2h);

    auto mark = runtime::server_marks::ServerMark::take(t.repos);
    ASSERT_TRUE(mark) << mark.error();
    // Written by this running server after its start.
    auto new_spool = t.spool / "voskarn-receive-pack-New001";
    touch(new_spool, 0s);
    auto new_quarantine = make_dir(t.quarantine / "voskarn-quarantine-New001", 0s);
    const fs::path new_lock = repo / "refs" / "heads" / "topic" / "y.lock";
    touch(new_lock, 0s);
    auto new_fork_work = make_dir(bucket / "abcdef04-0000-4000-8000-000000000000.voskarn-fork-New001", 0s);

    auto swept = git::leftovers::sweep(t.repos);
    EXPECT_EQ(swept.spool_files, 2u);
    EXPECT_EQ(swept.quarantine_dirs, 1u);
    EXPECT_EQ(swept.ref_locks, 5u);
    for (const auto& l : old_locks) EXPECT_FALSE(fs::exists(l)) << l;
    EXPECT_TRUE(fs::exists(new_lock));
    EXPECT_TRUE(fs::exists(old_ref));
    EXPECT_EQ(swept.fork_work_dirs, 2u);
    EXPECT_FALSE(fs::exists(old_fork_work));
    EXPECT_FALSE(fs::exists(old_withdrawn));
    EXPECT_TRUE(fs::exists(old_repo));
    EXPECT_TRUE(fs::exists(new_fork_work));
    EXPECT_FALSE(fs::exists(old_answer));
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

    auto since_start = std::chrono::system_clock::now();
    EXPECT_EQ(runtime::server_marks::running_before(t.repos, since_start), 1u);
    EXPECT_EQ(runtime::server_marks::running_before(t.repos, since_start - 4h), 0u);
    auto swept = git::leftovers::sweep(t.repos);
    EXPECT_EQ(swept.spool_files, 1u);
    EXPECT_EQ(swept.quarantine_dirs, 0u);
    EXPECT_FALSE(fs::exists(before));
    EXPECT_TRUE(fs::exists(since));
    EXPECT_TRUE(fs::exists(in_use));
    EXPECT_TRUE(fs::exists(other));
    ::close(fd);
    // Once it has ended, what it left goes too.
    EXPECT_EQ(runtime::server_marks::running_before(t.repos, since_start), 0u);
    swept = git::leftovers::sweep(t.repos);
    EXPECT_EQ(swept.spool_files, 1u);
    EXPECT_EQ(swept.quarantine_dirs, 1u);
    EXPECT_FALSE(fs::exists(other));
}

// Another server's mark, held by a child process as a running server holds it; `id()` names it as its server does.
struct OtherServer {
    fs::path mark;
    pid_t holder = -1;
    OtherServer(const fs::path& repos, long pid) : mark(runtime::server_marks::marks_dir(repos) / ("server-" + std::to_string(pid))) {
        fs::create_directories(mark.parent_path());
        holder = vtest::hold_lock_in_child(mark);
    }
    std::string id() const {
        return mark.filename().string().substr(7) + "@" + std::to_string(fs::last_write_time(mark).time_since_epoch().count());
    }
    void end() {
        if (holder <= 0) return;
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        holder = -1;
    }
    ~OtherServer() { end(); }
};

// What carries its server's id goes once that server has ended, whatever its age and whichever older server
// runs, and stays while it runs; the pass at each tick leaves the references' lock files to the start's sweep.
TEST(GitLeftovers, WhatCarriesAServersIdGoesOnceThatServerHasEndedWhateverElseRuns) {
    Tree t;
    const fs::path marks = runtime::server_marks::marks_dir(t.repos);
    const fs::path bucket = t.repos / "abc";
    const fs::path repo = t.quarantine.parent_path().parent_path();
    // A server that started long ago and runs on: under the old rule it held back everything newer than its start.
    OtherServer oldest(t.repos, 4000020);
    ASSERT_GT(oldest.holder, 0);
    fs::last_write_time(oldest.mark, fs::file_time_type::clock::now() - 3h);
    OtherServer killed(t.repos, 4000021), running(t.repos, 4000022);
    ASSERT_GT(killed.holder, 0);
    ASSERT_GT(running.holder, 0);
    // What a named server left: its spool folder, a fork's clone, a quarantine (all a minute old), and a
    // reference lock file, which names no server.
    struct Left {
        fs::path spool, fork_work, quarantine;
    };
    auto leave = [&](const std::string& id, char n) {
        Left l{marks / runtime::server_marks::own_folder_name(id),
               bucket / ("abcdef1" + std::string(1, n) + "-0000-4000-8000-000000000000.voskarn-fork-" + id + "-Abc00" + n),
               t.quarantine / ("voskarn-quarantine-" + id + "-Abc00" + n)};
        fs::create_directories(l.spool);
        touch(l.spool / "voskarn-receive-pack-Abc001", 1min);
        touch(l.spool / "voskarn-upload-pack-Abc001", 1min);
        make_dir(l.fork_work, 1min);
        make_dir(l.quarantine, 1min);
        return l;
    };
    const Left of_killed = leave(killed.id(), '1'), of_running = leave(running.id(), '2'), of_oldest = leave(oldest.id(), '3');
    fs::create_directories(repo / "refs" / "heads");
    const fs::path lock = repo / "refs" / "heads" / "main.lock";
    touch(lock, 2h);
    // A server whose process id came round again: the id of its ended namesake names another mark time.
    const std::string namesake = running.id().substr(0, running.id().find('@')) + "@-1";
    const Left of_namesake = leave(namesake, '4');

    auto everything = [](const Left& l) { return fs::exists(l.spool) && fs::exists(l.fork_work) && fs::exists(l.quarantine); };
    auto nothing = [](const Left& l) { return !fs::exists(l.spool) && !fs::exists(l.fork_work) && !fs::exists(l.quarantine); };
    // Between them the passes take the namesake's and the killed server's three things each (a spool folder
    // holds two files), and no lock file; the namesake's go at the latest with the pass that finds a server ended.
    git::leftovers::Swept swept_in_all;
    auto pass = [&] {
        auto swept = git::leftovers::sweep_ended(t.repos);
        swept_in_all.spool_files += swept.spool_files;
        swept_in_all.fork_work_dirs += swept.fork_work_dirs;
        swept_in_all.quarantine_dirs += swept.quarantine_dirs;
        EXPECT_EQ(swept.ref_locks, 0u);
    };
    pass();
    EXPECT_TRUE(everything(of_killed));
    EXPECT_TRUE(everything(of_running));
    EXPECT_TRUE(everything(of_oldest));

    killed.end();
    pass();
    EXPECT_EQ(swept_in_all.spool_files, 4u);
    EXPECT_EQ(swept_in_all.fork_work_dirs, 2u);
    EXPECT_EQ(swept_in_all.quarantine_dirs, 2u);
    EXPECT_TRUE(nothing(of_namesake));
    EXPECT_TRUE(nothing(of_killed));
    EXPECT_TRUE(everything(of_running));
    EXPECT_TRUE(everything(of_oldest));
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_FALSE(fs::exists(killed.mark));

    // This process's own work is never taken, though no other server runs and whoever sweeps.
    running.end();
    oldest.end();
    auto mark = runtime::server_marks::ServerMark::take(t.repos);
    ASSERT_TRUE(mark) << mark.error();
    const Left of_own = leave(mark->id(), '5');
    EXPECT_EQ(git::leftovers::spool_dir(t.repos), of_own.spool);
    EXPECT_TRUE(git::leftovers::quarantine_prefix().starts_with("voskarn-quarantine-" + mark->id() + "-"));
    auto swept = git::leftovers::sweep(t.repos);
    EXPECT_EQ(swept.ref_locks, 1u);
    EXPECT_TRUE(nothing(of_running));
    EXPECT_TRUE(nothing(of_oldest));
    EXPECT_TRUE(everything(of_own));
}

TEST(GitLeftovers, AServerStartedWhileTheKilledOneWasEndingSweepsItsLeftoversOnceItHasEnded) {
    VTEST_REQUIRE_PG();
    vtest::TempDir work;
    const fs::path repos = fs::path(work.path()) / "repos", uploads = fs::path(work.path()) / "uploads";
    Tree t;  // only for its layout below `repos`
    const fs::path spool = git::leftovers::spool_dir(repos);
    const fs::path quarantine = repos / t.quarantine.lexically_relative(t.repos);
    const fs::path staging = files::staging_dir(uploads);
    for (const auto& d : {spool, quarantine, staging}) fs::create_directories(d);

    // The killed server started an hour ago; what it was doing ten minutes ago is left.
    const fs::path mark = spool / "server-4000002";
    // Held as the server killed with -9 that the system is still ending holds it.
    pid_t holder = vtest::hold_lock_in_child(mark);
    ASSERT_GT(holder, 0);
    touch(mark, 1h);
    const fs::path left_body = spool / "voskarn-receive-pack-Kil003";
    touch(left_body, 10min);
    const fs::path left_quarantine = make_dir(quarantine / "voskarn-quarantine-Kil003", 10min);
    const fs::path left_upload = staging / "voskarn-upload-Kil003";
    touch(left_upload, 10min);

    vtest::ServerProcess::Options opts;
    opts.tag = "leftovers_restart";
    opts.work_dir = work.path();
    opts.extra_args = {"--timer-tick-interval", "1s"};
    vtest::ServerProcess server(opts);
    // It ends only now, after the new server has started and swept once.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto left = [&] { return fs::exists(left_body) || fs::exists(left_quarantine) || fs::exists(left_upload) || fs::exists(mark); };
    while (left() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(left_body));
    EXPECT_FALSE(fs::exists(left_quarantine));
    EXPECT_FALSE(fs::exists(left_upload));
    EXPECT_FALSE(fs::exists(mark));
    // The running server's own mark stays.
    EXPECT_TRUE(fs::exists(spool / ("server-" + std::to_string(server.pid()))));
}

// A server's quarantines in three repositories of a directory of their own.
std::vector<fs::path> quarantines_of(const fs::path& repos, const std::string& prefix) {
    std::vector<fs::path> left;
    for (char n : {'1', '2', '3'})
        left.push_back(make_dir(repos / "abc" / ("abcdef2" + std::string(1, n) + "-0000-4000-8000-000000000000") / "objects" /
                                    "quarantine" / (prefix + "Abc00" + n),
                                1min));
    return left;
}

std::size_t still_there(const std::vector<fs::path>& paths) {
    return static_cast<std::size_t>(std::count_if(paths.begin(), paths.end(), [](const fs::path& p) { return fs::exists(p); }));
}

// The mark of an ended server stays until a pass has been through every repository: a pass whose server is
// killed half way leaves it, and the next pass, which finds it, takes the rest.
TEST(GitLeftovers, APassKilledHalfWayLeavesTheEndedServersMarkForTheNextToFinish) {
    vtest::TempDir tmp;
    const fs::path repos = tmp.path();
    OtherServer gone(repos, 4000030);
    ASSERT_GT(gone.holder, 0);
    const std::vector<fs::path> left = quarantines_of(repos, "voskarn-quarantine-" + gone.id() + "-");
    gone.end();

    pid_t sweeper = ::fork();
    ASSERT_GE(sweeper, 0);
    if (sweeper == 0) {
        int seen = 0;
        (void)git::leftovers::sweep_ended(repos, [&](const fs::path&) {
            if (++seen == 2) ::kill(::getpid(), SIGKILL);
        });
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(sweeper, &status, 0), sweeper);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(still_there(left), 2u);
    EXPECT_TRUE(fs::exists(gone.mark));

    auto swept = git::leftovers::sweep_ended(repos);
    EXPECT_EQ(swept.quarantine_dirs, 2u);
    EXPECT_EQ(still_there(left), 0u);
    EXPECT_FALSE(fs::exists(gone.mark));
}

// A server that ends of itself (its mark let go, its process ending) leaves its mark as a killed one does: what
// it was doing as it ended goes with the next pass of a server that runs on.
TEST(GitLeftovers, WhatAServerThatEndedOfItselfLeftGoesWithTheNextPass) {
    vtest::TempDir tmp;
    const fs::path repos = tmp.path();
    pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        {
            auto mark = runtime::server_marks::ServerMark::take(repos);
            if (!mark) ::_exit(2);
            (void)quarantines_of(repos, git::leftovers::quarantine_prefix());
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const fs::path mark = runtime::server_marks::marks_dir(repos) / ("server-" + std::to_string(server));
    EXPECT_TRUE(fs::exists(mark));

    auto swept = git::leftovers::sweep_ended(repos);
    EXPECT_EQ(swept.quarantine_dirs, 3u);
    EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
