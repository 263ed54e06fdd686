#pragma once
// The measuring loop of the web benchmarks: `clients` threads send `req` over fresh connections for `seconds`
// and the answers' rate and latencies are summed up (any status but 200 counts as a failure). `run_pages`
// measures a list of pages at 1 and 8 clients as one signed-in user and prints a table.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/uuid.hpp"
#include "db/user.hpp"
#include "http/session.hpp"
#include "vtest/server_process.hpp"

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
