// The staff list pages over HTTP, against a real voskarn-server and database: the user list over 1,000
// accounts and the repository list over 1,000 repositories (half personal, half of teams, so both owner
// lookups run), at their first page, at a deep one (page 40 of 25) and with a search. For 1 and 8
// concurrent clients it prints requests per second and the p50 and p99 latency.
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_web_staff [seconds]
//
// (`bash bench/web/run.sh 10 bench_web_staff` sets both up and runs it.)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "measure.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.env = {{"VOSKARN_LOG", "error"}}, .tag = "benchstaff"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    auto staff = world.user("bench_staff", {.staff = true});
    world.exec(
        "insert into user_ (username, email, name) select 'u' || g, 'u' || g || '@example.com', 'User ' || g "
        "from generate_series(1, 1000) g");
    world.exec("insert into team (name, slug) select 'Team ' || g, 'bench-team-' || g from generate_series(1, 50) g");
    world.exec(
        "insert into repo (created_by_id, team_id, name, slug, visibility, default_branch) "
        "select u.id, case when g % 2 = 0 then (select id from team where slug = 'bench-team-' || (g % 50 + 1)) end, "
        "'Repo ' || g, 'repo-' || g, 'public', 'main' "
        "from generate_series(1, 1000) g join user_ u on u.username = 'u' || g");

    const std::string cookie = webbench::session_cookie(srv, staff);

    std::vector<std::pair<std::string, std::string>> pages = {
        {"users, page 1", "/staff/users"},
        {"users, page 40 of 25", "/staff/users?per_page=25&page=40"},
        {"users, search", "/staff/users?search=User+9"},
        {"repos, page 1", "/staff/repos"},
        {"repos, page 40 of 25", "/staff/repos?per_page=25&page=40"},
        {"repos, search", "/staff/repos?search=repo-9"},
    };
    webbench::run_pages(srv, cookie, pages, "page (1,000 rows)", seconds);
    return 0;
}
