// repack-repos: the lock file, the modes run by the installed git, the summary and the exit status.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adm/repack_repos.hpp"
#include "runtime/runtime.hpp"
#include "vtest/git_cli.hpp"
#include "adm_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using admtest::run_adm;
using vtest::TempDir;

const std::string kUuids[] = {"0a1b2c3d-0000-4000-8000-000000000001", "0a1b2c3d-0000-4000-8000-000000000002",
                              "f00dcafe-0000-4000-8000-000000000003"};

std::string repo_at(const std::string& repos, const std::string& uuid) {
    std::string path = repos + "/" + uuid.substr(0, 3) + "/" + uuid;
    fs::create_directories(fs::path(path).parent_path());
    return path;
}

std::string fsck(const std::string& repo) {
    auto r = vtest::git_cli::run("git --git-dir=" + vtest::git_cli::quote(repo) + " fsck --strict --no-dangling");
    return r.status == 0 ? "" : r.out;
}

TEST(RepackRepos, EveryModeLeavesTheRepositoriesSound) {
    TempDir dir;
    std::string repos = dir / "repos";
    std::string lock = dir / "locks/nested/repack.lock";  // the directory does not exist yet
    std::string a = repo_at(repos, kUuids[0]), b = repo_at(repos, kUuids[1]);
    vtest::git_cli::make_sample_repo(a);
    vtest::git_cli::make_sample_repo(b);
    std::string refs_before = vtest::git_cli::sh("git --git-dir=" + a + " for-each-ref");

    struct Case {
        const char* mode;
        int default_jobs;
    };
    for (auto [mode, jobs] : {Case{"auto", 4}, Case{"gc", 2}, Case{"aggressive", 1}, Case{"aggressive-prune", 1}}) {
        auto run = run_adm({"repack-repos", "--repos-dir", repos, "--lock-file", lock, "--mode", mode});
        EXPECT_EQ(run.status, 0) << mode << "\n" << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, fmt::format("repacking 2 repos with mode={0} jobs={1}\n"
                                       "repack summary: repos=2 succeeded=2 failed=0 mode={0} jobs={1}\n",
                                       mode, jobs))
            << mode;
        EXPECT_EQ(fsck(a), "") << mode;
        EXPECT_EQ(fsck(b), "") << mode;
        EXPECT_EQ(vtest::git_cli::sh("git --git-dir=" + a + " for-each-ref"), refs_before) << mode;
    }
    // gc packs everything: no loose object is left behind.
    EXPECT_EQ(vtest::git_cli::sh("git --git-dir=" + a + " count-objects -v | sed -n 's/^count: //p'"), "0\n");
    // The lock file stays, empty, for the next run.
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(fs::file_size(lock), 0u);

    // --jobs overrides the mode's default; 0 is refused once the lock is taken.
    auto eight = run_adm({"repack-repos", "--repos-dir", repos, "--lock-file", lock, "--mode", "gc", "--jobs", "8"});
    EXPECT_EQ(eight.status, 0) << eight.err;
    EXPECT_NE(eight.err.find("mode=gc jobs=8\n"), std::string::npos) << eight.err;
    auto zero = run_adm({"repack-repos", "--repos-dir", repos, "--lock-file", lock, "--jobs", "0"});
    EXPECT_EQ(zero.status, 1);
    EXPECT_EQ(zero.err, "--jobs must be greater than zero\n");
}

TEST(RepackRepos, ASecondRunIsRefusedWhileTheLockIsHeld) {
    TempDir dir;
    std::string repos = dir / "repos";
    fs::create_directories(repos);
    std::string lock = dir / "repack.lock";
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    auto refused = run_adm({"repack-repos", "--repos-dir", repos, "--lock-file", lock});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Another repack job is already running: " + lock + ": " + std::strerror(EWOULDBLOCK) + "\n");
    // The lock comes before the targets and the job count: a run with both wrong still hears of the lock.
    auto both = run_adm({"repack-repos", "--repos-dir", repos, "--lock-file", lock, "--jobs", "0", "x"});
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.err, "Another repack job is already running: " + lock + ": " + std::strerror(EWOULDBLOCK) + "\n");
    // A job count past what the slots hold is refused before the lock is asked for; one past what the parser
    // reads, as the parser refuses it.
    auto past = run_adm({"repack-repos", "--repos-dir", repos, "--lock-file", lock, "--jobs", "2305843009213693952"});
    EXPECT_EQ(past.status, 1);
    EXPECT_EQ(past.err, "--jobs must be at most 2305843009213693951\n");
    auto unreadable = run_adm({"repack-repos", "--repos-dir", repos, "--lock-file", lock, "--jobs", "18446744073709551616"});
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_EQ(unreadable.err.substr(0, unreadable.err.find('\n')), "--jobs: number too large to fit in target type");

    ::close(fd);  // the holder ends; the next run takes the lock
    auto next = run_adm({"repack-repos", "--repos-dir", repos, "--lock-file", lock});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err,
              "repacking 0 repos with mode=auto jobs=4\n"
              "repack summary: repos=0 succeeded=0 failed=0 mode=auto jobs=4\n");
    // The largest count the slots hold is taken.
    auto most = run_adm({"repack-repos", "--repos-dir", repos, "--lock-file", lock, "--jobs", "2305843009213693951"});
    EXPECT_EQ(most.status, 0) << most.err;
    EXPECT_EQ(most.err,
              "repacking 0 repos with mode=auto jobs=2305843009213693951\n"
              "repack summary: repos=0 succeeded=0 failed=0 mode=auto jobs=2305843009213693951\n");
}

TEST(RepackRepos, FailuresAreCountedAndReported) {
    TempDir dir;
    std::string repos = dir / "repos";
    std::string lock = dir / "repack.lock";
    vtest::git_cli::make_sample_repo(repo_at(repos, kUuids[0]));
    vtest::git_cli::make_sample_repo(repo_at(repos, kUuids[1]));
    std::string broken = repo_at(repos, kUuids[2]);
    fs::create_directories(broken);  // a directory that is no repository
    // Skipped by the scan: a file among the buckets and a directory whose name is no UUID.
    std::ofstream(repos + "/README") << "not a bucket";
    fs::create_directories(repos + "/tmp/scratch");

    auto run = run_adm({"repack-repos", "--repos-dir", repos, "--lock-file", lock, "--mode", "gc"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(repos + "/tmp/scratch: expected repo UUID directory name\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("repacking 3 repos with mode=gc jobs=2\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(broken + ": git exited with status exit status: 128: fatal: not a git repository"), std::string::npos)
        << run.err;
    EXPECT_TRUE(
        run.err.ends_with("repack summary: repos=3 succeeded=2 failed=1 mode=gc jobs=2\n"
                          "repack failed for 1 repos\n"))
        << run.err;

    // Without git on the search path every job fails to start, and none stops the others.
    auto no_git = run_adm({"repack-repos", "--repos-dir", repos, "--lock-file", lock}, {"PATH=/nonexistent"});
    EXPECT_EQ(no_git.status, 1);
    for (const auto& uuid : kUuids)
        EXPECT_NE(no_git.err.find(repo_at(repos, uuid) + ": spawn git for " + repo_at(repos, uuid) + ": " + std::strerror(ENOENT) + "\n"),
                  std::string::npos)
            << no_git.err;
    EXPECT_TRUE(no_git.err.ends_with("failed=3 mode=auto jobs=4\nrepack failed for 3 repos\n")) << no_git.err;
}

TEST(RepackRepos, NamedRepositoryAndRefusedTargets) {
    TempDir dir;
    std::string repos = dir / "repos";
    std::string lock = dir / "repack.lock";
    vtest::git_cli::make_sample_repo(repo_at(repos, kUuids[0]));
    vtest::git_cli::make_sample_repo(repo_at(repos, kUuids[1]));

    // A UUID in any accepted form needs no database, even one that points nowhere.
    std::string upper = "{" + kUuids[0] + "}";
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto one =
        run_adm({"repack-repos", "--repos-dir", repos, "--lock-file", lock, upper}, {"DATABASE_URL=postgres://nobody@127.0.0.1:1/none"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.err.find("repacking 1 repos"), std::string::npos) << one.err;

    const std::string in_the_way = dir / "in-the-way";
    std::ofstream(in_the_way) << "x";
    struct Case {
        std::string lock;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {lock, {"a/"}, "--database-url or DATABASE_URL is required when the repo target uses a locator\n"},
        {lock,
         {"x"},
         "parse repository UUID x: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `x` at 1\n"},
        {"/", {kUuids[0]}, "lock file path must have a parent directory\n"},
        // The lock's directory under a plain file, and a lock path that is a directory: each with the system's words.
        {in_the_way + "/sub/repack.lock", {kUuids[0]}, "create lock directory " + in_the_way + "/sub: " + std::strerror(ENOTDIR) + "\n"},
        {repos, {kUuids[0]}, "open lock file " + repos + ": " + std::strerror(EISDIR) + "\n"},
        {lock,
         {"--database-url", "postgres://nobody:secret@127.0.0.1:1/none", "teams/acme/site"},
         "connect to database postgres://nobody:****@127.0.0.1:1/none: "},
        // Two faults at once: the lock's path before the targets, the targets before the job count.
        {"/", {"--jobs", "0", "x"}, "lock file path must have a parent directory\n"},
        {lock, {"--jobs", "0", "a/"}, "--database-url or DATABASE_URL is required when the repo target uses a locator\n"},
        {lock,
         {"--jobs", "0", "x"},
         "parse repository UUID x: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `x` at 1\n"},
        {lock,
         {"--jobs", "0", "--database-url", "postgres://nobody:secret@127.0.0.1:1/none", "teams/acme/site"},
         "connect to database postgres://nobody:****@127.0.0.1:1/none: "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"repack-repos", "--repos-dir", repos, "--lock-file", c.lock};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto run = run_adm(args);
        EXPECT_EQ(run.status, 1) << c.args.back();
        EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
        EXPECT_EQ(run.err.find("repacking"), std::string::npos) << run.err;
    }
}

// A git found first on the search path that runs `before` and then the installed git with the same arguments.
std::string wrap_git(const TempDir& dir, const std::string& before, const std::string& after = "") {
    static const std::string real = [] {
        std::string path = vtest::git_cli::sh("command -v git");
        while (!path.empty() && path.back() == '\n') path.pop_back();
        return path;
    }();
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin/git") << "#!/bin/sh\n"
                                   << before << "\n"
                                   << vtest::git_cli::quote(real) << " \"$@\"\nrc=$?\n"
                                   << after << "\nexit $rc\n";
    fs::permissions(dir / "bin/git", fs::perms::owner_all);
    return "PATH=" + (dir / "bin") + ":/usr/bin:/bin";
}

TEST(RepackRepos, NoMoreGitProcessesThanJobs) {
    TempDir dir;
    std::string repos = dir / "repos";
    for (int i = 0; i < 6; ++i) vtest::git_cli::make_sample_repo(repo_at(repos, fmt::format("0a1b2c3d-0000-4000-8000-00000000000{}", i)));
    // Each git notes how many of its kind run at the moment it starts.
    std::string running = dir / "running", counts = dir / "counts";
    std::string path =
        wrap_git(dir, fmt::format("mkdir -p {0}\ntouch {0}/$$\nls {0} | wc -l >> {1}", running, counts), fmt::format("rm {}/$$", running));

    auto run = run_adm({"repack-repos", "--repos-dir", repos, "--lock-file", dir / "lock", "--mode", "gc", "--jobs", "2"}, {path});
    EXPECT_EQ(run.status, 0) << run.err;
    std::ifstream in(counts);
    int seen = 0, most = 0;
    for (int n; in >> n; ++seen) most = std::max(most, n);
    EXPECT_EQ(seen, 6);
    EXPECT_LE(most, 2);
}

TEST(RepackRepos, ARunStartedWhileAnotherRepacksIsRefused) {
    TempDir dir;
    std::string repos = dir / "repos";
    std::string repo = repo_at(repos, kUuids[0]);
    vtest::git_cli::make_sample_repo(repo);
    std::string lock = dir / "run/repack.lock";
    // The first run's git waits, lock held, until the test lets it go on.
    std::string started = dir / "started", release = dir / "release";
    std::string path = wrap_git(dir, fmt::format("touch {}\nwhile [ ! -e {} ]; do sleep 0.05; done", started, release));

    admtest::Run first;
    std::thread first_run([&] { first = run_adm({"repack-repos", "--repos-dir", repos, "--lock-file", lock}, {path}); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool first_running = fs::exists(started);
    admtest::Run second;
    if (first_running) second = run_adm({"repack-repos", "--repos-dir", repos, "--lock-file", lock});
    std::ofstream(release) << "";
    first_run.join();
    ASSERT_TRUE(first_running) << "the first run never started git: " << first.err;

    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "Another repack job is already running: " + lock + ": " + std::strerror(EWOULDBLOCK) + "\n");
    // The first run went on undisturbed.
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err,
              "repacking 1 repos with mode=auto jobs=4\n"
              "repack summary: repos=1 succeeded=1 failed=0 mode=auto jobs=4\n");
    EXPECT_EQ(fsck(repo), "");
}

// Whether a process has ended, or has SIGKILL pending and so cannot run again: gone, a zombie, or the signal
// in its pending sets.
bool ended_or_killed(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return true;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("State:") && line.find_first_of("ZX", 6) != std::string::npos) return true;
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
            if (std::stoull(line.substr(line.find(':') + 1), nullptr, 16) & (1ull << (SIGKILL - 1))) return true;
        }
    }
    return false;
}

// voskarn-adm ended by SIGTERM while `git gc` runs its repack, whose pack-objects is held reading a fifo the
// test keeps open: the end is told, and no git of the run is left running.
TEST(RepackRepos, ARunEndedBySigtermLeavesNoGitRunning) {
    TempDir dir;
    std::string repos = dir / "repos";
    vtest::git_cli::make_sample_repo(repo_at(repos, kUuids[0]));
    // git runs its own commands (gc's repack, repack's pack-objects) through the git of its exec path: the
    // one there runs the installed git, but for pack-objects, which it first names and then holds.
    const std::string real = [] {
        std::string path = vtest::git_cli::sh("command -v git");
        while (!path.empty() && path.back() == '\n') path.pop_back();
        return path;
    }();
    std::string exec_path = dir / "exec", hold = dir / "hold", held = dir / "held";
    fs::create_directories(exec_path);
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    std::ofstream(exec_path + "/git") << "#!/bin/sh\n"
                                      << "if [ \"$1\" = pack-objects ]; then\n"
                                      << "  echo \"$$ $PPID\" >" << held << ".tmp && mv " << held << ".tmp " << held << "\n"
                                      << "  exec " << vtest::git_cli::quote(real) << " \"$@\" <" << hold << "\n"
                                      << "fi\n"
                                      << "exec " << vtest::git_cli::quote(real) << " \"$@\"\n";
    fs::permissions(exec_path + "/git", fs::perms::owner_all);

    const std::string program = std::string(VOSKARN_BINARY_DIR) + "/bin/voskarn-adm", err_file = dir / "err";
    const std::string lock = dir / "lock";
    const pid_t adm = ::fork();
    if (adm == 0) {
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        ::unsetenv("DATABASE_URL");
        ::setenv("GIT_EXEC_PATH", exec_path.c_str(), 1);
        ::execl(program.c_str(), program.c_str(), "repack-repos", "--repos-dir", repos.c_str(), "--lock-file", lock.c_str(), "--mode", "gc",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto said = [&] {
        std::ifstream in(err_file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Until pack-objects has the fifo open (a writer's open fails while no reader has it), or the run ends.
    int writer = -1, status = 0;
    while (writer < 0) {
        if (::waitpid(adm, &status, WNOHANG) == adm) FAIL() << "the run ended before pack-objects was held: " << status << "\n" << said();
        writer = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_t pack_objects = 0, repack = 0;
    std::ifstream(held) >> pack_objects >> repack;
    ASSERT_GT(pack_objects, 0);
    ASSERT_GT(repack, 0);

    ASSERT_EQ(::kill(adm, SIGTERM), 0);
    ASSERT_EQ(::waitpid(adm, &status, 0), adm);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_NE(said().find("the process ends on signal SIGTERM sent by process " + std::to_string(::getpid()) + "\n"), std::string::npos)
        << said();
    EXPECT_TRUE(ended_or_killed(repack)) << "git repack " << repack << " still runs";
    EXPECT_TRUE(ended_or_killed(pack_objects)) << "git pack-objects " << pack_objects << " still runs";
    // What an earlier build left running goes now.
    for (pid_t left : {pack_objects, repack})
        if (!ended_or_killed(left)) ::kill(left, SIGKILL);
    ::close(writer);
}

TEST(RepackJob, AJobStillWaitingForASlotEndsWhenTheSlotsClose) {
    using adm::repack_repos::JobSlots;
    using adm::repack_repos::RepackOutcome;
    runtime::Runtime rt(1, 1);
    auto seen = rt.block_on([]() -> boost::asio::awaitable<std::vector<std::string>> {
        namespace asio = boost::asio;
        auto ex = co_await asio::this_coro::executor;
        auto slots = std::make_shared<JobSlots>(1, 1);
        std::vector<std::string> seen;
        seen.push_back(co_await slots->acquire() ? "held" : "refused");  // the only slot
        std::optional<adm::AdmResult<RepackOutcome>> waiting;
        adm::repo_targets::RepoTarget target{*base::uuid::parse(kUuids[0]), "/nonexistent"};
        asio::co_spawn(ex, adm::repack_repos::repack_worker(target, slots, adm::cli::RepackMode::Auto),
                       [&](std::exception_ptr, adm::AdmResult<RepackOutcome> r) { waiting = std::move(r); });
        co_await asio::post(ex, asio::use_awaitable);
        seen.push_back(waiting ? "ended early" : "waiting");
        slots->close();
        while (!waiting) co_await asio::post(ex, asio::use_awaitable);
        seen.push_back(*waiting ? "ran git" : waiting->error().line());
        // A job that comes after the close gets no slot either, even once the held one is given back.
        slots->release();
        auto late = co_await adm::repack_repos::repack_worker(target, slots, adm::cli::RepackMode::Auto);
        seen.push_back(late ? "ran git" : late.error().line());
        co_return seen;
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"held", "waiting", "acquire repack worker permit", "acquire repack worker permit"}));
}

TEST(RepackJob, CommandLinesAndWaitStatuses) {
    using adm::cli::RepackMode;
    using adm::repack_repos::git_arguments;
    using V = std::vector<std::string>;
    EXPECT_EQ(git_arguments("r", RepackMode::Auto), (V{"--git-dir=r", "maintenance", "run", "--auto", "--quiet"}));
    EXPECT_EQ(git_arguments("r", RepackMode::Gc), (V{"--git-dir=r", "gc", "--quiet"}));
    EXPECT_EQ(git_arguments("r", RepackMode::Aggressive),
              (V{"--git-dir=r", "-c", "pack.threads=1", "-c", "pack.windowMemory=128m", "gc", "--aggressive", "--quiet"}));
    EXPECT_EQ(git_arguments("r", RepackMode::AggressivePrune),
              (V{"--git-dir=r", "-c", "pack.threads=1", "-c", "pack.windowMemory=128m", "gc", "--aggressive", "--prune=now", "--quiet"}));

    auto status_of = [](auto child) {
        pid_t pid = ::fork();
        if (pid == 0) child();
        int status = 0;
        ::waitpid(pid, &status, 0);
        return adm::repack_repos::describe_wait_status(status);
    };
    EXPECT_EQ(status_of([] { ::_exit(128); }), "exit status: 128");
    EXPECT_EQ(status_of([] { ::raise(SIGKILL); }), "signal: 9 (SIGKILL)");
}

}  // namespace
