// Requests per second of two web answers over HTTP, against a real voskarn-server and database: the home page
// of a signed-in user whose feed holds 50 events (20 shown), and one static stylesheet. For 1 and 8
// concurrent clients (each on fresh connections, as the test client makes them) it prints requests per
// second and the p50 and p99 latency.
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_web_frame [seconds]
//
// (scripts/test.sh sets both up; see bench/web/run.sh.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "db/event.hpp"
#include "db/event_scope.hpp"
#include "http/session.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"
#include "measure.hpp"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.env = {{"VOSKARN_LOG", "error"}}, .tag = "benchweb"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    auto user = world.user("bench");
    for (int i = 0; i < 50; ++i) {
        models::NewEvent e;
        e.kind = "user-updated";
        e.actor_user_id = user.id;
        e.scopes.push_back(*models::event_scope::parse_scope("user:" + std::to_string(user.id.value)));
        e.summary = boost::json::object{};
        if (!world.run(models::event::insert_event(world.db(), e))) {
            std::fprintf(stderr, "event insert failed\n");
            return 1;
        }
    }
    http::SessionConfig cfg;
    auto raw = base::base64::decode(srv.session_key());
    std::copy_n(raw->begin(), cfg.key.size(), cfg.key.begin());
    http::Session session;
    session.insert("user_uuid", user.uuid.to_string());
    const std::string cookie = "session=" + http::seal_session(cfg, session);

    vtest::HttpRequest home;
    home.target = "/";
    home.headers = {{"cookie", cookie}};
    vtest::HttpRequest sheet;
    sheet.target = "/static/bootstrap-voskarn-5.3.8.min.css";

    std::printf("%-34s %8s %12s %10s %10s %9s\n", "answer", "clients", "requests/s", "p50 ms", "p99 ms", "failures");
    for (const auto& [name, req] : {std::pair{"home page (signed in, 50 events)", home}, std::pair{"static stylesheet", sheet}}) {
        for (int clients : {1, 8}) {
            auto f = webbench::measure(srv.port(), req, clients, seconds);
            std::printf("%-34s %8d %12.1f %10.2f %10.2f %9zu\n", name, clients, f.per_second, f.p50_ms, f.p99_ms, f.failures);
        }
    }
    return 0;
}
