/*
 * Drives database coroutines from plain gtest bodies and builds the rows they work on. with_state
 * goes through run, which spins a private io_context; on it state_for opens a small pool on the
 * suite's database and hands the body an AppState. Inside the body the row helpers are awaited in
 * dependency order: a user first, then a repository with that creator, then pulls or threads in
 * it. They unwrap store results through must, which records a test failure with the error text.
 * The database URL is one static string that SetUpTestSuite fills before the suite's first test.
 */
#pragma once
// Shared fixture of the event suites: a fresh database per test process, an AppState over it with the real
// templates directory, and helpers that create users, teams, repositories, pulls and threads through the
// stores.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/state.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"
#include "db/repo_thread.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"
#include "tmpl/environment.hpp"
#include "vtest/test_db.hpp"

namespace evtest {

using boost::asio::awaitable;

// Runs one coroutine to completion on a fresh io_context; `make(io)` builds it.
template <class Make>
auto run(Make&& make) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, make(io), boost::asio::use_future);
    // The coroutine advances only inside this call, so get() has to follow it; the other way round
    // this thread would wait for work that it alone can run. get() then yields the result or
    // rethrows the coroutine's exception.
    io.run();
    return fut.get();
}

// Captures warnings written through the default logger while it lives.
class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l %v");
        // The default logger is process-wide, so nested captures must end in reverse order of
        // creation or the wrong logger is put back.
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
    }
    // The sink writes into out_ by reference, so the old logger returns here, before the members
    // are destroyed.
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

class EventsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without a cluster URL url_ stays empty and no database is made. Otherwise the tests of a
        // suite share one database, and rows committed by one test are still there for the next.
        if (vtest::cluster_url().empty()) return;
        url_ = vtest::fresh_database("events");
    }
    void SetUp() override { VTEST_REQUIRE_PG(); }

    // An AppState on `io` whose templates come from the source tree.
    static core::state::AppState state_for(boost::asio::io_context& io, const std::string& templates_dir = "") {
        pg::PoolOptions o;
        o.url = url_;
        o.max_connections = 2;
        auto pool = *pg::Pool::create(io.get_executor(), o);
        auto st = core::state::AppState::create(pool);
        auto env = std::make_shared<tmpl::Environment>();
        env->set_loader(tmpl::path_loader(templates_dir.empty() ? std::string(VOSKARN_SOURCE_DIR) + "/templates"
                                                                : templates_dir));
        st.templates = env;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one; must has the same limit.
        EXPECT_TRUE(st.set_base_url("https://forge.example/app/"));
        return st;
    }

    // Runs `body(state)` with a fresh state.
    template <class Body>
    static auto with_state(Body body) {
        // A coroutine's return type cannot be deduced, so the lambda spells it out as whatever
        // awaitable the body returns. The state lives in the coroutine frame, which keeps it
        // within the lifetime of the io_context its pool runs on.
        return run([&](boost::asio::io_context& io) -> decltype(body(std::declval<core::state::AppState&>())) {
            auto st = state_for(io);
            co_return co_await body(st);
        });
    }

    template <class T>
    static T must(models::DbResult<T> r, const char* what) {
        EXPECT_TRUE(r) << what << ": " << r.error().debug();
        return std::move(*r);
    }

    static awaitable<models::User> user(pg::Executor db, const std::string& name) {
        co_return must(co_await models::user::create(db, name, name + "@example.com", name, false), "user");
    }
    static awaitable<models::Team> team(pg::Executor db, const std::string& slug) {
        co_return must(co_await models::team::create(db, slug, slug), "team");
    }
    static awaitable<models::Team> inactive_team(pg::Executor db, const std::string& slug) {
        auto t = co_await team(db, slug);
        models::TeamChanges off{.is_active = false};
        co_return must(co_await models::team::update(db, t, off), "deactivate team");
    }
    static awaitable<void> member(pg::Executor db, const models::Team& t, const models::User& u,
                                  models::TeamMemberRole role = models::TeamMemberRole::Member) {
        must(co_await models::team::add_member(db, t, u.id, role), "member");
    }
    static awaitable<models::Repo> repo(pg::Executor db, const models::User& creator, const std::string& slug,
                                        std::optional<models::TeamId> team = std::nullopt) {
        models::NewRepo r{.created_by_id = creator.id, .team_id = team, .name = slug, .slug = slug};
        co_return must(co_await models::repo::create(db, r), "repo");
    }
    static awaitable<models::RepoPull> pull(pg::Executor db, const models::Repo& repo, const models::User& creator,
                                            models::RepoPullVisibility vis = models::RepoPullVisibility::Public) {
        // The store call takes a transaction, and the row is visible to other connections only
        // after the commit, so the helper commits before it returns the pull. thread follows the
        // same steps.
        auto tx = co_await db.begin();
        models::NewRepoPull p{.target_repo_id = repo.id,
                              .target_ref = "main",
                              .source_repo_id = repo.id,
                              .source_ref = "feature",
                              .title = "Add things",
                              .body = "",
                              .created_by_id = creator.id,
                              .visibility = vis};
        auto made = must(co_await models::repo_pull::create(*tx, p), "pull");
        EXPECT_TRUE(co_await tx->commit());
        co_return made;
    }
    static awaitable<models::RepoThread> thread(pg::Executor db, const models::Repo& repo, const models::User& creator,
                                                const std::string& title = "Broken build") {
        auto tx = co_await db.begin();
        models::NewRepoThread t{.repo_id = repo.id, .title = title, .body = "", .created_by_id = creator.id};
        auto made = must(co_await models::repo_thread::create(*tx, t), "thread");
        EXPECT_TRUE(co_await tx->commit());
        co_return made;
    }

    static std::string url_;
};
// Inline gives the several test sources that include this header one shared definition.
inline std::string EventsTest::url_;

}  // namespace evtest
