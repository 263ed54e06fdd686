// The repository lists of a person's own area over HTTP, against a real voskarn-server and database: the
// user's 500 personal repositories and a team's 500 repositories (beside 2,000 other users with a repository
// each: with a handful of users the planner joins the creators by scanning their table for every row),
// at their first page, a deep page (page 20 of 25) and a search. For 1 and 8 concurrent clients it prints
// requests per second and the p50 and p99 latency.
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_web_repos [seconds]
//
// (`bash bench/web/run.sh 10 bench_web_repos` sets both up and runs it.)
#include <chrono>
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
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.env = {{"VOSKARN_LOG", "error"}}, .tag = "benchrepos"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    auto user = world.user("bench");
    const std::string id = std::to_string(user.id.value);
    auto team = world.team("bench-team", {{user, models::TeamMemberRole::Owner}});
    const std::string team_id = std::to_string(team.id.value);
    world.exec("insert into repo (created_by_id, name, slug, visibility) select " + id +
               ", 'Repository ' || g, 'mine-' || g, case when g % 3 = 0 then 'private' else 'public' end from generate_series(1, 500) g");
    world.exec("insert into repo (created_by_id, team_id, name, slug) select " + id + ", " + team_id +
               ", 'Team repository ' || g, 'ours-' || g from generate_series(1, 500) g");
    world.exec(
        "insert into user_ (username, email, name) select 'o' || g, 'o' || g || '@example.com', 'Other ' || g from generate_series(1, 2000) g");
    world.exec("insert into repo (created_by_id, name, slug) select id, 'Theirs', 'theirs' from user_ where username like 'o%'");
    world.exec("analyze");

    const std::string cookie = webbench::session_cookie(srv, user);
    const std::string team_list = "/profile/teams/" + team.uuid.value.to_string() + "/repos";

    std::vector<std::pair<std::string, std::string>> pages = {
        {"personal, page 1", "/profile/repos"},
        {"personal, page 20 of 25", "/profile/repos?per_page=25&page_num=20"},
        {"personal, search", "/profile/repos?search=repository%2042&visibility=public"},
        {"team, page 1", team_list},
        {"team, page 20 of 25", team_list + "?per_page=25&page_num=20"},
        {"team, search", team_list + "?search=ours-4"},
    };
    webbench::run_pages(srv, cookie, pages, "page (500 repositories)", seconds);
    return 0;
}
