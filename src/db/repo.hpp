#pragma once
// Repositories: the `Repo` record every face works with (the row with its creator's and owning team's
// public identifiers), lookups by key and by owner path, slug availability, and the two writes. The paged
// lists are in db/repo_list.hpp. No lookup filters on status or is_active: callers apply the access rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "db/api_token.hpp"
#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/pending_row.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models {

struct Repo {
    RepoId id;
    pg::Uuid uuid;
    UserId created_by_id;
    UserUuid created_by_uuid;
    Username created_by_username;
    // All three present for a team repository, all absent for a personal one.
    std::optional<TeamId> team_id;
    std::optional<TeamUuid> team_uuid;
    std::optional<std::string> team_name;
    std::string name;
    std::string description;
    std::string about;
    std::string slug;
    RepoVisibility visibility = RepoVisibility::Public;
    std::string default_branch;
    PublicRepoPullPolicy public_repo_pull_policy = PublicRepoPullPolicy::Any;
    bool require_fastforward = true;
    bool require_private_pulls = false;
    RepoStatus status = RepoStatus::Active;
    bool is_active = true;
    std::int64_t max_disk_bytes = 0;  // bytes
    std::int64_t disk_bytes = 0;      // measured size in bytes, written only by the administration program
    CreatedAt created_at;
};

// The owner under which a slug is tested: a team, or a user's personal repositories.
struct RepoOwner {
    struct Team {
        TeamId id;
    };
    struct User {
        UserId id;
    };
    std::variant<Team, User> owner;

    static RepoOwner team(TeamId id) { return {Team{id}}; }
    static RepoOwner user(UserId id) { return {User{id}}; }
};

// The values of a new repository; status, is_active, quota and size take their column defaults.
struct NewRepo {
    UserId created_by_id;
    std::optional<TeamId> team_id;  // absent for a personal repository
    std::string name;
    std::string description;
    std::string about;
    std::string slug;
    RepoVisibility visibility = RepoVisibility::Public;
    std::string default_branch = "main";
    PublicRepoPullPolicy public_repo_pull_policy = PublicRepoPullPolicy::Any;
    bool require_fastforward = true;
    bool require_private_pulls = false;
};

// Absent fields keep the stored value; no field can be cleared. The owner never changes.
struct RepoChanges {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> about;
    std::optional<std::string> slug;
    std::optional<RepoVisibility> visibility;
    std::optional<std::string> default_branch;
    std::optional<PublicRepoPullPolicy> public_repo_pull_policy;
    std::optional<bool> require_fastforward;
    std::optional<bool> require_private_pulls;
    std::optional<std::int64_t> max_disk_bytes;
    std::optional<RepoStatus> status;
    std::optional<bool> is_active;
};

// What decides who may see a repository, as its row stands.
struct RepoStanding {
    RepoVisibility visibility = RepoVisibility::Public;
    RepoStatus status = RepoStatus::Active;
    bool is_active = true;
};

namespace repo {

template <class T>
using Task = boost::asio::awaitable<DbResult<T>>;

Task<Repo> find_by_id(pg::Executor db, RepoId id);
// Ids without a row are skipped and a repeated id yields its repository once; an empty list sends no
// statement. No defined order.
Task<std::vector<Repo>> find_by_ids(pg::Executor db, const std::vector<RepoId>& ids);
Task<Repo> find_by_uuid(pg::Executor db, const pg::Uuid& uuid);
// The repository's row, locked until the transaction ends: read once the lock is granted. NotFound when there
// is none.
Task<Repo> find_by_id_for_update(pg::Executor tx, RepoId id);
// The repository's row, held in share mode until the transaction ends: a change of its state waits for the
// commit, and one committed first is what is read. NotFound when there is none.
Task<Repo> find_by_id_for_share(pg::Executor tx, RepoId id);
// Locks the repository's row until the transaction ends, before it is read. NotFound when there is none.
Task<void> lock_by_uuid(pg::Executor db, const pg::Uuid& uuid);

// Locks the repository's row until the transaction ends, sent with the transaction's next round ahead of the
// statement that needs it held: that statement starts, and takes its snapshot, once the lock is granted, and a
// failed lock is the round's answer. `take` gives the row's standing as locked, which no one can change before
// the commit; NotFound when there is no such row.
using PendingLock = PendingRow<RepoStanding>;
DbResult<PendingLock> lock_later(pg::Executor tx, RepoId id);

// Path lookups compare team slug, username and repository slug exactly (letter case counts).
Task<Repo> find_by_team_slug(pg::Executor db, std::string_view team_slug, std::string_view slug);
// A personal repository only: a team repository the user created is not found this way.
Task<Repo> find_by_username(pg::Executor db, std::string_view username, std::string_view slug);
// The personal repository of a creator by exact slug.
Task<Repo> find_by_user_id_and_slug(pg::Executor db, UserId created_by_id, std::string_view slug);

// False for a reserved slug (no statement). Otherwise compared with the owner's lower-cased stored slugs,
// so callers pass it trimmed and lower-cased. Deleted and inactive repositories keep their slugs; a failed
// fork's gives its up (repo_fork::release_slug), and then no path lookup finds it.
Task<bool> slug_is_available(pg::Executor db, const RepoOwner& owner, std::string_view slug);

// A reserved slug is Constraint "reserved_repo_slug" before any statement; a slug outside the slug rule
// "valid_repo_slug"; a slug the owner already has in any letter case "unique_created_by_repo_slug" or
// "unique_team_repo_slug".
Task<Repo> create(pg::Executor db, const NewRepo& values);
// Only a slug that is given is tested against the reserved names. NotFound when no repository has the id.
Task<Repo> update(pg::Executor db, const Repo& repo, const RepoChanges& changes);

// A change of settings alone (no visibility, status or activity in it) sent with the transaction's next round
// (its COMMIT, say) instead of a round of its own, so that what goes after it in that round (the change's
// event) is written while the row is held. It is made only while the row still has the slug, visibility,
// status and activity of `seen`: otherwise the statement fails, nothing after it in the round runs, and
// `take` answers NotFound, so what was sent with it on the strength of `seen` (see `with_changes`) is never
// stored. Refusals as for `update`.
using PendingUpdate = PendingRowAsSeen<Repo>;
DbResult<PendingUpdate> update_settings_later(pg::Executor tx, const Repo& seen, const RepoChanges& changes);
// `seen` with the settings of `changes` applied: the row as update_settings_later writes it, in every column
// an event or its publication names.
Repo with_changes(Repo seen, const RepoChanges& changes);

// The repository of a new fork, inactive until its clone is done: empty description and about, pull policy
// "any", fast-forward required, private pulls not required, whatever the upstream's settings.
Task<Repo> create_fork_repo(pg::Executor db, UserId created_by_id, std::optional<TeamId> owner_team_id, std::string_view name,
                            std::string_view slug, RepoVisibility visibility, std::string_view default_branch);

// The page-template and list form: ids, require_fastforward and is_active are left out; team_uuid and
// team_name are null for a personal repository.
boost::json::object serialize_repo(const Repo& repo);

// Decodes the repository columns of the statements above by column name.
std::expected<Repo, pg::Error> read_repo(const pg::Row& row);

// A repository by its owner path and, in the same statement, the caller of an API token: a read that judges
// its token and finds its repository asks the server once. Either may be missing.
struct FoundWithCaller {
    std::optional<api_token::TokenCaller> caller;  // none: no live token has that text
    std::optional<Repo> repo;                      // none: no repository has that path
};
Task<FoundWithCaller> find_by_username_with_caller(pg::Executor db, std::string_view token_text, std::string_view username,
                                                   std::string_view slug);
Task<FoundWithCaller> find_by_team_slug_with_caller(pg::Executor db, std::string_view token_text, std::string_view team_slug,
                                                    std::string_view slug);

// A repository by its owner path as the pages spell it (a username in any letter case, a team slug exactly)
// with, in the same statement, whether that owner exists: a page tells a missing owner from a missing
// repository in one round trip.
struct FoundUnderOwner {
    bool owner = false;        // the user or the team exists
    std::optional<Repo> repo;  // none: the owner has no repository of that slug
};
Task<FoundUnderOwner> find_under_username(pg::Executor db, std::string_view username, std::string_view slug);
Task<FoundUnderOwner> find_under_team_slug(pg::Executor db, std::string_view team_slug, std::string_view slug);

}  // namespace repo
}  // namespace models
