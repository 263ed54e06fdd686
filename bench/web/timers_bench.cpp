// One timer list over HTTP, against a real voskarn-server and database: a team repository's 1,000 timers
// (beside 20,000 timers of other owners, so the list must find its owner's rows rather than read the table),
// at their first page, a deep page (page 40 of 50 at 20 a page) and a full page of 100, on the profile surface
// and on the staff one; and a person's own 1,000 timers. For 1 and 8 concurrent clients it prints requests
// per second and the p50 and p99 latency.
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_web_timers [seconds]
//
// (`bash bench/web/run.sh 10 bench_web_timers` sets both up and runs it.)
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "measure.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.env = {{"VOSKARN_LOG", "error"}}, .tag = "benchtimers"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    auto user = world.user("bench", {.staff = true});
    const std::string id = std::to_string(user.id.value);
    auto team = world.team("bench-team", {{user, models::TeamMemberRole::Owner}});
    auto repo = world.repo(user, "clock", {.team = team.id});
    auto other = world.repo(user, "other", {.team = team.id});
    const std::string repo_id = std::to_string(repo.id.value);
    // Every kind of schedule and status, next runs spread over a month, some without one.
    const std::string columns =
        "'Timer ' || g || ' of the release train', "
        "case when g % 3 = 0 then 'once' else 'interval' end, "
        "case when g % 3 = 0 then now() + g * interval '40 minutes' end, "
        "case when g % 3 = 1 then 3600 * (1 + g % 5) end, "
        "case when g % 3 = 2 then time '09:30' end, "
        "case when g % 3 = 2 then array[1, 3, 5]::smallint[] end, "
        "case when g % 3 = 2 then 'Europe/Berlin' else 'UTC' end, "
        "case when g % 10 = 0 then 'paused' when g % 17 = 0 then 'completed' else 'active' end, "
        "case when g % 17 = 0 then null else now() + g * interval '40 minutes' end";
    const std::string insert =
        "insert into timer (created_by_id, team_id, repo_id, message, schedule_kind, run_at, every_seconds, time_of_day, days_of_week, "
        "timezone, status, next_run_at) select " +
        id + ", ";
    world.exec(insert + "null, " + repo_id + ", " + columns + " from generate_series(1, 1000) g");
    world.exec(insert + "null, null, " + columns + " from generate_series(1, 1000) g");
    world.exec(insert + "null, " + std::to_string(other.id.value) + ", " + columns + " from generate_series(1, 20000) g");
    world.exec("analyze");

    const std::string cookie = webbench::session_cookie(srv, user);
    const std::string profile = "/profile/teams/" + team.uuid.value.to_string() + "/repos/" + repo.uuid.to_string() + "/timers";
    const std::string staff = "/staff/repos/" + repo.uuid.to_string() + "/timers";
    std::vector<std::pair<std::string, std::string>> pages = {
        {"repository, page 1", profile},
        {"repository, page 40 of 50", profile + "?page=40"},
        {"repository, 100 a page", profile + "?per_page=100"},
        {"staff, page 1", staff},
        {"own, page 1", "/profile/timers"},
        {"own, page 40 of 50", "/profile/timers?page=40"},
    };
    webbench::run_pages(srv, cookie, pages, "page (1,000 timers)", seconds);
    return 0;
}
