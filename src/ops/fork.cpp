#include "ops/fork.hpp"

#include <exception>
#include <filesystem>
#include <functional>

#include "state/app_state.hpp"
#include "core/validation.hpp"
#include "db/team_member.hpp"
#include "git/utils/fork_clone.hpp"
#include "ops/event_confinement_pass.hpp"
#include "ops/repo.hpp"
#include "ops/timers/firing.hpp"
#include "ops/unit_of_work.hpp"
#include "repo_access/decide.hpp"
#include "runtime/background_jobs.hpp"
#include "runtime/job_gate.hpp"
#include "runtime/runtime.hpp"
#include "runtime/server_marks.hpp"
#include "base/log.hpp"
#include "base/test_hold.hpp"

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
// the transaction around it and turn its commit into a silent rollback. The unit of work stores events so.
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

// The two repositories a fork's event names, with the slugs of their teams as read, and the fork's creator.
void hold_repos(UnitOfWork& uow, const models::Repo& upstream, const std::optional<models::Team>& upstream_team, const models::Repo& fork,
                const std::optional<models::Team>& fork_team) {
    auto slug_of = [](const std::optional<models::Team>& team) -> std::optional<models::TeamSlug> {
        if (!team) return std::nullopt;
        return team->slug;
    };
    uow.in_hand().repo(upstream, slug_of(upstream_team));
    uow.in_hand().repo(fork, slug_of(fork_team));
    uow.in_hand().user(fork.created_by_id, fork.created_by_uuid, fork.created_by_username);
}

OpError fork_exists() { return OpError::conflict(Reason::ForkExists, "Fork already exists for destination."); }

// The store's refusals of a new fork, as every face answers them; any other constraint names itself.
OpError creation_error(models::DbError e) {
    if (e.is(models::DbError::Kind::Constraint)) {
        const auto& c = e.constraint_name();
        if (is_one_of(c, {"unique_team_repo_slug", "unique_created_by_repo_slug"}))
            return OpError::conflict(Reason::ForkSlugInUse, "Fork repo slug already exists.").with_constraint(c);
        if (c == "valid_repo_visibility")
            return OpError::invalid(Reason::VisibilityInvalid, "Visibility should be 'public' or 'private'.").with_constraint(c);
        if (is_one_of(c, {"unique_repo_fork_repo_id", "unique_repo_fork_by_user", "unique_repo_fork_by_team"}))
            return fork_exists().with_constraint(c);
    }
    return OpError::store(std::move(e));
}

// Whether the upstream may still be copied into the fork as it was asked for, once the job's turn has come: its
// creator still reads the upstream (which may have turned private, or been deleted, while the job waited), and
// a private upstream's content does not go into a public fork. A store failure counts as no.
Task<bool> still_forkable(pg::Executor db, const models::Repo& upstream, const models::Repo& fork) {
    if (upstream.visibility == models::RepoVisibility::Private && fork.visibility != models::RepoVisibility::Private) co_return false;
    auto creator = co_await models::user::find_by_id(db, fork.created_by_id);
    if (!creator) co_return false;
    auto decision = co_await repo_access::decide(db, *creator, upstream);
    co_return decision && decision->read;
}

// Whether a clone made after its upstream was judged may still be recorded completed, judged again on `tx`
// once the upstream's row is held there: until the record commits, the upstream keeps the visibility, state
// and creator's right it is judged by here. A store failure counts as no.
Task<bool> still_forkable_held(pg::Executor tx, models::RepoId fork_repo_id, models::RepoId upstream_repo_id) {
    auto seen = co_await models::repo::find_by_id(tx, upstream_repo_id);
    if (!seen) co_return false;
    if (!co_await models::repo::lock_by_uuid(tx, seen->uuid)) co_return false;
    auto upstream = co_await models::repo::find_by_id(tx, upstream_repo_id);
    auto fork = co_await models::repo::find_by_id(tx, fork_repo_id);
    if (!upstream || !fork) co_return false;
    co_return co_await still_forkable(tx, *upstream, *fork);
}

// Records the job's outcome in one unit of work; publishes after the commit. A clone that finished is recorded
// completed only if the upstream may still be copied into the fork as things stand then; otherwise, as a
// failed one, whose directory is moved out of its path before the commit and removed after it. Gives whether
// the fork was recorded completed; nothing when nothing was recorded (the fork stays pending).
Task<std::optional<bool>> record_outcome(const core::state::AppState& state, std::int64_t repo_fork_id, models::RepoId fork_repo_id,
                                         models::RepoId upstream_repo_id, std::optional<base::uuid::Uuid> fork_uuid, bool completed) {
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return std::nullopt;  // nothing recorded: the fork stays pending
    auto& tx = uow->transaction();
    if (completed) completed = co_await still_forkable_held(pg::Executor(tx), fork_repo_id, upstream_repo_id);
    auto status = completed ? models::RepoForkStatus::Completed : models::RepoForkStatus::Failed;
    co_await best_effort<models::RepoFork>(
        tx, [repo_fork_id, status](pg::Executor db) { return models::repo_fork::set_status(db, repo_fork_id, status); });

    std::optional<models::Repo> upstream, fork;
    if (completed) {
        fork =
            co_await best_effort<models::Repo>(tx, [fork_repo_id](pg::Executor db) { return models::repo::find_by_id(db, fork_repo_id); });
        if (fork) {
            // The event is judged by the fork as it now is: active, its readers see it.
            models::RepoChanges activate;
            activate.is_active = true;
            models::Repo current = *fork;
            if (auto on = co_await best_effort<models::Repo>(
                    tx, [&current, &activate](pg::Executor db) { return models::repo::update(db, current, activate); }))
                fork = std::move(*on);
            upstream = co_await best_effort<models::Repo>(
                tx, [upstream_repo_id](pg::Executor db) { return models::repo::find_by_id(db, upstream_repo_id); });
        }
    } else {
        upstream = co_await best_effort<models::Repo>(
            tx, [upstream_repo_id](pg::Executor db) { return models::repo::find_by_id(db, upstream_repo_id); });
        fork =
            co_await best_effort<models::Repo>(tx, [fork_repo_id](pg::Executor db) { return models::repo::find_by_id(db, fork_repo_id); });
        // Its directory is gone: the repository is inactive on every face, whatever an earlier outcome set.
        if (fork && fork->is_active) {
            models::RepoChanges deactivate;
            deactivate.is_active = false;
            models::Repo current = *fork;
            if (auto off = co_await best_effort<models::Repo>(
                    tx, [&current, &deactivate](pg::Executor db) { return models::repo::update(db, current, deactivate); }))
                fork = std::move(*off);
        }
        // A failed fork holds no place: its owner may fork again under the same name.
        co_await best_effort<bool>(tx, [fork_repo_id](pg::Executor db) { return models::repo_fork::release_slug(db, fork_repo_id); });
        // Nor anything on disk: its directory leaves its path before the failure is recorded, so a process that
        // ends in between leaves a pending fork to resume and a work directory for the start-up sweep, never a
        // failed fork's files. It is removed once the record is in.
        if (fork) fork_uuid = fork->uuid;
        if (fork_uuid) {
            auto withdraw = [dir = state.repos_dir, id = *fork_uuid] { return git::utils::withdraw_fork_dir(dir, id); };
            if (auto moved = co_await runtime::run_blocking(std::move(withdraw)); !moved)
                VOSKARN_WARN("a failed fork's directory stays in its place error={} repo_fork_id={}", moved.error(), repo_fork_id);
        }
    }
    if (upstream && fork) {
        auto upstream_team = co_await load_team(tx, upstream->team_id);
        auto fork_team = co_await load_team(tx, fork->team_id);
        hold_repos(*uow, *upstream, upstream_team, *fork, fork_team);
        uow->event(fork_event(completed ? "fork-completed" : "fork-failed", nullptr, *upstream, upstream_team, *fork, fork_team,
                              fork->created_by_username.value));
    }
    auto committed = co_await uow->commit();
    if (!committed) co_return std::nullopt;
    // Recorded failed: what was moved out of the fork's path goes (a clone that failed removed its own work).
    if (!completed && fork_uuid) {
        auto remove = [dir = state.repos_dir, id = *fork_uuid] { git::utils::remove_fork_work(dir, id); };
        co_await runtime::run_blocking(std::move(remove));
    }
    // Made active or inactive, the fork noted its events to be judged again.
    co_await event_confinement_pass::judge_after_change(state, fork_repo_id);
    co_return completed;
}

}  // namespace

models::NewEvent fork_event(std::string kind, const models::User* actor, const models::Repo& upstream,
                            const std::optional<models::Team>& upstream_team, const models::Repo& fork,
                            const std::optional<models::Team>& fork_team, const std::string& fork_owner_username) {
    models::NewEvent ev;
    ev.kind = std::move(kind);
    ev.scopes = fork_scopes(upstream, fork, fork.team_id, fork.created_by_id);
    auto summary = fork_summary(upstream, upstream_team, fork, fork_team, fork_owner_username);
    if (actor) {
        ev.actor_user_id = actor->id;
        summary["actor_username"] = actor->username.value;
    }
    ev.summary = std::move(summary);
    return ev;
}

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

bool onto_upstream(const models::Repo& upstream, const models::User& actor, std::optional<models::TeamId> destination_team) {
    if (destination_team) return upstream.team_id == destination_team;
    return !upstream.team_id && upstream.created_by_id == actor.id;
}

boost::asio::awaitable<Result<void>> check_fork_request(pg::Executor db, const models::User& actor, const models::Repo& upstream,
                                                        const std::optional<models::Team>& destination_team) {
    auto decision = co_await repo_access::decide(db, actor, upstream);
    if (!decision) co_return store_fail(std::move(decision.error()));
    if (!decision->read) co_return fail(OpError::not_found(Reason::RepoNotFound, "Repo not found."));
    co_return co_await check_fork_destination(db, actor, upstream, destination_team);
}

boost::asio::awaitable<Result<void>> check_fork_destination(pg::Executor db, const models::User& actor, const models::Repo& upstream,
                                                            const std::optional<models::Team>& destination_team) {
    const auto same_as_upstream = [] {
        return fail(OpError::invalid(Reason::ForkOntoUpstream, "Fork destination cannot be the same as upstream."));
    };
    models::DbResult<models::RepoFork> existing = std::unexpected(models::DbError::not_found());
    if (destination_team) {
        if (!destination_team->is_active) co_return fail(OpError::invalid(Reason::TeamInactive, "Team is inactive."));
        auto member = co_await models::team::is_member(db, *destination_team, actor.id);
        if (!member) co_return store_fail(std::move(member.error()));
        if (!*member && !actor.is_staff) co_return fail(OpError::forbidden(Reason::TeamMemberRequired, "Only available to team members."));
        if (onto_upstream(upstream, actor, destination_team->id)) co_return same_as_upstream();
        existing = co_await models::repo_fork::find_by_upstream_and_team(db, upstream.id, destination_team->id);
    } else {
        if (onto_upstream(upstream, actor, std::nullopt)) co_return same_as_upstream();
        existing = co_await models::repo_fork::find_by_upstream_and_user(db, upstream.id, actor.id);
    }
    if (existing) co_return fail(fork_exists());
    if (!existing.error().is(models::DbError::Kind::NotFound)) co_return store_fail(std::move(existing.error()));
    co_return Result<void>{};
}

boost::asio::awaitable<Result<models::RepoFork>> create_fork(const core::state::AppState& state, const models::Repo& upstream,
                                                             const models::User& actor, const std::string& name,
                                                             const std::optional<models::Team>& owner_team, const std::string& slug,
                                                             models::RepoVisibility visibility) {
    const FormOnce<models::RepoFork> none;
    co_return co_await create_fork(state, upstream, actor, name, owner_team, slug, visibility, none);
}

boost::asio::awaitable<Result<models::RepoFork>> create_fork(const core::state::AppState& state, const models::Repo& upstream,
                                                             const models::User& actor, const std::string& name,
                                                             const std::optional<models::Team>& owner_team, const std::string& slug,
                                                             models::RepoVisibility visibility, const FormOnce<models::RepoFork>& once) {
    if (auto refused = too_long({{"name", &name, core::validation::text_limit::kName}})) co_return fail(std::move(*refused));
    // Judged here, where the fork's row takes it, so every refusal of the request's checks comes first.
    if (auto valid = repo::check_slug(slug); !valid) co_return fail(std::move(valid.error()));
    // The fork's clone is this server's work, claimed after it: none is taken while its lease is not renewed.
    if (!runtime::server_marks::usable()) co_return fail(OpError::not_leased());
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));

    std::optional<models::TeamId> team_id;
    if (owner_team) team_id = owner_team->id;
    if (upstream.visibility == models::RepoVisibility::Private) visibility = models::RepoVisibility::Private;
    // Inactive until its clone is done, so no face serves a repository that is not there yet.
    auto fork_repo = co_await models::repo::create_fork_repo(uow->db(), actor.id, team_id, name, slug, visibility, upstream.default_branch);
    if (!fork_repo) co_return fail(creation_error(std::move(fork_repo.error())));

    models::DbResult<models::RepoFork> fork = std::unexpected(models::DbError::not_found());
    // Claimed by this server from the start: should it end before the clone does, any live server takes it over.
    if (owner_team)
        fork = co_await models::repo_fork::create_for_team(uow->db(), fork_repo->id, upstream.id, owner_team->id, actor.id,
                                                           runtime::server_marks::own_id());
    else
        fork = co_await models::repo_fork::create_for_user(uow->db(), fork_repo->id, upstream.id, actor.id, actor.id,
                                                           runtime::server_marks::own_id());
    if (!fork) co_return fail(creation_error(std::move(fork.error())));
    auto noted = co_await note_form_once(*uow, actor, once, *fork);
    if (!noted) co_return fail(std::move(noted.error()));

    auto upstream_team = co_await load_team(uow->transaction(), upstream.team_id);
    hold_repos(*uow, upstream, upstream_team, *fork_repo, owner_team);
    uow->event(fork_event("fork-created", &actor, upstream, upstream_team, *fork_repo, owner_team, actor.username.value));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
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
    // The id its claim holds: should this server enroll anew meanwhile, the fork is the next claimant's.
    const std::string own = runtime::server_marks::own_id();
    bool completed = false;
    auto fork = co_await models::repo::find_by_id(pg::Executor(state.db), fork_repo_id);
    // The fork's creator waits for a place among the background Git jobs: one user's many forks take their
    // turns instead of every blocking thread, and the fork reads as pending until its turn comes.
    std::optional<runtime::JobGate::Permit> turn;
    if (fork && state.background_git) {
        namespace bg = runtime::background_jobs;
        turn = co_await bg::wait_turn(*state.background_git, bg::user_key(fork->created_by_id.value));
    }
    // Read once the turn has come: the wait may have been long.
    models::DbResult<models::Repo> upstream = std::unexpected(models::DbError::not_found());
    if (fork) upstream = co_await models::repo::find_by_id(pg::Executor(state.db), upstream_repo_id);
    if (upstream && fork && co_await still_forkable(pg::Executor(state.db), *upstream, *fork)) {
        std::filesystem::path repos_dir = state.repos_dir;
        models::Repo up = *upstream;
        models::Repo fk = *fork;
        try {
            auto clone = [repos_dir, up, fk] {
                // Where a suite makes the clone's task throw.
                base::test_hold::at("fork-clone");
                return git::utils::clone_fork_repo(repos_dir, up, fk);
            };
            // The outcome is one bit: the clone logs the failures it tells of itself, and the job keeps no reason.
            completed = (co_await runtime::run_blocking(std::move(clone))).has_value();
        } catch (const std::exception& e) {
            VOSKARN_ERROR("fork clone task failed error={} repo_fork_id={}", e.what(), repo_fork_id);
            completed = false;
        }
    }
    turn.reset();
    // A server whose lease may lapse records nothing: the fork stays pending for the server that takes it over,
    // which clones it anew and tells its one end.
    if (!runtime::server_marks::usable_as(own)) {
        VOSKARN_WARN("a fork's clone ended after this server's lease stopped being renewed; it is left to another server repo_fork_id={}",
                     repo_fork_id);
        co_return;
    }
    std::optional<base::uuid::Uuid> fork_uuid;
    if (fork) fork_uuid = fork->uuid;
    co_await record_outcome(state, repo_fork_id, fork_repo_id, upstream_repo_id, fork_uuid, completed);
}

boost::asio::awaitable<void> resume_pending_forks(core::state::AppState state, std::chrono::system_clock::time_point before,
                                                  std::string server_id) {
    const models::DateTime cutoff{std::chrono::time_point_cast<std::chrono::microseconds>(before)};
    pg::Executor db(state.db);
    const auto ended = runtime::server_marks::known_ended();
    auto pending = co_await models::repo_fork::list_pending_to_resume(db, cutoff);
    if (!pending) {
        VOSKARN_WARN("pending forks of ended servers not resumed error={}", pending.error().message());
        co_return;
    }
    for (const auto& f : *pending) {
        // A fork claimed by a server that still runs is that server's to finish (this one's own included: its
        // job runs, or could not record the outcome).
        if (f.claimed_by && (*f.claimed_by == server_id || !ended(*f.claimed_by))) continue;
        // Servers that see the same ended claim meet here: the claim lands for one of them only.
        auto claimed = co_await models::repo_fork::claim(db, f.id, server_id, f.claimed_by);
        if (!claimed || !*claimed) continue;
        VOSKARN_INFO("resuming a pending fork of an ended server repo_fork_id={} claimed_by={}", f.id, f.claimed_by.value_or(""));
        co_await run_fork_job(state, f.id, f.repo_id, f.upstream_repo_id);
    }
}

boost::asio::awaitable<void> run_resume(core::state::AppState state, std::chrono::nanoseconds period,
                                        std::chrono::system_clock::time_point started) {
    // Read once the server is enrolled, then only when the lease's renewal has learned of another server's end.
    std::optional<std::uint64_t> seen;
    auto tick = [&]() -> boost::asio::awaitable<std::expected<void, std::string>> {
        if (runtime::server_marks::own_id().empty()) co_return std::expected<void, std::string>{};
        const std::uint64_t generation = runtime::server_marks::ended_generation();
        if (seen == generation) co_return std::expected<void, std::string>{};
        seen = generation;
        co_await resume_pending_forks(state, started, runtime::server_marks::own_id());
        co_return std::expected<void, std::string>{};
    };
    co_await scheduler_loop::run(period, VOSKARN_LOG_SITE, "resuming pending forks failed", tick);
}

}  // namespace ops::fork
