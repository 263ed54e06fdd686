// How the server process ends, and what it says as it does: a write to a log whose reader has gone fails as a
// write error instead of ending the server with SIGPIPE, and a signal that ends the server leaves a line in
// its log naming the signal and its sender before the process ends of it as it would have.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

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

TEST(ProcessEnds, EachSignalThatEndsTheServerIsToldInItsLogBeforeItEndsOfIt) {
    VTEST_REQUIRE_PG();
    struct Case {
        int sig;
        const char* name;
        const char* level;
    };
    const Case cases[] = {
        {SIGTERM, "SIGTERM", "WARN"}, {SIGINT, "SIGINT", "WARN"},    {SIGHUP, "SIGHUP", "WARN"},     {SIGSEGV, "SIGSEGV", "ERROR"},
        {SIGBUS, "SIGBUS", "ERROR"},  {SIGABRT, "SIGABRT", "ERROR"}, {SIGRTMIN, "SIGRTMIN", "WARN"}, {SIGRTMAX, "SIGRTMAX", "WARN"},
    };
    // One database for every case's server, made and dropped by the test.
    const std::string url = vtest::fresh_database("ends");
    for (const auto& c : cases) {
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
std::size_t threads_of(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
    return n;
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
