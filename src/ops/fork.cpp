#include "ops/fork.hpp"

#include <exception>
#include <filesystem>
#include <functional>

#include <spdlog/spdlog.h>

#include "core/repo_dir.hpp"
#include "state/app_state.hpp"
#include "core/validation.hpp"
#include "db/team_member.hpp"
#include "events/event_emit.hpp"
#include "events/publish.hpp"
#include "git/utils/fork_clone.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"

namespace ops::fork {

namespace {

template <class T>
using Task = boost::asio::awaitable<T>;

bool is_one_of(const std::string& name, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (name == n) return true;
    return false;
}

// A statement whose failure the operation passes over runs behind a savepoint, so that failure cannot abort
// the transaction around it and turn its commit into a silent rollback. Events take the shared form of this,
// event_emit::behind_savepoint; the other statements here return rows of other kinds.
template <class T, class Fn>
Task<std::optional<T>> best_effort(pg::Transaction& tx, Fn fn) {
    auto sp = co_await pg::Executor(tx).begin();
    if (!sp) co_return std::nullopt;
    models::DbResult<T> r = co_await fn(pg::Executor(*sp));
    if (!r) co_return std::nullopt;
    auto released = co_await sp->commit();
    if (!released) co_return std::nullopt;
    co_return std::move(*r);
}

Task<std::optional<models::Team>> load_team(pg::Transaction& tx, std::optional<models::TeamId> id) {
    if (!id) co_return std::nullopt;
    models::TeamId team_id = *id;
    co_return co_await best_effort<models::Team>(tx, [team_id](pg::Executor db) { return models::team::find_by_id(db, team_id); });
}

Task<std::optional<models::Event>> store_event(pg::Transaction& tx, models::NewEvent ev) {
    std::function<event_emit::Task<models::Event>(pg::Executor)> insert = [&ev](pg::Executor db) {
        return models::event::insert_event(db, ev);
    };
    co_return co_await event_emit::behind_savepoint(pg::Executor(tx), insert);
}

std::unexpected<CreateForkError> create_fail(CreateForkError::Kind k, std::optional<models::DbError> db = std::nullopt) {
    return std::unexpected(CreateForkError{k, std::move(db)});
}

std::unexpected<ForkCheckError> check_fail(ForkCheckError::Kind k, std::optional<models::DbError> db = std::nullopt) {
    return std::unexpected(ForkCheckError{k, std::move(db)});
}

// Records the job's outcome in one transaction; publishes after the commit.
Task<void> record_outcome(const core::state::AppState& state, std::int64_t repo_fork_id, models::RepoId fork_repo_id,
                          models::RepoId upstream_repo_id, bool completed) {
    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return;  // nothing recorded: the fork stays pending
    auto status = completed ? models::RepoForkStatus::Completed : models::RepoForkStatus::Failed;
    co_await best_effort<models::RepoFork>(
        *tx, [repo_fork_id, status](pg::Executor db) { return models::repo_fork::set_status(db, repo_fork_id, status); });

    std::vector<models::Event> events;
    std::optional<models::Repo> upstream, fork;
    if (completed) {
        fork =
            co_await best_effort<models::Repo>(*tx, [fork_repo_id](pg::Executor db) { return models::repo::find_by_id(db, fork_repo_id); });
        if (fork) {
            models::RepoChanges activate;
            activate.is_active = true;
            models::Repo current = *fork;
            co_await best_effort<models::Repo>(
                *tx, [&current, &activate](pg::Executor db) { return models::repo::update(db, current, activate); });
            upstream = co_await best_effort<models::Repo>(
                *tx, [upstream_repo_id](pg::Executor db) { return models::repo::find_by_id(db, upstream_repo_id); });
        }
    } else {
        upstream = co_await best_effort<models::Repo>(
            *tx, [upstream_repo_id](pg::Executor db) { return models::repo::find_by_id(db, upstream_repo_id); });
        if (upstream)
            fork = co_await best_effort<models::Repo>(
                *tx, [fork_repo_id](pg::Executor db) { return models::repo::find_by_id(db, fork_repo_id); });
    }
    if (upstream && fork) {
        auto upstream_team = co_await load_team(*tx, upstream->team_id);
        auto fork_team = co_await load_team(*tx, fork->team_id);
        models::NewEvent ev;
        ev.kind = completed ? "fork-completed" : "fork-failed";
        ev.scopes = fork_scopes(*upstream, *fork, fork->team_id, fork->created_by_id);
        ev.summary = fork_summary(*upstream, upstream_team, *fork, fork_team, fork->created_by_username.value);
        if (auto stored = co_await store_event(*tx, std::move(ev))) events.push_back(std::move(*stored));
    }
    co_await events_server::commit_and_publish(*tx, state, std::move(events));
}

}  // namespace

boost::json::object fork_summary(const models::Repo& upstream, const std::optional<models::Team>& upstream_team, const models::Repo& fork,
                                 const std::optional<models::Team>& fork_team, const std::string& fork_owner_username) {
    boost::json::object o;
    o["source_repo_slug"] = upstream.slug;
    if (upstream.team_id && upstream_team) o["source_team_slug"] = upstream_team->slug.value;
    else o["source_team_slug"] = nullptr;
    if (upstream.team_id) o["source_owner_username"] = nullptr;
    else o["source_owner_username"] = upstream.created_by_username.value;
    o["fork_repo_slug"] = fork.slug;
    if (fork_team) o["fork_team_slug"] = fork_team->slug.value;
    else o["fork_team_slug"] = nullptr;
    o["fork_owner_username"] = fork_owner_username;
    return o;
}

std::vector<models::EventScope> fork_scopes(const models::Repo& upstream, const models::Repo& fork,
                                            std::optional<models::TeamId> fork_team_id, models::UserId user_id) {
    // The event store sorts the texts and drops repetitions.
    std::vector<models::EventScope> s{models::EventScope::repo(upstream.id), models::EventScope::repo(fork.id)};
    if (upstream.team_id) s.push_back(models::EventScope::team(*upstream.team_id));
    if (fork_team_id && fork_team_id != upstream.team_id) s.push_back(models::EventScope::team(*fork_team_id));
    s.push_back(models::EventScope::user(user_id));
    return s;
}

boost::asio::awaitable<std::expected<void, ForkCheckError>> check_fork_request(pg::Executor db, const models::User& actor,
                                                                               const models::Repo& upstream,
                                                                               const std::optional<models::Team>& destination_team) {
    using K = ForkCheckError::Kind;
    auto decision = co_await repo_access::decide(db, actor, upstream);
    if (!decision) co_return check_fail(K::Db, decision.error());
    if (!decision->read) co_return check_fail(K::UpstreamNotFound);
    if (destination_team) {
        if (!destination_team->is_active) co_return check_fail(K::TeamInactive);
        auto member = co_await models::team::is_member(db, *destination_team, actor.id);
        if (!member) co_return check_fail(K::Db, member.error());
        if (!*member && !actor.is_staff) co_return check_fail(K::NotTeamMember);
        if (upstream.team_id == destination_team->id) co_return check_fail(K::SameAsUpstream);
        auto existing = co_await models::repo_fork::find_by_upstream_and_team(db, upstream.id, destination_team->id);
        if (existing) co_return check_fail(K::ForkExists);
        if (!existing.error().is(models::DbError::Kind::NotFound)) co_return check_fail(K::Db, existing.error());
    } else {
        if (!upstream.team_id && upstream.created_by_id == actor.id) co_return check_fail(K::SameAsUpstream);
        auto existing = co_await models::repo_fork::find_by_upstream_and_user(db, upstream.id, actor.id);
        if (existing) co_return check_fail(K::ForkExists);
        if (!existing.error().is(models::DbError::Kind::NotFound)) co_return check_fail(K::Db, existing.error());
    }
    co_return std::expected<void, ForkCheckError>{};
}

boost::asio::awaitable<std::expected<models::RepoFork, CreateForkError>> create_fork(
    const core::state::AppState& state, const models::Repo& upstream, const models::User& actor, const std::string& name,
    const std::optional<models::Team>& owner_team, const std::string& slug, models::RepoVisibility visibility) {
    using K = CreateForkError::Kind;
    if (auto long_name = core::validation::too_long("name", name, core::validation::text_limit::kName))
        co_return std::unexpected(CreateForkError{K::NameTooLong, std::nullopt, std::move(*long_name)});
    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return create_fail(K::Db, models::db_error(tx.error()));
    pg::Executor db(*tx);

    std::optional<models::TeamId> team_id;
    if (owner_team) team_id = owner_team->id;
    if (upstream.visibility == models::RepoVisibility::Private) visibility = models::RepoVisibility::Private;
    auto repo = co_await models::repo::create_fork_repo(db, actor.id, team_id, name, slug, visibility, upstream.default_branch);
    if (!repo) {
        const auto& c = repo.error().constraint_name();
        if (repo.error().is(models::DbError::Kind::Constraint)) {
            if (is_one_of(c, {"unique_team_repo_slug", "unique_created_by_repo_slug"})) co_return create_fail(K::SlugTaken);
            if (c == "valid_repo_visibility") co_return create_fail(K::InvalidVisibility);
        }
        co_return create_fail(K::Db, repo.error());
    }
    // Inactive until its clone is done, so no face serves a repository that is not there yet.
    models::RepoChanges inactive;
    inactive.is_active = false;
    auto fork_repo = co_await models::repo::update(db, *repo, inactive);
    if (!fork_repo) co_return create_fail(K::Db, fork_repo.error());

    models::DbResult<models::RepoFork> fork = std::unexpected(models::DbError::not_found());
    if (owner_team) fork = co_await models::repo_fork::create_for_team(db, fork_repo->id, upstream.id, owner_team->id, actor.id);
    else fork = co_await models::repo_fork::create_for_user(db, fork_repo->id, upstream.id, actor.id, actor.id);
    if (!fork) {
        if (fork.error().is(models::DbError::Kind::Constraint) &&
            is_one_of(fork.error().constraint_name(), {"unique_repo_fork_repo_id", "unique_repo_fork_by_user", "unique_repo_fork_by_team"}))
            co_return create_fail(K::ForkExists);
        co_return create_fail(K::Db, fork.error());
    }

    auto upstream_team = co_await load_team(*tx, upstream.team_id);
    models::NewEvent ev;
    ev.kind = "fork-created";
    ev.actor_user_id = actor.id;
    ev.scopes = fork_scopes(upstream, *fork_repo, team_id, actor.id);
    auto summary = fork_summary(upstream, upstream_team, *fork_repo, owner_team, actor.username.value);
    summary["actor_username"] = actor.username.value;
    ev.summary = std::move(summary);
    std::vector<models::Event> events;
    if (auto stored = co_await store_event(*tx, std::move(ev))) events.push_back(std::move(*stored));

    auto committed = co_await events_server::commit_and_publish(*tx, state, std::move(events));
    if (!committed) co_return create_fail(K::Db, committed.error());
    spawn_fork_job(state, fork->id, fork_repo->id, upstream.id);
    co_return std::move(*fork);
}

void spawn_fork_job(core::state::AppState state, std::int64_t repo_fork_id, models::RepoId fork_repo_id, models::RepoId upstream_repo_id) {
    auto shared = std::make_shared<core::state::AppState>(std::move(state));
    runtime::spawn([shared, repo_fork_id, fork_repo_id, upstream_repo_id]() -> boost::asio::awaitable<void> {
        co_await run_fork_job(*shared, repo_fork_id, fork_repo_id, upstream_repo_id);
    });
}

boost::asio::awaitable<void> run_fork_job(core::state::AppState state, std::int64_t repo_fork_id, models::RepoId fork_repo_id,
                                          models::RepoId upstream_repo_id) {
    bool completed = false;
    auto upstream = co_await models::repo::find_by_id(pg::Executor(state.db), upstream_repo_id);
    models::DbResult<models::Repo> fork = std::unexpected(models::DbError::not_found());
    if (upstream) fork = co_await models::repo::find_by_id(pg::Executor(state.db), fork_repo_id);
    if (upstream && fork) {
        std::filesystem::path repos_dir = state.repos_dir;
        models::Repo up = *upstream;
        models::Repo fk = *fork;
        try {
            auto clone = [repos_dir, up, fk] { return git::utils::clone_fork_repo(repos_dir, up, fk); };
            auto cloned = co_await runtime::run_blocking(std::move(clone));
            completed = cloned.has_value();
        } catch (const std::exception&) { completed = false; }
        if (!completed) {
            // Nothing half-made stays behind a failed fork.
            auto remove = [dir = core::repo_dir_path(repos_dir, fk.uuid)] {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            };
            co_await runtime::run_blocking(std::move(remove));
        }
    }
    co_await record_outcome(state, repo_fork_id, fork_repo_id, upstream_repo_id, completed);
}

boost::asio::awaitable<void> resume_pending_forks(core::state::AppState state, std::chrono::system_clock::time_point before) {
    const models::DateTime cutoff{std::chrono::time_point_cast<std::chrono::microseconds>(before)};
    pg::Executor db(state.db);
    auto pending = co_await models::repo_fork::list_pending_before(db, cutoff);
    if (!pending) {
        spdlog::warn("pending forks of earlier processes not resumed error={}", pending.error().message());
        co_return;
    }
    if (pending->empty()) co_return;
    spdlog::info("resuming pending forks of earlier processes forks={}", pending->size());
    for (const auto& f : *pending) co_await run_fork_job(state, f.id, f.repo_id, f.upstream_repo_id);
}

}  // namespace ops::fork
