#pragma once
// Who may read, write and manage a repository: one set of rules for the REST API, the MCP tools and the web
// pages, so a repository is judged the same wherever it is reached. A refused read is NotFound, the same
// answer as a repository that does not exist.
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/ids.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace shared_impl {

template <class T>
using DbTask = boost::asio::awaitable<models::DbResult<T>>;

// Each face maps this once to its own answer.
struct RepoAccessError {
    enum class Kind { RepoNotFound, RepoArchived, WriteAccessRequired, Db };
    Kind kind;
    std::optional<models::DbError> db;  // set for Db

    static RepoAccessError of(Kind k) { return {k, std::nullopt}; }
    static RepoAccessError from_db(models::DbError e) { return {Kind::Db, std::move(e)}; }
};

using AccessTask = boost::asio::awaitable<std::expected<void, RepoAccessError>>;

// Public repositories pass; private ones need their creator, a member of their team, or staff. A deleted or
// inactive repository is readable only by those who may manage it and by staff.
DbTask<void> ensure_repo_read_access(pg::Executor db, const models::User& user, const models::Repo& repo);

// Fetch by owner and slug, then apply the read check; absent and refused are both NotFound.
DbTask<models::Repo> load_user_repo_with_read_access(pg::Executor db, const models::User& user,
                                                     std::string_view username, std::string_view repo_slug);
DbTask<models::Repo> load_team_repo_with_read_access(pg::Executor db, const models::User& user,
                                                     std::string_view team_slug, std::string_view repo_slug);

// Deleted or inactive: RepoNotFound; archived: RepoArchived; then creator, team member or staff.
AccessTask ensure_repo_write_access(pg::Executor db, const models::Repo& repo, const models::User& user);

// The pull's author keeps the author's rights only while the repository is writable and the author can
// still read it; anyone else needs write access.
AccessTask ensure_pull_author_or_repo_write_access(pg::Executor db, const models::Repo& repo,
                                                   models::UserId pull_created_by, const models::User& user);

// These three look at neither status nor is_active.
DbTask<bool> can_write_repo(pg::Executor db, const models::Repo& repo, const models::User& user);
// As can_write_repo, with team owners only.
DbTask<bool> can_manage_repo(pg::Executor db, const models::Repo& repo, const models::User& user);
// Staff, the item's creator, or whoever may manage the repository.
DbTask<bool> can_edit_owned_item(pg::Executor db, const models::Repo& repo, const models::User& user,
                                 models::UserId item_created_by);

// Warnings of the follow-up work after a pull is created or its source branch changes. The request has
// already succeeded; these only report what could not be done.
void warn_review_reset_failed(const pg::Uuid& repo_uuid, std::int32_t pull_number, std::string_view error);
void warn_source_repo_load_failed(const pg::Uuid& repo_uuid, std::int32_t pull_number, std::string_view error);
void warn_pull_ref_resync_failed(const pg::Uuid& repo_uuid, std::int32_t pull_number, std::string_view source_ref,
                                 std::string_view error);
void warn_pull_ref_resync_join_failed(const pg::Uuid& repo_uuid, std::int32_t pull_number,
                                      std::string_view source_ref, std::string_view error);
void warn_pull_ref_sync_failed(const pg::Uuid& repo_uuid, std::int32_t pull_number, std::string_view source_ref,
                               std::string_view error);
void warn_pull_ref_sync_join_failed(const pg::Uuid& repo_uuid, std::int32_t pull_number,
                                    std::string_view source_ref, std::string_view error);

}  // namespace shared_impl
