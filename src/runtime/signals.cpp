#include "runtime/signals.hpp"

#include "runtime/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

namespace runtime::signals {

namespace {

void set_disposition(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

// Set once, before any handler can run; read by the handlers.
EndLines g_lines;
// The thread telling the process's end, the first to come: its line is the only one. It ends the process
// once its line is written; a second thread's end meanwhile (a fault of its own, std::terminate) waits for
// it, so that the line is written whole. An end on the teller's own thread adds nothing and goes on.
std::atomic<pid_t> g_teller{0};

// How long a second end waits for the teller. The teller's line is out at once unless its write is held (a
// log's reader that stopped reading): past this, the second end ends the process itself, without a line, so
// that no end waits for ever on a line that may never be written.
constexpr time_t kTellerPatienceSeconds = 10;

// How long the teller's own line waits for room in the log. A reader that stopped reading leaves a pipe full,
// and a line that waited there for ever would keep a lone end (a container's one SIGTERM before its SIGKILL, a
// plain `kill` with none after) from ever ending the process: past this, the line is dropped and the process
// ends as it would have. Longer than a second end's patience, so that a second end still ends the process
// first, by its own signal.
constexpr int kLineWaitMillis = 2 * kTellerPatienceSeconds * 1000;

// Milliseconds from now to `until`, none once it has passed.
int millis_until(const timespec& until) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = (until.tv_sec - now.tv_sec) * 1000LL + (until.tv_nsec - now.tv_nsec) / 1000000;
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Writes `data` to `fd` within kLineWaitMillis, what is not out by then dropped. A pipe is written through a
// description of its own, opened non-blocking (the log's own description, which other processes may share,
// keeps its flags), a socket with MSG_DONTWAIT; a line is shorter than a pipe's atomic write, so it goes out
// whole or not at all. Anything else (a file, a terminal) is written as it is.
void write_within(int fd, const char* data, std::size_t size) {
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    const bool socket = known && S_ISSOCK(st.st_mode);
    int out = fd;
    if (known && S_ISFIFO(st.st_mode)) {
        char path[40] = "/proc/self/fd/";
        std::size_t at = std::strlen(path);
        char digits[12];
        int k = 0;
        for (unsigned n = static_cast<unsigned>(fd); k == 0 || n != 0; n /= 10) digits[k++] = static_cast<char>('0' + n % 10);
        while (k > 0) path[at++] = digits[--k];
        path[at] = '\0';
        if (const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC); own >= 0) out = own;
    }
    const bool waits_itself = out != fd || socket;
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += kLineWaitMillis / 1000;
    for (std::size_t done = 0; done < size;) {
        // A pipe that could not be opened anew is waited on before the write: room for the line, as the kernel
        // counts it, unless another thread's log line takes it first.
        if (!waits_itself && known && S_ISFIFO(st.st_mode)) {
            pollfd p{out, POLLOUT, 0};
            if (::poll(&p, 1, millis_until(until)) <= 0) break;
        }
        const ssize_t n =
            socket ? ::send(out, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(out, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits_itself) {
            pollfd p{out, POLLOUT, 0};
            if (::poll(&p, 1, millis_until(until)) <= 0) break;
            continue;
        }
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (out != fd) ::close(out);
}

// Sleeps out the teller's patience, the thread's signals held off meanwhile (the handler's mask): the
// teller's end ends this thread with the process well before, unless the teller's write is held.
void wait_for_the_teller() {
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += kTellerPatienceSeconds;
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
}

// Ends the process by `sig`, as its default action would: raised again with the default action back and
// unblocked, it ends the process inside the raise. The kernel ignores the default action of every signal but
// SIGKILL and SIGSTOP for the first process of a PID namespace (a container's), whoever raises it: that
// process exits with the status a shell gives a death by the signal, 128 + its number.
[[noreturn]] void end_by(int sig) {
    set_disposition(sig, SIG_DFL);
    sigset_t just;
    ::sigemptyset(&just);
    ::sigaddset(&just, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

// A line built on the stack with no allocation and no locale: what a signal handler may do.
class Line {
public:
    void text(std::string_view s) {
        for (char c : s)
            if (size_ < sizeof buf_ - 1) buf_[size_++] = c;
    }
    void number(std::uint64_t n, int width = 0) {
        char digits[20];
        int k = 0;
        do digits[k++] = static_cast<char>('0' + n % 10);
        while ((n /= 10) != 0 && k < 20);
        for (int pad = width - k; pad > 0; --pad) text("0");
        while (k > 0) text(std::string_view(&digits[--k], 1));
    }
    void hex(std::uintptr_t n) {
        text("0x");
        char digits[2 * sizeof n];
        int k = 0;
        do digits[k++] = "0123456789abcdef"[n & 15];
        while ((n >>= 4) != 0);
        while (k > 0) text(std::string_view(&digits[--k], 1));
    }
    // The log's own layout of the time: 2027-01-01T13:00:00.123456Z (days to a civil date by arithmetic, as
    // gmtime is not safe in a handler).
    void now() {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        std::int64_t secs = ts.tv_sec;
        std::int64_t days = secs / 86400, rest = secs % 86400;
        days += 719468;
        const std::int64_t era = days / 146097;
        const std::int64_t doe = days - era * 146097;
        const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const std::int64_t mp = (5 * doy + 2) / 153;
        const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
        const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
        const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
        number(static_cast<std::uint64_t>(year), 4);
        text("-");
        number(static_cast<std::uint64_t>(month), 2);
        text("-");
        number(static_cast<std::uint64_t>(day), 2);
        text("T");
        number(static_cast<std::uint64_t>(rest / 3600), 2);
        text(":");
        number(static_cast<std::uint64_t>(rest / 60 % 60), 2);
        text(":");
        number(static_cast<std::uint64_t>(rest % 60), 2);
        text(".");
        number(static_cast<std::uint64_t>(ts.tv_nsec / 1000), 6);
        text("Z");
    }
    void write(int fd) {
        buf_[size_++] = '\n';
        write_within(fd, buf_, size_);
    }

private:
    char buf_[1024];
    std::size_t size_ = 0;
};

// The source path as the log shows it, from its "src/" on.
constexpr std::string_view source_path(std::string_view path) {
    const std::size_t at = path.rfind("src/");
    return at == std::string_view::npos ? path : path.substr(at);
}
constexpr std::string_view kSource = source_path(__FILE__);

// Writes one end's line, unless one was written already or the log's filter stops its level, and kills the
// groups of the children that go with the process. `fill` adds the text after the line's head. A second
// thread's end waits here for the first's.
template <class Fill>
void tell(bool error, Fill fill) {
    const pid_t self = ::gettid();
    if (pid_t first = 0; !g_teller.compare_exchange_strong(first, self)) {
        if (first == self) return;
        // The teller's write is held: this end ends the process, with the children's groups, and no line.
        wait_for_the_teller();
        child::kill_groups();
        return;
    }
    const int saved = errno;
    if (error ? g_lines.error : g_lines.warn) {
        Line line;
        if (g_lines.log_layout) {
            line.now();
            line.text(error ? " ERROR" : "  WARN");
            line.text(" voskarn::runtime::signals: ");
            line.text(kSource);
            line.text(":");
            line.number(static_cast<std::uint64_t>(__LINE__));
            line.text(": ");
        }
        fill(line);
        line.write(g_lines.fd);
    }
    child::kill_groups();
    errno = saved;
}

struct Named {
    int sig;
    const char* name;
    bool fault;  // an error of the process itself, rather than a request to end it
};

constexpr Named kEnds[] = {
    {SIGSEGV, "SIGSEGV", true},  {SIGBUS, "SIGBUS", true},    {SIGFPE, "SIGFPE", true},        {SIGILL, "SIGILL", true},
    {SIGABRT, "SIGABRT", true},  {SIGTRAP, "SIGTRAP", true},  {SIGSYS, "SIGSYS", true},        {SIGTERM, "SIGTERM", false},
    {SIGINT, "SIGINT", false},   {SIGHUP, "SIGHUP", false},   {SIGQUIT, "SIGQUIT", false},     {SIGUSR1, "SIGUSR1", false},
    {SIGUSR2, "SIGUSR2", false}, {SIGALRM, "SIGALRM", false}, {SIGVTALRM, "SIGVTALRM", false}, {SIGPROF, "SIGPROF", false},
    {SIGXCPU, "SIGXCPU", false}, {SIGPOLL, "SIGPOLL", false}, {SIGPWR, "SIGPWR", false},       {SIGSTKFLT, "SIGSTKFLT", false},
};

const Named* named(int sig) {
    for (const auto& n : kEnds)
        if (n.sig == sig) return &n;
    return nullptr;
}

bool real_time(int sig) { return sig >= SIGRTMIN && sig <= SIGRTMAX; }

// A signal's name as `kill -l` gives it: a real-time one counted from the nearer end of their range.
void name(Line& line, int sig) {
    if (const Named* n = named(sig)) {
        line.text(n->name);
    } else if (real_time(sig)) {
        const int from_min = sig - SIGRTMIN, from_max = SIGRTMAX - sig;
        if (from_max == 0) {
            line.text("SIGRTMAX");
        } else if (from_min <= from_max) {
            line.text("SIGRTMIN");
            if (from_min > 0) {
                line.text("+");
                line.number(static_cast<std::uint64_t>(from_min));
            }
        } else {
            line.text("SIGRTMAX-");
            line.number(static_cast<std::uint64_t>(from_max));
        }
    } else {
        line.text("?");
    }
}

void install(int sig, void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction old {};
    // A signal the process was started with ignored (a shell's `nohup`, SIGINT of a background job) stays so.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_sigaction = handler;
    // Every other signal held off while the line is written, on this thread: the line is written whole. The
    // disposition stays the handler's until the line is out (no SA_RESETHAND), so that the same fault on a
    // second thread meanwhile waits for it rather than ending the process at once.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigfillset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

// Whether the kernel raised the signal for an instruction that faulted, which runs again once the handler
// returns and meets the default action then, rather than a process or the program itself raising it.
bool refaults(int sig, const siginfo_t* info) {
    return info && info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL);
}

void on_end(int sig, siginfo_t* info, void*) {
    const Named* n = named(sig);
    const bool fault = n && n->fault;
    tell(fault, [&](Line& line) {
        line.text("the process ends on signal ");
        name(line, sig);
        if (refaults(sig, info)) {
            line.text(" at address ");
            line.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
        } else if (info && info->si_code <= 0 && info->si_pid != 0) {
            line.text(info->si_pid == ::getpid() ? " raised by the process itself" : " sent by process ");
            if (info->si_pid != ::getpid()) line.number(static_cast<std::uint64_t>(info->si_pid));
        }
    });
    // A fault runs its instruction again and meets the default action there: the kernel forces a fault it
    // raises for an instruction, on the first process of a PID namespace too. Any other end is raised again.
    if (!refaults(sig, info)) end_by(sig);
    set_disposition(sig, SIG_DFL);
}

[[noreturn]] void on_terminate() {
    // No handler may cut the line short on this thread, as none can in a handler's own.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    tell(true, [](Line& line) {
        line.text("the process ends: std::terminate was called");
        std::exception_ptr current = std::current_exception();
        if (!current) {
            line.text(" with no exception in flight");
            return;
        }
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            line.text(" for an uncaught exception: ");
            line.text(e.what());
        } catch (...) { line.text(" for an uncaught exception that is no std::exception"); }
    });
    // As std::abort would, but the abort's own handler adds no second wait on a held teller.
    end_by(SIGABRT);
}

}  // namespace

void ignore_file_size_limit_signal() { set_disposition(SIGXFSZ, SIG_IGN); }

void ignore_broken_pipe_signal() { set_disposition(SIGPIPE, SIG_IGN); }

void give_thread_signal_stack() {
    // Ours alone, given back as the thread ends: a sanitizer that gave the thread its own stack unmaps
    // whatever stack the thread holds at its end, and a stack of ours there would end the process.
    thread_local struct Own {
        void* base = nullptr;
        std::size_t size = 0;
        ~Own() {
            if (!base) return;
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
            ::munmap(base, size);
        }
    } own;
    thread_local bool given = false;
    if (given) return;
    given = true;
    // A stack the thread already has (a sanitizer gives one to every thread it starts) serves the handlers as
    // well and stays its owner's.
    stack_t now{};
    if (::sigaltstack(nullptr, &now) == 0 && !(now.ss_flags & SS_DISABLE)) return;
    constexpr std::size_t kSize = 64 * 1024;
    void* base = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = base;
    ss.ss_size = kSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(base, kSize);
        return;
    }
    own.base = base;
    own.size = kSize;
}

void tell_ends(const EndLines& lines) {
    g_lines = lines;
    give_thread_signal_stack();
    for (const auto& n : kEnds) install(n.sig, on_end);
    // The real-time signals end a process by default too (`kill -34` ... `kill -64`).
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) install(sig, on_end);
    std::set_terminate(on_terminate);
}

}  // namespace runtime::signals
