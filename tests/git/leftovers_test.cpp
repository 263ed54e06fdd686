// The sweep of what servers killed mid-push left: what names a server that the database says ended goes, whatever
// its age, and what names a running one stays, whatever its age; what names no server goes only once older than
// the time given for it; a reference lock no record covers is never taken; and a running server sweeps what an
// ended one left once the table of servers says so.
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
#include <optional>
#include <set>
#include <string>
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

// A reference edit of main and topic/x and a removal of gone in `repo` by the server `server`, its process ended
// (as a kill ends it) once it held packed-refs.lock too.
void end_ref_edit_with_packed_refs_locked(const fs::path& repo, const fs::path& spool, const std::string& server) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        runtime::server_marks::set_own_id(server);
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
    fs::path spool = runtime::server_marks::marks_dir(repos);
    fs::path quarantine = repos / "abc" / "abcdef00-0000-4000-8000-000000000000" / "objects" / "quarantine";
    Tree() {
        fs::create_directories(spool);
        fs::create_directories(quarantine);
    }
};

namespace marks = runtime::server_marks;

git::leftovers::Judge judge_of(std::set<std::string> ended, std::optional<fs::file_time_type> unnamed_before = std::nullopt) {
    return git::leftovers::Judge{marks::Ended{std::move(ended), marks::own_id()}, unnamed_before};
}

TEST(GitLeftovers, SweepRemovesOnlyWhatEndedServersAndOlderOnesLeft) {
    Tree t;
    const std::string gone = marks::draw_id(), live = marks::draw_id();
    auto old_spool = t.spool / "voskarn-receive-pack-Old001";
    touch(old_spool, 2h);
    // A pack answer's file is unlinked as soon as it is made; one is left only by a server killed in between.
    auto old_answer = t.spool / "voskarn-upload-pack-Old001";
    touch(old_answer, 2h);
    auto old_quarantine = make_dir(t.quarantine / "voskarn-quarantine-Old001", 2h);
    auto foreign = make_dir(t.quarantine / "kept-by-someone-else", 2h);
    // The lock files of a reference edit the ended server was making: each would refuse its reference for ever.
    const fs::path repo = t.quarantine.parent_path().parent_path();
    fs::create_directories(repo / "refs" / "heads" / "topic");
    end_ref_edit_with_packed_refs_locked(repo, t.spool, gone);
    const fs::path gone_locks[] = {repo / "refs" / "heads" / "main.lock", repo / "refs" / "heads" / "topic" / "x.lock",
                                   repo / "refs" / "heads" / "gone.lock", repo / "packed-refs.lock"};
    // A lock no record covers is another program's (a `git pack-refs`, an operator's `git update-ref`): however
    // old, it stays.
    touch(repo / "HEAD.lock", 2h);
    const fs::path old_ref = repo / "refs" / "heads" / "kept";
    touch(old_ref, 2h);
    // A fork's clone not yet in place, and a failed fork's directory moved aside, named by no server.
    const fs::path bucket = t.repos / "abc";
    auto old_fork_work = make_dir(bucket / "abcdef01-0000-4000-8000-000000000000.voskarn-fork-Old001", 2h);
    auto old_withdrawn = make_dir(bucket / "abcdef02-0000-4000-8000-000000000000.voskarn-fork-Old002", 2h);
    auto old_repo = make_dir(bucket / "abcdef03-0000-4000-8000-000000000000", 2h);

    // A live server's transaction holding topic/y, its lock's time set back ten minutes (a clock stepped back).
    marks::set_own_id(live);
    git::RefTransaction held(repo.string(), t.spool);
    ASSERT_TRUE(held.lock_to_set("refs/heads/topic/y", *git::Oid::from_hex("2222222222222222222222222222222222222222")));
    marks::set_own_id("");
    const fs::path held_lock = repo / "refs" / "heads" / "topic" / "y.lock";
    fs::last_write_time(held_lock, fs::last_write_time(held_lock) - 600s);
    // Newer than the time given for what names no server.
    auto new_spool = t.spool / "voskarn-receive-pack-New001";
    touch(new_spool, 0s);
    auto new_quarantine = make_dir(t.quarantine / "voskarn-quarantine-New001", 0s);
    auto new_fork_work = make_dir(bucket / "abcdef04-0000-4000-8000-000000000000.voskarn-fork-New001", 0s);

    // Without a time for what names no server, only the ended server's locks go.
    auto swept = git::leftovers::sweep(t.repos, judge_of({gone}));
    EXPECT_EQ(swept.ref_locks, 4u);
    for (const auto& l : gone_locks) EXPECT_FALSE(fs::exists(l)) << l;
    EXPECT_EQ(swept.spool_files + swept.quarantine_dirs + swept.fork_work_dirs, 0u);
    EXPECT_TRUE(fs::exists(old_spool));

    swept = git::leftovers::sweep(t.repos, judge_of({gone}, fs::file_time_type::clock::now() - 1h));
    EXPECT_EQ(swept.spool_files, 2u);
    EXPECT_EQ(swept.quarantine_dirs, 1u);
    EXPECT_EQ(swept.ref_locks, 0u);
    EXPECT_TRUE(fs::exists(held_lock));
    EXPECT_TRUE(fs::exists(repo / "HEAD.lock"));
    EXPECT_TRUE(fs::exists(old_ref));
    EXPECT_EQ(swept.fork_work_dirs, 2u);
    EXPECT_FALSE(fs::exists(old_fork_work));
    EXPECT_FALSE(fs::exists(old_withdrawn));
    EXPECT_TRUE(fs::exists(old_repo));
    EXPECT_TRUE(fs::exists(new_fork_work));
    EXPECT_FALSE(fs::exists(old_answer));
    EXPECT_FALSE(fs::exists(old_spool));
    EXPECT_FALSE(fs::exists(old_quarantine));
    EXPECT_TRUE(fs::exists(new_spool));
    EXPECT_TRUE(fs::exists(new_quarantine));
    EXPECT_TRUE(fs::exists(foreign));

    // The held transaction still commits: its lock was its own all along.
    marks::set_usable_until(std::chrono::steady_clock::now() + 1h);
    EXPECT_TRUE(held.commit());
    EXPECT_TRUE(fs::exists(repo / "refs" / "heads" / "topic" / "y"));
}

// What carries its server's id goes once the database says that server ended, whatever its age and whichever
// other server runs, and stays while it runs; an id of the process-id form is an earlier server's, ended.
TEST(GitLeftovers, WhatCarriesAServersIdGoesOnceThatServerHasEndedWhateverElseRuns) {
    Tree t;
    const fs::path bucket = t.repos / "abc";
    const std::string killed = marks::draw_id(), running = marks::draw_id(), own = marks::draw_id();
    struct Left {
        fs::path spool, fork_work, quarantine;
    };
    auto leave = [&](const std::string& id, char n) {
        Left l{t.spool / marks::own_folder_name(id),
               bucket / ("abcdef1" + std::string(1, n) + "-0000-4000-8000-000000000000.voskarn-fork-" + id + "-Abc00" + n),
               t.quarantine / ("voskarn-quarantine-" + id + "-Abc00" + n)};
        fs::create_directories(l.spool);
        touch(l.spool / "voskarn-receive-pack-Abc001", 1min);
        touch(l.spool / "voskarn-upload-pack-Abc001", 1min);
        make_dir(l.fork_work, 1min);
        make_dir(l.quarantine, 1min);
        return l;
    };
    const Left of_killed = leave(killed, '1'), of_running = leave(running, '2'), of_earlier = leave("4000022@-1", '3');
    auto everything = [](const Left& l) { return fs::exists(l.spool) && fs::exists(l.fork_work) && fs::exists(l.quarantine); };
    auto nothing = [](const Left& l) { return !fs::exists(l.spool) && !fs::exists(l.fork_work) && !fs::exists(l.quarantine); };

    auto swept = git::leftovers::sweep(t.repos, judge_of({}));
    EXPECT_EQ(swept.spool_files, 2u);
    EXPECT_TRUE(nothing(of_earlier));
    EXPECT_TRUE(everything(of_killed));
    EXPECT_TRUE(everything(of_running));

    swept = git::leftovers::sweep(t.repos, judge_of({killed}));
    EXPECT_EQ(swept.spool_files, 2u);
    EXPECT_EQ(swept.fork_work_dirs, 1u);
    EXPECT_EQ(swept.quarantine_dirs, 1u);
    EXPECT_TRUE(nothing(of_killed));
    EXPECT_TRUE(everything(of_running));

    // This process's own work is never taken, though the set says it ended.
    marks::set_own_id(own);
    const Left of_own = leave(own, '5');
    EXPECT_EQ(git::leftovers::spool_dir(t.repos), of_own.spool);
    EXPECT_TRUE(git::leftovers::quarantine_prefix().starts_with("voskarn-quarantine-" + own + "-"));
    swept = git::leftovers::sweep(t.repos, judge_of({own, running}));
    marks::set_own_id("");
    EXPECT_TRUE(nothing(of_running));
    EXPECT_TRUE(everything(of_own));
}

// A running server takes what a server the table of servers says ended left (its lease lapsed), at its next
// tick, and records that a pass has been through it; what names no server and is older than its start goes at
// its first pass.
TEST(GitLeftovers, ARunningServerSweepsWhatAServerWhoseLeaseLapsedLeft) {
    VTEST_REQUIRE_PG();
    vtest::TempDir work;
    const fs::path repos = fs::path(work.path()) / "repos", uploads = fs::path(work.path()) / "uploads";
    Tree t;  // only for its layout below `repos`
    const fs::path spool = marks::marks_dir(repos);
    const fs::path quarantine = repos / t.quarantine.lexically_relative(t.repos);
    const fs::path staging = files::staging_root(uploads);
    for (const auto& d : {spool, quarantine, staging}) fs::create_directories(d);
    // From before names carried their server: older than the new server's start.
    const fs::path left_body = spool / "voskarn-receive-pack-Kil003";
    touch(left_body, 10min);
    const fs::path left_upload = staging / "voskarn-upload-Kil003";
    touch(left_upload, 10min);

    vtest::ServerProcess::Options opts;
    opts.tag = "leftovers_lease";
    opts.work_dir = work.path();
    opts.extra_args = {"--timer-tick-interval", "1s", "--server-lease", "6s"};
    vtest::ServerProcess server(opts);
    auto psql = [&](const std::string& sql) {
        auto out = vtest::git_cli::sh("psql -X -qAt " + vtest::git_cli::quote(server.database_url()) + " -c " + vtest::git_cli::quote(sql));
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    // A server whose lease lapsed a minute ago, and what it left: named after it, made a moment ago.
    const std::string gone = marks::draw_id();
    const fs::path gone_spool = spool / marks::own_folder_name(gone);
    fs::create_directories(gone_spool);
    touch(gone_spool / "voskarn-receive-pack-Abc001", 0s);
    const fs::path gone_quarantine = make_dir(quarantine / ("voskarn-quarantine-" + gone + "-Abc001"), 0s);
    const fs::path gone_upload = staging / marks::own_folder_name(gone);
    fs::create_directories(gone_upload);
    touch(gone_upload / "voskarn-upload-Abc001", 0s);
    psql("insert into server_lease (id, started_at, lease_until) values ('" + gone +
         "', now() - interval '1 hour', now() - interval '1 minute')");

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto left = [&] {
        return fs::exists(left_body) || fs::exists(left_upload) || fs::exists(gone_spool) || fs::exists(gone_quarantine) ||
               fs::exists(gone_upload) || psql("select swept_at is null from server_lease where id = '" + gone + "'") != "f";
    };
    while (left() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(left_body));
    EXPECT_FALSE(fs::exists(left_upload));
    EXPECT_FALSE(fs::exists(gone_spool));
    EXPECT_FALSE(fs::exists(gone_quarantine));
    EXPECT_FALSE(fs::exists(gone_upload));
    EXPECT_EQ(psql("select swept_at is not null from server_lease where id = '" + gone + "'"), "t");
    // The running server is enrolled, its lease current, and nothing of it was swept.
    EXPECT_EQ(psql("select count(*) from server_lease where id <> '" + gone + "' and lease_until > now() and ended_at is null"), "1");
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

// A pass whose server is killed half way leaves the rest, and the next pass takes it (the server records the
// sweep of an ended server only once a pass has been through everything).
TEST(GitLeftovers, APassKilledHalfWayLeavesTheRestForTheNextToFinish) {
    vtest::TempDir tmp;
    const fs::path repos = tmp.path();
    const std::string gone = marks::draw_id();
    const std::vector<fs::path> left = quarantines_of(repos, "voskarn-quarantine-" + gone + "-");

    pid_t sweeper = ::fork();
    ASSERT_GE(sweeper, 0);
    if (sweeper == 0) {
        int seen = 0;
        (void)git::leftovers::sweep(repos, judge_of({gone}), [&](const fs::path&) {
            if (++seen == 2) ::kill(::getpid(), SIGKILL);
        });
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(sweeper, &status, 0), sweeper);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(still_there(left), 2u);

    auto swept = git::leftovers::sweep(repos, judge_of({gone}));
    EXPECT_EQ(swept.quarantine_dirs, 2u);
    EXPECT_EQ(still_there(left), 0u);
}

}  // namespace
