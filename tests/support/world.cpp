/*
 * Builds the environment a database test runs against and fills it with rows through the model
 * stores. The constructor settles the database URL, opens a pool on it, then adds templates and
 * directories to the application state; the destructor releases its pool before dropping a
 * database the world made. Much of the creation logic sits in coroutines, and most blocking
 * builders check the calling context, then run the matching coroutine to its end. Store errors
 * become exceptions through `must`, so a builder that returns has succeeded. Threads, replies and
 * pulls are begun, written and committed within one builder call.
 */
#include "vtest/world.hpp"

#include <atomic>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "core/repo_dir.hpp"
#include "db/api_token.hpp"
#include "tmpl/environment.hpp"
#include "vtest/test_db.hpp"

namespace vtest {
namespace {

// Turns a store result into its value, or throws with `what` at the front of the error text, so
// the builders need no error branches of their own.
template <class T, class E>
T must(std::expected<T, E> r, std::string_view what) {
    if (!r) throw std::runtime_error(fmt::format("{} failed: {}", what, co_detail::describe(r.error())));
    // A void result has nothing to move out, so the return is compiled only for other types.
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The process id keeps parallel test processes apart and the counter keeps the worlds of one
// process apart: process 4711 gets w_4711_1, then w_4711_2.
std::string next_database_name() {
    static std::atomic<int> made{0};
    return fmt::format("w_{}_{}", ::getpid(), ++made);
}

}  // namespace

World::World(WorldOptions options) {
    url_ = options.database_url;
    // `database_` is filled only for a copy made here. The destructor goes by it, so a database
    // whose URL the caller passed in outlives the world.
    if (url_.empty()) {
        database_ = next_database_name();
        url_ = copy_of_template(database_);
    }
    // `new_pool` reads `url_`, so the URL must be final by now.
    state_ = core::state::AppState::create(new_pool(options.connections));
    auto env = std::make_shared<tmpl::Environment>();
    env->set_loader(
        tmpl::path_loader(options.templates_dir.empty() ? std::string(VOSKARN_SOURCE_DIR) + "/templates" : options.templates_dir));
    state_.templates = env;
    // Only paths are set here. `repo` makes its directory when asked for one on disk, and
    // `files_under` answers zero for a directory that does not exist.
    state_.repos_dir = dir_ / "repos";
    state_.uploads_dir = dir_ / "uploads";
}

std::shared_ptr<pg::Pool> World::new_pool(std::size_t connections) const {
    pg::PoolOptions options;
    options.url = url_;
    options.max_connections = connections;
    // The pool works on the shared test runtime, the same one that `run` waits for. A pool that
    // cannot be created throws, so the caller never gets a null pointer for a failure.
    auto pool = pg::Pool::create(runtime().io().get_executor(), options);
    if (!pool) throw std::runtime_error("world pool: " + pool.error().message);
    return *pool;
}

World::~World() {
    // Members are destroyed after this body, so without the reset the state would still hold its
    // pool while the database is dropped. A pool pointer that a test copied from `pool()` still
    // keeps that pool alive.
    state_.db.reset();
    state_.templates.reset();
    if (!database_.empty()) drop_database(database_);
}

void World::ensure_test_thread(const char* what) const {
    // Blocking inside a coroutine would make the runtime wait for work it has to run itself, so
    // the call is refused with an exception before any waiting starts.
    if (inside_coroutine_runner())
        throw std::logic_error(fmt::format("World::{} waits for the runtime; in a coroutine use co_{}", what, what));
}

boost::asio::awaitable<models::User> World::co_user(std::string_view username) {
    // This overload is no coroutine: it returns before the awaitable it hands out starts to run.
    // The options travel by reference, so the defaults are static; a local would be gone by then.
    static const UserOptions defaults;
    return co_user(username, defaults);
}

boost::asio::awaitable<models::User> World::co_user(std::string_view username_view, const UserOptions& options) {
    std::string username(username_view);
    std::string email = options.email.empty() ? username + "@example.com" : options.email;
    std::string name = options.name.empty() ? username : options.name;
    pg::Executor ex = db();
    auto made = co_await models::user::create(ex, username, email, name, options.staff);
    auto u = must(std::move(made), "user " + username);
    if (!options.password.empty()) {
        auto set = co_await models::user::set_hashed_password(ex, u, options.password);
        must(std::move(set), "password of " + username);
    }
    // The account is created first and switched off by an update. The updated row replaces `u`, so
    // the caller does not get a stale copy that still says active.
    if (!options.active) {
        models::UserUpdate off;
        off.is_active = false;
        auto changed = co_await models::user::update(ex, u, off);
        u = must(std::move(changed), "deactivate user " + username);
    }
    co_return u;
}

boost::asio::awaitable<models::Team> World::co_team(std::string_view slug_view, bool active) {
    std::string slug(slug_view);
    std::string name = slug + " team";
    pg::Executor ex = db();
    auto made = co_await models::team::create(ex, name, slug);
    auto t = must(std::move(made), "team " + slug);
    // As with users, an inactive team is made by create and then update, and the row from the
    // update is the one returned.
    if (!active) {
        models::TeamChanges off{.is_active = false};
        auto changed = co_await models::team::update(ex, t, off);
        t = must(std::move(changed), "deactivate team " + slug);
    }
    co_return t;
}

boost::asio::awaitable<void> World::co_member(const models::Team& team, const models::User& user, models::TeamMemberRole role) {
    pg::Executor ex = db();
    auto added = co_await models::team::add_member(ex, team, user.id, role);
    // There is no value to return, but the result still has to be checked, or a failed insert
    // would pass unnoticed.
    must(std::move(added), "member " + user.username.value + " of " + team.slug.value);
}

boost::asio::awaitable<models::Repo> World::co_repo(const models::User& creator, std::string_view slug) {
    static const RepoOptions defaults;
    return co_repo(creator, slug, defaults);
}

boost::asio::awaitable<models::Repo> World::co_repo(const models::User& creator, std::string_view slug, const RepoOptions& options) {
    return co_repo(creator.id, slug, options);
}

// Writes the database row. The `on_disk` and `empty` options are acted on by the blocking `repo`,
// which calls this first.
boost::asio::awaitable<models::Repo> World::co_repo(models::UserId creator, std::string_view slug_view, const RepoOptions& options) {
    std::string slug(slug_view);
    models::NewRepo values;
    values.created_by_id = creator;
    values.team_id = options.team;
    values.name = options.name.empty() ? slug : options.name;
    values.slug = slug;
    values.visibility = options.visibility;
    pg::Executor ex = db();
    auto made = co_await models::repo::create(ex, values);
    co_return must(std::move(made), "repo " + slug);
}

boost::asio::awaitable<std::string> World::co_token(const models::User& user, std::string_view name) {
    // Left empty: the token is created without an expiry time.
    std::optional<models::DateTime> no_expiry;
    pg::Executor ex = db();
    auto made = co_await models::api_token::create(ex, name, user.id, no_expiry);
    co_return must(std::move(made), "token of " + user.username.value).text;
}

boost::asio::awaitable<models::RepoThread> World::co_thread(const models::Repo& repo, const models::User& author,
                                                            std::string_view title_view) {
    std::string title(title_view);
    pg::Executor ex = db();
    // The row is written inside an explicit transaction. `must` throws when the create fails, so
    // the commit is reached only after a successful write.
    auto begun = co_await ex.begin();
    auto tx = must(std::move(begun), "begin");
    models::NewRepoThread values;
    values.repo_id = repo.id;
    values.title = title;
    values.created_by_id = author.id;
    auto created = co_await models::repo_thread::create(tx, values);
    auto made = must(std::move(created), "thread " + title);
    auto committed = co_await tx.commit();
    must(std::move(committed), "commit of thread " + title);
    co_return made;
}

boost::asio::awaitable<models::RepoPull> World::co_pull(const models::Repo& target, const models::User& author) {
    static const PullOptions defaults;
    return co_pull(target, author, defaults);
}

boost::asio::awaitable<models::RepoPull> World::co_pull(const models::Repo& target, const models::User& author,
                                                        const PullOptions& options) {
    pg::Executor ex = db();
    auto begun = co_await ex.begin();
    auto tx = must(std::move(begun), "begin");
    models::NewRepoPull values;
    values.target_repo_id = target.id;
    values.target_ref = options.target_ref;
    values.source_repo_id = options.source ? options.source->id : target.id;
    // The counter moves only when no source ref was given, so the first such pull uses topic-1 and
    // the next topic-2. The title default below reads this value, so the ref has to be set first.
    values.source_ref = options.source_ref.empty() ? "topic-" + std::to_string(++pulls_made_) : options.source_ref;
    values.title = options.title.empty() ? "Pull of " + values.source_ref : options.title;
    values.created_by_id = author.id;
    values.visibility = options.visibility;
    auto created = co_await models::repo_pull::create(tx, values);
    auto made = must(std::move(created), "pull of " + values.source_ref);
    auto committed = co_await tx.commit();
    must(std::move(committed), "commit of pull");
    co_return made;
}

models::User World::user(std::string_view username, UserOptions options) {
    ensure_test_thread("user");
    // `options` is a parameter of this blocking call and so outlives the coroutine that refers to
    // it.
    return run(co_user(username, options));
}

models::Team World::team(std::string_view slug, bool active) {
    ensure_test_thread("team");
    return run(co_team(slug, active));
}

models::Team World::team(std::string_view slug, const std::vector<std::pair<models::User, models::TeamMemberRole>>& members) {
    // The plain `team` call does the context check for the whole builder; members are then added
    // one after another, and the first failure throws.
    auto t = team(slug);
    for (const auto& [u, role] : members) member(t, u, role);
    return t;
}

void World::member(const models::Team& team, const models::User& user, models::TeamMemberRole role) {
    ensure_test_thread("member");
    run(co_member(team, user, role));
}

models::Repo World::repo(const models::User& creator, std::string_view slug, RepoOptions options) {
    return repo(creator.id, slug, std::move(options));
}

models::Repo World::repo(models::UserId creator, std::string_view slug, RepoOptions options) {
    ensure_test_thread("repo");
    // The row must exist before the directory, because the path is derived from the uuid of the
    // stored repository.
    bool on_disk = options.on_disk;
    bool empty = options.empty;
    auto r = run(co_repo(creator, slug, options));
    if (on_disk) {
        std::string d = repo_dir(r);
        git_cli::sh("mkdir -p " + git_cli::quote(d) + " && git init -q --bare -b main " + git_cli::quote(d));
        // Without this commit the bare repository has no commits, which is what `empty` asks for.
        if (!empty) commit(r, "main", "README.md", "hello\n");
    }
    return r;
}

std::string World::token(const models::User& user, std::string_view name) {
    ensure_test_thread("token");
    return run(co_token(user, name));
}

models::Repo World::alter_repo(const models::Repo& repo, const std::string& set) {
    // `set` goes into the statement as written and must be valid SQL: for id 5, "status =
    // 'archived'" gives update repo set status = 'archived' where id = 5. The caller's `repo`
    // keeps its old values; use the returned one.
    exec("update repo set " + set + " where id = " + std::to_string(repo.id.value));
    pg::Executor ex = db();
    return must(run(models::repo::find_by_id(ex, repo.id)), "reload of repo");
}

models::RepoThread World::thread(const models::Repo& repo, const models::User& author, const std::string& title) {
    ensure_test_thread("thread");
    return run(co_thread(repo, author, title));
}

models::RepoThreadReply World::reply(const models::RepoThread& thread, const models::User& author, const std::string& body) {
    ensure_test_thread("reply");
    pg::Executor ex = db();
    // Begin, create and commit are three separate waits on the runtime, with the transaction held
    // in this function between them.
    auto tx = must(run(ex.begin()), "begin");
    models::ReplyContent content;
    content.body = body;
    auto made = must(run(models::repo_thread::create_reply(tx, thread.id, std::nullopt, content, author.id)), "reply");
    must(run(tx.commit()), "commit of reply");
    return made;
}

models::RepoPull World::pull(const models::Repo& target, const models::User& author, PullOptions options) {
    ensure_test_thread("pull");
    return run(co_pull(target, author, options));
}

models::RepoPullReview World::review(const models::RepoPull& pull, const models::User& author, models::RepoPullReviewStatus status,
                                     const std::string& body) {
    ensure_test_thread("review");
    pg::Executor ex = db();
    return must(run(models::repo_pull_review::create(ex, pull.id, author.id, status, body)), "review");
}

std::string World::repo_dir(const models::Repo& repo) const { return core::repo_dir_path(state_.repos_dir, repo.uuid).string(); }

std::string World::commit(const models::Repo& repo, const std::string& branch, const std::string& file, const std::string& body,
                          const std::string& base) {
    // The scratch directory is named after the repository's uuid, so repositories do not share
    // one, while later commits to the same repository get the same path.
    return git_cli::commit_file(repo_dir(repo), dir_ / ("w-" + repo.uuid.to_string()), branch, file, body, base);
}

void World::exec(const std::string& sql) {
    ensure_test_thread("exec");
    pg::Executor ex = db();
    auto r = run(ex.run_script(sql));
    if (!r) throw std::runtime_error("SQL failed: " + r.error().message + ": " + sql);
}

std::int64_t World::count(const std::string& sql) {
    ensure_test_thread("count");
    pg::Executor ex = db();
    auto r = run(ex.query_one(sql));
    if (!r) throw std::runtime_error("SQL failed: " + r.error().message + ": " + sql);
    // The column is read by name, so the query must call it `n`, as in select count(*) as n from
    // repo.
    return r->get<std::int64_t>("n");
}

std::size_t World::files_under(const std::filesystem::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    // The error code overloads turn a missing or unopenable directory into a count of zero. Below,
    // the boolean adds one per regular file, so two files and a subdirectory count as 2.
    if (!std::filesystem::exists(dir, ec)) return 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) n += e.is_regular_file();
    return n;
}

void WorldTest::SetUp() {
    // The macro returns from here on failure, leaving `world_` null. GoogleTest then skips the
    // test body but still calls `TearDown`, where resetting a null pointer does nothing.
    VTEST_REQUIRE_PG();
    world_ = std::make_unique<World>(world_options());
}

void WorldTest::TearDown() { world_.reset(); }

}  // namespace vtest
