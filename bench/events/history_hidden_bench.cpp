// What one page of a user's history costs when most of that user's events are hidden from the reader. "dana"
// has 30 public repositories with one event each and, newer, N repositories with one event each that most
// readers may not see:
//   private  the N repositories are private, personal to dana;
//   deleted  the N repositories are public and deleted.
// Besides them dana shares a team "crew" with "fay", whose one private repository holds one event of dana's, so
// fay reads a few confined events among many she may not. At N = 100 and N = 10,000 it prints the p50 and p99
// of one client over the server's default pool of one database connection for
//   GET /api/v1/users/dana/history?per_page=5   anonymously, as "bob" (no tie to dana), as fay, as dana, as staff
//   GET /dana/history                           anonymously and as bob (a session)
// each on a database never analysed and again after ANALYZE, and for each case the ratio of its p50 at 10,000
// against 100 (the goal: at most 2, as for the home feed).
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_event_history_hidden [seconds]
//
// VOSKARN_BENCH_SERVER names another voskarn-server to measure (a build of an earlier tree, over a template
// migrated by that tree's voskarn-adm), so a change can be timed before and after on one machine.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../web/measure.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

namespace {

using webbench::Case;

void run_shape(const std::string& shape, int n, double seconds, webbench::P50s& p50s) {
    vtest::ServerProcess::Options options{.env = {{"VOSKARN_LOG", "error"}}, .tag = "benchhidden"};
    if (const char* program = std::getenv("VOSKARN_BENCH_SERVER")) options.program = program;
    vtest::ServerProcess srv(std::move(options));
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    world.exec("alter table event set (autovacuum_enabled = false)");
    world.exec("alter table repo set (autovacuum_enabled = false)");
    auto dana = world.user("dana");
    auto bob = world.user("bob");
    auto fay = world.user("fay");
    auto staff = world.user("sam", {.staff = true});
    auto crew = world.team("crew", {{dana, models::TeamMemberRole::Owner}, {fay, models::TeamMemberRole::Member}});
    const std::string d = std::to_string(dana.id.value);
    const bool deleted = shape == "deleted";
    world.exec("insert into repo (created_by_id, name, slug, visibility, default_branch) select " + d +
               ", 'Old ' || g, 'old-' || g, 'public', 'main' from generate_series(1, 30) g");
    world.exec("insert into repo (created_by_id, team_id, name, slug, visibility, default_branch) values (" + d + ", " +
               std::to_string(crew.id.value) + ", 'Crew', 'crew-room', 'private', 'main')");
    world.exec(std::string("insert into repo (created_by_id, name, slug, visibility, default_branch, is_active) select ") + d +
               ", 'New ' || g, 'new-' || g, " + (deleted ? "'public', 'main', false" : "'private', 'main', true") +
               " from generate_series(1, " + std::to_string(n) + ") g");
    world.exec("insert into event (kind, actor_user_id, scopes, summary) select 'repo-created', " + d +
               ", array['repo:' || id, 'user:" + d + "'], '{}'::jsonb from repo where created_by_id = " + d + " order by id");
    using Headers = std::vector<std::pair<std::string, std::string>>;
    auto token = [&](const models::User& u) { return Headers{{"authorization", "Bearer " + world.token(u)}}; };
    const std::string api = "/api/v1/users/dana/history?per_page=5";
    std::vector<Case> cases = {
        {"api history, anonymous", {.target = api}},
        {"api history, bob", {.target = api, .headers = token(bob)}},
        {"api history, fay", {.target = api, .headers = token(fay)}},
        {"api history, dana", {.target = api, .headers = token(dana)}},
        {"api history, staff", {.target = api, .headers = token(staff)}},
        {"web history, anonymous", {.target = "/dana/history"}},
        {"web history, bob", {.target = "/dana/history", .headers = {{"cookie", webbench::session_cookie(srv, bob)}}}},
    };
    webbench::measure_unanalysed_and_analysed(srv, world, cases, shape, n, seconds, p50s);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    std::printf("load before: %s\n", webbench::load_average().c_str());
    std::printf("%-8s %-24s %-15s %7s %10s %10s %9s\n", "shape", "page", "statistics", "hidden", "p50 ms", "p99 ms", "failures");
    webbench::P50s p50s;
    for (const char* shape : {"private", "deleted"})
        for (int n : {100, 10000}) run_shape(shape, n, seconds, p50s);
    webbench::print_ratios(p50s, 100, 10000, "p50 at 10,000 hidden repositories against 100 (goal <= 2.0x):");
    std::printf("load after: %s\n", webbench::load_average().c_str());
    return 0;
}
