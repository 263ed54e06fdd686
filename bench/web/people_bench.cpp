// The public pages of people and teams over HTTP, against a real voskarn-server and database: a user's history
// over 1,000 events of that user (a quarter on a private team repository, a quarter on a public one, the rest
// activity updates), read by a visitor and by a teammate, at its first page and at one deep in the past; and
// the user's page over 1,000 personal repositories and the team's page over 1,000 team repositories, at their
// first page and at page 40 of 25. For 1 and 8 concurrent clients it prints requests per second and the p50
// and p99 latency.
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_web_people [seconds]
//
// (`bash bench/web/run.sh 10 bench_web_people` sets both up and runs it.)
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
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.env = {{"VOSKARN_LOG", "error"}}, .tag = "benchpeople"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    auto actor = world.user("bench_actor");
    auto mate = world.user("bench_mate");
    auto team = world.team("bench-crew", {{actor, models::TeamMemberRole::Owner}, {mate, models::TeamMemberRole::Member}});
    auto open = world.repo(actor, "bench-open");
    auto secret = world.repo(actor, "bench-secret", {.team = team.id, .visibility = models::RepoVisibility::Private});
    const std::string actor_id = std::to_string(actor.id.value);
    world.exec(
        "insert into event (kind, actor_user_id, scopes, summary, created_at) "
        "select case when g % 4 < 2 then 'user-mention' else 'user-activity-updated' end, " +
        actor_id +
        ", "
        "case g % 4 when 0 then array['repo:" +
        std::to_string(secret.id.value) +
        "'] "
        "when 1 then array['repo:" +
        std::to_string(open.id.value) + "'] else array['user:" + actor_id +
        "'] end, "
        "jsonb_build_object('mention_kind', 'ping', 'body', 'event ' || g, 'actor_username', 'bench_actor', "
        "'mentioned_username', 'bench_actor', 'activity', 'working on ' || g), "
        "now() - make_interval(hours => 1000 - g) from generate_series(1, 1000) g");
    world.exec(
        "insert into repo (created_by_id, team_id, name, slug, visibility, default_branch) "
        "select " +
        actor_id + ", case when g > 1000 then " + std::to_string(team.id.value) +
        " end, "
        "'Repo ' || g, 'repo-' || g, case when g % 5 = 0 then 'private' else 'public' end, 'main' "
        "from generate_series(1, 2000) g");
    const auto deep = world.count("select id as n from event where actor_user_id = " + actor_id + " order by id limit 1 offset 200");

    const std::string cookie = webbench::session_cookie(srv, mate);

    struct Case {
        std::string name, target;
        bool signed_in;
    };
    const std::string older = "/bench_actor/history?before_id=" + std::to_string(deep);
    const std::vector<Case> pages = {
        {"history, visitor", "/bench_actor/history", false},
        {"history, teammate", "/bench_actor/history", true},
        {"history deep, visitor", older, false},
        {"history deep, teammate", older, true},
        {"user page, page 1", "/bench_actor", true},
        {"user page, page 40 of 25", "/bench_actor?per_page=25&page=40", true},
        {"team page, page 1", "/teams/bench-crew", true},
        {"team page, page 40 of 25", "/teams/bench-crew?per_page=25&page=40", true},
    };
    std::printf("%-26s %8s %12s %10s %10s %9s\n", "page (1,000 rows)", "clients", "requests/s", "p50 ms", "p99 ms", "failures");
    for (const auto& c : pages) {
        vtest::HttpRequest req;
        req.target = c.target;
        if (c.signed_in) req.headers = {{"cookie", cookie}};
        for (int clients : {1, 8}) {
            auto f = webbench::measure(srv.port(), req, clients, seconds);
            std::printf("%-26s %8d %12.1f %10.2f %10.2f %9zu\n", c.name.c_str(), clients, f.per_second, f.p50_ms, f.p99_ms, f.failures);
        }
    }
    return 0;
}
