#pragma once
// What the history benchmarks share: the builds named to measure beside this one, the readers and the small
// site's data. The data are written in SQL alone, so an older schema takes them as well.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../web/measure.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

namespace historybench {

// A server build to measure: its program (empty: this tree's) and the template its databases are copied from.
struct Build {
    std::string name, program, template_db;
};

// This build, then those of VOSKARN_BENCH_BUILDS="name=<voskarn-server>:<template database> ...".
inline std::vector<Build> builds_to_measure() {
    const char* own_template = std::getenv("VOSKARN_TEST_TEMPLATE_DB");
    std::vector<Build> builds{{"this build", "", own_template ? own_template : "voskarn_template"}};
    const char* named = std::getenv("VOSKARN_BENCH_BUILDS");
    if (!named) return builds;
    std::istringstream words(named);
    std::string word;
    while (words >> word) {
        const auto eq = word.find('='), colon = word.rfind(':');
        if (eq == std::string::npos || colon == std::string::npos || colon < eq) {
            std::fprintf(stderr, "VOSKARN_BENCH_BUILDS: %s is not name=server:template\n", word.c_str());
            std::exit(2);
        }
        builds.push_back({word.substr(0, eq), word.substr(eq + 1, colon - eq - 1), word.substr(colon + 1)});
    }
    return builds;
}

// A server of `build` over a fresh database copied from the build's own template.
inline std::unique_ptr<vtest::ServerProcess> start_server(const Build& build, std::string tag) {
    setenv("VOSKARN_TEST_TEMPLATE_DB", build.template_db.c_str(), 1);
    vtest::ServerProcess::Options options{.env = {{"VOSKARN_LOG", "error"}}, .tag = std::move(tag)};
    options.program = build.program;
    return std::make_unique<vtest::ServerProcess>(std::move(options));
}

// The readers of every shape, each beside the name its cases carry, and "eve"; "crew" holds dana (owner) and fay.
inline std::vector<std::pair<std::string, models::User>> add_people(vtest::World& world) {
    std::vector<std::pair<std::string, models::User>> readers = {{"bob", world.user("bob")},
                                                                 {"fay", world.user("fay")},
                                                                 {"dana", world.user("dana")},
                                                                 {"staff", world.user("sam", {.staff = true})}};
    world.user("eve");
    world.exec("insert into team (name, slug) values ('Crew', 'crew')");
    world.exec(
        "insert into team_member (team_id, user_id, role) select team.id, user_.id, case user_.username when 'dana' then 'owner' "
        "else 'member' end from team, user_ where team.slug = 'crew' and user_.username in ('dana', 'fay')");
    return readers;
}

inline const std::string kDana = "(select id from user_ where username = 'dana')";
inline const std::string kCrew = "(select id from team where slug = 'crew')";

// Dana owns 16 repositories (9 personal public, 4 personal private, 3 of crew, one of them private) and acts in
// 1,200 of the site's 1,733 events; bob and fay own one repository each and act in the others.
inline void fill_small(vtest::World& world) {
    world.exec("insert into repo (created_by_id, team_id, name, slug, visibility, default_branch) select " + kDana +
               ", case when g > 13 then " + kCrew +
               " end, 'Dana ' || g, 'dana-' || g, case when g in (10, 11, 12, 13, 16) then 'private' "
               "else 'public' end, 'main' from generate_series(1, 16) g");
    world.exec(
        "insert into repo (created_by_id, name, slug, visibility, default_branch) select id, 'Own', 'own', 'public', 'main' "
        "from user_ where username in ('bob', 'fay')");
    // Every tenth of dana's events is an activity update naming only her.
    world.exec(
        "insert into event (kind, actor_user_id, scopes, summary) select case when g % 10 = 0 then 'user-activity-updated' "
        "else 'user-mention' end, " +
        kDana + ", case when g % 10 = 0 then array['user:' || " + kDana +
        "] else array['repo:' || (select min(id) from repo) + g % 16, 'user:' || " + kDana +
        "] end, '{}'::jsonb from generate_series(1, 1200) g");
    world.exec(
        "insert into event (kind, actor_user_id, scopes, summary) select 'user-mention', repo.created_by_id, array['repo:' || "
        "repo.id, 'user:' || repo.created_by_id], '{}'::jsonb from generate_series(1, 533) g join repo on repo.slug = 'own' and "
        "repo.created_by_id = (select id from user_ where username = case when g % 2 = 0 then 'bob' else 'fay' end)");
}

// Dana's history through REST and the web for an anonymous reader and for each of `readers`.
inline std::vector<webbench::Case> history_cases(const vtest::ServerProcess& srv, vtest::World& world,
                                                 const std::vector<std::pair<std::string, models::User>>& readers) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const std::string api = "/api/v1/users/dana/history?per_page=5";
    std::vector<webbench::Case> cases = {{"api history, anonymous", {.target = api}},
                                         {"web history, anonymous", {.target = "/dana/history"}}};
    for (const auto& [reader, who] : readers) {
        cases.push_back({"api history, " + reader, {.target = api, .headers = Headers{{"authorization", "Bearer " + world.token(who)}}}});
        cases.push_back(
            {"web history, " + reader, {.target = "/dana/history", .headers = Headers{{"cookie", webbench::session_cookie(srv, who)}}}});
    }
    return cases;
}

}  // namespace historybench
