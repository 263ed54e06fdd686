// What a change of who may see a repository costs when the repository has a long history, and what the other
// writes of that repository answer while it runs. alice's public repository "big" holds N events (300,000 unless
// the first argument names another count). The change to private is sent over REST; once its work is seen in the
// database (its update of the repository's row or, where the events are judged after its commit, that
// judgement), the other writes of the repository (an edit of its description, a new thread) are sent one after
// the other until the change answers, each printed with its status and time. Then the change back to public,
// alike. The server's lock bound and pool (one connection) are its defaults.
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_event_visibility_change [events]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../web/measure.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

vtest::HttpResponse call(const vtest::ServerProcess& srv, const std::string& method, const std::string& target, const std::string& token,
                         const std::string& body) {
    vtest::HttpRequest req{.method = method, .target = target, .headers = {{"authorization", "Bearer " + token}}, .body = body};
    req.headers.emplace_back("content-type", "application/json");
    req.quiet = std::chrono::minutes(10);  // a change of millions of events takes its time
    // An answer cut short counts as status 0, beside the others.
    try {
        return vtest::http_request(srv.port(), req);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s %s: %s\n", method.c_str(), target.c_str(), e.what());
        return vtest::HttpResponse{};
    }
}

struct Answer {
    std::string what;
    int status = 0;
    double ms = 0;
};

void change(const vtest::ServerProcess& srv, vtest::World& world, const std::string& token, const std::string& visibility) {
    const std::string repo = "/api/v1/users/alice/repos/big";
    std::printf("\nto %s (load %s)\n", visibility.c_str(), webbench::load_average().c_str());
    const auto t0 = Clock::now();
    auto changing =
        std::async(std::launch::async, [&] { return call(srv, "PUT", repo, token, R"({"visibility":")" + visibility + R"("})"); });
    // The change's own statement at work, seen from the database: the other writes start behind it.
    bool seen = false;
    while (changing.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (world.count("select count(*)::bigint as n from pg_stat_activity where state = 'active' and (query ilike '%update repo%' or "
                        "query ilike '%event_confinement_judge_noted(%') and pid <> pg_backend_pid()") > 0) {
            seen = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Where the events are judged after the change answers, the writes go on until they are.
    // A build that judges none after it has no table of notes.
    const auto judging = [&] {
        return world.count(
                   "select case when to_regclass('event_confinement_noted') is null then 0 else "
                   "(xpath('/row/n/text()', query_to_xml('select count(*) as n from event_confinement_noted', false, true, '')))[1]"
                   "::text::bigint end as n") > 0;
    };
    std::vector<Answer> answers;
    std::optional<double> answered;
    for (int k = 0; seen; ++k) {
        if (!answered && changing.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) answered = ms_since(t0);
        if (answered && !judging()) break;
        const auto w0 = Clock::now();
        auto r = k % 2 == 0 ? call(srv, "PUT", repo, token, R"({"description":"edit )" + std::to_string(k) + R"("})")
                            : call(srv, "POST", repo + "/threads", token, R"({"title":"thread )" + std::to_string(k) + R"(","body":""})");
        answers.push_back({k % 2 == 0 ? "description edit" : "thread create", r.status, ms_since(w0)});
    }
    const auto done = changing.get();
    if (!answered) answered = ms_since(t0);
    std::printf("  change: %d in %.0f ms, its events judged in %.0f ms%s\n", done.status, *answered, ms_since(t0),
                seen ? "" : " (over before its statement was seen)");
    // Each kind of write: how many were sent, how many failed, the median and the longest answer.
    for (const char* what : {"description edit", "thread create"}) {
        std::vector<double> ms;
        std::size_t failed = 0;
        for (const auto& a : answers)
            if (a.what == what) {
                ms.push_back(a.ms);
                if (a.status >= 300) ++failed;
            }
        std::sort(ms.begin(), ms.end());
        if (ms.empty()) std::printf("  %-17s none sent\n", what);
        else std::printf("  %-17s %zu sent, %zu failed, p50 %.0f ms, max %.0f ms\n", what, ms.size(), failed, ms[ms.size() / 2], ms.back());
    }
    std::printf("  load after: %s\n", webbench::load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long events = argc > 1 ? std::atol(argv[1]) : 300000;
    std::printf("load before: %s\n", webbench::load_average().c_str());
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.env = {{"VOSKARN_LOG", "error"}}, .tag = "benchvischange"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    const auto alice = world.user("alice");
    const auto token = world.token(alice);
    const auto big = world.repo(alice, "big");
    const std::string id = std::to_string(big.id.value);
    const auto filled = Clock::now();
    world.exec("insert into event (kind, actor_user_id, scopes, summary) select 'repo-branch-pushed', " + std::to_string(alice.id.value) +
               ", array['repo:" + id + "', 'user:" + std::to_string(alice.id.value) + "'], '{}'::jsonb from generate_series(1, " +
               std::to_string(events) + ")");
    world.exec("analyze");
    std::printf("%ld events of the repository stored in %.0f ms\n", events, ms_since(filled));
    change(srv, world, token, "private");
    change(srv, world, token, "public");
    if (const auto out = srv.output(); out.find("WARN") != std::string::npos || out.find("ERROR") != std::string::npos)
        std::printf("\nserver:\n%s\n", out.c_str());
    return 0;
}
