// The fork list of a repository over HTTP, against a real voskarn-server and database: 1,000 forks of one
// repository (800 personal, 200 of teams, a fifth of them private, a tenth pending and a tenth failed), beside
// the users and teams that own them. The page shows the newest 100, each only to a viewer who may read it: as
// a visitor, as a member of half the owning teams, and as staff. For 1 and 8 concurrent clients it prints
// requests per second and the p50 and p99 latency.
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_web_forks [seconds]
//
// (`bash bench/web/run.sh 10 bench_web_forks` sets both up and runs it.)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "measure.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

namespace {

void print_visitor_page(const vtest::ServerProcess& srv, const std::string& target, double seconds) {
    vtest::HttpRequest req;
    req.target = target;
    for (int clients : {1, 8}) {
        auto f = webbench::measure(srv.port(), req, clients, seconds);
        std::printf("%-26s %8d %12.1f %10.2f %10.2f %9zu\n", "visitor", clients, f.per_second, f.p50_ms, f.p99_ms, f.failures);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.env = {{"VOSKARN_LOG", "error"}}, .tag = "benchforks"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    auto owner = world.user("upstream");
    auto member = world.user("teammate");
    auto staff = world.user("bench_staff", {.staff = true});
    auto upstream = world.repo(owner, "meadow");
    const std::string up = std::to_string(upstream.id.value);
    world.exec(
        "insert into user_ (username, email, name) select 'f' || g, 'f' || g || '@example.com', "
        "case when g % 7 = 0 then '  ' else 'Forker ' || g end from generate_series(1, 800) g");
    world.exec("insert into team (name, slug) select 'Team ' || g, 'bench-team-' || g from generate_series(1, 200) g");
    world.exec("insert into team_member (team_id, user_id, role) select id, " + std::to_string(member.id.value) +
               ", 'member' from team where slug like 'bench-team-%' and substr(slug, 12)::int % 2 = 0");
    world.exec(
        "insert into repo (created_by_id, name, slug, visibility) select id, 'Meadow', 'meadow', "
        "case when substr(username, 2)::int % 5 = 0 then 'private' else 'public' end from user_ where username ~ '^f[0-9]+$'");
    world.exec("insert into repo (created_by_id, team_id, name, slug, visibility) select " + std::to_string(member.id.value) +
               ", id, 'Meadow', 'meadow', case when substr(slug, 12)::int % 5 = 0 then 'private' else 'public' end "
               "from team where slug like 'bench-team-%'");
    world.exec(
        "insert into repo_fork (repo_id, upstream_repo_id, owner_user_id, owner_team_id, created_by_id, status, created_at) "
        "select r.id, " +
        up +
        ", case when r.team_id is null then r.created_by_id end, r.team_id, r.created_by_id, "
        "case r.id % 10 when 0 then 'failed' when 1 then 'pending' else 'completed' end, now() - r.id * interval '1 minute' "
        "from repo r where r.slug = 'meadow' and r.id <> " +
        up);
    world.exec("update repo set is_active = false where id in (select repo_id from repo_fork where status <> 'completed')");
    world.exec("analyze");

    const std::string target = "/upstream/meadow/forks";
    std::printf("%-26s %8s %12s %10s %10s %9s\n", "fork list (1,000 forks)", "clients", "requests/s", "p50 ms", "p99 ms", "failures");
    print_visitor_page(srv, target, seconds);
    for (const auto* who : {&member, &staff}) {
        const std::string cookie = webbench::session_cookie(srv, *who);
        vtest::HttpRequest req;
        req.target = target;
        req.headers = {{"cookie", cookie}};
        for (int clients : {1, 8}) {
            auto f = webbench::measure(srv.port(), req, clients, seconds);
            std::printf("%-26s %8d %12.1f %10.2f %10.2f %9zu\n", who->username.value.c_str(), clients, f.per_second, f.p50_ms, f.p99_ms,
                        f.failures);
        }
    }
    return 0;
}
