/*
 * Decides access from the repository's status, visibility, creator and team, asking the database
 * only when a team is involved. The ensure functions answer with an error to pass on, the can
 * functions with a bool, and both kinds go through in_repo_team for team repositories. Hidden
 * repositories send the read check to can_manage_repo, while the write checks refuse them
 * outright. The warn functions at the end share one helper that formats the log line.
 */
#include "core/repo_access.hpp"

#include <spdlog/spdlog.h>

#include "db/team.hpp"
#include "db/team_member.hpp"

namespace shared_impl {
namespace {

using models::DbError;
using models::Repo;
using models::RepoStatus;
using models::RepoVisibility;
using models::User;

enum class Role { Member, Owner };

// Whether `user` holds a membership (or ownership) of the repository's team. A missing team row is
// NotFound, also for staff: the team is looked up before anything else is decided.
DbTask<bool> in_repo_team(pg::Executor db, const Repo& repo, const User& user, Role role) {
    // Callers must have checked that team_id is set; it is dereferenced here without a test.
    auto team = co_await models::team::find_by_id(db, *repo.team_id);
    if (!team) co_return std::unexpected(std::move(team.error()));
    if (role == Role::Owner) {
        auto owner = co_await models::team::is_owner(db, *team, user.id);
        co_return owner;
    }
    auto member = co_await models::team::is_member(db, *team, user.id);
    co_return member;
}

// Archived is not hidden: such a repository stays readable, and the write checks refuse it
// separately.
bool hidden_by_status(const Repo& repo) { return repo.status == RepoStatus::Deleted || !repo.is_active; }

void warn(std::string_view message, const pg::Uuid& repo_uuid, std::int32_t pull_number,
          std::optional<std::string_view> source_ref, std::string_view error) {
    // spdlog::get returns null when no logger is registered under this name, so the default logger
    // takes over.
    auto log = spdlog::get("voskarn_http_shared::shared_impl");
    if (!log) log = spdlog::default_logger();
    if (source_ref)
        log->warn("{} repo_uuid={} pull_number={} source_ref={} error={}", message, repo_uuid.to_string(), pull_number,
                  *source_ref, error);
    else
        log->warn("{} repo_uuid={} pull_number={} error={}", message, repo_uuid.to_string(), pull_number, error);
}

}  // namespace

// User and repo are held by reference across the awaits, so the caller must keep both alive until
// the task finishes.
DbTask<void> ensure_repo_read_access(pg::Executor db, const User& user, const Repo& repo) {
    // Tested before visibility, so a deleted public repository is closed too. A plain team member
    // gets NotFound here; a team owner, or the creator when there is no team, passes.
    if (hidden_by_status(repo)) {
        auto manage = co_await can_manage_repo(db, repo, user);
        if (!manage) co_return std::unexpected(std::move(manage.error()));
        if (*manage) co_return models::DbResult<void>{};
        co_return std::unexpected(DbError::not_found());
    }
    if (repo.visibility == RepoVisibility::Public) co_return models::DbResult<void>{};
    if (!repo.team_id) {
        if (repo.created_by_id == user.id || user.is_staff.value) co_return models::DbResult<void>{};
        co_return std::unexpected(DbError::not_found());
    }
    // The lookup runs before the staff flag is read, so a failed lookup is returned to staff as
    // well.
    auto member = co_await in_repo_team(db, repo, user, Role::Member);
    if (!member) co_return std::unexpected(std::move(member.error()));
    if (*member || user.is_staff.value) co_return models::DbResult<void>{};
    co_return std::unexpected(DbError::not_found());
}

DbTask<Repo> load_user_repo_with_read_access(pg::Executor db, const User& user, std::string_view username,
                                             std::string_view repo_slug) {
    // Copies held in the coroutine frame last through the awaited query. The views themselves must
    // still be valid when the task is first awaited, because an asio awaitable starts lazily.
    std::string owner(username), slug(repo_slug);
    auto repo = co_await models::repo::find_by_username(db, owner, slug);
    if (!repo) co_return repo;
    auto read = co_await ensure_repo_read_access(db, user, *repo);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return repo;
}

DbTask<Repo> load_team_repo_with_read_access(pg::Executor db, const User& user, std::string_view team_slug,
                                             std::string_view repo_slug) {
    std::string team(team_slug), slug(repo_slug);
    auto repo = co_await models::repo::find_by_team_slug(db, team, slug);
    if (!repo) co_return repo;
    auto read = co_await ensure_repo_read_access(db, user, *repo);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return repo;
}

AccessTask ensure_repo_write_access(pg::Executor db, const Repo& repo, const User& user) {
    using Kind = RepoAccessError::Kind;
    // Hidden wins over archived: an inactive archived repository answers RepoNotFound. Unlike
    // reading, no manager or staff exception applies.
    if (hidden_by_status(repo)) co_return std::unexpected(RepoAccessError::of(Kind::RepoNotFound));
    if (repo.status == RepoStatus::Archived) co_return std::unexpected(RepoAccessError::of(Kind::RepoArchived));
    if (!repo.team_id) {
        if (repo.created_by_id == user.id || user.is_staff.value) co_return std::expected<void, RepoAccessError>{};
        co_return std::unexpected(RepoAccessError::of(Kind::WriteAccessRequired));
    }
    auto member = co_await in_repo_team(db, repo, user, Role::Member);
    // A missing team row arrives as Kind::Db holding the NotFound error, not as
    // Kind::RepoNotFound.
    if (!member) co_return std::unexpected(RepoAccessError::from_db(std::move(member.error())));
    if (*member || user.is_staff.value) co_return std::expected<void, RepoAccessError>{};
    co_return std::unexpected(RepoAccessError::of(Kind::WriteAccessRequired));
}

AccessTask ensure_pull_author_or_repo_write_access(pg::Executor db, const Repo& repo, models::UserId pull_created_by,
                                                   const User& user) {
    using Kind = RepoAccessError::Kind;
    // Anyone but the author takes the full write check, which does its own status tests.
    if (pull_created_by != user.id) {
        auto write = co_await ensure_repo_write_access(db, repo, user);
        co_return write;
    }
    // Both status tests are needed before the read check, which lets managers into hidden
    // repositories and ignores the archived status. After them, an author outside the team still
    // passes on a public repository.
    if (hidden_by_status(repo)) co_return std::unexpected(RepoAccessError::of(Kind::RepoNotFound));
    if (repo.status == RepoStatus::Archived) co_return std::unexpected(RepoAccessError::of(Kind::RepoArchived));
    auto read = co_await ensure_repo_read_access(db, user, repo);
    if (read) co_return std::expected<void, RepoAccessError>{};
    // The read check's NotFound covers both a refusal and a missing team row, and both become
    // RepoNotFound here; other database errors keep their detail.
    if (read.error().is(DbError::Kind::NotFound)) co_return std::unexpected(RepoAccessError::of(Kind::RepoNotFound));
    co_return std::unexpected(RepoAccessError::from_db(std::move(read.error())));
}

// Staff return before any lookup, so a missing team row does not fail them here, unlike in
// ensure_repo_write_access.
DbTask<bool> can_write_repo(pg::Executor db, const Repo& repo, const User& user) {
    if (user.is_staff.value) co_return true;
    if (!repo.team_id) co_return repo.created_by_id == user.id;
    auto member = co_await in_repo_team(db, repo, user, Role::Member);
    co_return member;
}

// Without a team this gives the same answer as can_write_repo; with one, a member who is not an
// owner gets false.
DbTask<bool> can_manage_repo(pg::Executor db, const Repo& repo, const User& user) {
    if (user.is_staff.value) co_return true;
    if (!repo.team_id) co_return repo.created_by_id == user.id;
    auto owner = co_await in_repo_team(db, repo, user, Role::Owner);
    co_return owner;
}

// Staff and the item's creator are settled without a query; a database error can only come from
// the manage check.
DbTask<bool> can_edit_owned_item(pg::Executor db, const Repo& repo, const User& user, models::UserId item_created_by) {
    if (user.is_staff.value || item_created_by == user.id) co_return true;
    auto manage = co_await can_manage_repo(db, repo, user);
    co_return manage;
}

// Passing nullopt leaves the source_ref field out of the log line.
void warn_review_reset_failed(const pg::Uuid& repo_uuid, std::int32_t pull_number, std::string_view error) {
    warn("failed to reset pull review approvals after source ref change", repo_uuid, pull_number, std::nullopt, error);
}

void warn_source_repo_load_failed(const pg::Uuid& repo_uuid, std::int32_t pull_number, std::string_view error) {
    warn("failed to load source repo for hidden pull ref sync", repo_uuid, pull_number, std::nullopt, error);
}

void warn_pull_ref_resync_failed(const pg::Uuid& repo_uuid, std::int32_t pull_number, std::string_view source_ref,
                                 std::string_view error) {
    warn("failed to sync hidden pull ref after source ref change", repo_uuid, pull_number, source_ref, error);
}

// Logs the same text as warn_pull_ref_sync_join_failed, so the message alone does not tell the two
// apart.
void warn_pull_ref_resync_join_failed(const pg::Uuid& repo_uuid, std::int32_t pull_number,
                                      std::string_view source_ref, std::string_view error) {
    warn("failed to join hidden pull ref sync task", repo_uuid, pull_number, source_ref, error);
}

// Differs from warn_pull_ref_resync_failed only in its message, which does not mention a source
// ref change.
void warn_pull_ref_sync_failed(const pg::Uuid& repo_uuid, std::int32_t pull_number, std::string_view source_ref,
                               std::string_view error) {
    warn("failed to sync hidden pull ref", repo_uuid, pull_number, source_ref, error);
}

void warn_pull_ref_sync_join_failed(const pg::Uuid& repo_uuid, std::int32_t pull_number,
                                    std::string_view source_ref, std::string_view error) {
    warn("failed to join hidden pull ref sync task", repo_uuid, pull_number, source_ref, error);
}

}  // namespace shared_impl
