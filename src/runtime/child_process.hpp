#pragma once
// Child processes (the git children of pushes, fork packs and repacks) that end when the process that started
// them does, however it ends: a server killed with SIGKILL leaves no child writing into a quarantine or a
// fork's directory after it, where the next server's sweep would not see the files in time.
//
// The kernel sends the child SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG follows the
// thread, not the process): start children only from threads that live as long as the process, such as the
// blocking pool's, or a program's main thread. That reaches the child alone: the programs it starts in turn
// (git gc's repack, repack's pack-objects) are left running. A child started with `own_group` leads a process
// group of its own, which the process kills whole when it ends on a signal or std::terminate
// (runtime::signals::tell_ends); SIGKILL, which no handler sees, still reaches the child alone.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace runtime::child {

// One of the child's standard descriptors: a descriptor of ours duplicated onto it, or a file the child opens
// (`path` with `flags` and `mode`). Left as it is, the child shares ours.
struct Stdio {
    int fd = -1;
    std::string path;
    int flags = 0;
    mode_t mode = 0;
    static Stdio dup(int fd) { return Stdio{.fd = fd}; }
    static Stdio open(std::string path, int flags, mode_t mode = 0) { return Stdio{.path = std::move(path), .flags = flags, .mode = mode}; }
};

struct Launch {
    // args[0] is the program, looked for in PATH when it holds no slash.
    std::vector<std::string> args;
    // The child's whole environment; none: ours.
    std::optional<std::vector<std::string>> env;
    Stdio in, out, err;
    // The child and everything it starts, one process group, killed whole with this process; such a child
    // is waited for with runtime::child::wait only, which forgets the group before the child is reaped (a
    // group's id is free for another once its leader is reaped).
    bool own_group = false;
};

// Starts the program with nothing open beyond its three standard descriptors, tied to the calling thread's
// life. The child's id, or the errno of what failed (the program not found, a file not opened, the exec).
// The caller waits for the child.
std::expected<pid_t, int> spawn(const Launch& launch);

// Waits for the end of a child started by spawn; its wait status, or the errno of the wait.
std::expected<int, int> wait(pid_t pid);

// Kills the process group of every child started with `own_group` and not yet waited for. Async-signal-safe:
// what the handlers of a process's end call.
void kill_groups() noexcept;

}  // namespace runtime::child
