// The staff team list over HTTP, against a real voskarn-server and database: 1,000 teams with three
// memberships each among 2,000 accounts and a repository for every other team, so every row's five counts
// have rows to count. It measures the first page, a deep one (page 40 of 25), a search, the order by member
// count and the teams of one member. For 1 and 8 concurrent clients it prints requests per second and the
// p50 and p99 latency.
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_web_staff_teams [seconds]
//
// (`bash bench/web/run.sh 10 bench_web_staff_teams` sets both up and runs it.)
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "measure.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.env = {{"VOSKARN_LOG", "error"}}, .tag = "benchstaffteams"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    auto staff = world.user("bench_staff", {.staff = true});
    auto member = world.user("bench_member");
    world.exec(
        "insert into user_ (username, email, name) select 'u' || g, 'u' || g || '@example.com', 'User ' || g "
        "from generate_series(1, 2000) g");
    world.exec("insert into team (name, slug) select 'Team ' || g, 'bench-team-' || g from generate_series(1, 1000) g");
    world.exec(
        "insert into team_member (team_id, user_id, role) "
        "select t.id, u.id, case when k = 0 then 'owner' else 'member' end "
        "from team t cross join generate_series(0, 2) k "
        "join user_ u on u.username = 'u' || ((substr(t.slug, 12)::int * 3 + k) % 2000 + 1)");
    world.exec("insert into team_member (team_id, user_id, role) select id, " + std::to_string(member.id.value) +
               ", 'member' from team where substr(slug, 12)::int % 10 = 0");
    world.exec(
        "insert into repo (created_by_id, team_id, name, slug, visibility, default_branch) "
        "select " +
        std::to_string(staff.id.value) +
        ", id, 'Repo of ' || name, 'tools', 'public', 'main' "
        "from team where substr(slug, 12)::int % 2 = 0");
    world.exec("analyze");

    const std::string cookie = webbench::session_cookie(srv, staff);
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"teams, page 1", "/staff/teams"},
        {"teams, page 40 of 25", "/staff/teams?per_page=25&page=40"},
        {"teams, search", "/staff/teams?search=Team+99"},
        {"teams, most members", "/staff/teams?order=-member_count"},
        {"teams of one member", "/staff/teams?member_uuid=" + member.uuid.value.to_string()},
    };
    webbench::run_pages(srv, cookie, pages, "page (1,000 teams)", seconds);
    return 0;
}
