// A change of who may see a repository holds the repository's row no longer than its own statement: its events are
// judged again after its commit. While that judgement is kept busy (here by one of the repository's event rows
// held outside the server, as a long history keeps it busy), no other write of the repository waits behind it, and
// once the row is let go every event is stored as the change left the repository.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "../shared/api_fixture.hpp"
#include "pg/pool.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

namespace {

using apitest::call;

TEST(VisibilityChange, OtherWritesOfTheRepositoryAnswerWhileItsEventsAreJudged) {
    vtest::World world;
    // Connections to spare: the judgement waiting on the held row keeps one.
    vtest::ServerProcess srv(
        vtest::ServerProcess::Options{.extra_args = {"--database-max-connections", "4"}, .database_url = world.url(), .tag = "vischange"});
    world.state().repos_dir = srv.repos_dir();
    const auto alice = world.user("alice");
    const std::string token = world.token(alice);
    const auto notes = world.repo(alice, "notes");
    const std::string id = std::to_string(notes.id.value);
    const std::string path = "/api/v1/users/alice/repos/notes";
    world.exec("insert into event (kind, actor_user_id, scopes, summary) select 'repo-branch-pushed', " + std::to_string(alice.id.value) +
               ", array['repo:" + id + "'], '{}'::jsonb from generate_series(1, 6000)");
    const std::string naming = "exists (select from unnest(scopes) as s where s = 'repo:" + id + "')";

    // Its newest event held outside the server: past the first span of ids, which the change judges itself.
    auto pool = world.new_pool(1);
    auto tx = world.run(pg::Executor(pool).begin());
    ASSERT_TRUE(tx.has_value());
    pg::Executor held(*tx);
    ASSERT_TRUE(world.run(held.execute("-- no parameters\nselect 1 from event where " + naming + " order by id desc limit 1 for update")));
    auto me = world.run(held.query_one("-- no parameters\nselect pg_backend_pid()::bigint as pid"));
    ASSERT_TRUE(me.has_value());
    const std::string holder = std::to_string(me->get<std::int64_t>("pid"));
    const auto waiting_on = [&](const std::string& blockers) {
        return world.count("select count(*) as n from pg_stat_activity where pg_blocking_pids(pid) && (" + blockers + ")");
    };
    const std::string blocked_by_holder = "select array_agg(pid) from pg_stat_activity where " + holder + " = any(pg_blocking_pids(pid))";

    auto change = std::async(std::launch::async, [&] { return call(srv, "PUT", path, token, R"({"visibility":"private"})"); });
    // The judgement of the events reaches the held row (a bound for a stalled server, not a deadline of the test).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waiting_on("array[" + holder + "]") == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(waiting_on("array[" + holder + "]"), 0) << "the change never reached the held event";

    // Other writes of the repository meanwhile: each answers, and none is ever seen waiting behind what waits
    // on the held row.
    const std::pair<const char*, std::function<vtest::HttpResponse()>> writes[] = {
        {"description edit", [&] { return call(srv, "PUT", path, token, R"({"description":"while judged"})"); }},
        {"thread create", [&] { return call(srv, "POST", path + "/threads", token, R"({"title":"while judged","body":""})"); }},
    };
    for (const auto& [what, write] : writes) {
        auto answer = std::async(std::launch::async, write);
        bool behind = false;
        while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            if (waiting_on(blocked_by_holder) > 0) {
                behind = true;
                break;
            }
        EXPECT_FALSE(behind) << what << " waits behind the change";
        if (behind) break;
        const auto r = answer.get();
        EXPECT_LT(r.status, 300) << what << ": " << r.status << " " << r.body;
    }

    ASSERT_TRUE(world.run(tx->rollback()).has_value());
    const auto changed = change.get();
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(world.count("select count(*) as n from event where confined_by is null and " + naming), 0);
}

}  // namespace
