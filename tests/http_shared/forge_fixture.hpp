/*
 * Tests call plain, blocking helpers; each starts a database coroutine on the shared runtime,
 * waits for it and turns an error result into an exception. SetUp has to come first, since the
 * helpers draw on the pool and the repository root it stores in the state. Database rows and git
 * data are made separately and meet only in the repository's uuid, from which the bare directory's
 * path is derived. Branches get there by pushes from a working clone, while pulls, reviews and
 * protection rules are rows alone.
 */
#pragma once
// A small forge for the shared operations: a fresh database per test, an AppState on the process runtime
// (so blocking work and background jobs run as in the server), and repositories whose bare directories
// are made and filled with the real git client.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/repo_dir.hpp"
#include "core/state.hpp"
#include "db/branch_protection.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "db/user.hpp"
#include "vtest/git_cli.hpp"
#include "runtime/runtime.hpp"
#include "pg/pool.hpp"
#include "tmpl/environment.hpp"
#include "vtest/test_db.hpp"

namespace forge_test {

using boost::asio::awaitable;
using vtest::git_cli::quote;
using vtest::git_cli::sh;

// One runtime per test process: the first one made serves run_blocking and spawn.
inline runtime::Runtime& runtime() {
    // Built on the first call and kept until the process exits, so it outlives the pool that each
    // test's state ties to its executor.
    static runtime::Runtime rt(2, 2);
    return rt;
}

class ForgeTest : public ::testing::Test {
protected:
    // Declared before the state and so destroyed after it: the directory is still there while the
    // state is torn down.
    vtest::TempDir tmp;
    core::state::AppState state;
    std::string url;  // of this test's database

    void SetUp() override {
        VTEST_REQUIRE_PG();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string tag = std::string(info->test_suite_name()) + "_" + info->name();
        // The cast matters because isalnum is undefined for a negative char. A suite ForgeTest
        // with a test Merge/0 gives forgetest_merge_0.
        for (auto& c : tag) c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
        pg::PoolOptions o;
        // Names that agree in their first 40 characters yield the same tag.
        url = vtest::fresh_database(tag.substr(0, 40));
        o.url = url;
        o.max_connections = 4;
        auto pool = pg::Pool::create(runtime().io().get_executor(), o);
        if (!pool) throw std::runtime_error("pool: " + pool.error().message);
        state = core::state::AppState::create(*pool);
        auto env = std::make_shared<tmpl::Environment>();
        env->set_loader(tmpl::path_loader(std::string(VOSKARN_SOURCE_DIR) + "/templates"));
        state.templates = env;
        state.repos_dir = tmp / "repos";
    }

    pg::Executor db() { return pg::Executor(state.db); }

    template <class T>
    T run(awaitable<T> task) {
        // Blocks the calling thread until the task ends, so call it from the test body, not from a
        // coroutine on this runtime. An awaitable does not start until it is awaited or spawned;
        // waiting here keeps temporaries in the caller's expression alive while the task runs.
        return runtime().block_on(std::move(task));
    }
    template <class T>
    T must(awaitable<models::DbResult<T>> task, const char* what = "store call") {
        auto r = run(std::move(task));
        if (!r) throw std::runtime_error(std::string(what) + " failed: " + r.error().debug());
        // For a void result there is nothing to move out, and the branch is dropped at compile
        // time.
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }
    // The query has to name its 64-bit result column n, as in "select count(*) as n from user_".
    std::int64_t count(const std::string& sql) {
        auto r = run(db().query_one(sql));
        if (!r) throw std::runtime_error("SQL failed: " + r.error().message + ": " + sql);
        return r->get<std::int64_t>("n");
    }

    models::User user(const std::string& name, bool staff = false) {
        return must(models::user::create(db(), name, name + "@example.org", name, staff), "user");
    }
    models::Team team(const std::string& slug) { return must(models::team::create(db(), slug, slug), "team"); }
    void member(const models::Team& t, const models::User& u,
                models::TeamMemberRole role = models::TeamMemberRole::Member) {
        must(models::team::add_member(db(), t, u.id, role), "member");
    }

    // A repository row and its bare directory, whose main holds one commit unless `empty`.
    models::Repo repo(const models::User& creator, const std::string& slug,
                      std::optional<models::TeamId> team_id = std::nullopt,
                      models::RepoVisibility vis = models::RepoVisibility::Public, bool empty = false) {
        models::NewRepo values{.created_by_id = creator.id, .team_id = team_id, .name = slug, .slug = slug,
                               .visibility = vis};
        // The row comes first because the directory path needs its uuid.
        auto r = must(models::repo::create(db(), values), "repo");
        std::string d = dir(r);
        sh("mkdir -p " + quote(d) + " && git init -q --bare -b main " + quote(d));
        if (!empty) commit(r, "main", "README.md", "hello\n");
        return r;
    }

    std::string dir(const models::Repo& r) { return core::repo_dir_path(state.repos_dir, r.uuid).string(); }
    std::string tip(const models::Repo& r, const std::string& ref) { return vtest::git_cli::rev(dir(r), ref); }

    // Commits `file` on `branch` (started from `base` when given, else from the branch itself) and pushes it.
    std::string commit(const models::Repo& r, const std::string& branch, const std::string& file,
                       const std::string& body, const std::string& base = "") {
        // One clone per repository, reused by later commits in the same test.
        std::string w = tmp / ("w-" + r.uuid.to_string());
        std::string g = "git -C " + quote(w) + " ";
        if (!std::filesystem::exists(w)) sh("git init -q -b main " + quote(w) + " && " + g + "remote add origin " + quote(dir(r)));
        // Brings in whatever moved the bare repository's branches since the last call, so the
        // checkout below starts from their current tips.
        sh(g + "fetch -q origin");
        std::string from = base.empty() ? branch : base;
        // With branch "topic" and base "main", topic is reset to origin/main and gains one commit;
        // a later call without a base continues from origin/topic. If the starting ref does not
        // exist, as on the first commit to an empty repository, the branch starts with no parent,
        // and the rm clears files left from the previous checkout.
        if (vtest::git_cli::run(g + "rev-parse -q --verify origin/" + from).status == 0)
            sh(g + "checkout -q -f -B " + quote(branch) + " origin/" + from);
        else
            sh(g + "checkout -q -f --orphan " + quote(branch) + " && " + g + "rm -rfq --ignore-unmatch .");
        std::string path = w + "/" + file;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The %s format writes the body as it is: percent signs stay literal and no newline is
        // added.
        sh("printf '%s' " + quote(body) + " > " + quote(path));
        // git commit exits with an error when nothing changed, which stops the chain before the
        // push, so each call needs new content. The push is forced because restarting a branch
        // from a base can drop commits already pushed.
        sh(g + "add -A && " + g + "commit -q -m " + quote("change " + file) + " && " + g + "push -q -f origin " +
           quote(branch));
        return vtest::git_cli::rev(w, "HEAD");
    }

    models::RepoPull pull(const models::Repo& target, const models::User& author, const std::string& source_ref,
                          std::optional<models::Repo> source = std::nullopt, const std::string& target_ref = "main",
                          models::RepoPullVisibility vis = models::RepoPullVisibility::Public) {
        // The lambda captures by reference, which holds only because run waits for the coroutine
        // before this call returns.
        return run([&]() -> awaitable<models::RepoPull> {
            auto tx = co_await db().begin();
            models::NewRepoPull p{.target_repo_id = target.id,
                                  .target_ref = target_ref,
                                  .source_repo_id = source ? source->id : target.id,
                                  .source_ref = source_ref,
                                  .title = "Pull of " + source_ref,
                                  .body = "",
                                  .created_by_id = author.id,
                                  .visibility = vis};
            auto made = co_await models::repo_pull::create(*tx, p);
            if (!made) throw std::runtime_error("pull: " + made.error().debug());
            // Other pool connections cannot see the new row until this commit, so it precedes the
            // return.
            auto c = co_await tx->commit();
            if (!c) throw std::runtime_error("pull commit failed");
            co_return *made;
        }());
    }

    void review(const models::RepoPull& p, const models::User& by, models::RepoPullReviewStatus status) {
        must(models::repo_pull_review::create(db(), p.id, by.id, status, ""), "review");
    }

    models::BranchProtection rule(const models::Repo& r, models::NewBranchProtection values,
                                  const std::vector<models::User>& approvers = {}) {
        auto made = must(models::branch_protection::create(db(), r.id, values), "rule");
        // Approvers need the rule's id, so they are added after it, each by its own call; the
        // returned rule was read before they were.
        for (const auto& u : approvers) must(models::branch_protection::add_approver(db(), made.id, u.id), "approver");
        return made;
    }
};

}  // namespace forge_test
