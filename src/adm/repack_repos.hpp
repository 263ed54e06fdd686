#pragma once
// repack-repos: Git maintenance with the installed `git` over many repositories at once, one run at a time per
// lock file, at most `jobs` git processes at the same time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adm/cli.hpp"
#include "adm/error.hpp"
#include "adm/repo_targets.hpp"

namespace boost::asio {
class thread_pool;
}

namespace adm::repack_repos {

using repo_targets::RepoTarget;

// The largest job count the job slots can hold.
inline constexpr std::uint64_t kMaxJobs = (std::uint64_t{1} << 61) - 1;

// Counting slots shared by the jobs of one run, with the threads that wait for the git processes (one per
// slot that can be busy at once: a repack may take hours and must not hold a thread others wait for). All
// jobs and the slots live on one strand.
class JobSlots {
public:
    JobSlots(std::uint64_t permits, std::size_t runner_threads);
    ~JobSlots();
    // Waits for a free slot; false once the slots are closed, whether the job was waiting or came later.
    boost::asio::awaitable<bool> acquire();
    void release();
    // Ends every wait at once; slots already granted stay with their jobs until they give them back.
    void close();
    boost::asio::thread_pool& runners() { return *runners_; }

private:
    struct Waiter;
    bool closed_ = false;
    std::uint64_t free_;
    std::unique_ptr<boost::asio::thread_pool> runners_;
    std::vector<std::shared_ptr<Waiter>> waiters_;  // first in, first served
    std::size_t next_waiter_ = 0;
};

struct RepackOutcome {
    RepoTarget target;
    AdmResult<> result;
};

// The command line of one run: git --git-dir=<path> <the mode's arguments> --quiet.
std::vector<std::string> git_arguments(const std::filesystem::path& git_dir, cli::RepackMode mode);

// "exit status: 128", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string describe_wait_status(int status);

// Runs git once (blocking) and judges its exit: success, "spawn git for <path>" over the system error, or
// "git exited with status <status>[: <trimmed standard error>]".
AdmResult<> run_git(const std::filesystem::path& git_dir, cli::RepackMode mode);

// Waits for a slot, runs git for the target on one of the slots' threads, gives the slot back. Fails with
// "acquire repack worker permit" (the target dropped) when the slots were closed before one was had.
boost::asio::awaitable<AdmResult<RepackOutcome>> repack_worker(RepoTarget target, std::shared_ptr<JobSlots> slots, cli::RepackMode mode);

struct RepackCounts {
    std::uint64_t repos = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
};

// Starts one job per target at once and collects them in completion order; each failed repository costs one
// line on standard error.
boost::asio::awaitable<AdmResult<RepackCounts>> run_repack_jobs(std::vector<RepoTarget> targets, std::uint64_t jobs, cli::RepackMode mode);

// The scan of the repositories directory, or the one named repository.
boost::asio::awaitable<AdmResult<std::vector<RepoTarget>>> repack_targets(std::filesystem::path repos_dir,
                                                                          std::optional<std::string> database_url,
                                                                          std::optional<std::string> repo);

boost::asio::awaitable<AdmResult<>> repack_repos(cli::RepackReposArgs args);

}  // namespace adm::repack_repos
