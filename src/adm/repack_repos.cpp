/*
 * Runs git maintenance over repositories, several at a time, while holding an exclusive lock file.
 * repack_repos takes the lock, settles the targets, sweeps up leftovers of ended servers and then
 * calls run_repack_jobs, which starts collect_jobs on a strand. That coroutine starts one
 * repack_worker per target; each waits for a slot in JobSlots, has run_git block on a thread of
 * the slots' own pool and hands its outcome back to the collector. Slots, queue and counts are
 * plain data touched on the strand alone, so code that uses them must stay on it.
 */
#include "adm/repack_repos.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <algorithm>
#include <exception>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "adm/pool.hpp"
#include "db/server_lease.hpp"
#include "base/fd.hpp"
#include "base/unicode.hpp"
#include "git/leftovers.hpp"
#include "runtime/child_process.hpp"
#include "runtime/runtime.hpp"
#include "pg/pool.hpp"

namespace adm::repack_repos {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using base::Fd;

const char* mode_text(cli::RepackMode mode) {
    switch (mode) {
        case cli::RepackMode::Auto: return "auto";
        case cli::RepackMode::Gc: return "gc";
        case cli::RepackMode::Aggressive: return "aggressive";
        case cli::RepackMode::AggressivePrune: return "aggressive-prune";
    }
    return "auto";
}

// Used when --jobs is not given. The results have to stay above zero, since repack_repos tests
// only a given count for zero.
std::uint64_t default_jobs(cli::RepackMode mode) {
    switch (mode) {
        case cli::RepackMode::Auto: return 4;
        case cli::RepackMode::Gc: return 2;
        case cli::RepackMode::Aggressive:
        case cli::RepackMode::AggressivePrune: return 1;
    }
    return 1;
}

struct Spawned {
    pid_t pid = -1;
    Fd out, err;
};

// git with standard input on the null device and both outputs on pipes; the pipe ends stay out of every
// other child (close-on-exec), so concurrent runs cannot hold each other's pipes open. git leads a process
// group of its own: the repack and pack-objects it starts go with it when this program is ended.
std::expected<Spawned, int> spawn_git(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno);
    Fd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(errno);
    Fd err_r(err[0]), err_w(err[1]);

    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    using runtime::child::Stdio;
    auto pid = runtime::child::spawn({.args = std::move(argv),
                                      .in = Stdio::open("/dev/null", O_RDONLY),
                                      .out = Stdio::dup(out_w.get()),
                                      .err = Stdio::dup(err_w.get()),
                                      .own_group = true});
    if (!pid) return std::unexpected(pid.error());
    // The write ends close as this function returns. That leaves git and its children as their
    // only holders, which is what lets drain see the end of the output.
    return Spawned{*pid, std::move(out_r), std::move(err_r)};
}

// Reads both pipes to their end; standard output is read only to be discarded.
std::expected<std::string, int> drain(Spawned& child) {
    // Both pipes are polled together because git would block on a full one while this side waited
    // for the other.
    std::string err_text;
    pollfd fds[2] = {{child.out.get(), POLLIN, 0}, {child.err.get(), POLLIN, 0}};
    int open = 2;
    char buf[8192];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        for (int i = 0; i < 2; ++i) {
            // A closed writer may be reported as POLLHUP without POLLIN, so revents is only tested
            // for zero; the read then returns 0 as the end of the pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return std::unexpected(errno);
            }
            if (n == 0) {
                // poll skips negative descriptors and sets their revents to 0. open falls from 2
                // to 1 to 0, and the loop ends when both pipes have.
                fds[i].fd = -1;
                --open;
            } else if (i == 1) {
                err_text.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    return err_text;
}

awaitable<AdmResult<>> git_run(fs::path path, cli::RepackMode mode) { co_return run_git(path, mode); }

// Holds the exclusive lock on the repack lock file until the run ends.
struct LockFile {
    Fd fd;
};

AdmResult<LockFile> take_lock(const fs::path& lock_file) {
    // A path such as / has no part below its root and cannot be a file to lock. A bare name such
    // as repack.lock passes; its parent is empty, so no directory is created.
    if (lock_file.relative_path().empty()) return std::unexpected(AdmError("lock file path must have a parent directory"));
    fs::path parent = lock_file.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(AdmError(fmt::format("create lock directory {}", parent.string()), AdmError(ec.message())));
    }
    Fd fd(::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(AdmError(fmt::format("open lock file {}", lock_file.string()), from_errno(errno)));
    // LOCK_NB makes a second run fail at once instead of queueing behind the first. The lock hangs
    // on the open descriptor and not on the file's existence, so a file left behind by an earlier
    // run does no harm, and O_CLOEXEC keeps git from inheriting it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return std::unexpected(AdmError(fmt::format("Another repack job is already running: {}", lock_file.string()), from_errno(errno)));
    return LockFile{std::move(fd)};
}

// The collecting side of a run: outcomes arrive on the strand in completion order and wake the collector.
struct Collected {
    explicit Collected(asio::any_io_executor ex) : wake(ex) {}
    std::deque<AdmResult<RepackOutcome>> done;
    asio::steady_timer wake;
};

awaitable<AdmResult<RepackCounts>> collect_jobs(std::vector<RepoTarget> targets, std::uint64_t jobs, cli::RepackMode mode) {
    // This is the strand that run_repack_jobs made, so workers spawned with it and their
    // completion handlers run there too.
    auto ex = co_await asio::this_coro::executor;
    // Threads beyond the number of targets would idle: 4 jobs and 2 targets give 2 threads. With
    // no targets the outer max still gives 1, and the loops below do nothing.
    std::size_t runners = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(jobs, targets.size())));
    auto slots = std::make_shared<JobSlots>(jobs, runners);
    auto collected = std::make_shared<Collected>(ex);
    RepackCounts counts{.repos = targets.size()};
    std::size_t remaining = targets.size();
    for (auto& target : targets) {
        // All workers start now, but those without a slot wait in acquire. The handler holds
        // collected by shared pointer because a worker can finish after this coroutine has
        // returned on an error.
        asio::co_spawn(ex, repack_worker(std::move(target), slots, mode),
                       [collected](std::exception_ptr e, AdmResult<RepackOutcome> outcome) {
                           if (e) {
                               std::string why = "the task ended without a result";
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& x) { why = x.what(); } catch (...) {
                               }
                               collected->done.push_back(std::unexpected(AdmError("join repack worker", AdmError(why))));
                           } else {
                               collected->done.push_back(std::move(outcome));
                           }
                           collected->wake.cancel();
                       });
    }
    while (remaining > 0) {
        if (collected->done.empty()) {
            // No outcome can slip in between the empty check and the wait, since handlers run on
            // the same strand. The expiry never comes, so the wait ends by cancel, and the loop
            // then looks at the queue again.
            collected->wake.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await collected->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        auto next = std::move(collected->done.front());
        collected->done.pop_front();
        --remaining;
        // Two levels of failure: an error here is a worker that threw or got no slot, and it ends
        // the run; a failed git sits in next->result, is counted, and the other jobs go on.
        if (!next) {
            // The run ends here: jobs still waiting for a slot end with it; git already running is left be.
            slots->close();
            co_return std::unexpected(next.error());
        }
        if (next->result) {
            ++counts.succeeded;
        } else {
            ++counts.failed;
            fmt::print(stderr, "{}: {}\n", next->target.path.string(), next->result.error().line());
        }
    }
    co_return counts;
}

}  // namespace

JobSlots::JobSlots(std::uint64_t permits, std::size_t runner_threads)
    : free_(permits), runners_(std::make_unique<asio::thread_pool>(runner_threads)) {}

// Destroying the thread pool joins its threads, so whoever drops the last reference waits for a
// git still running there.
JobSlots::~JobSlots() = default;

// Both a grant and a close cancel the timer; granted tells the two apart.
struct JobSlots::Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;
};

awaitable<bool> JobSlots::acquire() {
    if (closed_) co_return false;
    // A free slot means nobody is waiting, because release raises the count only with an empty
    // queue or after close; a newcomer therefore cannot overtake.
    if (free_ > 0) {
        --free_;
        co_return true;
    }
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(ex);
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
    while (!waiter->granted && !closed_) {
        boost::system::error_code ec;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // A waiter that was granted a slot before close still gets true and has to release it.
    co_return waiter->granted;
}

void JobSlots::close() {
    closed_ = true;
    // Waiters already served lie below next_waiter_ and were moved from, so the loop must start
    // there. Advancing it makes a second close a no-op.
    for (; next_waiter_ < waiters_.size(); ++next_waiter_) waiters_[next_waiter_]->timer.cancel();
}

// With one slot held by A while B and C wait, A's release hands it to B and B's to C with the free
// count at 0 throughout; C's release raises it to 1.
void JobSlots::release() {
    if (!closed_ && next_waiter_ < waiters_.size()) {
        // The slot passes straight to the longest waiter.
        auto waiter = std::move(waiters_[next_waiter_++]);
        waiter->granted = true;
        waiter->timer.cancel();
        return;
    }
    ++free_;
}

std::vector<std::string> git_arguments(const fs::path& git_dir, cli::RepackMode mode) {
    std::vector<std::string> args{"--git-dir=" + git_dir.string()};
    // The -c settings belong to git itself and have to stand before the subcommand.
    // AggressivePrune for /r/x gives --git-dir=/r/x -c pack.threads=1 -c pack.windowMemory=128m gc
    // --aggressive --prune=now --quiet.
    auto aggressive = {"-c", "pack.threads=1", "-c", "pack.windowMemory=128m", "gc", "--aggressive"};
    switch (mode) {
        case cli::RepackMode::Auto: args.insert(args.end(), {"maintenance", "run", "--auto"}); break;
        case cli::RepackMode::Gc: args.push_back("gc"); break;
        case cli::RepackMode::Aggressive: args.insert(args.end(), aggressive.begin(), aggressive.end()); break;
        case cli::RepackMode::AggressivePrune:
            args.insert(args.end(), aggressive.begin(), aggressive.end());
            args.push_back("--prune=now");
            break;
    }
    args.push_back("--quiet");
    return args;
}

// Exit code 128 gives "exit status: 128"; a kill by signal 9 gives "signal: 9 (SIGKILL)". A signal
// without a known abbreviation keeps just its number.
std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::string text = fmt::format("signal: {}", sig);
        if (const char* name = ::sigabbrev_np(sig)) text += fmt::format(" (SIG{})", name);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status: {}", status);
}

AdmResult<> run_git(const fs::path& git_dir, cli::RepackMode mode) {
    auto spawn_error = [&](int code) {
        return std::unexpected(AdmError(fmt::format("spawn git for {}", git_dir.string()), from_errno(code)));
    };
    auto child = spawn_git(git_arguments(git_dir, mode));
    if (!child) return spawn_error(child.error());
    // Draining comes before waiting, as git could not exit while blocked on a full pipe. The wait
    // comes before either result is tested, so a failed read does not skip the reaping.
    auto err_text = drain(*child);
    auto status = runtime::child::wait(child->pid);
    if (!err_text) return spawn_error(err_text.error());
    if (!status) return spawn_error(status.error());
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
    std::string message = base::unicode::to_valid_utf8(*err_text);
    std::string_view trimmed = base::unicode::trim(message);
    if (trimmed.empty()) return std::unexpected(AdmError(fmt::format("git exited with status {}", describe_wait_status(*status))));
    return std::unexpected(AdmError(fmt::format("git exited with status {}: {}", describe_wait_status(*status), trimmed)));
}

awaitable<AdmResult<RepackOutcome>> repack_worker(RepoTarget target, std::shared_ptr<JobSlots> slots, cli::RepackMode mode) {
    if (!co_await slots->acquire()) co_return std::unexpected(AdmError("acquire repack worker permit"));
    // The slot goes back however the job ends, also when it is dropped while git runs.
    struct Release {
        std::shared_ptr<JobSlots> slots;
        ~Release() { slots->release(); }
    } release{slots};
    auto run = git_run(target.path, mode);
    // git blocks a thread of the slots' pool while the strand stays free; the worker resumes on
    // the strand, so the release runs there as well.
    auto result = co_await asio::co_spawn(slots->runners(), std::move(run), asio::use_awaitable);
    co_return RepackOutcome{std::move(target), std::move(result)};
}

awaitable<AdmResult<RepackCounts>> run_repack_jobs(std::vector<RepoTarget> targets, std::uint64_t jobs, cli::RepackMode mode) {
    // The slots, the jobs and the collector share one strand, so none of them needs a lock.
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    co_return co_await asio::co_spawn(strand, collect_jobs(std::move(targets), jobs, mode), asio::use_awaitable);
}

awaitable<AdmResult<std::vector<RepoTarget>>> repack_targets(fs::path repos_dir, std::optional<std::string> database_url,
                                                             std::optional<std::string> repo) {
    if (!repo) {
        auto scan = [&] { return repo_targets::scan_repos_root(repos_dir); };
        auto scanned = co_await runtime::run_blocking(scan);
        co_return scanned;
    }
    std::shared_ptr<pg::Pool> pool;
    // A slash marks a locator, which needs the database to find its repository. Other values go on
    // with a pool that exists just to satisfy the resolver's signature.
    if (repo->find('/') != std::string::npos) {
        if (!database_url || database_url->empty())
            co_return std::unexpected(AdmError("--database-url or DATABASE_URL is required when the repo target uses a locator"));
        auto connected = co_await pool::connect(*database_url);
        if (!connected) co_return std::unexpected(connected.error());
        pool = *connected;
    } else {
        auto placeholder = co_await pool::unconnected();
        if (!placeholder) co_return std::unexpected(placeholder.error());
        pool = *placeholder;
    }
    std::vector<std::string> values{*repo};
    co_return co_await repo_targets::resolve_repo_targets(*pool, repos_dir, values);
}

awaitable<AdmResult<>> repack_repos(cli::RepackReposArgs args) {
    // Refused before the lock: the slots could not hold such a count.
    if (args.jobs && *args.jobs > kMaxJobs) co_return std::unexpected(AdmError(fmt::format("--jobs must be at most {}", kMaxJobs)));
    // lock lives in this coroutine's frame, so it is held through the sweep and the jobs until
    // this function returns, on whichever path.
    auto lock = take_lock(args.lock_file);
    if (!lock) co_return std::unexpected(lock.error());

    auto targets = co_await repack_targets(args.repos_dir, args.database_url, args.repo);
    if (!targets) co_return std::unexpected(targets.error());
    if (args.jobs && *args.jobs == 0) co_return std::unexpected(AdmError("--jobs must be greater than zero"));
    std::uint64_t jobs = args.jobs ? *args.jobs : default_jobs(args.mode);
    const char* mode = mode_text(args.mode);
    std::size_t repos = targets->size();

    // Spooled bodies, quarantines and reference locks of servers killed mid-push would otherwise stay for ever.
    // Which servers ended is the database's word (never a lock file's age): without it, only what servers from
    // before the table of servers left goes.
    git::leftovers::Judge judge;
    // A database that cannot be read costs the repack nothing (a repository named by its UUID needs none): the
    // sweep then takes what no live server can own, and says why it took no more.
    if (args.database_url && !args.database_url->empty()) {
        auto connected = co_await pool::connect(*args.database_url);
        if (!connected) {
            fmt::print(stderr, "leftovers of ended servers kept: which servers ended is not known: {}\n", connected.error().message());
        } else {
            pg::Executor db(**connected);
            auto ended = co_await models::server_lease::list_ended(db);
            if (!ended)
                fmt::print(stderr, "leftovers of ended servers kept: reading which servers ended failed: {}\n", ended.error().message());
            else judge.ended.ids.insert(ended->begin(), ended->end());
        }
    }
    auto sweep = [&args, &judge] { return git::leftovers::sweep(args.repos_dir, judge); };
    auto swept = co_await runtime::run_blocking(std::move(sweep));
    if (swept.spool_files + swept.quarantine_dirs + swept.ref_locks + swept.fork_work_dirs > 0)
        fmt::print(stderr, "removed leftovers of earlier processes: spool_files={} quarantine_dirs={} ref_locks={} fork_work_dirs={}\n",
                   swept.spool_files, swept.quarantine_dirs, swept.ref_locks, swept.fork_work_dirs);

    fmt::print(stderr, "repacking {} repos with mode={} jobs={}\n", repos, mode, jobs);
    auto counts = co_await run_repack_jobs(std::move(*targets), jobs, args.mode);
    if (!counts) co_return std::unexpected(counts.error());
    fmt::print(stderr, "repack summary: repos={} succeeded={} failed={} mode={} jobs={}\n", counts->repos, counts->succeeded,
               counts->failed, mode, jobs);
    // A failed repository makes the command fail, but only after the others had their turn and the
    // summary is out.
    if (counts->failed > 0) co_return std::unexpected(AdmError(fmt::format("repack failed for {} repos", counts->failed)));
    co_return AdmResult<>{};
}

}  // namespace adm::repack_repos
