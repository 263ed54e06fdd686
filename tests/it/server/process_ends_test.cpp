// How the server process ends, and what it says as it does: a write to a log whose reader has gone fails as a
// write error instead of ending the server with SIGPIPE, and a signal that ends the server leaves a line in
// its log naming the signal and its sender before the process ends of it as it would have.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vtest/server_log.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"

namespace {

// Waits, within a bound, until the server is no longer running; its state then ("... ended by signal N ...").
std::string state_once_ended(const vtest::ServerProcess& srv) {
    const auto deadline = std::chrono::steady_clock::now() + vtest::kProcessPatience;
    std::string state = srv.state();
    while (state.find(" runs, ") != std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state = srv.state();
    }
    return state;
}

TEST(ProcessEnds, AServerWhoseLogReaderHasGoneServesOn) {
    VTEST_REQUIRE_PG();
    // Every request writes two lines, each meeting the pipe without a reader.
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.env = {{"VOSKARN_LOG", "warn,voskarn::http::server=debug"}}, .tag = "logpipe"});
    srv.stop_reading_output();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(srv.get("/healthz").status, 200);
        EXPECT_EQ(::kill(srv.pid(), 0), 0) << srv.state();
    }
    EXPECT_NE(srv.state().find(" runs, "), std::string::npos) << srv.state();
}

// Signals that end the server, each as its log names it and at its level; the faults sent, not raised by an
// instruction.
struct EndSignal {
    int sig;
    const char* name;
    const char* level;
};
const EndSignal kEndSignals[] = {
    {SIGTERM, "SIGTERM", "WARN"},  {SIGINT, "SIGINT", "WARN"},     {SIGHUP, "SIGHUP", "WARN"},     {SIGQUIT, "SIGQUIT", "WARN"},
    {SIGUSR1, "SIGUSR1", "WARN"},  {SIGUSR2, "SIGUSR2", "WARN"},   {SIGSEGV, "SIGSEGV", "ERROR"},  {SIGBUS, "SIGBUS", "ERROR"},
    {SIGABRT, "SIGABRT", "ERROR"}, {SIGRTMIN, "SIGRTMIN", "WARN"}, {SIGRTMAX, "SIGRTMAX", "WARN"},
};

TEST(ProcessEnds, EachSignalThatEndsTheServerIsToldInItsLogBeforeItEndsOfIt) {
    VTEST_REQUIRE_PG();
    // One database for every case's server, made and dropped by the test.
    const std::string url = vtest::fresh_database("ends");
    for (const auto& c : kEndSignals) {
        SCOPED_TRACE(c.name);
        vtest::ServerProcess srv(vtest::ServerProcess::Options{.database_url = url, .tag = "ends"});
        ASSERT_EQ(srv.get("/healthz").status, 200);
        ASSERT_EQ(::kill(srv.pid(), c.sig), 0);
        const std::string state = state_once_ended(srv);
        EXPECT_NE(state.find("ended by signal " + std::to_string(c.sig) + " "), std::string::npos) << state;
        const auto told =
            vtest::lines_fitting(srv.output(), std::string(c.level) + " voskarn::runtime::signals: the process ends on signal " + c.name +
                                                   " sent by process " + std::to_string(::getpid()));
        EXPECT_EQ(told.size(), 1u) << state;
    }
    vtest::drop_database(vtest::database_name(url));
}

// The threads a process runs now.
std::vector<pid_t> thread_ids(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        out.push_back(static_cast<pid_t>(std::stol(t.path().filename().string())));
    return out;
}
std::size_t threads_of(pid_t pid) { return thread_ids(pid).size(); }

// The command that makes the server the first process of a PID namespace of its own, as a container's is.
const std::vector<std::string> kFirstProcess = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};

// Why the machine cannot run a server as the first process of a PID namespace, or nothing when it can.
std::optional<std::string> no_first_process() {
    if (::geteuid() != 0) return "needs root for `unshare --pid --fork --mount-proc`";
    std::vector<std::string> args(kFirstProcess.begin() + 1, kFirstProcess.end());
    args.push_back("/bin/true");
    const auto ran = vtest::run_program(kFirstProcess[0], args, {});
    if (ran.status != 0)
        return "`unshare --pid --fork --mount-proc` is refused here (status " + std::to_string(ran.status) + "): " + ran.err;
    return std::nullopt;
}

// As the first process of a PID namespace (a container's), whose default actions the kernel ignores, the
// server ends on each end it tells, sent from outside (no sender it can name), with the status a shell gives
// a death by the signal; the command it runs under ends with that status too.
TEST(ProcessEnds, AsAContainersFirstProcessTheServerEndsOnEachEndItTells) {
    VTEST_REQUIRE_PG();
    if (auto why = no_first_process()) GTEST_SKIP() << *why;
    const std::string url = vtest::fresh_database("ends1");
    for (const auto& c : kEndSignals) {
        SCOPED_TRACE(c.name);
        vtest::ServerProcess srv(vtest::ServerProcess::Options{.database_url = url, .tag = "ends1", .under = kFirstProcess});
        ASSERT_EQ(srv.get("/healthz").status, 200);
        ASSERT_EQ(::kill(srv.pid(), c.sig), 0);
        const std::string state = state_once_ended(srv);
        EXPECT_NE(state.find("exited with status " + std::to_string(128 + c.sig) + ","), std::string::npos) << state;
        const auto told =
            vtest::lines_fitting(srv.output(), std::string(c.level) + " voskarn::runtime::signals: the process ends on signal " + c.name);
        EXPECT_EQ(told.size(), 1u) << state;
    }
    vtest::drop_database(vtest::database_name(url));
}

// A first end on one thread and a second on each other thread of the server, its I/O threads among them: the
// first to come is told, once, and the server ends by it; no later end waits for a line nobody will write.
TEST(ProcessEnds, ASecondEndOnAnotherThreadNeverWedgesTheServer) {
    VTEST_REQUIRE_PG();
    const std::optional<std::string> why = no_first_process();
    for (bool first_process : {false, true}) {
        SCOPED_TRACE(first_process ? "as a container's first process" : "as a process of its own");
        if (first_process && why) GTEST_SKIP() << *why;
        vtest::ServerProcess srv(
            vtest::ServerProcess::Options{.tag = "ends2", .under = first_process ? kFirstProcess : std::vector<std::string>{}});
        ASSERT_EQ(srv.get("/healthz").status, 200);
        const auto threads = thread_ids(srv.pid());
        ASSERT_GT(threads.size(), 2u);
        ASSERT_EQ(::syscall(SYS_tgkill, srv.pid(), threads[1], SIGTERM), 0);
        for (std::size_t i = 2; i < threads.size(); ++i) ::syscall(SYS_tgkill, srv.pid(), threads[i], SIGUSR2);
        const std::string state = state_once_ended(srv);
        const auto lines = vtest::lines_fitting(srv.output(), "WARN voskarn::runtime::signals: the process ends on signal *");
        ASSERT_EQ(lines.size(), 1u) << state;
        const int sig = lines[0].find("SIGTERM") != std::string::npos ? SIGTERM : SIGUSR2;
        const std::string ended =
            first_process ? "exited with status " + std::to_string(128 + sig) + "," : "ended by signal " + std::to_string(sig) + " ";
        EXPECT_NE(state.find(ended), std::string::npos) << state;
    }
}

// The server starts no thread before its ends are told: while it still reads its dotenv file, which comes
// before the log (a fifo the test holds open), the server is a single thread.
TEST(ProcessEnds, TheServerStartsNoThreadBeforeItsEndsAreTold) {
    const std::string dir = ::testing::TempDir() + "/ends-before-threads-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string env = dir + "/env";
    ASSERT_EQ(::mkfifo(env.c_str(), 0600), 0);
    const std::string program = std::string(VOSKARN_BINARY_DIR) + "/bin/voskarn-server";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(program.c_str(), program.c_str(), "--env", env.c_str(), "--help", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A writer's open succeeds once the server has the fifo open to read; it waits there for the file's end.
    int writer = -1, status = 0;
    while (writer < 0) {
        if (::waitpid(pid, &status, WNOHANG) == pid) FAIL() << "the server ended before it read its dotenv file: " << status;
        writer = ::open(env.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(threads_of(pid), 1u);
    ASSERT_EQ(::write(writer, "VOSKARN_LOG=warn\n", 17), 17);
    ::close(writer);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::filesystem::remove_all(dir);
}

}  // namespace
