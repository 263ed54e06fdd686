// Lock acquire/release pairs per second through the library (lock_ops called in-process), against a real
// database; bench/locks/lock_bench.sh runs it beside the REST measurement.
//
//   VOSKARN_BENCH_PG_URL=postgresql://... bench_locks [seconds]
//
// The database must be migrated. For 1, 8 and 64 concurrent clients it runs two cases: every client on a
// lock of its own, and all clients on one lock (a client that finds the lock busy asks again at once). Each
// client has its own user, so a held lock is never re-entered. Figures: completed acquire+release pairs per
// second, for the contended case the busy answers per second as well, and how many calls found the lock
// service busy (a 2 s lock time-out struck) or failed otherwise.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "state/app_state.hpp"
#include "db/user.hpp"
#include "ops/lock_ops.hpp"

namespace {

using boost::asio::awaitable;
using namespace ops::lock_ops;
using Clock = std::chrono::steady_clock;

struct Counts {
    std::atomic<long> pairs{0};
    std::atomic<long> busy{0};
    std::atomic<long> service_busy{0};  // a 2 s lock time-out struck
    std::atomic<long> errors{0};
};

awaitable<std::optional<models::User>> bench_user(pg::Executor db, int i) {
    auto name = "bench" + std::to_string(i);
    auto row = co_await db.query_one(
        "-- $1 - username\n"
        "insert into user_ (username, email, name) values ($1, $1 || '@example.com', $1) "
        "on conflict ((lower(username))) do update set name = excluded.name returning id",
        name);
    if (!row) co_return std::nullopt;
    auto user = co_await models::user::find_by_id(db, row->get<models::UserId>("id"));
    if (!user) co_return std::nullopt;
    co_return *user;
}

awaitable<void> client(const core::state::AppState& state, LockScope scope, models::User user, std::string lock_name,
                       Clock::time_point until, Counts& counts) {
    while (Clock::now() < until) {
        auto request = *base::uuid::new_v4();
        auto now = models::DateTime{base::time::now()};
        auto held = co_await acquire_lock(state, scope, lock_name, user, request, 30, 0, now);
        if (!held) {
            if (held.error().code() == "lock_busy") ++counts.busy;
            else if (held.error().code() == "lock_service_busy") ++counts.service_busy;
            else ++counts.errors;
            continue;
        }
        auto released = co_await release_ticket(state, scope, user, lock_name, held->uuid, now);
        if (released) ++counts.pairs;
        else if (released.error().code() == "lock_service_busy") ++counts.service_busy;
        else ++counts.errors;
    }
}

void run_case(const std::string& url, int clients, bool contended, int seconds) {
    boost::asio::io_context io;
    auto pool = pg::Pool::create(io.get_executor(), pg::PoolOptions{.url = url, .max_connections = std::size_t(clients)});
    if (!pool) {
        std::fprintf(stderr, "pool: %s\n", pool.error().message.c_str());
        std::exit(1);
    }
    auto state = core::state::AppState::create(*pool);
    Counts counts;
    std::vector<models::User> users;
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            for (int i = 0; i < clients; ++i)
                if (auto u = co_await bench_user(pg::Executor(*pool), i)) users.push_back(*u);
        },
        boost::asio::detached);
    io.run();
    io.restart();
    if (users.size() != std::size_t(clients)) {
        std::fprintf(stderr, "could not create the bench users (is the database migrated?)\n");
        std::exit(1);
    }
    // One untimed second first, so that every pooled connection is open and warm before counting starts.
    auto spawn_clients = [&](Clock::time_point until, Counts& into) {
        for (int i = 0; i < clients; ++i) {
            auto name = contended ? std::string("bench-shared") : "bench-" + std::to_string(i);
            // Every lock lives in the first user's scope; scopes do not change the work.
            LockScope scope = users[0].id;
            boost::asio::co_spawn(io, client(state, scope, users[i], name, until, into), boost::asio::detached);
        }
        io.run();
        io.restart();
    };
    Counts warm_up;
    spawn_clients(Clock::now() + std::chrono::seconds(1), warm_up);
    auto started = Clock::now();
    spawn_clients(started + std::chrono::seconds(seconds), counts);
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("%-10s clients=%-3d pairs/s=%9.1f busy/s=%9.1f service-busy=%ld errors=%ld\n", contended ? "contended" : "distinct",
                clients, counts.pairs / elapsed, counts.busy / elapsed, counts.service_busy.load(), counts.errors.load());
}

}  // namespace

int main(int argc, char** argv) {
    const char* url = std::getenv("VOSKARN_BENCH_PG_URL");
    if (!url) {
        std::fprintf(stderr, "set VOSKARN_BENCH_PG_URL to a migrated database\n");
        return 2;
    }
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    for (int clients : {1, 8, 64})
        for (bool contended : {false, true}) run_case(url, clients, contended, seconds);
    return 0;
}
