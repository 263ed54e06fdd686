#pragma once
// The user store: the `User` record every face passes around, its lookups, the user search behind
// suggestions, account writes and passwords (Argon2id PHC strings, hashed off the I/O threads).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models {

struct User {
    UserId id;  // never serialised
    UserUuid uuid;
    Username username;
    Email email;
    std::string name;
    std::string activity;  // empty when the user has no activity row
    std::optional<DateTime> activity_updated_at;
    IsStaff is_staff;
    IsActive is_active;
    bool ping_mentions_enabled = true;
    bool ping_mentions_team_only = true;
    bool browser_notifications_enabled = false;
    CreatedAt created_at;
};

struct UserSearchHit {
    pg::Uuid uuid;
    std::string username;
    std::string name;
};

// Absent fields keep the stored value.
struct UserUpdate {
    std::optional<std::string> username;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<bool> is_staff;
    std::optional<bool> is_active;
    std::optional<bool> ping_mentions_enabled;
    std::optional<bool> ping_mentions_team_only;
    std::optional<bool> browser_notifications_enabled;
};

// The filters of the staff user list; absent members do not filter.
struct UserListFilter {
    std::optional<UserUuid> uuid;
    // Substrings, letter case ignored; a user matches when any given one occurs in its field. "%" and "_"
    // keep their wildcard meaning and a backslash makes the next character literal.
    std::optional<std::string> username;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<bool> is_active;
    std::optional<bool> is_staff;
    std::optional<TeamUuid> team;  // members of that team, either role
    bool newest_first = false;     // creation time; ties always in ascending creation time, then id
    bool order_by_created_at = false;
};

// The small user row of the staff repository list.
struct UserBriefRow {
    UserId id;
    UserUuid uuid;
    std::string name;
    std::string username;
};

namespace user {

template <class T>
using Task = boost::asio::awaitable<DbResult<T>>;

// The thirteen columns every statement yielding a User selects, from
// "user_ left join user_activity on user_activity.user_id = user_.id".
extern const std::string_view kUserColumns;

Task<User> find_by_id(pg::Executor db, UserId id);
// Ids without a user are skipped; an empty list sends no statement.
Task<std::vector<User>> find_by_ids(pg::Executor db, const std::vector<UserId>& ids);
Task<User> find_by_uuid(pg::Executor db, const UserUuid& uuid);
// Locks the user's row until the transaction ends: one user's writes that count their own rows take turns.
// NotFound when there is no such user.
Task<void> lock_by_id(pg::Executor db, UserId id);
// Locks the rows of the active staff users until the transaction ends and counts them: a change that takes
// staff away from one of them counts after the changes before it.
Task<std::int64_t> lock_active_staff_count(pg::Executor db);
// The users of `ids` with whether each stands as an owner of the repository `repo_id`, whatever its state:
// staff, the creator of a personal repository, or a member of its team. Ids without a user are skipped; an
// empty list sends no statement.
struct UserStanding {
    User user;
    bool stands = false;
};
Task<std::vector<UserStanding>> find_standings(pg::Executor db, const std::vector<UserId>& ids, RepoId repo_id);
// A signed-in user with the account's session generation, which a password change or deactivation moves on,
// and whether a sign-out ended the session of that id (false for none).
struct SessionUser {
    User user;
    std::int64_t session_generation = 0;
    bool session_ended = false;
};
Task<SessionUser> find_for_session(pg::Executor db, const UserUuid& uuid, const std::optional<pg::Uuid>& session_id);
Task<std::int64_t> session_generation(pg::Executor db, UserId id);
// Letter case is ignored.
Task<User> find_by_username(pg::Executor db, std::string_view username);
// Letter case is ignored; inactive users are found too.
Task<User> find_by_email(pg::Executor db, std::string_view email);
// `username` is compared as given: callers pass it trimmed and lower-cased.
Task<bool> username_is_available(pg::Executor db, std::string_view username);
// Active candidates that are the actor or share a team with the actor; an empty list sends no statement.
Task<std::vector<User>> find_mentionable(pg::Executor db, UserId actor, const std::vector<std::string>& candidates);

// At most 15 active users, ranked: exact username, username prefix, name prefix, similarity, username.
Task<std::vector<UserSearchHit>> search(pg::Executor db, std::string_view text);
// As `search`, with users who wrote a thread, pull or reply in the repository ranked before the rest.
Task<std::vector<UserSearchHit>> search_for_repo(pg::Executor db, std::string_view text, RepoId repo);
// As `search`, with the team's members and users who wrote a thread, pull or reply in one of its
// repositories ranked before the rest.
Task<std::vector<UserSearchHit>> search_for_team(pg::Executor db, std::string_view text, TeamId team);
// The search text escaped for LIKE/ILIKE (backslash as escape character) with "%" appended.
std::string prefix_search_pattern(std::string_view text);

// Oldest accounts first unless the filter orders otherwise.
Task<std::vector<User>> list(pg::Executor db, const UserListFilter& filter, std::int64_t limit, std::int64_t offset);
// `text` between two "%" for a substring ILIKE whose wildcards are meant; a trailing unpaired backslash is
// taken literally, since the database refuses a pattern ending in its escape character.
std::string substring_pattern(std::string_view text);

// A reserved username is Constraint "reserved_user_username" before any statement.
Task<User> create(pg::Executor db, std::string_view username, std::string_view email, std::string_view name, bool is_staff);
Task<User> update(pg::Executor db, const User& user, const UserUpdate& changes);

// Sets is_active false (also when it already is); nothing else changes.
Task<User> deactivate(pg::Executor db, UserId id);
// Stores "!", which no password verifies against.
Task<void> set_unusable_password(pg::Executor db, UserId id);
// True when one active team has both users as members (role owner or member).
Task<bool> shares_team(pg::Executor db, UserId left, UserId right);

// Hashes with Argon2id (v19, m=19456, t=2, p=1, 16-byte salt, 32-byte hash) on the runtime's blocking pool
// and stores the PHC string. A failed hash is Password; a missing row NotFound. A held session or transaction
// stays held through the hash: operations hash first and store with `store_password_hash`.
Task<void> set_hashed_password(pg::Executor db, const User& user, std::string_view password);
// Stores a PHC string hashed beforehand (`hash_password`), so that no transaction waits for the hash.
Task<void> store_password_hash(pg::Executor db, const User& user, std::string_view phc);
// True when `password` verifies against the stored PHC string (checked on the blocking pool). An account without a password ("!") never
// matches; a stored value that is no PHC string is Password.
Task<bool> verify_password(pg::Executor db, UserId id, std::string_view password);

// The Argon2id PHC string of `password` with a fresh salt; nullopt when hashing fails.
std::optional<std::string> hash_password(std::string_view password);
// Verification against a PHC string: nullopt when `phc` cannot be read as a PHC string at all.
std::optional<bool> check_password(std::string_view phc, std::string_view password);

// Keys in declared order, no `id`, times as RFC 3339 UTC text, absent activity time as null.
boost::json::object serialize_user(const User& user);

// Reads a row of "select id, uuid, name, username from user_ ..." by column name.
std::expected<UserBriefRow, pg::Error> read_user_brief_row(const pg::Row& row);

// Decodes the columns of kUserColumns from one row.
std::expected<User, pg::Error> read_user(const pg::Row& row);

}  // namespace user
}  // namespace models
