// The list pages of a person's own area over HTTP, against a real voskarn-server and database, each over
// 1,000 rows: the user's teams, one team's members, the user's API tokens and the user's sign-up invites, at
// their first page and at a deep one (page 40 of 25). For 1 and 8 concurrent clients it prints requests per
// second and the p50 and p99 latency.
//
//   VOSKARN_TEST_PG_URL=postgresql://... VOSKARN_TEST_TEMPLATE_DB=voskarn_template bench_web_profile [seconds]
//
// (`bash bench/web/run.sh 10 bench_web_profile` sets both up and runs it.)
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
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.env = {{"VOSKARN_LOG", "error"}}, .tag = "benchprofile"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    auto user = world.user("bench");
    const std::string id = std::to_string(user.id.value);
    // 1,000 teams of the user; the first also holds 1,000 other members. 1,000 tokens and 1,000 invites.
    world.exec("insert into team (name, slug) select 'Team ' || g, 'bench-team-' || g from generate_series(1, 1000) g");
    world.exec("insert into team_member (team_id, user_id, role) select id, " + id + ", 'owner' from team where slug like 'bench-team-%'");
    world.exec(
        "insert into user_ (username, email, name) select 'm' || g, 'm' || g || '@example.com', 'Member ' || g "
        "from generate_series(1, 1000) g");
    world.exec(
        "insert into team_member (team_id, user_id, role) select (select id from team where slug = 'bench-team-1'), id, 'member' "
        "from user_ where username like 'm%'");
    world.exec("insert into api_token (token, name, user_id, expires_at, hint) select md5(g::text) || md5(g::text), 'token ' || g, " + id +
               ", now() + interval '30 days', left(md5(g::text), 6) from generate_series(1, 1000) g");
    world.exec("update site_settings set signups_enabled = true, signups_require_invite = true, signup_invite_creators = 'anyone'");
    world.exec("insert into signup_invite (created_by_id, expires_at, email) select " + id +
               ", now() + interval '1 day', 'guest' || g || '@example.com' from generate_series(1, 1000) g");

    const std::string cookie = webbench::session_cookie(srv, user);
    auto team = world.run(models::team::find_by_slug(world.db(), "bench-team-1"));
    if (!team) {
        std::fprintf(stderr, "no bench team\n");
        return 1;
    }
    const std::string members = "/profile/teams/" + team->uuid.value.to_string() + "/members";

    std::vector<std::pair<std::string, std::string>> pages = {
        {"teams, page 1", "/profile/teams"},
        {"teams, page 40 of 25", "/profile/teams?per_page=25&page_num=40"},
        {"members, page 1", members},
        {"members, page 40 of 25", members + "?per_page=25&page_num=40"},
        {"tokens, page 1", "/profile/tokens"},
        {"tokens, page 40 of 25", "/profile/tokens?per_page=25&page_num=40"},
        {"invites, page 1", "/profile/invites"},
        {"invites, page 40 of 25", "/profile/invites?per_page=25&page_num=40"},
    };
    webbench::run_pages(srv, cookie, pages, "page (1,000 rows)", seconds);
    return 0;
}
