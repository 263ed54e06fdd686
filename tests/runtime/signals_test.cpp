// The process-wide dispositions and the told ends, each in a child process of its own that ends as the case
// makes it end: what it wrote, in the log's layout, on a pipe the test reads, and how it ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/child_process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signals.hpp"

namespace {

struct Ended {
    std::string said;  // everything the child wrote on the pipe
    int status = 0;    // as waitpid gives it
};

std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Runs `body` in a child whose ends are told on a pipe (error and warn lines let through unless `quiet`),
// and reads the pipe to its end. The child exits 0 when `body` returns.
Ended in_child(const std::function<void()>& body, bool quiet = false) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        runtime::signals::tell_ends({.fd = fds[1], .log_layout = true, .warn = !quiet, .error = !quiet});
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    Ended out;
    out.said = read_to_end(fds[0]);
    ::close(fds[0]);
    while (::waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {}
    return out;
}

bool killed_by(const Ended& e, int sig) { return WIFSIGNALED(e.status) && WTERMSIG(e.status) == sig; }
bool exited_with(const Ended& e, int code) { return WIFEXITED(e.status) && WEXITSTATUS(e.status) == code; }

// A grandchild that runs `body` with its ends told on `said` (the write end of a pipe the test holds the read
// end of) as in_child tells them, watched by a helper process that hands its status on. With `first_process`
// the helper makes a PID namespace of its own first, and the body runs as its first process, as a
// container's first process runs.
struct Watched {
    pid_t helper = -1;
    int status_pipe = -1;  // where the helper writes the body's status, or -errno when it had no namespace
};
Watched start_watched(const std::function<void()>& body, int said, bool first_process, bool quiet = false) {
    int st[2];
    if (::pipe(st) != 0) throw std::runtime_error("pipe");
    const pid_t helper = ::fork();
    if (helper == 0) {
        ::close(st[0]);
        int status = 0;
        if (first_process && ::unshare(CLONE_NEWPID) != 0) {
            status = -errno;
        } else if (const pid_t child = ::fork(); child == 0) {
            ::close(st[1]);
            // Gone with its helper, which the test kills when the body never ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            runtime::signals::tell_ends({.fd = said, .log_layout = true, .warn = !quiet, .error = !quiet});
            body();
            ::_exit(0);
        } else {
            ::close(said);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        }
        (void)!::write(st[1], &status, sizeof status);
        ::_exit(0);
    }
    ::close(st[1]);
    return {helper, st[0]};
}

// Whether the body has ended, without waiting.
bool has_ended(const Watched& w) {
    pollfd ready{w.status_pipe, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
}

// The body's status once it has ended, or nullopt when it has not within `patience` (the body is killed
// then, with its helper); -errno when the machine gave no namespace.
std::optional<int> status_of(const Watched& w, std::chrono::seconds patience = std::chrono::seconds(300)) {
    pollfd ready{w.status_pipe, POLLIN, 0};
    const int waited = ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(patience).count()));
    std::optional<int> status;
    if (int s = 0; waited == 1 && ::read(w.status_pipe, &s, sizeof s) == static_cast<ssize_t>(sizeof s)) status = s;
    if (!status) ::kill(w.helper, SIGKILL);
    ::close(w.status_pipe);
    while (::waitpid(w.helper, nullptr, 0) < 0 && errno == EINTR) {}
    return status;
}

std::string no_namespace(int refused) {
    return std::string("needs a PID namespace of its own (unshare(CLONE_NEWPID), as root), which the machine refuses: ") +
           std::strerror(-refused);
}

// `in_child` with the body as the first process of a PID namespace of its own; nullopt, with why in
// `refused`, where the machine gives none.
std::optional<Ended> in_first_process(const std::function<void()>& body, std::string& refused) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const Watched w = start_watched(body, fds[1], true);
    ::close(fds[1]);
    Ended out;
    out.said = read_to_end(fds[0]);
    ::close(fds[0]);
    const auto status = status_of(w);
    if (!status) throw std::runtime_error("the first process never ended: " + out.said);
    if (*status < 0) {
        refused = no_namespace(*status);
        return std::nullopt;
    }
    out.status = *status;
    return out;
}

// The one told line, less its time, after checking the time is now to within a minute.
std::string told(const std::string& said) {
    static const std::regex line(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{6}Z (.*)\n)");
    std::smatch m;
    if (!std::regex_match(said, m, line)) return "not one line in the log's layout: " + said;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    const long off = static_cast<long>(::timegm(&tm) - std::time(nullptr));
    if (off < -60 || off > 60) return "a time " + std::to_string(off) + " s from now: " + said;
    return m[7];
}

// What the handler's line starts with, its source line left out: "<LEVEL> voskarn::runtime::signals: ".
std::string without_source(const std::string& line) {
    static const std::regex source(R"(^(\s*\w+ voskarn::runtime::signals: )src/runtime/signals\.cpp:\d+: (.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, source)) return "no source in: " + line;
    return std::string(m[1]) + std::string(m[2]);
}

volatile int* volatile g_nowhere = nullptr;
volatile int g_zero = 0;
volatile int g_some = 7;

// The faults themselves, which the undefined-behaviour sanitizer would otherwise stop before the signal comes.
__attribute__((no_sanitize("undefined"))) void write_through_null() { *g_nowhere = 1; }
__attribute__((no_sanitize("undefined"))) void divide_by_zero() { g_zero = g_some / g_zero; }

TEST(ProcessEnds, AFaultAnAbortAndAnUncaughtExceptionAreEachToldOnceAndEndTheProcessAsBefore) {
    struct Case {
        const char* name;
        std::function<void()> body;
        int sig;
        std::string line;
    };
    const Case cases[] = {
        {"a write through a null pointer", [] { write_through_null(); }, SIGSEGV,
         "ERROR voskarn::runtime::signals: the process ends on signal SIGSEGV at address 0x0"},
        {"an integer division by zero", [] { divide_by_zero(); }, SIGFPE, ""},
        {"an abort", [] { std::abort(); }, SIGABRT,
         "ERROR voskarn::runtime::signals: the process ends on signal SIGABRT raised by the process itself"},
        {"an exception no one catches, on a thread", [] { std::thread([] { throw std::runtime_error("the disk is on fire"); }).join(); },
         SIGABRT,
         "ERROR voskarn::runtime::signals: the process ends: std::terminate was called for an uncaught exception: the disk is on fire"},
        {"std::terminate with no exception", [] { std::terminate(); }, SIGABRT,
         "ERROR voskarn::runtime::signals: the process ends: std::terminate was called with no exception in flight"},
        {"a SIGTERM it sends itself", [] { ::kill(::getpid(), SIGTERM); }, SIGTERM,
         " WARN voskarn::runtime::signals: the process ends on signal SIGTERM raised by the process itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ended e = in_child(c.body);
        EXPECT_TRUE(killed_by(e, c.sig)) << "status " << e.status << ": " << e.said;
        const std::string line = without_source(told(e.said));
        if (c.line.empty())
            EXPECT_TRUE(line.starts_with("ERROR voskarn::runtime::signals: the process ends on signal SIGFPE at address 0x")) << line;
        else EXPECT_EQ(line, c.line);
    }
}

// A child that waits for a signal with its ends told on a pipe (bare lines), once its handlers are in place.
struct Waiting {
    pid_t pid = -1;
    int said = -1;  // the read end of its lines
};
Waiting waiting_child() {
    int ready[2], fds[2];
    if (::pipe(ready) != 0 || ::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::close(ready[0]);
        runtime::signals::tell_ends({.fd = fds[1], .log_layout = false});
        (void)!::write(ready[1], "r", 1);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    ::close(ready[1]);
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("the child never got ready");
    ::close(ready[0]);
    return {pid, fds[0]};
}

Ended ended(const Waiting& w) {
    Ended out;
    out.said = read_to_end(w.said);
    ::close(w.said);
    while (::waitpid(w.pid, &out.status, 0) < 0 && errno == EINTR) {}
    return out;
}

TEST(ProcessEnds, ASignalFromAnotherProcessNamesItsSenderAndAFilteredLevelWritesNothing) {
    const Waiting w = waiting_child();
    ASSERT_EQ(::kill(w.pid, SIGHUP), 0);
    const Ended e = ended(w);
    EXPECT_TRUE(killed_by(e, SIGHUP)) << e.status;
    EXPECT_EQ(e.said, "the process ends on signal SIGHUP sent by process " + std::to_string(::getpid()) + "\n");

    const Ended quiet = in_child([] { std::abort(); }, true);
    EXPECT_TRUE(killed_by(quiet, SIGABRT)) << quiet.status;
    EXPECT_EQ(quiet.said, "");
}

// The number a name of `kill -l` stands for: SIGRTMIN+n, SIGRTMAX-n, or either end itself.
int real_time_number(const std::string& name) {
    static const std::regex form(R"(SIGRT(MIN|MAX)(?:([+-])(\d+))?)");
    std::smatch m;
    if (!std::regex_match(name, m, form)) return -1;
    const int base = m[1] == "MIN" ? SIGRTMIN : SIGRTMAX;
    if (!m[2].matched) return base;
    const int by = std::stoi(m[3]);
    if (by == 0 || (m[1] == "MIN") != (m[2] == "+")) return -1;
    return m[2] == "+" ? base + by : base - by;
}

// `kill -34` ... `kill -64`: each real-time signal ends the process as before, and says so first.
TEST(ProcessEnds, EveryRealTimeSignalIsToldByNameAndEndsTheProcess) {
    ASSERT_GT(SIGRTMAX, SIGRTMIN);
    const std::string head = "the process ends on signal ";
    const std::string tail = " sent by process " + std::to_string(::getpid()) + "\n";
    std::map<int, std::string> names;
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        SCOPED_TRACE(sig);
        const Waiting w = waiting_child();
        ASSERT_EQ(::kill(w.pid, sig), 0);
        const Ended e = ended(w);
        EXPECT_TRUE(killed_by(e, sig)) << "status " << e.status << ": " << e.said;
        ASSERT_TRUE(e.said.starts_with(head) && e.said.ends_with(tail)) << e.said;
        const std::string name = e.said.substr(head.size(), e.said.size() - head.size() - tail.size());
        EXPECT_EQ(real_time_number(name), sig) << name;
        names[sig] = name;
    }
    // Counted from the nearer end, as `kill -l` lists them.
    EXPECT_EQ(names[SIGRTMIN], "SIGRTMIN");
    EXPECT_EQ(names[SIGRTMIN + 1], "SIGRTMIN+1");
    EXPECT_EQ(names[SIGRTMAX - 1], "SIGRTMAX-1");
    EXPECT_EQ(names[SIGRTMAX], "SIGRTMAX");
    if (SIGRTMIN == 34 && SIGRTMAX == 64) {
        EXPECT_EQ(names[49], "SIGRTMIN+15");
        EXPECT_EQ(names[50], "SIGRTMAX-14");
    }
}

// The scheduling state of a thread, by its entry under /proc: R running, S asleep (blocked in a call), ...
char entry_state(const std::string& entry) {
    std::ifstream in(entry + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}
char thread_state(pid_t pid, pid_t tid) { return entry_state("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid)); }

// The calling thread's entry under /proc in the numbers of the mount of /proc, the test's: also those of a
// process in a PID namespace of its own, which knows itself by others.
std::string own_thread_entry() {
    char link[64];
    const ssize_t n = ::readlink("/proc/thread-self", link, sizeof link);
    return n > 0 ? "/proc/" + std::string(link, static_cast<std::size_t>(n)) : std::string();
}

std::atomic<pid_t> g_first_faulting{0};

// Fills the log's pipe to the brim with dots: a line's write then waits for the test to read.
void fill_to_the_brim(int fd) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    while (::write(fd, "................................................................", 64) > 0) {}
    ::fcntl(fd, F_SETFL, 0);
}

// The told line after the dots that filled the pipe, less its time and source.
std::string told_after_the_fill(const std::string& said) {
    const auto line_at = said.find_first_not_of('.');
    if (line_at == std::string::npos) return "no line after the " + std::to_string(said.size()) + " bytes that filled the pipe";
    return without_source(told(said.substr(line_at)));
}

// Two threads fault together: the first one's line is held up in its write (the log's pipe full), the second
// faults meanwhile, and the pipe, once read, holds that one line whole before the process ends.
TEST(ProcessEnds, ASecondThreadsFaultWhileTheFirstIsToldLeavesTheFirstLineWhole) {
    int fds[2], ids[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::pipe(ids), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::close(ids[0]);
        runtime::signals::tell_ends({.fd = fds[1], .log_layout = true});
        fill_to_the_brim(fds[1]);
        std::thread first([] {
            g_first_faulting = ::gettid();
            write_through_null();
        });
        // Once the first is asleep in its handler's write (spinning meanwhile, never asleep itself), this
        // thread says who both are, and faults too.
        while (g_first_faulting == 0) {}
        while (thread_state(::getpid(), g_first_faulting) != 'S') {}
        const pid_t both[2] = {g_first_faulting, ::gettid()};
        (void)!::write(ids[1], both, sizeof both);
        write_through_null();
        ::_exit(9);
    }
    ::close(fds[1]);
    ::close(ids[1]);
    pid_t both[2] = {0, 0};
    ASSERT_EQ(::read(ids[0], both, sizeof both), static_cast<ssize_t>(sizeof both));
    ::close(ids[0]);
    // The second fault has come once its thread sleeps (in its handler), or the process has ended by it.
    int status = 0;
    bool reaped = false;
    while (!reaped && thread_state(pid, both[1]) != 'S') reaped = ::waitpid(pid, &status, WNOHANG) == pid;
    const std::string said = read_to_end(fds[0]);
    ::close(fds[0]);
    if (!reaped) ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_EQ(told_after_the_fill(said), "ERROR voskarn::runtime::signals: the process ends on signal SIGSEGV at address 0x0");
}

// Writes to a pipe whose reader has gone: with SIGPIPE ignored the write fails with EPIPE and the process goes
// on; without, the same write ends it (what the servers did before they ignored it).
TEST(ProcessEnds, AWriteToAPipeWithoutAReaderFailsInsteadOfEndingTheProcess) {
    for (bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "ignored" : "default");
        const Ended e = in_child([ignored] {
            if (ignored) runtime::signals::ignore_broken_pipe_signal();
            else ::signal(SIGPIPE, SIG_DFL);
            int p[2];
            if (::pipe(p) != 0) ::_exit(3);
            ::close(p[0]);
            const ssize_t n = ::write(p[1], "x", 1);
            ::_exit(n < 0 && errno == EPIPE ? 0 : 4);
        });
        if (ignored) EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0) << e.status << " " << e.said;
        else EXPECT_TRUE(killed_by(e, SIGPIPE)) << e.status;
    }
}

// Calls itself until the thread's stack runs out: a fault no handler can run for without a stack of its own.
volatile bool g_deeper = true;
[[gnu::noinline]] int overflow(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    return (g_deeper ? overflow(depth + 1) : 0) + pad[0];
}

// A stack overflow on a thread of the runtime (an I/O thread, a blocking job) is told like any other fault.
TEST(ProcessEnds, AStackOverflowOnARuntimeThreadIsTold) {
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "a blocking job" : "an I/O thread");
        const Ended e = in_child([blocking] {
            runtime::Runtime rt(1, 1);
            rt.block_on([blocking]() -> boost::asio::awaitable<void> {
                if (blocking) co_await runtime::run_blocking([] { overflow(0); });
                else overflow(0);
            }());
        });
        EXPECT_TRUE(killed_by(e, SIGSEGV)) << "status " << e.status << ": " << e.said;
        EXPECT_TRUE(
            without_source(told(e.said)).starts_with("ERROR voskarn::runtime::signals: the process ends on signal SIGSEGV at address 0x"))
            << e.said;
    }
}

// The programs a process starts get SIGPIPE's default back, as they had it before the servers ignored it
// (git ends quietly once its reader has gone); SIGXFSZ stays ignored, as the servers want for their children.
TEST(ProcessEnds, AChildGetsTheBrokenPipeDefaultBackAndKeepsTheFileSizeLimitIgnored) {
    const Ended e = in_child([] {
        runtime::signals::ignore_file_size_limit_signal();
        runtime::signals::ignore_broken_pipe_signal();
        int p[2];
        if (::pipe(p) != 0) ::_exit(3);
        using runtime::child::Stdio;
        auto pid = runtime::child::spawn({.args = {"grep", "^SigIgn:", "/proc/self/status"},
                                          .in = Stdio::open("/dev/null", O_RDONLY),
                                          .out = Stdio::dup(p[1]),
                                          .err = Stdio::open("/dev/null", O_WRONLY)});
        ::close(p[1]);
        if (!pid) ::_exit(4);
        char buf[256];
        const ssize_t n = ::read(p[0], buf, sizeof buf - 1);
        ::waitpid(*pid, nullptr, 0);
        if (n <= 0) ::_exit(5);
        buf[n] = '\0';
        const unsigned long long mask = std::strtoull(std::strchr(buf, ':') + 1, nullptr, 16);
        const bool pipe_default = (mask & (1ull << (SIGPIPE - 1))) == 0;
        const bool fsize_ignored = (mask & (1ull << (SIGXFSZ - 1))) != 0;
        ::_exit(pipe_default && fsize_ignored ? 0 : 6);
    });
    EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0) << e.status << " " << e.said;
}

// As the first process of a PID namespace (a container's), whose default actions the kernel ignores unless it
// forces them, every end told still ends the process: a signal sent or raised with the status a shell gives
// a death by it, 128 + its number; a fault by the fault itself, which the kernel forces when it comes again.
TEST(ProcessEnds, AsTheFirstProcessOfAPidNamespaceEveryToldEndEndsIt) {
    struct Case {
        const char* name;
        std::function<void()> body;
        int exit_code;  // or, with 0, killed by `sig`
        int sig;
        std::string line;
    };
    const std::string raised = " raised by the process itself";
    const Case cases[] = {
        {"a SIGTERM it sends itself", [] { ::kill(::getpid(), SIGTERM); }, 128 + SIGTERM, 0,
         " WARN voskarn::runtime::signals: the process ends on signal SIGTERM" + raised},
        {"a SIGUSR2 raised on a thread", [] { std::thread([] { ::raise(SIGUSR2); }).join(); }, 128 + SIGUSR2, 0,
         " WARN voskarn::runtime::signals: the process ends on signal SIGUSR2" + raised},
        {"a real-time signal", [] { ::raise(SIGRTMIN + 3); }, 128 + SIGRTMIN + 3, 0,
         " WARN voskarn::runtime::signals: the process ends on signal SIGRTMIN+3" + raised},
        {"a SIGQUIT, whose default writes a core", [] { ::raise(SIGQUIT); }, 128 + SIGQUIT, 0,
         " WARN voskarn::runtime::signals: the process ends on signal SIGQUIT" + raised},
        {"an abort", [] { std::abort(); }, 128 + SIGABRT, 0,
         "ERROR voskarn::runtime::signals: the process ends on signal SIGABRT" + raised},
        {"an exception no one catches, on a thread", [] { std::thread([] { throw std::runtime_error("the disk is on fire"); }).join(); },
         128 + SIGABRT, 0,
         "ERROR voskarn::runtime::signals: the process ends: std::terminate was called for an uncaught exception: the disk is on fire"},
        {"a write through a null pointer", [] { write_through_null(); }, 0, SIGSEGV,
         "ERROR voskarn::runtime::signals: the process ends on signal SIGSEGV at address 0x0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string refused;
        const auto e = in_first_process(c.body, refused);
        if (!e) GTEST_SKIP() << refused;
        if (c.exit_code) EXPECT_TRUE(exited_with(*e, c.exit_code)) << "status " << e->status << ": " << e->said;
        else EXPECT_TRUE(killed_by(*e, c.sig)) << "status " << e->status << ": " << e->said;
        EXPECT_EQ(without_source(told(e->said)), c.line);
    }
}

std::atomic<bool> g_first_told{false};
std::string g_first_entry;

// The body of a child with two ends on two threads: the log's pipe `said` filled to the brim, so that the
// first end's line, a SIGTERM raised on a thread, waits in its write for the test to read; once that thread
// sleeps there, the main thread writes its own entry under /proc on `ids` (64 bytes) and raises SIGUSR2.
// Either end returning would exit 9 or 8.
void two_ends(int said, int ids) {
    fill_to_the_brim(said);
    std::thread first([] {
        g_first_entry = own_thread_entry();
        g_first_told = true;
        ::raise(SIGTERM);
        ::_exit(9);
    });
    while (!g_first_told) {}
    while (entry_state(g_first_entry) != 'S') {}
    char entry[64] = {};
    own_thread_entry().copy(entry, sizeof entry - 1);
    (void)!::write(ids, entry, sizeof entry);
    ::raise(SIGUSR2);
    ::_exit(8);
}

// A second end while the first's line is written waits for it, in a process of its own and as the first
// process of a PID namespace alike: the line comes whole and the process ends by the first end, as it would
// have without the second.
TEST(ProcessEnds, ASecondEndWhileTheFirstIsToldWaitsForItsLineAndTheProcessEndsByTheFirst) {
    for (bool first_process : {false, true}) {
        SCOPED_TRACE(first_process ? "the first process of a PID namespace" : "a process of its own");
        int fds[2], ids[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::pipe(ids), 0);
        const Watched w = start_watched([&] { two_ends(fds[1], ids[1]); }, fds[1], first_process);
        ::close(fds[1]);
        ::close(ids[1]);
        char entry[64] = {};
        const bool named = ::read(ids[0], entry, sizeof entry) == static_cast<ssize_t>(sizeof entry);
        ::close(ids[0]);
        // The second end has come once its thread sleeps (in its handler), or the process has ended by it.
        while (named && !has_ended(w) && entry_state(entry) != 'S') {}
        std::string said = read_to_end(fds[0]);
        ::close(fds[0]);
        const auto status = status_of(w);
        ASSERT_TRUE(status.has_value()) << said;
        if (*status < 0) GTEST_SKIP() << no_namespace(*status);
        ASSERT_TRUE(named) << "status " << *status;
        const Ended e{said, *status};
        if (first_process) EXPECT_TRUE(exited_with(e, 128 + SIGTERM)) << "status " << e.status;
        else EXPECT_TRUE(killed_by(e, SIGTERM)) << "status " << e.status;
        EXPECT_EQ(told_after_the_fill(said),
                  " WARN voskarn::runtime::signals: the process ends on signal SIGTERM raised by the process itself");
    }
}

// A second end does not wait for ever on a first whose line is never written (the log's reader stopped
// reading): past its bound it ends the process itself, by its own signal, and writes no line of its own.
TEST(ProcessEnds, ASecondEndWhoseFirstsLineIsHeldForEverEndsTheProcessItself) {
    for (bool first_process : {false, true}) {
        SCOPED_TRACE(first_process ? "the first process of a PID namespace" : "a process of its own");
        int fds[2], ids[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::pipe(ids), 0);
        const Watched w = start_watched([&] { two_ends(fds[1], ids[1]); }, fds[1], first_process);
        ::close(fds[1]);
        ::close(ids[1]);
        // The pipe is read only once the process has ended: the first line's write never goes out.
        const auto status = status_of(w, std::chrono::seconds(120));
        char entry[64] = {};
        const bool named = ::read(ids[0], entry, sizeof entry) == static_cast<ssize_t>(sizeof entry);
        ::close(ids[0]);
        const std::string said = read_to_end(fds[0]);
        ::close(fds[0]);
        ASSERT_TRUE(status.has_value()) << "the process had not ended two minutes on";
        if (*status < 0) GTEST_SKIP() << no_namespace(*status);
        EXPECT_TRUE(named);
        const Ended e{said, *status};
        if (first_process) EXPECT_TRUE(exited_with(e, 128 + SIGUSR2)) << "status " << e.status;
        else EXPECT_TRUE(killed_by(e, SIGUSR2)) << "status " << e.status;
        EXPECT_EQ(said.find_first_not_of('.'), std::string::npos) << said.substr(said.find_first_not_of('.'));
    }
}

// A lone end whose line cannot go out (the log's reader stopped reading, its pipe full) does not keep the process
// for ever, as a container's one SIGTERM or a plain `kill` would find it: past its bound the line is dropped and
// the process ends by that end's signal, as the first process of a PID namespace too.
TEST(ProcessEnds, ALoneEndWhoseLineIsHeldForEverEndsTheProcessByItsSignal) {
    for (bool first_process : {false, true}) {
        SCOPED_TRACE(first_process ? "the first process of a PID namespace" : "a process of its own");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const Watched w = start_watched(
            [&] {
                fill_to_the_brim(fds[1]);
                ::raise(SIGTERM);
                ::_exit(9);
            },
            fds[1], first_process);
        ::close(fds[1]);
        // The pipe is read only once the process has ended: the line's write never finds room.
        const auto status = status_of(w, std::chrono::seconds(120));
        const std::string said = read_to_end(fds[0]);
        ::close(fds[0]);
        ASSERT_TRUE(status.has_value()) << "the process had not ended two minutes on";
        if (*status < 0) GTEST_SKIP() << no_namespace(*status);
        const Ended e{said, *status};
        if (first_process) EXPECT_TRUE(exited_with(e, 128 + SIGTERM)) << "status " << e.status;
        else EXPECT_TRUE(killed_by(e, SIGTERM)) << "status " << e.status;
        EXPECT_EQ(said.find_first_not_of('.'), std::string::npos) << said.substr(said.find_first_not_of('.'));
    }
}

}  // namespace
