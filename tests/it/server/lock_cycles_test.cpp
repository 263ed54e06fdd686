// Named locks under load over HTTP: 32 clients, each a user of its own, on 8 locks of one team, through two
// server processes on one database, for 30 s. Every client takes a lock, then waits for a second one while
// it holds the first, so that waits cross and close cycles all the time. Each refusal must be a deadlock of
// a client that holds a lock (one that holds nothing closes no cycle); every wait accepted must end held
// (a cycle that went unseen would leave its waits to run out, and so would a hand-over that was lost); no
// lock has two holders at once, fence tokens only grow, and afterwards the database holds exactly the
// tickets the clients were answered, in the states the clients left them, with every lock free.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../shared/api_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;
constexpr int kLocks = 8;
constexpr auto kRun = 30s;
// A wait far longer than any honest wait of the run takes: a wait that runs out was never going to end.
constexpr int kWaitSeconds = 25;
// Leases outlast the run, so that no hold ends by itself and breaks a cycle the service did not see.
constexpr int kLeaseSeconds = 300;

struct Shared {
    std::vector<std::unique_ptr<vtest::ServerProcess>> servers;
    std::atomic<bool> stop{false};
    // Which client holds each lock as the clients know it (-1: none), and the last fence token seen on it.
    std::array<std::atomic<int>, kLocks> owner{};
    std::array<std::atomic<std::int64_t>, kLocks> fence{};
    std::mutex mu;
    std::vector<std::string> faults;
    // "username request_uuid status" of every ticket a client was answered, in the state the client left it.
    std::set<std::string> tickets;
    std::atomic<long> holds{0}, waits{0}, refusals{0}, service_busy{0}, requests{0};
    std::atomic<long> longest_wait_ms{0};

    void fault(const std::string& what) {
        std::lock_guard lock(mu);
        if (faults.size() < 50) faults.push_back(what);
        stop = true;
    }
};

std::string lock_path(int lock) { return "/api/v1/teams/ring/locks/L" + std::to_string(lock) + "/tickets"; }

class Client {
public:
    Client(Shared& shared, int index, unsigned seed)
        : s_(shared),
          index_(index),
          user_("ring" + std::to_string(index)),
          token_("tok-" + user_),
          server_(*shared.servers[static_cast<std::size_t>(index) % shared.servers.size()]),
          rng_(seed) {}

    void run() {
        while (!s_.stop && !failed_) round();
    }

private:
    enum class Outcome { Held, Waiting, Deadlock, Failed };
    struct Answer {
        Outcome outcome = Outcome::Failed;
        std::string ticket;
        std::int64_t fence = 0;
    };

    // One request; a busy lock service is asked again with the same request, as a client would.
    vtest::HttpResponse send(const std::string& method, const std::string& target, const std::string& body = "") {
        for (;;) {
            ++s_.requests;
            auto r = apitest::call(server_, method, target, token_, body);
            if (r.status != 503) return r;
            ++s_.service_busy;
            std::this_thread::sleep_for(20ms);
        }
    }

    void fail(const std::string& what) {
        failed_ = true;
        s_.fault(user_ + ": " + what);
    }

    std::string new_uuid() {
        std::uniform_int_distribution<int> hex(0, 15);
        std::string u = "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx";
        for (auto& c : u)
            if (c == 'x') c = "0123456789abcdef"[hex(rng_)];
        return u;
    }

    void record(const std::string& request, const char* status) {
        std::lock_guard lock(s_.mu);
        s_.tickets.insert(user_ + " " + request + " " + status);
    }

    Answer read_view(const vtest::HttpResponse& r, const std::string& what) {
        try {
            auto v = apitest::json(r);
            Answer a;
            a.ticket = std::string(v.at("uuid").as_string());
            const auto status = std::string(v.at("status").as_string());
            if (status == "held") {
                a.outcome = Outcome::Held;
                a.fence = v.at("fence_token").as_int64();
            } else if (status == "waiting") {
                a.outcome = Outcome::Waiting;
            } else {
                fail(what + " answered a ticket " + status + ": " + r.body);
            }
            return a;
        } catch (const std::exception& e) {
            fail(what + " answered " + std::to_string(r.status) + " " + r.body);
            return {};
        }
    }

    Answer acquire(int lock, const std::string& request) {
        const std::string body = R"({"request_uuid":")" + request + R"(","lease_seconds":)" + std::to_string(kLeaseSeconds) +
                                 R"(,"wait_seconds":)" + std::to_string(kWaitSeconds) + "}";
        auto r = send("POST", lock_path(lock), body);
        if (r.status == 409 && apitest::error_of(r).starts_with("409 deadlock:"))
            return {.outcome = Outcome::Deadlock, .ticket = {}, .fence = 0};
        if (r.status != 201 && r.status != 202) {
            fail("acquiring L" + std::to_string(lock) + " answered " + apitest::error_of(r));
            return {};
        }
        return read_view(r, "acquiring L" + std::to_string(lock));
    }

    // Reads the waiting ticket until it is held. Any other end is a fault: the wait was accepted, so no cycle
    // stood in its way and the lock had to come.
    Answer wait_for(int lock, Answer waiting) {
        ++s_.waits;
        const auto since = Clock::now();
        std::uniform_int_distribution<int> pause(15, 45);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng_)));
            auto r = send("GET", lock_path(lock) + "/" + waiting.ticket);
            if (r.status != 200) {
                fail("reading a waiting ticket of L" + std::to_string(lock) + " answered " + apitest::error_of(r));
                return {};
            }
            auto now = read_view(
                r, "a waiting ticket of L" + std::to_string(lock) + " after " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count()) + " ms");
            if (now.outcome == Outcome::Waiting) continue;
            if (now.outcome == Outcome::Held) {
                const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
                long seen = s_.longest_wait_ms;
                while (ms > seen && !s_.longest_wait_ms.compare_exchange_weak(seen, ms)) {}
            }
            return now;
        }
    }

    // The lock is this client's now: nobody else may think so, and its token is above every earlier one.
    void take(int lock, std::int64_t fence) {
        ++s_.holds;
        int nobody = -1;
        if (!s_.owner[static_cast<std::size_t>(lock)].compare_exchange_strong(nobody, index_))
            fail("L" + std::to_string(lock) + " held while client " + std::to_string(nobody) + " holds it");
        auto before = s_.fence[static_cast<std::size_t>(lock)].exchange(fence);
        if (fence <= before)
            fail("L" + std::to_string(lock) + " granted with fence token " + std::to_string(fence) + " after " + std::to_string(before));
    }

    void let_go(int lock, const std::string& ticket, const std::string& request) {
        s_.owner[static_cast<std::size_t>(lock)] = -1;
        auto r = send("DELETE", lock_path(lock) + "/" + ticket);
        if (r.status != 204) fail("releasing L" + std::to_string(lock) + " answered " + apitest::error_of(r));
        record(request, "released");
    }

    // Whatever is answered, `request` must end held, since the first lock of a round is waited for while
    // holding nothing.
    std::optional<Answer> hold(int lock, const std::string& request, bool holding_another) {
        auto a = acquire(lock, request);
        if (a.outcome == Outcome::Deadlock) {
            ++s_.refusals;
            if (!holding_another) fail("refused as a deadlock while holding no lock: L" + std::to_string(lock));
            // The refused ticket stays stored; asking again answers it.
            auto again = send("POST", lock_path(lock),
                              R"({"request_uuid":")" + request + R"(","lease_seconds":)" + std::to_string(kLeaseSeconds) +
                                  R"(,"wait_seconds":)" + std::to_string(kWaitSeconds) + "}");
            std::string status;
            try {
                status = std::string(apitest::json(again).at("status").as_string());
            } catch (const std::exception&) { status = apitest::error_of(again); }
            if (status != "deadlocked") fail("a refused request asked again answered " + status);
            record(request, "deadlocked");
            return std::nullopt;
        }
        if (a.outcome == Outcome::Waiting) a = wait_for(lock, a);
        if (a.outcome != Outcome::Held) {
            if (!failed_) fail("L" + std::to_string(lock) + " was never held");
            return std::nullopt;
        }
        take(lock, a.fence);
        return a;
    }

    void round() {
        std::uniform_int_distribution<int> pick(0, kLocks - 1);
        std::uniform_int_distribution<int> other(1, kLocks - 1);
        std::uniform_int_distribution<int> dwell(0, 3);
        const int first = pick(rng_);
        const auto first_request = new_uuid();
        auto held = hold(first, first_request, false);
        if (!held) return;
        const int second = (first + other(rng_)) % kLocks;
        const auto second_request = new_uuid();
        auto both = hold(second, second_request, true);
        if (failed_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(dwell(rng_)));
        if (both) let_go(second, both->ticket, second_request);
        let_go(first, held->ticket, first_request);
    }

    Shared& s_;
    int index_;
    std::string user_, token_;
    const vtest::ServerProcess& server_;
    std::mt19937 rng_;
    bool failed_ = false;
};

TEST(LockCycles, ThirtyTwoClientsCrossingWaitsOverEightLocksSeeEveryCycleAndLoseNoTicket) {
    Shared s;
    // Pools wider than one, so that the calls meet in the database and the guard is what orders them.
    s.servers.push_back(std::make_unique<vtest::ServerProcess>(vtest::ServerProcess::Options{
        .extra_args = {"--database-max-connections", "16", "--timer-tick-interval", "1s"}, .tag = "cycles1"}));
    s.servers.push_back(std::make_unique<vtest::ServerProcess>(
        vtest::ServerProcess::Options{.extra_args = {"--database-max-connections", "16", "--timer-tick-interval", "1s"},
                                      .database_url = s.servers[0]->database_url(),
                                      .tag = "cycles2"}));
    auto& srv = *s.servers[0];
    for (int i = 0; i < kClients; ++i) {
        const auto name = "ring" + std::to_string(i);
        apitest::make_user(srv, name);
        apitest::make_team(srv, "ring", name, i == 0 ? "owner" : "member");
    }
    for (auto& o : s.owner) o = -1;

    const unsigned seed = std::random_device{}();
    std::cout << "seed " << seed << "\n";
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) threads.emplace_back([&s, i, seed] { Client(s, i, seed + static_cast<unsigned>(i)).run(); });
    const auto started = Clock::now();
    while (!s.stop && Clock::now() - started < kRun) std::this_thread::sleep_for(100ms);
    s.stop = true;
    for (auto& t : threads) t.join();

    std::cout << "holds " << s.holds << ", waits " << s.waits << ", deadlock refusals " << s.refusals << ", requests " << s.requests
              << ", busy answers " << s.service_busy << ", longest wait " << s.longest_wait_ms << " ms\n";
    for (const auto& f : s.faults) ADD_FAILURE() << f;
    if (!s.faults.empty()) return;
    // The run built what it is about: waits that crossed, and cycles refused.
    EXPECT_GT(s.waits, 100);
    EXPECT_GT(s.refusals, 10);

    // Every ticket the clients were answered is stored as they left it, and there is no other.
    auto rows =
        apitest::sh("psql -X -q -At -F ' ' -v ON_ERROR_STOP=1 -d " + apitest::shell_quote(srv.database_url()) +
                    " -c \"select u.username, t.request_uuid, t.status from lock_ticket t join user_ u on u.id = t.created_by_id\"");
    std::set<std::string> stored;
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) stored.insert(line);
    EXPECT_EQ(stored.size(), s.tickets.size());
    int shown = 0;
    for (const auto& t : s.tickets)
        if (!stored.contains(t) && shown++ < 10) ADD_FAILURE() << "answered but not stored so: " << t;
    for (const auto& t : stored)
        if (!s.tickets.contains(t) && shown++ < 20) ADD_FAILURE() << "stored but never answered so: " << t;
    EXPECT_EQ(apitest::sql(srv, "select count(*) from named_lock where holder_user_id is not null or hold_depth <> 0"), "0");
}

}  // namespace
