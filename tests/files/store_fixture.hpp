#pragma once
// The database fixture of the upload, attachment, rate-limit and skill suites: one migrated database per test
// process, an AppState over a pool of it with a fresh uploads directory per test, rows made through the
// stores (users, teams, repositories, threads, replies, pulls, reviews), and store coroutines run from the
// test body.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"
#include "db/repo_thread.hpp"
#include "db/repo_thread_reply.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"
#include "vtest/test_db.hpp"

namespace store_test {

inline boost::asio::awaitable<bool> done_after(boost::asio::awaitable<void> work) {
    co_await std::move(work);
    co_return true;
}

template <class T>
boost::asio::awaitable<void> store_into(std::shared_ptr<std::optional<T>> slot, boost::asio::awaitable<T> work) {
    slot->emplace(co_await std::move(work));
}

class StoreDb : public ::testing::Test {
protected:
    void SetUp() override {
        VTEST_REQUIRE_PG();
        if (url().empty()) url() = vtest::fresh_database("uploads_limits_skills");
        pg::PoolOptions options;
        options.url = url();
        options.max_connections = 24;
        options.acquire_timeout = std::chrono::seconds(20);
        pool_ = *pg::Pool::create(io_.get_executor(), options);
        state_ = core::state::AppState::create(pool_);
        std::string pattern = (std::filesystem::temp_directory_path() / "voskarn-uploads-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        state_.uploads_dir = dir_ / "uploads";
    }

    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    static std::string& url() {
        static std::string u;
        return u;
    }

    template <class T>
    struct Pending {
        std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
        std::shared_ptr<std::exception_ptr> failure = std::make_shared<std::exception_ptr>();
        bool ready() const { return value->has_value() || *failure; }
    };

    template <class T>
    Pending<T> spawn(boost::asio::awaitable<T> work) {
        Pending<T> p;
        boost::asio::co_spawn(io_, store_into(p.value, std::move(work)),
                              [failure = p.failure](std::exception_ptr e) { *failure = e; });
        return p;
    }

    template <class T>
    T settle(Pending<T> p) {
        while (!p.ready()) {
            io_.restart();
            io_.run_one_for(std::chrono::milliseconds(50));
        }
        if (*p.failure) std::rethrow_exception(*p.failure);
        return std::move(**p.value);
    }

    template <class T>
    T wait(boost::asio::awaitable<T> work) {
        return settle(spawn(std::move(work)));
    }

    void wait(boost::asio::awaitable<void> work) { wait(done_after(std::move(work))); }

    template <class T, class E>
    static T must(std::expected<T, E> r) {
        if (!r) {
            if constexpr (requires { r.error().message(); }) throw std::runtime_error(std::string(r.error().message()));
            else if constexpr (requires { r.error().message; }) throw std::runtime_error(r.error().message);
            else throw std::runtime_error("required value missing");
        }
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    pg::Executor db() { return pg::Executor(pool_); }

    void exec(const std::string& sql) {
        auto r = wait(db().run_script(sql));
        if (!r) throw std::runtime_error(sql + ": " + r.error().message);
    }

    // The bigint column `n` of a one-row query.
    std::int64_t count(const std::string& sql) {
        auto row = wait(db().query_one(sql));
        if (!row) throw std::runtime_error(sql + ": " + row.error().message);
        return row->get<std::int64_t>("n");
    }

    models::User user(const std::string& username, bool staff = false) {
        auto created = wait(models::user::create(db(), username, username + "@example.com", username, staff));
        if (!created) throw std::runtime_error("user: " + created.error().message());
        return *created;
    }

    models::Team team(const std::string& slug) { return must(wait(models::team::create(db(), slug, slug))); }

    void member(const models::Team& t, const models::User& u, models::TeamMemberRole role) {
        must(wait(models::team::add_member(db(), t, u.id, role)));
    }

    models::Repo repo(const std::string& slug, const models::User& owner,
                      std::optional<models::TeamId> team = std::nullopt) {
        models::NewRepo values;
        values.created_by_id = owner.id;
        values.team_id = team;
        values.name = slug;
        values.slug = slug;
        return must(wait(models::repo::create(db(), values)));
    }

    // Sets columns of a repository by SQL and reloads it: `set` is e.g. "status = 'archived'".
    models::Repo alter_repo(const models::Repo& r, const std::string& set) {
        exec("update repo set " + set + " where id = " + std::to_string(r.id.value));
        return must(wait(models::repo::find_by_id(db(), r.id)));
    }

    models::RepoThread thread(const models::Repo& r, const models::User& author) {
        auto tx = must(wait(db().begin()));
        models::NewRepoThread values;
        values.repo_id = r.id;
        values.title = "a thread";
        values.created_by_id = author.id;
        auto t = must(wait(models::repo_thread::create(tx, values)));
        must(wait(tx.commit()));
        return t;
    }

    models::RepoThreadReply reply(const models::RepoThread& t, const models::User& author) {
        auto tx = must(wait(db().begin()));
        models::ReplyContent content;
        content.body = "a reply";
        auto r = must(wait(models::repo_thread::create_reply(tx, t.id, std::nullopt, content, author.id)));
        must(wait(tx.commit()));
        return r;
    }

    models::RepoPull pull(const models::Repo& r, const models::User& author,
                          models::RepoPullVisibility visibility = models::RepoPullVisibility::Public) {
        auto tx = must(wait(db().begin()));
        models::NewRepoPull values;
        values.target_repo_id = r.id;
        values.target_ref = "main";
        values.source_repo_id = r.id;
        values.source_ref = "topic-" + std::to_string(++pulls_made_);  // one open pull per pair of refs
        values.title = "a pull";
        values.created_by_id = author.id;
        values.visibility = visibility;
        auto p = must(wait(models::repo_pull::create(tx, values)));
        must(wait(tx.commit()));
        return p;
    }

    models::RepoPullReview review(const models::RepoPull& p, const models::User& author) {
        return must(wait(
            models::repo_pull_review::create(db(), p.id, author.id, models::RepoPullReviewStatus::Open, "looks fine")));
    }

    boost::asio::io_context io_;
    std::shared_ptr<pg::Pool> pool_;
    core::state::AppState state_;
    std::filesystem::path dir_;
    int pulls_made_ = 0;
};

}  // namespace store_test
