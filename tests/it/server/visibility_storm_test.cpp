// Writes of every kind racing changes of who may see their repository, against the real server: whichever of a
// write and a change of visibility commits first, the write's event is confined as the change leaves the
// repository. While each repository stands private, no stored event naming it is open, and a staff user in none
// of its teams finds none of its events in a writer's history, over REST or on the history page.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "../shared/web_support.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

namespace {

using apitest::call;

constexpr int kRepos = 3;
constexpr int kWritersPerRepo = 3;
constexpr int kFlipsPerRepo = 40;                       // each a turn to private and back
constexpr auto kStormBound = std::chrono::seconds(40);  // the storm ends at its flips or this, whichever is first

struct Target {
    std::string slug, path;  // path: /api/v1/teams/crew/repos/<slug>
    std::int64_t id = 0;
};

TEST(VisibilityStorm, NoEventOfAPrivateRepositoryIsStoredOpenNorShownToStaffOutsideIt) {
    vtest::World world;
    vtest::ServerProcess srv(
        vtest::ServerProcess::Options{.extra_args = {"--database-max-connections", "12"}, .database_url = world.url(), .tag = "visstorm"});
    world.state().repos_dir = srv.repos_dir();
    const auto alice = world.user("alice");
    const auto sam = world.user("sam", {.staff = true});
    const std::string alice_token = world.token(alice);
    const std::string sam_token = world.token(sam);
    const std::string sam_generation =
        std::to_string(world.count("select session_generation as n from user_ where id = " + std::to_string(sam.id.value)));
    const auto crew = world.team("crew", {{alice, models::TeamMemberRole::Owner}});

    std::vector<Target> targets;
    for (int r = 0; r < kRepos; ++r) {
        const std::string slug = "storm-" + std::to_string(r);
        const auto repo = world.repo(alice, slug, {.team = crew.id});
        const auto thread = world.thread(repo, alice, "weather");
        world.reply(thread, alice, "first");
        for (int w = 0; w < kWritersPerRepo; ++w) world.pull(repo, alice, {.title = "pull " + std::to_string(w)});
        targets.push_back({slug, "/api/v1/teams/crew/repos/" + slug, repo.id.value});
    }

    // Each writer of a repository works its own pull: a title change, a reply, a thread change, a close and a
    // reopen, round after round, until the repository's flips are done.
    std::atomic<int> flipping{kRepos};
    std::atomic<int> writes{0};
    std::mutex failures_lock;
    std::vector<std::string> failures;
    const auto failed = [&](const std::string& what, const vtest::HttpResponse& r) {
        std::scoped_lock hold(failures_lock);
        if (failures.size() < 10) failures.push_back(what + ": " + apitest::outcome(r));
    };
    const auto started = std::chrono::steady_clock::now();
    const auto over = [&] { return flipping.load() == 0 || std::chrono::steady_clock::now() - started > kStormBound; };
    std::vector<std::thread> threads;
    for (const auto& t : targets)
        for (int w = 0; w < kWritersPerRepo; ++w)
            threads.emplace_back([&, t, w] {
                const std::string pull = t.path + "/pulls/" + std::to_string(w + 1);
                for (int round = 0; !over(); ++round) {
                    const std::string n = std::to_string(round);
                    const std::pair<std::string, vtest::HttpResponse> done[] = {
                        {"pull update", call(srv, "PUT", pull, alice_token, R"({"title":"pull )" + std::to_string(w) + " " + n + R"("})")},
                        {"reply create",
                         call(srv, "POST", t.path + "/threads/1/replies", alice_token, R"({"kind":"comment","body":"r )" + n + R"("})")},
                        {"thread update", call(srv, "PATCH", t.path + "/threads/1", alice_token, R"({"title":"weather )" + n + R"("})")},
                        {"pull close", call(srv, "PUT", pull + "/status", alice_token, R"({"status":"closed"})")},
                        {"pull reopen", call(srv, "PUT", pull + "/status", alice_token, R"({"status":"open"})")},
                    };
                    for (const auto& [what, r] : done) {
                        if (r.status >= 300) failed(what, r);
                        else ++writes;
                    }
                }
            });

    // While a repository stands private (only its flipper changes it), after its writers in flight have had the
    // time to commit: the events naming it, its threads or its pulls that are stored open, and what staff sees.
    std::mutex seen_lock;
    std::vector<std::string> open_while_private;
    std::set<std::int64_t> shown_to_staff;
    std::atomic<int> staff_pages{0};
    const std::regex page_event("id=\"event-(\\d+)\"");
    for (const auto& t : targets)
        threads.emplace_back([&, t] {
            webtest::Browser staff_page(srv);
            staff_page.set_session({{"user_uuid", sam.uuid.value.to_string()}, {"session_generation", sam_generation}});
            const std::string id = std::to_string(t.id);
            for (int flip = 0; flip < kFlipsPerRepo && std::chrono::steady_clock::now() - started < kStormBound; ++flip) {
                if (auto r = call(srv, "PUT", t.path, alice_token, R"({"visibility":"private"})"); r.status != 200) failed("to private", r);
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                // "<count> <kinds>" of the open ones, "0 " when there are none.
                const auto open = apitest::sql(
                    srv,
                    "select count(*) || ' ' || coalesce(string_agg(distinct kind, ','), '') from event where confined_by is null "
                    "and exists (select from unnest(scopes) as s "
                    "where s = 'repo:" +
                        id + "' or s like 'pull:" + id + "/%' or s like 'thread:" + id + "/%')");
                if (open != "0 ") {
                    std::scoped_lock hold(seen_lock);
                    open_while_private.push_back(t.slug + ": " + open + " open at flip " + std::to_string(flip));
                }
                if (flip % 4 == 0) {
                    // Staff's history and page of alice while this repository is private: ids of its events are
                    // collected, to be matched against the repository's events afterwards.
                    auto rest = call(srv, "GET", "/api/v1/users/alice/history?per_page=100", sam_token);
                    auto page = staff_page.get("/alice/history");
                    ++staff_pages;
                    std::set<std::int64_t> ids;
                    if (rest.status == 200) {
                        const auto answer = apitest::json(rest);
                        for (const auto& e : answer.at("results").as_array())
                            for (const auto& s : e.at("scopes").as_array())
                                if (std::string(s.as_string()).find("crew/" + t.slug) != std::string::npos)
                                    ids.insert(e.at("id").as_int64());
                    } else {
                        failed("staff history", rest);
                    }
                    if (page.status == 200) {
                        for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), page_event); it != std::sregex_iterator();
                             ++it)
                            ids.insert(std::stoll((*it)[1]));
                    } else {
                        failed("staff history page", page);
                    }
                    // The page's ids are of every repository: only those naming this one count.
                    std::string list;
                    for (auto e : ids) list += (list.empty() ? "" : ",") + std::to_string(e);
                    if (!list.empty()) {
                        const auto here =
                            std::stoll(apitest::sql(srv, "select count(*) from event where id in (" + list +
                                                             ") and exists (select from unnest(scopes) as s "
                                                             "where s = 'repo:" +
                                                             id + "' or s like 'pull:" + id + "/%' or s like 'thread:" + id + "/%')"));
                        if (here > 0) {
                            std::scoped_lock hold(seen_lock);
                            shown_to_staff.insert(t.id * 1000 + flip);
                        }
                    }
                }
                if (auto r = call(srv, "PUT", t.path, alice_token, R"({"visibility":"public"})"); r.status != 200) failed("to public", r);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            --flipping;
        });
    for (auto& th : threads) th.join();

    EXPECT_TRUE(failures.empty()) << failures.front() << " (and " << failures.size() - 1 << " more)\n" << srv.output();
    EXPECT_GT(writes.load(), 300) << "too few writes raced the flips to tell anything";
    EXPECT_GT(staff_pages.load(), 0);
    std::string open_list;
    for (const auto& o : open_while_private) open_list += o + "\n";
    EXPECT_TRUE(open_while_private.empty()) << open_list;
    EXPECT_TRUE(shown_to_staff.empty()) << shown_to_staff.size() << " of staff's looks showed a private repository's events";

    // Every repository private at last: every event naming one is confined, and staff outside the team sees none
    // of them, however the storm left them.
    for (const auto& t : targets) ASSERT_EQ(call(srv, "PUT", t.path, alice_token, R"({"visibility":"private"})").status, 200);
    EXPECT_EQ(world.count("select count(*)::bigint as n from event where confined_by is null and exists (select from unnest(scopes) as s "
                          "where s similar to '(repo|pull|thread):[0-9]+%')"),
              0);
    auto rest = call(srv, "GET", "/api/v1/users/alice/history?per_page=100", sam_token);
    ASSERT_EQ(rest.status, 200) << rest.body;
    const auto answer = apitest::json(rest);
    for (const auto& e : answer.at("results").as_array())
        for (const auto& s : e.at("scopes").as_array()) EXPECT_EQ(std::string(s.as_string()).find("crew/storm-"), std::string::npos) << s;
    webtest::Browser staff_page(srv);
    staff_page.set_session({{"user_uuid", sam.uuid.value.to_string()}, {"session_generation", sam_generation}});
    auto page = staff_page.get("/alice/history");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("storm-"), std::string::npos);
    // A member still sees them, so the checks above are not empty by a history that shows nothing.
    auto member = call(srv, "GET", "/api/v1/users/alice/history?per_page=5", alice_token);
    ASSERT_EQ(member.status, 200);
    EXPECT_EQ(apitest::json(member).at("results").as_array().size(), 5u);
}

}  // namespace
