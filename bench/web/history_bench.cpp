// What one page of a user's history and of a home feed costs as the user's history grows: user "alice" acts in
// pulls and threads spread over many repositories (personal ones, those of a team "crew" that "bob" is in, and
// those of a team "solo" that bob is not in; a fifth of them private, a seventh of the pulls private), one event
// with its own pull or thread scope each, and an activity update every tenth event. At 100, 1,000 and 10,000
// distinct scopes it prints the p50 and p99 of one client asking, over the server's default pool of one
// database connection, for
//   GET /api/v1/users/alice/history?per_page=5   anonymously, as bob (a token) and as carl, staff in no team, whose
//                                                page also reads the confined events that name carl (none here)
//   GET /alice/history                           anonymously and as bob (a session)
//   GET /                                        alice's home feed, and bob's
// A page's cost should stay flat as the history grows.
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_web_history [seconds]
//
// (`bash bench/web/run.sh 2 bench_web_history` sets both up and runs it, two seconds a case.)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "measure.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.env = {{"VOSKARN_LOG", "error"}}, .tag = "benchhistory"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    auto alice = world.user("alice");
    auto bob = world.user("bob");
    auto carl = world.user("carl", {.staff = true});
    auto crew = world.team("crew", {{alice, models::TeamMemberRole::Member}, {bob, models::TeamMemberRole::Member}});
    auto solo = world.team("solo", {{alice, models::TeamMemberRole::Owner}});
    const std::string a = std::to_string(alice.id.value);
    const std::string crew_id = std::to_string(crew.id.value);
    const std::string solo_id = std::to_string(solo.id.value);

    // 300 repositories: a third personal, a third of crew, a third of solo; every fifth private.
    world.exec(
        "insert into repo (created_by_id, team_id, name, slug, visibility, default_branch) "
        "select " +
        a + ", case g % 3 when 1 then " + crew_id + " when 2 then " + solo_id +
        " end, "
        "'Repo ' || g, 'repo-' || g, case when g % 5 = 0 then 'private' else 'public' end, 'main' "
        "from generate_series(1, 300) g");
    world.exec(
        "create table bench_repo as select row_number() over (order by id) - 1 as k, id from repo "
        "where created_by_id = " +
        a);

    const std::string bob_token = world.token(bob);
    const std::string carl_token = world.token(carl);
    const std::string alice_cookie = webbench::session_cookie(srv, alice);
    const std::string bob_cookie = webbench::session_cookie(srv, bob);

    // Adds pulls and threads numbered from..to (half each, alternating), one event each.
    auto grow = [&](int from, int to) {
        const std::string range = std::to_string(from) + ", " + std::to_string(to);
        world.exec(
            "insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, "
            "created_by_id, visibility) "
            "select r.id, 'main', r.id, 'topic-' || g, g, 'Pull ' || g, " +
            a +
            ", "
            "case when g % 7 = 0 then 'private' else 'public' end "
            "from generate_series(" +
            range + ") g join bench_repo r on r.k = (g / 2) % 300 where g % 2 = 0");
        world.exec(
            "insert into repo_thread (repo_id, number, title, created_by_id) "
            "select r.id, g, 'Thread ' || g, " +
            a +
            " "
            "from generate_series(" +
            range + ") g join bench_repo r on r.k = (g / 2) % 300 where g % 2 = 1");
        world.exec(
            "insert into event (kind, actor_user_id, scopes, summary) "
            "select 'user-mention', " +
            a +
            ", "
            "case when g % 2 = 0 then array['pull:' || r.id || '/' || p.id, 'repo:' || r.id, 'user:" +
            a +
            "'] "
            "else array['repo:' || r.id, 'thread:' || r.id || '/' || t.id, 'user:" +
            a +
            "'] end, "
            "jsonb_build_object('mention_kind', 'ping', 'body', 'event ' || g, 'actor_username', 'alice', "
            "'mentioned_username', 'alice') "
            "from generate_series(" +
            range +
            ") g join bench_repo r on r.k = (g / 2) % 300 "
            "left join repo_pull p on g % 2 = 0 and p.target_repo_id = r.id and p.number = g "
            "left join repo_thread t on g % 2 = 1 and t.repo_id = r.id and t.number = g "
            "order by g");
        world.exec(
            "insert into event (kind, actor_user_id, scopes, summary) "
            "select 'user-activity-updated', " +
            a + ", array['user:" + a +
            "'], "
            "jsonb_build_object('activity', 'step ' || g) from generate_series(" +
            range + ") g where g % 10 = 0");
        world.exec("analyze");
    };

    struct Case {
        std::string name, target, header, value;
    };
    const std::vector<Case> cases = {
        {"api history, anonymous", "/api/v1/users/alice/history?per_page=5", "", ""},
        {"api history, bob", "/api/v1/users/alice/history?per_page=5", "authorization", "Bearer " + bob_token},
        {"api history, carl", "/api/v1/users/alice/history?per_page=5", "authorization", "Bearer " + carl_token},
        {"web history, anonymous", "/alice/history", "", ""},
        {"web history, bob", "/alice/history", "cookie", bob_cookie},
        {"home feed, alice", "/", "cookie", alice_cookie},
        {"home feed, bob", "/", "cookie", bob_cookie},
    };
    std::printf("load before: %s\n", webbench::load_average().c_str());
    std::printf("%-24s %8s %10s %10s %10s %9s\n", "page", "scopes", "requests", "p50 ms", "p99 ms", "failures");
    int have = 0;
    for (int scopes : {100, 1000, 10000}) {
        grow(have + 1, scopes);
        have = scopes;
        for (const auto& c : cases) {
            vtest::HttpRequest req;
            req.target = c.target;
            if (!c.header.empty()) req.headers = {{c.header, c.value}};
            auto first = vtest::http_request(srv.port(), req);
            if (first.status != 200) {
                std::fprintf(stderr, "%s: status %d\n%s\n", c.name.c_str(), first.status, first.body.c_str());
                return 1;
            }
            auto f = webbench::measure(srv.port(), req, 1, seconds);
            std::printf("%-24s %8d %10.0f %10.2f %10.2f %9zu\n", c.name.c_str(), scopes, f.per_second * seconds, f.p50_ms, f.p99_ms,
                        f.failures);
        }
    }
    std::printf("load after: %s\n", webbench::load_average().c_str());
    return 0;
}
