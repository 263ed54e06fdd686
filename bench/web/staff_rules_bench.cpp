// The staff rule lists over HTTP, against a real voskarn-server and database: the branch protections of one
// repository holding 1,000 rules, the sign-up invites over 1,000 invites (of 20 creators, a fifth accepted)
// and the rate-limit rules over 1,000 rules, each at its first page and a deep one (page 40 of 25), the
// invites also searched and filtered. For 1 and 8 concurrent clients it prints requests per second and the
// p50 and p99 latency.
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_web_staff_rules [seconds]
//
// (`bash bench/web/run.sh 10 bench_web_staff_rules` sets both up and runs it.)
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
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.env = {{"VOSKARN_LOG", "error"}}, .tag = "benchstaffrules"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    auto staff = world.user("bench_staff", {.staff = true});
    auto owner = world.user("bench_owner");
    auto repo = world.repo(owner, "bench-rules");
    world.exec("insert into branch_protection (repo_id, branch_pattern, require_num_approvals) select " + std::to_string(repo.id.value) +
               ", 'release/' || lpad(g::text, 4, '0') || '/*', g % 3 from generate_series(1, 1000) g");
    world.exec(
        "insert into user_ (username, email, name) select 'u' || g, 'u' || g || '@example.com', 'User ' || g "
        "from generate_series(1, 220) g");
    world.exec(
        "insert into signup_invite (created_by_id, created_at, expires_at, email) "
        "select (select id from user_ where username = 'u' || (g % 20 + 1)), now() - g * interval '1 minute', "
        "now() + interval '3 days', 'guest' || g || '@example.com' from generate_series(1, 1000) g");
    world.exec(
        "update signup_invite i set status = 'accepted', accepted_at = i.created_at + interval '1 second', "
        "user_id = (select id from user_ where username = 'u' || (20 + i.id % 200)) where i.id % 5 = 0");
    world.exec(
        "insert into rate_limit_setting (scope, max_requests, window_seconds) "
        "select 'bench:' || lpad(g::text, 4, '0'), g, 60 from generate_series(1, 1000) g");

    const std::string cookie = webbench::session_cookie(srv, staff);

    const std::string rules = "/staff/repos/" + repo.uuid.to_string() + "/protections";
    std::vector<std::pair<std::string, std::string>> pages = {
        {"protections, page 1", rules},
        {"protections, page 40 of 25", rules + "?per_page=25&page=40"},
        {"invites, page 1", "/staff/invites"},
        {"invites, page 40 of 25", "/staff/invites?per_page=25&page=40"},
        {"invites, search", "/staff/invites?search=guest99"},
        {"invites, accepted", "/staff/invites?status=accepted&sort=-accepted"},
        {"rate limits, page 1", "/staff/rate-limits"},
        {"rate limits, page 40 of 25", "/staff/rate-limits?per_page=25&page=40"},
    };
    webbench::run_pages(srv, cookie, pages, "page (1,000 rows)", seconds);
    return 0;
}
