#pragma once
// The world a database test stands on: its own copy of the migrated database, a pool and an AppState over it
// on the test runtime, a temporary directory for repositories and uploads, and builders for users, teams,
// repositories and tokens that go through the stores as the system itself does.
//
// The plain builders wait for the store and must be called from the test's own thread; inside a coroutine
// body (CO_TEST_F) use their `co_` forms.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/app_state.hpp"
#include "db/enums.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"
#include "db/repo_thread.hpp"
#include "db/repo_thread_reply.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"
#include "vtest/co_test.hpp"
#include "vtest/git_cli.hpp"

namespace vtest {

struct WorldOptions {
    // The database to use; empty makes a fresh copy of the migrated template for this world.
    std::string database_url;
    std::size_t connections = 4;
    // The templates directory of the state's environment; empty takes the source tree's.
    std::string templates_dir;
};

struct UserOptions {
    bool staff = false;
    bool active = true;
    std::string name;      // empty: the username
    std::string email;     // empty: <username>@example.com
    std::string password;  // empty: none that signs in
};

struct RepoOptions {
    std::optional<models::TeamId> team;  // absent for a personal repository
    models::RepoVisibility visibility = models::RepoVisibility::Public;
    std::string name;  // empty: the slug
    // Make the bare repository in the state's repositories directory (branch main), holding one commit of
    // README.md unless `empty`.
    bool on_disk = false;
    bool empty = false;
};

struct PullOptions {
    std::string source_ref;              // empty: a ref of its own ("topic-<n>"), one open pull per pair of refs
    std::optional<models::Repo> source;  // absent: the target itself
    std::string target_ref = "main";
    std::string title;  // empty: "Pull of <source ref>"
    models::RepoPullVisibility visibility = models::RepoPullVisibility::Public;
};

class World {
public:
    explicit World(WorldOptions options = {});
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    const std::string& url() const { return url_; }
    std::shared_ptr<pg::Pool> pool() const { return state_.db; }
    pg::Executor db() const { return pg::Executor(state_.db); }
    // Another pool over the same database, as a second server process would have.
    std::shared_ptr<pg::Pool> new_pool(std::size_t connections) const;
    core::state::AppState& state() { return state_; }
    // A temporary directory removed with the world; the state's repositories and uploads live below it.
    const TempDir& dir() const { return dir_; }

    // Runs `task` on the test runtime and waits for it.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return block_on(std::move(task));
    }

    models::User user(std::string_view username, UserOptions options = {});
    models::Team team(std::string_view slug, bool active = true);
    // A team with these members in these roles.
    models::Team team(std::string_view slug, const std::vector<std::pair<models::User, models::TeamMemberRole>>& members);
    void member(const models::Team& team, const models::User& user, models::TeamMemberRole role = models::TeamMemberRole::Member);
    models::Repo repo(const models::User& creator, std::string_view slug, RepoOptions options = {});
    models::Repo repo(models::UserId creator, std::string_view slug, RepoOptions options = {});
    // A fresh API token of `user`; the token text.
    std::string token(const models::User& user, std::string_view name = "test");
    // Sets columns of a repository by SQL and reloads it: `set` is e.g. "status = 'archived'".
    models::Repo alter_repo(const models::Repo& repo, const std::string& set);

    // Content on a repository, each written in its own transaction as the faces write it.
    models::RepoThread thread(const models::Repo& repo, const models::User& author, const std::string& title = "a thread");
    models::RepoThreadReply reply(const models::RepoThread& thread, const models::User& author, const std::string& body = "a reply");
    models::RepoPull pull(const models::Repo& target, const models::User& author, PullOptions options = {});
    models::RepoPullReview review(const models::RepoPull& pull, const models::User& author,
                                  models::RepoPullReviewStatus status = models::RepoPullReviewStatus::Open,
                                  const std::string& body = "looks fine");

    // The coroutine forms take references: keep what they point to alive until the co_await ends.
    boost::asio::awaitable<models::User> co_user(std::string_view username);
    boost::asio::awaitable<models::User> co_user(std::string_view username, const UserOptions& options);
    boost::asio::awaitable<models::Team> co_team(std::string_view slug, bool active = true);
    boost::asio::awaitable<void> co_member(const models::Team& team, const models::User& user,
                                           models::TeamMemberRole role = models::TeamMemberRole::Member);
    boost::asio::awaitable<models::Repo> co_repo(const models::User& creator, std::string_view slug);
    boost::asio::awaitable<models::Repo> co_repo(const models::User& creator, std::string_view slug, const RepoOptions& options);
    boost::asio::awaitable<models::Repo> co_repo(models::UserId creator, std::string_view slug, const RepoOptions& options);
    boost::asio::awaitable<std::string> co_token(const models::User& user, std::string_view name = "test");
    boost::asio::awaitable<models::RepoThread> co_thread(const models::Repo& repo, const models::User& author,
                                                         std::string_view title = "a thread");
    boost::asio::awaitable<models::RepoPull> co_pull(const models::Repo& target, const models::User& author);
    boost::asio::awaitable<models::RepoPull> co_pull(const models::Repo& target, const models::User& author, const PullOptions& options);

    // The bare repository directory of `repo` under the state's repositories directory.
    std::string repo_dir(const models::Repo& repo) const;
    // Commits `file` on `branch` of the repository on disk (see git_cli::commit_file); the new commit id.
    std::string commit(const models::Repo& repo, const std::string& branch, const std::string& file, const std::string& body,
                       const std::string& base = "");

    // SQL for arranging what no store writes and for reading back what a store wrote. `exec` runs a script
    // without parameters; `count` answers the bigint column `n` of a one-row query. Both fail the test (by an
    // exception) when the statement fails.
    void exec(const std::string& sql);
    std::int64_t count(const std::string& sql);
    // Regular files anywhere under `dir` (none when it does not exist).
    static std::size_t files_under(const std::filesystem::path& dir);

private:
    void ensure_test_thread(const char* what) const;

    TempDir dir_;
    std::string url_;
    int pulls_made_ = 0;
    std::string database_;  // the name of the copy this world made, dropped with it
    core::state::AppState state_;
};

// A test whose fixture is one world, made before each test.
class WorldTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual WorldOptions world_options() { return {}; }
    World& world() { return *world_; }

    // Shorthands for the world's own.
    pg::Executor db() { return world_->db(); }
    core::state::AppState& state() { return world_->state(); }
    template <class T>
    T wait(boost::asio::awaitable<T> task) {
        return world_->run(std::move(task));
    }
    std::filesystem::path dir() { return world_->dir().path(); }
    void exec(const std::string& sql) { world_->exec(sql); }
    std::int64_t count(const std::string& sql) { return world_->count(sql); }
    models::User user(std::string_view username, UserOptions options = {}) { return world_->user(username, std::move(options)); }
    models::Team team(std::string_view slug, bool active = true) { return world_->team(slug, active); }
    void member(const models::Team& team, const models::User& user, models::TeamMemberRole role = models::TeamMemberRole::Member) {
        world_->member(team, user, role);
    }
    models::Repo repo(const models::User& creator, std::string_view slug, RepoOptions options = {}) {
        return world_->repo(creator, slug, std::move(options));
    }
    // Regular files anywhere under the state's uploads directory.
    std::size_t files_on_disk() { return world_->files_under(world_->state().uploads_dir); }

    // A coroutine started on the runtime; `settle` waits for its value.
    template <class T>
    using Pending = std::future<std::optional<T>>;
    template <class T>
    Pending<T> spawn(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(runtime().io(), co_detail::as_optional(std::move(task)), boost::asio::use_future);
    }
    template <class T>
    static T settle(Pending<T>& pending) {
        return std::move(*pending.get());
    }

    // The value of an operation a test cannot do without; a failure ends the test with its error.
    template <class T, class E>
    static T must(std::expected<T, E> r) {
        if (!r) throw std::runtime_error("required operation failed: " + co_detail::describe(r.error()));
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    std::unique_ptr<World> world_;
};

}  // namespace vtest
