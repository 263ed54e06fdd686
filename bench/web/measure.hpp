#pragma once
// The measuring loop of the web benchmarks: `clients` threads send `req` over fresh connections for `seconds`
// and the answers' rate and latencies are summed up (any status but 200 counts as a failure).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace webbench
