// What one page of a user's history costs, for every kind of reader, when most of the user's events are hidden
// from the reader (history_small_bench.cpp measures the small site).
//
//   private  dana has 30 public repositories with one event each and, newer, N repositories with one event
//            each that most readers may not see: private, personal to dana;
//   deleted  the same with the N repositories public and out of service (inactive).
// In both, dana and fay share "crew", whose one private repository holds one event of dana's, so fay reads a
// few confined events among many she may not; and "eve" has 20,000 events newer than all of dana's in 100
// repositories of her own, half of them private. At N = 100 and N = 10,000 it prints the p50 and p99 of one
// client over the server's default pool of one database connection for
//   GET /api/v1/users/dana/history?per_page=5   anonymously, as "bob" (no tie to dana), as fay, as dana, as staff
//   GET /dana/history                           the same readers (sessions)
// each on a database never analysed and again after ANALYZE; then for each build the ratio of each case's p50
// at 10,000 against 100 (the goal: at most 2), and each case's p50 on this build against every other build named.
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_event_history_hidden [seconds] [shapes]
//
// where shapes (default "private,deleted") picks some of the shapes.
//
// VOSKARN_BENCH_BUILDS="name=<voskarn-server>:<template database> ..." names other builds to measure in the same
// run, each over a template migrated by that build's voskarn-adm (history_ab.sh sets them up).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "history_data.hpp"

namespace {

using historybench::Build;
using historybench::kCrew;
using historybench::kDana;

void fill_hidden(vtest::World& world, bool deleted, int n) {
    world.exec("insert into repo (created_by_id, name, slug, visibility, default_branch) select " + kDana +
               ", 'Old ' || g, 'old-' || g, 'public', 'main' from generate_series(1, 30) g");
    world.exec("insert into repo (created_by_id, team_id, name, slug, visibility, default_branch) values (" + kDana + ", " + kCrew +
               ", 'Crew', 'crew-room', 'private', 'main')");
    world.exec(std::string("insert into repo (created_by_id, name, slug, visibility, default_branch, is_active) select ") + kDana +
               ", 'New ' || g, 'new-' || g, " + (deleted ? "'public', 'main', false" : "'private', 'main', true") +
               " from generate_series(1, " + std::to_string(n) + ") g");
    world.exec(
        "insert into event (kind, actor_user_id, scopes, summary) select 'repo-created', created_by_id, array['repo:' || id, "
        "'user:' || created_by_id], '{}'::jsonb from repo where created_by_id = " +
        kDana + " order by id");
    // Eve's 20,000 newer events in 100 repositories of her own, half of them private.
    world.exec(
        "insert into repo (created_by_id, name, slug, visibility, default_branch) select id, 'Eve ' || g, 'eve-' || g, case "
        "when g % 2 = 0 then 'public' else 'private' end, 'main' from user_, generate_series(1, 100) g where username = 'eve'");
    world.exec(
        "insert into event (kind, actor_user_id, scopes, summary) select 'user-mention', repo.created_by_id, array['repo:' || "
        "repo.id, 'user:' || repo.created_by_id], '{}'::jsonb from generate_series(1, 200) g cross join repo where "
        "repo.created_by_id = (select id from user_ where username = 'eve')");
}

using P50sByBuild = std::map<std::string, webbench::P50s>;

void run_shape(const Build& build, const std::string& shape, int n, double seconds, P50sByBuild& p50s) {
    auto srv = historybench::start_server(build, "benchhidden");
    vtest::World world(vtest::WorldOptions{.database_url = srv->database_url()});
    world.exec("alter table event set (autovacuum_enabled = false)");
    world.exec("alter table repo set (autovacuum_enabled = false)");
    const auto readers = historybench::add_people(world);
    fill_hidden(world, shape == "deleted", n);
    const auto cases = historybench::history_cases(*srv, world, readers);
    std::printf("-- %s\n", build.name.c_str());
    webbench::measure_unanalysed_and_analysed(*srv, world, cases, shape, n, seconds, p50s[build.name]);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const std::string shapes = argc > 2 ? argv[2] : "private,deleted";
    const auto picked = [&](const std::string& shape) { return ("," + shapes + ",").find("," + shape + ",") != std::string::npos; };
    const auto builds = historybench::builds_to_measure();
    std::printf("load before: %s\n", webbench::load_average().c_str());
    std::printf("%-8s %-24s %-15s %7s %10s %10s %9s\n", "shape", "page", "statistics", "hidden", "p50 ms", "p99 ms", "failures");
    P50sByBuild p50s;
    // The builds take turns at each shape, so a change of the machine's load falls on all of them alike.
    for (const char* shape : {"private", "deleted"})
        for (int n : {100, 10000})
            if (picked(shape))
                for (const auto& build : builds) run_shape(build, shape, n, seconds, p50s);
    for (const auto& build : builds) {
        webbench::P50s hidden;
        for (const auto& [name, by_size] : p50s[build.name])
            if (by_size.contains(100)) hidden[name] = by_size;
        const auto head = build.name + ": p50 at 10,000 hidden repositories against 100 (goal <= 2.0x):";
        webbench::print_ratios(hidden, 100, 10000, head.c_str());
    }
    const auto& mine = p50s[builds.front().name];
    for (std::size_t b = 1; b < builds.size(); ++b) {
        std::printf("\np50 of this build against %s:\n", builds[b].name.c_str());
        const auto& theirs = p50s[builds[b].name];
        for (const auto& [name, by_size] : mine)
            for (const auto& [size, p50] : by_size) {
                const double other = theirs.at(name).at(size);
                std::printf("  %-52s %6d %6.2fx\n", name.c_str(), size, other > 0 ? p50 / other : 0.0);
            }
    }
    std::printf("load after: %s\n", webbench::load_average().c_str());
    return 0;
}
