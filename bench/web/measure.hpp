#pragma once
// The measuring loop of the web benchmarks: `clients` threads send `req` over fresh connections for `seconds`
// and the answers' rate and latencies are summed up (any status but 200 counts as a failure). `run_pages`
// measures a list of pages at 1 and 8 clients as one signed-in user and prints a table.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/uuid.hpp"
#include "db/user.hpp"
#include "http/session.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

namespace webbench {

using Clock = std::chrono::steady_clock;

struct Figures {
    double per_second = 0;
    double p50_ms = 0, p99_ms = 0;
    std::size_t failures = 0;
};

inline Figures measure(int port, const vtest::HttpRequest& req, int clients, double seconds) {
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<std::size_t> failures{0};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (Clock::now() < end) {
                auto t0 = Clock::now();
                auto res = vtest::http_request(port, req);
                auto t1 = Clock::now();
                if (res.status != 200) ++failures;
                latencies[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.failures = failures;
    if (all.empty()) return f;
    f.per_second = static_cast<double>(all.size()) / seconds;
    f.p50_ms = all[all.size() / 2];
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return f;
}

// The machine's load averages over 1, 5 and 15 minutes, as printed beside a benchmark's figures.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The cookie of a session signed in as `user` now, sealed with the server's key.
inline std::string session_cookie(const vtest::ServerProcess& srv, const models::User& user) {
    http::SessionConfig cfg;
    auto raw = base::base64::decode(srv.session_key());
    std::copy_n(raw->begin(), cfg.key.size(), cfg.key.begin());
    http::Session session;
    session.insert("user_uuid", user.uuid.value.to_string());
    session.insert(
        "signed_in_at",
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
    session.insert("session_id", base::uuid::new_v4()->to_string());
    return "session=" + http::seal_session(cfg, session);
}

// One request of a benchmark table and its name.
struct Case {
    std::string name;
    vtest::HttpRequest req;
};

// p50 in ms, keyed by "<shape>: <case>, <statistics>" and then by size.
using P50s = std::map<std::string, std::map<int, double>>;

// Each case at one client for `seconds`, a row "<shape> <case> <statistics> <size> p50 p99 failures" printed
// and its p50 kept in `p50s`; a case that does not answer 200 (or answers an MCP tool error) ends the program.
inline void measure_cases(const vtest::ServerProcess& srv, const std::vector<Case>& cases, const std::string& shape, const char* stats,
                          int size, double seconds, P50s& p50s) {
    for (const auto& c : cases) {
        auto first = vtest::http_request(srv.port(), c.req);
        if (first.status != 200 || first.body.find("\"isError\":true") != std::string::npos) {
            std::fprintf(stderr, "%s: status %d\n%s\n", c.name.c_str(), first.status, first.body.c_str());
            std::exit(1);
        }
        auto f = measure(srv.port(), c.req, 1, seconds);
        std::printf("%-8s %-24s %-15s %7d %10.2f %10.2f %9zu\n", shape.c_str(), c.name.c_str(), stats, size, f.p50_ms, f.p99_ms,
                    f.failures);
        std::fflush(stdout);
        p50s[shape + ": " + c.name + ", " + stats][size] = f.p50_ms;
    }
}

// The cases on a database whose statistics were never gathered, then again after ANALYZE.
inline void measure_unanalysed_and_analysed(const vtest::ServerProcess& srv, vtest::World& world, const std::vector<Case>& cases,
                                            const std::string& shape, int size, double seconds, P50s& p50s) {
    measure_cases(srv, cases, shape, "never analysed", size, seconds, p50s);
    world.exec("analyze");
    measure_cases(srv, cases, shape, "analysed", size, seconds, p50s);
}

// The ratio of each case's p50 at `large` against `small`, under a head naming the goal.
inline void print_ratios(const P50s& p50s, int small, int large, const char* head) {
    std::printf("\n%s\n", head);
    for (const auto& [name, by_size] : p50s)
        std::printf("  %-52s %6.2fx\n", name.c_str(), by_size.at(small) > 0 ? by_size.at(large) / by_size.at(small) : 0.0);
}

// Each (name, target) at 1 and 8 clients with `cookie`, one line each under a head naming the data.
inline void run_pages(const vtest::ServerProcess& srv, const std::string& cookie,
                      const std::vector<std::pair<std::string, std::string>>& pages, const char* data, double seconds) {
    std::printf("%-26s %8s %12s %10s %10s %9s\n", data, "clients", "requests/s", "p50 ms", "p99 ms", "failures");
    for (const auto& [name, target] : pages) {
        vtest::HttpRequest req;
        req.target = target;
        req.headers = {{"cookie", cookie}};
        for (int clients : {1, 8}) {
            auto f = measure(srv.port(), req, clients, seconds);
            std::printf("%-26s %8d %12.1f %10.2f %10.2f %9zu\n", name.c_str(), clients, f.per_second, f.p50_ms, f.p99_ms, f.failures);
        }
    }
}

}  // namespace webbench
