#pragma once
// What the suites that kill and restart servers share: statements run with psql on the servers' database, a
// bounded wait for a state, and a session that holds a table locked, which keeps a window open for as long
// as a test needs it instead of for a pause.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"

namespace restart_test {

inline std::string psql(const std::string& url, const std::string& sql) {
    using vtest::git_cli::quote;
    auto out = vtest::git_cli::sh("psql -X -qAt " + quote(url) + " -c " + quote(sql));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Waits, polling, until `done` holds or `limit` has gone by; whether it held.
template <class F>
bool within(std::chrono::seconds limit, F done) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

template <class F>
bool within_a_minute(F done) {
    return within(std::chrono::seconds(60), std::move(done));
}

// A psql session holding `table` locked in exclusive mode (reads pass, writes wait), or in `mode`, until it is
// dropped, whatever ends the test. `Taking` holds what another statement locks instead (rows).
class LockHolder {
public:
    struct Taking {
        std::string statement;
    };
    LockHolder(std::string url, const std::string& table, const std::string& mode = "exclusive")
        : LockHolder(std::move(url), Taking{"lock table " + table + " in " + mode + " mode"}) {}
    LockHolder(std::string url, const Taking& held) : url_(std::move(url)) {
        pipe_ =
            ::popen(("psql -X -q " + vtest::git_cli::quote(url_) + " > " + vtest::git_cli::quote(said_ / "psql") + " 2>&1").c_str(), "w");
        if (!pipe_) {
            start_error_ = errno;
            return;
        }
        std::fputs(("begin;\n" + held.statement + ";\nselect pg_sleep(600);\n").c_str(), pipe_);
        std::fflush(pipe_);
    }
    ~LockHolder() {
        if (!pipe_) return;
        // Only this test's own session: other suites hold sessions of their own on the same cluster.
        psql(url_,
             "select pg_terminate_backend(pid) from pg_stat_activity where datname = current_database() "
             "and query like '%pg_sleep(600)%' and pid <> pg_backend_pid()");
        ::pclose(pipe_);
    }
    // For a test whose lock never came: whether the session started, what psql said, and every session of the
    // database with what it waits for.
    std::string state() const {
        std::string text = pipe_ ? "psql started" : std::string("psql could not be started: ") + std::strerror(start_error_);
        text += "; psql said: " + vtest::git_cli::run("cat " + vtest::git_cli::quote(said_ / "psql")).out;
        text +=
            "; sessions: " + psql(url_,
                                  "select string_agg(pid || ' ' || coalesce(state, '') || ' ' || coalesce(wait_event_type, '') || ' ' || "
                                  "left(query, 80), ' | ') from pg_stat_activity where datname = current_database() "
                                  "and pid <> pg_backend_pid()");
        return text;
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

private:
    std::string url_;
    vtest::TempDir said_;
    FILE* pipe_ = nullptr;
    int start_error_ = 0;
};

// ann's repository `upstream` forked, with `token`, to a repository of the same slug of the token's user.
inline vtest::HttpResponse fork_of(const vtest::ServerProcess& srv, const std::string& token, const std::string& upstream) {
    vtest::HttpRequest fork;
    fork.method = "POST";
    fork.target = "/api/v1/users/ann/repos/" + upstream + "/forks";
    fork.headers = {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
    fork.body = R"({"slug":")" + upstream + R"("})";
    return srv.request(fork);
}

// Whether the session holding `table` in exclusive mode has its lock.
inline bool table_locked(const std::string& url, const std::string& table) {
    return psql(url, "select count(*) from pg_locks l join pg_class c on c.oid = l.relation where " + vtest::in_this_database("l") +
                         " and c.relname = '" + table + "' and l.mode = 'ExclusiveLock' and l.granted") == "1";
}

// A file the test holds exclusively: a step held on it waits until the test lets go (base/test_hold.hpp).
struct Held {
    std::string path;
    int fd = -1;
    explicit Held(const std::string& p) : path(p) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    }
    ~Held() { let_go(); }
    void let_go() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool reached() const {
        return within_a_minute([&] { return std::filesystem::exists(path + ".reached"); });
    }
};

}  // namespace restart_test
