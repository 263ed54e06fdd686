// What a home feed, a work queue and a user's history cost as the number of scopes behind them grows, on a
// database whose statistics have never been gathered and again after ANALYZE. Each size starts over on a fresh
// database, so "never analysed" is what it says. Three shapes, each at 100, 1,000 and 10,000 repositories:
//   owner    "alice" owns N personal repositories with one event each; 20,000 newer events of "carol" (in
//            200 repositories of her own) lie above them. Asked: alice's home feed (GET /, a session) and her
//            work queue (the MCP tool list_pending_work, a token).
//   private  "dana" has 30 public repositories with one event each and, newer, N private ones with one event
//            each. Asked: GET /api/v1/users/dana/history?per_page=5 and GET /dana/history, anonymously and as
//            "bob" (a token, a session).
//   deleted  as private, but the N repositories are public and deleted.
// It prints p50 and p99 of one client over the server's default pool, and for each page the ratio of its p50 at
// 10,000 against its p50 at 100 (the goal: at most 2).
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_web_scopes [seconds]
//
// (`bash bench/web/run.sh 2 bench_web_scopes` sets both up and runs it, two seconds a case.)
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "measure.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

namespace {

using webbench::Case;

// One shape at one size on a fresh server and database: the rows are made, then every case is measured, then
// the database is analysed and every case measured again. Results are keyed "case, statistics".
void run_shape(const std::string& shape, int n, double seconds, webbench::P50s& p50s) {
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.env = {{"VOSKARN_LOG", "error"}}, .tag = "benchscopes"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    // No statistics until the second half asks for them.
    world.exec("alter table event set (autovacuum_enabled = false)");
    world.exec("alter table repo set (autovacuum_enabled = false)");
    auto bob = world.user("bob");
    const std::string bob_token = world.token(bob);
    const std::string bob_cookie = webbench::session_cookie(srv, bob);
    const std::string count = std::to_string(n);
    std::vector<Case> cases;
    if (shape == "owner") {
        auto alice = world.user("alice");
        auto carol = world.user("carol");
        const std::string a = std::to_string(alice.id.value), c = std::to_string(carol.id.value);
        world.exec("insert into repo (created_by_id, name, slug, visibility, default_branch) select " + a +
                   ", 'Repo ' || g, 'repo-' || g, 'public', 'main' from generate_series(1, " + count + ") g");
        world.exec("insert into event (kind, actor_user_id, scopes, summary) select 'repo-created', " + a +
                   ", array['repo:' || id, 'user:" + a + "'], '{}'::jsonb from repo where created_by_id = " + a + " order by id");
        world.exec("insert into repo (created_by_id, name, slug, visibility, default_branch) select " + c +
                   ", 'Other ' || g, 'other-' || g, 'public', 'main' from generate_series(1, 200) g");
        world.exec("create table bench_other as select row_number() over (order by id) - 1 as k, id from repo where created_by_id = " + c);
        world.exec("insert into event (kind, actor_user_id, scopes, summary) select 'repo-updated', " + c +
                   ", array['repo:' || r.id, 'user:" + c +
                   "'], '{}'::jsonb from generate_series(1, 20000) g join bench_other r on r.k = g % 200 order by g");
        const std::string alice_token = world.token(alice);
        cases.push_back({"home feed, alice", {.target = "/", .headers = {{"cookie", webbench::session_cookie(srv, alice)}}}});
        cases.push_back(
            {"work queue, alice",
             {.method = "POST",
              .target = "/api/v1/mcp",
              .headers = {{"authorization", "Bearer " + alice_token}, {"content-type", "application/json"}},
              .body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_pending_work","arguments":{"limit":20}}})"}});
    } else {
        auto dana = world.user("dana");
        const std::string d = std::to_string(dana.id.value);
        const bool deleted = shape == "deleted";
        world.exec("insert into repo (created_by_id, name, slug, visibility, default_branch) select " + d +
                   ", 'Old ' || g, 'old-' || g, 'public', 'main' from generate_series(1, 30) g");
        world.exec(std::string("insert into repo (created_by_id, name, slug, visibility, default_branch, is_active) select ") + d +
                   ", 'New ' || g, 'new-' || g, " + (deleted ? "'public', 'main', false" : "'private', 'main', true") +
                   " from generate_series(1, " + count + ") g");
        world.exec("insert into event (kind, actor_user_id, scopes, summary) select 'repo-created', " + d +
                   ", array['repo:' || id, 'user:" + d + "'], '{}'::jsonb from repo where created_by_id = " + d + " order by id");
        cases.push_back({"api history, anonymous", {.target = "/api/v1/users/dana/history?per_page=5"}});
        cases.push_back({"api history, bob",
                         {.target = "/api/v1/users/dana/history?per_page=5", .headers = {{"authorization", "Bearer " + bob_token}}}});
        cases.push_back({"web history, anonymous", {.target = "/dana/history"}});
        cases.push_back({"web history, bob", {.target = "/dana/history", .headers = {{"cookie", bob_cookie}}}});
    }
    webbench::measure_unanalysed_and_analysed(srv, world, cases, shape, n, seconds, p50s);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    std::printf("load before: %s\n", webbench::load_average().c_str());
    std::printf("%-8s %-24s %-15s %7s %10s %10s %9s\n", "shape", "page", "statistics", "scopes", "p50 ms", "p99 ms", "failures");
    webbench::P50s p50s;
    for (const char* shape : {"owner", "private", "deleted"})
        for (int n : {100, 1000, 10000}) run_shape(shape, n, seconds, p50s);
    webbench::print_ratios(p50s, 100, 10000, "p50 at 10,000 scopes against 100 (goal <= 2.0x):");
    std::printf("load after: %s\n", webbench::load_average().c_str());
    return 0;
}
