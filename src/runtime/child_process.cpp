#include "runtime/child_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

extern char** environ;

namespace runtime::child {

namespace {

// Where the program is: the name itself when it holds a slash, else the first executable of that name in PATH.
std::optional<std::string> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        std::size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

// The groups of the children started with a group of their own and not yet waited for: a slot is taken before
// the child starts (-1) and the child writes its own id there once it leads its group, before its exec, so that
// no end of this process between the two leaves the group unseen. Slots only, no lock: read by the handlers.
constexpr std::size_t kGroups = 256;
std::array<std::atomic<pid_t>, kGroups> g_groups{};

std::atomic<pid_t>* take_group_slot() {
    for (auto& slot : g_groups) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, -1)) return &slot;
    }
    return nullptr;
}

// What the child reads before its exec, all made by the parent: the child shares the parent's memory until
// then and calls nothing but system calls.
struct Start {
    const char* program = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
    const Stdio* stdio[3] = {nullptr, nullptr, nullptr};
    pid_t parent = 0;
    std::atomic<pid_t>* group = nullptr;  // own_group: where the child writes its group's id
    sigset_t mask;
    int error = 0;  // written by the child when it cannot exec
};

[[noreturn]] void give_up(Start& s, int error) {
    s.error = error;
    ::_exit(127);
}

int child_main(void* arg) {
    Start& s = *static_cast<Start*>(arg);
    // The parent's handlers are no code for this process to run: every caught signal goes back to its
    // default (ignored ones stay ignored, as across any exec, but for SIGPIPE below) while all are still blocked.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (::sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) continue;
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = 0;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
    // The server ignores SIGPIPE for its own writes; the programs it runs expect the default (git ends quietly
    // once the reader of its output has gone), as they had it before the server ignored it.
    {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(SIGPIPE, &sa, nullptr);
    }
    if (s.group) {
        if (::setpgid(0, 0) != 0) give_up(s, errno);
        s.group->store(::getpid());
    }
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(s, errno);
    // A parent that ended before the line above sends no signal: the child sees a new parent and goes.
    if (::getppid() != s.parent) give_up(s, ESRCH);
    for (int target = 0; target < 3; ++target) {
        const Stdio& io = *s.stdio[target];
        int fd = io.fd;
        if (!io.path.empty()) {
            fd = ::open(io.path.c_str(), io.flags | O_CLOEXEC, io.mode);
            if (fd < 0) give_up(s, errno);
        }
        if (fd < 0) continue;
        if (fd == target) {
            if (::fcntl(fd, F_SETFD, 0) != 0) give_up(s, errno);
        } else if (::dup2(fd, target) < 0) {
            give_up(s, errno);
        }
    }
    // Nothing else of the server's: a child holding a client's connection or the listening socket would keep
    // them open after the server is gone.
    ::close_range(3, ~0U, 0);
    ::sigprocmask(SIG_SETMASK, &s.mask, nullptr);
    ::execve(s.program, s.argv, s.envp);
    give_up(s, errno);
}

}  // namespace

std::expected<pid_t, int> spawn(const Launch& launch) {
    if (launch.args.empty()) return std::unexpected(EINVAL);
    auto program = find_program(launch.args[0]);
    if (!program) return std::unexpected(ENOENT);
    std::vector<char*> argv = pointers(launch.args);
    std::vector<char*> envp;
    if (launch.env) envp = pointers(*launch.env);

    Start s;
    s.program = program->c_str();
    s.argv = argv.data();
    s.envp = launch.env ? envp.data() : environ;
    s.stdio[0] = &launch.in;
    s.stdio[1] = &launch.out;
    s.stdio[2] = &launch.err;
    s.parent = ::getpid();
    if (launch.own_group) {
        s.group = take_group_slot();
        // More children at once than there are slots: one is started as the others, its group untracked.
    }
    // A slot the child never wrote (it failed before) goes back; one it wrote stays until the wait.
    auto unused_slot = [&] {
        if (pid_t expected = -1; s.group) s.group->compare_exchange_strong(expected, 0);
    };

    // The child runs on a stack of its own in our memory until its exec, while this thread waits (as a spawn
    // does): no copy of the server's pages is made, however large the server has grown.
    constexpr std::size_t kStack = 64 * 1024;
    auto stack = std::make_unique<char[]>(kStack);
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &s.mask);
    pid_t pid = ::clone(child_main, stack.get() + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &s);
    int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &s.mask, nullptr);
    if (pid < 0) {
        unused_slot();
        return std::unexpected(clone_error);
    }
    if (s.error != 0) {
        if (s.group) s.group->store(-1);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        unused_slot();
        return std::unexpected(s.error);
    }
    return pid;
}

std::expected<int, int> wait(pid_t pid) {
    // Ended but not yet reaped, the child still holds its group's id: forgotten first, then reaped, so that no
    // handler kills a group whose id has gone to other processes.
    siginfo_t info{};
    int ended = 0;
    while ((ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {}
    const int wait_error = errno;
    for (auto& slot : g_groups) {
        pid_t mine = pid;
        if (slot.compare_exchange_strong(mine, 0)) break;
    }
    if (ended < 0) return std::unexpected(wait_error);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::unexpected(errno);
    return status;
}

void kill_groups() noexcept {
    for (auto& slot : g_groups)
        if (const pid_t group = slot.load(); group > 0) ::kill(-group, SIGKILL);
}

}  // namespace runtime::child
