// One skill list of a team over HTTP, against a real voskarn-server and database: the team's 1,000 skills
// (beside 1,000 skills of other owners, so the owner's index has something to tell apart) at their first page,
// a deep page (page 40 of 50) and the largest page of 100. For 1 and 8 concurrent clients it prints requests
// per second and the p50 and p99 latency.
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_web_skills [seconds]
//
// (`bash bench/web/run.sh 10 bench_web_skills` sets both up and runs it.)
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "measure.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.env = {{"VOSKARN_LOG", "error"}}, .tag = "benchskills"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    auto user = world.user("bench");
    const std::string id = std::to_string(user.id.value);
    auto team = world.team("bench-team", {{user, models::TeamMemberRole::Owner}});
    const std::string team_id = std::to_string(team.id.value);
    // Canonical documents of a realistic size (about 2 KiB), which the list never reads.
    const std::string content =
        "'---' || chr(10) || 'name: skill-' || g || chr(10) || 'description: \"Skill ' || g || "
        "' for agents\"' || chr(10) || '---' || chr(10) || chr(10) || repeat('Step of the skill. ', 100)";
    world.exec("insert into skill (team_id, slug, description, content, content_sha256, created_by_id) select " + team_id +
               ", 'skill-' || g, 'Skill ' || g || ' for agents', c, encode(sha256(convert_to(c, 'UTF8')), 'hex'), " + id +
               " from (select g, " + content + " as c from generate_series(1, 1000) g) s");
    world.exec("insert into skill (user_id, slug, description, content, content_sha256, created_by_id) select " + id +
               ", 'own-' || g, 'Own skill ' || g, c, encode(sha256(convert_to(c, 'UTF8')), 'hex'), " + id + " from (select g, " + content +
               " as c from generate_series(1, 1000) g) s");
    world.exec("analyze");

    const std::string cookie = webbench::session_cookie(srv, user);
    const std::string list = "/profile/teams/" + team.uuid.value.to_string() + "/skills";
    std::vector<std::pair<std::string, std::string>> pages = {
        {"team, page 1", list},
        {"team, page 40 of 50", list + "?page=40"},
        {"team, 100 per page", list + "?per_page=100&page=3"},
    };
    webbench::run_pages(srv, cookie, pages, "page (1,000 skills)", seconds);
    return 0;
}
