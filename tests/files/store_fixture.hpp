#pragma once
// The database fixture of the upload, attachment, rate-limit and skill suites: the content stores' fixture, an
// AppState over its pool with a fresh uploads directory per test, and rows made through the stores (users,
// teams, repositories, threads, replies, pulls, reviews).
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../db/content_fixture.hpp"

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

// The content stores' fixture (database, pool, coroutine runner) with the records these suites work on.
class StoreDb : public content_test::ContentDb {
protected:
    void SetUp() override {
        ContentDb::SetUp();
        if (IsSkipped()) return;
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

    using ContentDb::wait;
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

    // The bigint column `n` of a one-row query.
    std::int64_t count(const std::string& sql) {
        auto row = wait(db().query_one(sql));
        if (!row) throw std::runtime_error(sql + ": " + row.error().message);
        return row->get<std::int64_t>("n");
    }

    // Regular files anywhere under the uploads directory.
    std::size_t files_on_disk() {
        std::size_t n = 0;
        std::error_code ec;
        if (!std::filesystem::exists(state_.uploads_dir)) return 0;
        for (auto& e : std::filesystem::recursive_directory_iterator(state_.uploads_dir, ec)) n += e.is_regular_file();
        return n;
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

    core::state::AppState state_;
    std::filesystem::path dir_;
    int pulls_made_ = 0;
};

// With one user and that user's personal repository.
class OwnedRepoDb : public StoreDb {
protected:
    void SetUp() override {
        StoreDb::SetUp();
        if (IsSkipped()) return;
        owner_ = user("oona");
        repo_ = repo("files", owner_);
    }

    models::User owner_;
    models::Repo repo_;
};

}  // namespace store_test
