/*
 * Holds the SQL of the user store, the readers that turn rows into structs, password hashing and
 * the JSON form of a user. The statements are mostly constants assembled from shared macros, and
 * their column aliases are what the readers look up, so the two must change together. A lookup
 * hands a statement, a reader and the $n arguments to a fetch helper; failures come back as
 * values. Password work runs in runtime::run_blocking, and the encoded string alone reaches the
 * database. No locks are kept in memory: the locking functions rely on row locks, which last as
 * long as the caller's transaction.
 */
#include "db/user.hpp"

#include <array>

#include <argon2.h>
#include <openssl/rand.h>

#include "base/time.hpp"
#include "core/validation.hpp"
#include "db/fetch.hpp"
#include "db/listing.hpp"
#include "runtime/runtime.hpp"

namespace models::user {

// read_user finds columns by these aliases, so a renamed one compiles and fails only when a row is
// decoded. The coalesce turns the null of a missing activity row into empty text, because
// User::activity is a plain string, while activity_updated_at may stay null. The trailing space
// separates the list from USER_FROM. kCreate and kUpdate spell out the same list over their own
// row sets, so a new column has to be added there too.
#define USER_COLUMNS                                                                         \
    "user_.id as id, user_.uuid as uuid, user_.username as username, user_.email as email, " \
    "user_.name as name, coalesce(user_activity.activity, ''::text) as activity, "           \
    "user_activity.updated_at as activity_updated_at, user_.is_staff as is_staff, "          \
    "user_.is_active as is_active, user_.ping_mentions_enabled as ping_mentions_enabled, "   \
    "user_.ping_mentions_team_only as ping_mentions_team_only, "                             \
    "user_.browser_notifications_enabled as browser_notifications_enabled, user_.created_at as created_at "
// The left join keeps users without an activity row; an inner join would drop them from the
// lookups.
#define USER_FROM "from user_ left join user_activity on user_activity.user_id = user_.id "

// Gives the list as a value to SQL put together at run time, as in standings_sql. The extern
// declaration in the header is what gives this const external linkage.
const std::string_view kUserColumns = USER_COLUMNS;

namespace {

// The first line is an SQL comment, so its newline has to stay: without it the select would become
// part of the comment.
constexpr std::string_view kFindById =
    "-- $1 - id\n"
    "select " USER_COLUMNS USER_FROM "where user_.id = $1::bigint";

// Repeated ids in the array still give one row per user, and no order is asked for, so callers
// match the results by id and not by position.
constexpr std::string_view kFindByIds =
    "-- $1 - user_ids\n"
    "select " USER_COLUMNS USER_FROM "where user_.id = any($1::bigint[])";

constexpr std::string_view kFindByUuid =
    "-- $1 - uuid\n"
    "select " USER_COLUMNS USER_FROM "where user_.uuid = $1::uuid";

// One statement reads the user, the generation and the ended flag, so all three come from the same
// snapshot. With a null $2 the comparison is never true and exists yields false, not null, which
// lets the reader decode a plain bool.
constexpr std::string_view kFindForSession =
    "-- $1 - uuid\n"
    "-- $2 - session_id (optional)\n"
    "select " USER_COLUMNS
    ", user_.session_generation as session_generation,\n"
    "  exists(select 1 from ended_session where ended_session.session_id = $2::uuid) as session_ended\n" USER_FROM
    "where user_.uuid = $1::uuid";

constexpr std::string_view kSessionGeneration =
    "-- $1 - id\n"
    "select session_generation from user_ where id = $1::bigint";

constexpr std::string_view kFindByUsername =
    "-- $1 - username\n"
    "select " USER_COLUMNS USER_FROM "where lower(user_.username) = lower($1::text)";

constexpr std::string_view kFindByEmail =
    "-- $1 - email\n"
    "select " USER_COLUMNS USER_FROM "where lower(user_.email) = lower($1::text)";

// Only the column is lowered. For a stored "Ann" the argument "ann" reports the name in use, while
// "Ann" would match nothing.
constexpr std::string_view kUsernameInUse =
    "-- $1 - username\n"
    "select exists(select 1 from user_ where lower(username) = $1::text) as is_in_use";

// unnest turns the array into rows so that lower applies to each candidate. The actor needs a
// branch of their own, since an actor in no team has no team_member row to join. Using exists
// instead of a plain join returns a candidate once even when several teams are shared.
constexpr std::string_view kFindMentionable =
    "-- $1 - actor_user_id\n"
    "-- $2 - candidate_usernames\n"
    "select " USER_COLUMNS USER_FROM
    "where user_.is_active = true\n"
    "  and lower(user_.username) = any(select lower(unnest($2::text[])))\n"
    "  and (user_.id = $1::bigint or exists(\n"
    "    select 1 from team_member tm_actor\n"
    "    join team_member tm_candidate on tm_actor.team_id = tm_candidate.team_id\n"
    "    where tm_actor.user_id = $1::bigint and tm_candidate.user_id = user_.id))";

// The %> operator and word_similarity come from the pg_trgm extension, which the database must
// have. The ilike branches keep short prefixes matching where a trigram score would be too low.
// The parentheses hold the alternatives together; without them is_active would bind to the first
// one only.
#define SEARCH_FILTER          \
    "from user_\n"             \
    "where is_active = true\n" \
    "  and ($1::text %> username or $1::text %> name or username ilike $2::text or name ilike $2::text)\n"
// The filter matches the text's prefix literally (the escaped pattern); the ranking's prefix criteria take
// the text itself as the pattern, so a "%" or "_" typed there ranks as a wildcard.
#define SEARCH_ORDER_HEAD                                       \
    "order by (lower(username) = lower($1::text)) desc,\n"      \
    "  (lower(username) like (lower($1::text) || '%')) desc,\n" \
    "  (lower(name) like (lower($1::text) || '%')) desc,\n"
// Kept apart from the head so that the repository and team searches can put their own criterion
// between prefix matches and similarity. PostgreSQL sorts false before true, hence desc on the
// boolean criteria before this part. The username settles equal scores.
#define SEARCH_ORDER_TAIL                                                                      \
    "  greatest(word_similarity($1::text, username), word_similarity($1::text, name)) desc,\n" \
    "  username asc\n"                                                                         \
    "limit 15"

// Reads user_ without the activity join, so the unqualified column names in the shared pieces stay
// unambiguous.
constexpr std::string_view kSearch =
    "-- $1 - text\n"
    "-- $2 - prefix_pattern\n"
    "select uuid, username, name\n" SEARCH_FILTER SEARCH_ORDER_HEAD SEARCH_ORDER_TAIL;

// The exists group affects order only: a user who wrote nothing here still appears if the limit
// leaves room. It comes after the head, so an outsider whose username starts with the text ranks
// above a contributor who is merely similar. A reply has no repository of its own and is reached
// through its thread.
constexpr std::string_view kSearchForRepo =
    "-- $1 - text\n"
    "-- $2 - prefix_pattern\n"
    "-- $3 - repo_id\n"
    "select uuid, username, name\n" SEARCH_FILTER SEARCH_ORDER_HEAD
    "  (exists(select 1 from repo_thread t where t.repo_id = $3::bigint and t.created_by_id = user_.id)\n"
    "   or exists(select 1 from repo_pull p where p.target_repo_id = $3::bigint and p.created_by_id = user_.id)\n"
    "   or exists(select 1 from repo_thread_reply r join repo_thread rt on rt.id = r.thread_id\n"
    "             where rt.repo_id = $3::bigint and r.created_by_id = user_.id)) desc,\n" SEARCH_ORDER_TAIL;

// Membership and authorship feed one boolean, so a member and a contributor rank alike here and
// similarity decides between them. Threads, pulls and replies reach the team through repo.team_id.
constexpr std::string_view kSearchForTeam =
    "-- $1 - text\n"
    "-- $2 - prefix_pattern\n"
    "-- $3 - team_id\n"
    "select uuid, username, name\n" SEARCH_FILTER SEARCH_ORDER_HEAD
    "  (exists(select 1 from team_member tm where tm.team_id = $3::bigint and tm.user_id = user_.id)\n"
    "   or exists(select 1 from repo_thread t join repo on repo.id = t.repo_id\n"
    "             where repo.team_id = $3::bigint and t.created_by_id = user_.id)\n"
    "   or exists(select 1 from repo_pull p join repo on repo.id = p.target_repo_id\n"
    "             where repo.team_id = $3::bigint and p.created_by_id = user_.id)\n"
    "   or exists(select 1 from repo_thread_reply r join repo_thread rt on rt.id = r.thread_id\n"
    "             join repo on repo.id = rt.repo_id\n"
    "             where repo.team_id = $3::bigint and r.created_by_id = user_.id)) desc,\n" SEARCH_ORDER_TAIL;

// A null parameter switches its filter off. With only $2 given, the name and email comparisons are
// null: "true or null" keeps the row, "false or null" is null and where drops it, so just the
// username counts. With $8 null both case expressions are null for every row and created_at
// ascending decides. The id at the end keeps pages stable when creation times are equal.
constexpr std::string_view kList =
    "-- $1 - uuid (optional)\n"
    "-- $2 - username_pattern (optional)\n"
    "-- $3 - name_pattern (optional)\n"
    "-- $4 - email_pattern (optional)\n"
    "-- $5 - is_active (optional)\n"
    "-- $6 - is_staff (optional)\n"
    "-- $7 - team_uuid (optional)\n"
    "-- $8 - order_direction (optional): asc or desc\n"
    "-- $9 - limit\n"
    "-- $10 - offset\n"
    "select " USER_COLUMNS USER_FROM
    "where ($1::uuid is null or user_.uuid = $1::uuid)\n"
    "  and (($2::text is null and $3::text is null and $4::text is null)\n"
    "       or user_.username ilike $2::text or user_.name ilike $3::text or user_.email ilike $4::text)\n"
    "  and ($5::bool is null or user_.is_active = $5::bool)\n"
    "  and ($6::bool is null or user_.is_staff = $6::bool)\n"
    "  and ($7::uuid is null or exists(\n"
    "    select 1 from team_member join team on team.id = team_member.team_id\n"
    "    where team.uuid = $7::uuid and team_member.user_id = user_.id))\n"
    "order by case when $8::text = 'asc' then user_.created_at end asc,\n"
    "  case when $8::text = 'desc' then user_.created_at end desc,\n"
    "  user_.created_at asc, user_.id asc\n"
    "limit $9::bigint offset $10::bigint";

// The final select reads the rows returned by the insert, because user_ itself still shows the
// state from before the statement. The join to user_activity gives the result the same shape as
// the lookups, so read_user can decode it.
constexpr std::string_view kCreate =
    "-- $1 - username\n"
    "-- $2 - email\n"
    "-- $3 - name\n"
    "-- $4 - is_staff\n"
    "with created as (\n"
    "  insert into user_ (username, email, name, is_staff)\n"
    "  values ($1::text, $2::text, $3::text, $4::bool)\n"
    "  returning id, uuid, username, email, name, is_staff, is_active, ping_mentions_enabled,\n"
    "            ping_mentions_team_only, browser_notifications_enabled, created_at)\n"
    "select created.id as id, created.uuid as uuid, created.username as username, created.email as email,\n"
    "  created.name as name, coalesce(user_activity.activity, ''::text) as activity,\n"
    "  user_activity.updated_at as activity_updated_at, created.is_staff as is_staff,\n"
    "  created.is_active as is_active, created.ping_mentions_enabled as ping_mentions_enabled,\n"
    "  created.ping_mentions_team_only as ping_mentions_team_only,\n"
    "  created.browser_notifications_enabled as browser_notifications_enabled, created.created_at as created_at\n"
    "from created left join user_activity on user_activity.user_id = created.id";

// coalesce keeps the stored value for a null parameter. A false is not null, so coalesce(false,
// is_active) does store false. The result is selected from "updated", since user_ would still show
// the old values within this statement.
constexpr std::string_view kUpdate =
    "-- $1 - id\n"
    "-- $2 - username (optional)\n"
    "-- $3 - email (optional)\n"
    "-- $4 - name (optional)\n"
    "-- $5 - is_staff (optional)\n"
    "-- $6 - is_active (optional)\n"
    "-- $7 - ping_mentions_enabled (optional)\n"
    "-- $8 - ping_mentions_team_only (optional)\n"
    "-- $9 - browser_notifications_enabled (optional)\n"
    "with updated as (\n"
    "  update user_ set\n"
    "    username = coalesce($2::text, username),\n"
    "    email = coalesce($3::text, email),\n"
    "    name = coalesce($4::text, name),\n"
    "    is_staff = coalesce($5::bool, is_staff),\n"
    "    is_active = coalesce($6::bool, is_active),\n"
    "    ping_mentions_enabled = coalesce($7::bool, ping_mentions_enabled),\n"
    "    ping_mentions_team_only = coalesce($8::bool, ping_mentions_team_only),\n"
    "    browser_notifications_enabled = coalesce($9::bool, browser_notifications_enabled)\n"
    "  where id = $1::bigint\n"
    "  returning id, uuid, username, email, name, is_staff, is_active, ping_mentions_enabled,\n"
    "            ping_mentions_team_only, browser_notifications_enabled, created_at)\n"
    "select updated.id as id, updated.uuid as uuid, updated.username as username, updated.email as email,\n"
    "  updated.name as name, coalesce(user_activity.activity, ''::text) as activity,\n"
    "  user_activity.updated_at as activity_updated_at, updated.is_staff as is_staff,\n"
    "  updated.is_active as is_active, updated.ping_mentions_enabled as ping_mentions_enabled,\n"
    "  updated.ping_mentions_team_only as ping_mentions_team_only,\n"
    "  updated.browser_notifications_enabled as browser_notifications_enabled, updated.created_at as created_at\n"
    "from updated left join user_activity on user_activity.user_id = updated.id";

// The updated rows are aliased as user_ so that USER_COLUMNS fits unchanged, and is_active already
// reads false in the result. This needs "returning *", as the column list draws on most of the
// row.
constexpr std::string_view kDeactivate =
    "-- $1 - id\n"
    "with updated as (update user_ set is_active = false where id = $1::bigint returning *)\n"
    "select " USER_COLUMNS "from updated as user_ left join user_activity on user_activity.user_id = user_.id";

// This marker must stay equal to the literal verify_password compares with. It cannot be mistaken
// for a PHC string, which starts with "$".
constexpr std::string_view kSetUnusablePassword =
    "-- $1 - id\n"
    "update user_ set hashed_password = '!' where id = $1::bigint";

// The self-join pairs two memberships of the same team. Given the same user twice, a row pairs
// with itself, so the answer is true when that user holds one of the two roles in an active team.
constexpr std::string_view kSharesTeam =
    "-- $1 - left_user_id\n"
    "-- $2 - right_user_id\n"
    "select exists(\n"
    "  select 1 from team_member l\n"
    "  join team_member r on r.team_id = l.team_id\n"
    "  join team on team.id = l.team_id\n"
    "  where l.user_id = $1::bigint and r.user_id = $2::bigint and team.is_active = true\n"
    "    and l.role in ('owner', 'member') and r.role in ('owner', 'member')) as shares_team";

constexpr std::string_view kSetHashedPassword =
    "-- $1 - id\n"
    "-- $2 - hashed_password\n"
    "update user_ set hashed_password = $2::text where id = $1::bigint";

constexpr std::string_view kReadHashedPassword =
    "-- $1 - id\n"
    "select hashed_password from user_ where id = $1::bigint";

UserSearchHit read_search_hit(const pg::Row& r) {
    return UserSearchHit{r.get<pg::Uuid>("uuid"), r.get<std::string>("username"), r.get<std::string>("name")};
}

// Upper case is left out, so "$Argon2id$..." does not count as a PHC string.
bool is_phc_symbol(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The PHC string format: $id[$v=n][$param=value(,param=value)*][$salt[$hash]].
bool looks_like_phc(std::string_view s) {
    if (!s.starts_with('$')) return false;
    s.remove_prefix(1);
    // Without a second "$", find returns npos and substr takes the rest: "$argon2id" gives the id
    // "argon2id".
    auto id_end = s.find('$');
    std::string_view id = s.substr(0, id_end);
    // An empty id covers both "$" alone and a text starting with "$$".
    if (id.empty() || id.size() > 32) return false;
    for (char c : id)
        if (!is_phc_symbol(c)) return false;
    // A bare id is well formed. check_password then finds no "$argon2id$" prefix in "$argon2id"
    // and answers false instead of nullopt.
    if (id_end == std::string_view::npos) return true;
    s.remove_prefix(id_end + 1);
    // Checks characters, not structure; argon2_verify parses the fields later. A space or line
    // break here makes the whole value unreadable.
    for (char c : s)
        if (!(is_phc_symbol(c) || (c >= 'A' && c <= 'Z') || c == '$' || c == '=' || c == ',' || c == '+' || c == '/' || c == '.'))
            return false;
    return true;
}

}  // namespace

// The values fill User by position, so they must follow its field order. The last three flags are
// all plain bools, and swapping two of them would still compile.
std::expected<User, pg::Error> read_user(const pg::Row& r) {
    return pg::decode_row(r, [](const pg::Row& row) {
        return User{row.get<UserId>("id"),
                    row.get<UserUuid>("uuid"),
                    row.get<Username>("username"),
                    row.get<Email>("email"),
                    row.get<std::string>("name"),
                    row.get<std::string>("activity"),
                    row.get<std::optional<DateTime>>("activity_updated_at"),
                    row.get<IsStaff>("is_staff"),
                    row.get<IsActive>("is_active"),
                    row.get<bool>("ping_mentions_enabled"),
                    row.get<bool>("ping_mentions_team_only"),
                    row.get<bool>("browser_notifications_enabled"),
                    row.get<CreatedAt>("created_at")};
    });
}

// Here name comes before username, as in UserBriefRow; username is a plain string in this struct,
// so a swap would go unnoticed by the compiler.
std::expected<UserBriefRow, pg::Error> read_user_brief_row(const pg::Row& r) {
    return pg::decode_row(r, [](const pg::Row& row) {
        return UserBriefRow{row.get<UserId>("id"), row.get<UserUuid>("uuid"), row.get<std::string>("name"),
                            row.get<std::string>("username")};
    });
}

// Not a coroutine itself: it passes on the awaitable of fetch::one, and nothing runs until the
// caller awaits it.
Task<User> find_by_id(pg::Executor db, UserId id) { return fetch::one(db, kFindById, read_user, id); }

namespace {

// The row lock lasts until the transaction ends. Outside a transaction it is gone as soon as the
// statement finishes, and protects nothing after it.
constexpr std::string_view kLockById =
    "-- $1 - user_id\n"
    "select id from user_ where id = $1::bigint for update";

std::int64_t read_locked_id(const pg::Row& row) { return row.get<std::int64_t>("id"); }

// PostgreSQL refuses "for update" next to an aggregate, so the inner select locks and the outer
// one counts. The count yields a row even when no user qualifies, so a result of 0 is a value and
// not a missing row.
constexpr std::string_view kLockActiveStaff =
    "-- no parameters\n"
    "select count(*)::bigint as n from (select id from user_ where is_staff and is_active for update) as staff";

std::int64_t read_staff_count(const pg::Row& row) { return row.get<std::int64_t>("n"); }

// Built once, on the first call, because kUserColumns is a value and cannot be joined to literals
// by the compiler; initialising a local static is thread-safe. The join on $2 means a missing
// repository gives no rows at all, not rows with stands false. In a team repository having created
// it is not enough: the creator branch needs a null team_id.
const std::string& standings_sql() {
    static const std::string sql = std::string(
                                       "-- $1 - user_ids\n"
                                       "-- $2 - repository id\n"
                                       "select ") +
                                   std::string(kUserColumns) +
                                   ", (user_.is_staff or (repo.team_id is null and user_.id = repo.created_by_id) "
                                   "or exists (select 1 from team_member m where m.team_id = repo.team_id and m.user_id = user_.id)) "
                                   "as stands "
                                   "from user_ left join user_activity on user_activity.user_id = user_.id "
                                   "join repo on repo.id = $2::bigint "
                                   "where user_.id = any($1::bigint[])";
    return sql;
}

// Reuses read_user for the shared columns and adds the one extra flag.
std::expected<UserStanding, pg::Error> read_standing(const pg::Row& row) {
    auto user = read_user(row);
    if (!user) return std::unexpected(std::move(user.error()));
    UserStanding out{std::move(*user), row.get<bool>("stands")};
    // get returns a bare value, so a failed read of "stands" shows only in the row's status, which
    // must be asked before the result is handed out.
    if (auto failed = row.status(); !failed) return std::unexpected(std::move(failed.error()));
    return out;
}

}  // namespace

// The id read back is dropped; holding the lock is the whole result.
Task<void> lock_by_id(pg::Executor db, UserId id) {
    auto locked = co_await fetch::one(db, kLockById, read_locked_id, id);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    co_return DbResult<void>{};
}

Task<std::int64_t> lock_active_staff_count(pg::Executor db) { return fetch::one(db, kLockActiveStaff, read_staff_count); }

Task<std::vector<UserStanding>> find_standings(pg::Executor db, const std::vector<UserId>& ids, RepoId repo_id) {
    if (ids.empty()) co_return std::vector<UserStanding>{};
    co_return co_await fetch::all_built(db, standings_sql(), pg::make_params(ids, repo_id), read_standing);
}

Task<std::vector<User>> find_by_ids(pg::Executor db, const std::vector<UserId>& ids) {
    if (ids.empty()) co_return std::vector<User>{};
    auto users = co_await fetch::all(db, kFindByIds, read_user, ids);
    co_return users;
}

Task<User> find_by_uuid(pg::Executor db, const UserUuid& uuid) { return fetch::one(db, kFindByUuid, read_user, uuid); }

Task<SessionUser> find_for_session(pg::Executor db, const UserUuid& uuid, const std::optional<pg::Uuid>& session_id) {
    // try_get reports the error of its own column, so each read is checked on the spot and the
    // row's status need not be asked afterwards as in read_standing.
    auto read = [](const pg::Row& r) -> std::expected<SessionUser, pg::Error> {
        auto user = read_user(r);
        if (!user) return std::unexpected(std::move(user.error()));
        auto generation = r.try_get<std::int64_t>("session_generation");
        if (!generation) return std::unexpected(std::move(generation.error()));
        auto ended = r.try_get<bool>("session_ended");
        if (!ended) return std::unexpected(std::move(ended.error()));
        return SessionUser{std::move(*user), *generation, *ended};
    };
    return fetch::one(db, kFindForSession, read, uuid, session_id);
}

Task<std::int64_t> session_generation(pg::Executor db, UserId id) {
    auto read = [](const pg::Row& r) { return r.try_get<std::int64_t>("session_generation"); };
    return fetch::one(db, kSessionGeneration, read, id);
}

Task<User> find_by_username(pg::Executor db, std::string_view username) {
    return fetch::one(db, kFindByUsername, read_user, std::string(username));
}

Task<User> find_by_email(pg::Executor db, std::string_view email) { return fetch::one(db, kFindByEmail, read_user, std::string(email)); }

// A failed statement comes back as an error, so it cannot be taken for a free or a used name.
Task<bool> username_is_available(pg::Executor db, std::string_view username) {
    // Arguments of a co_await expression are lvalues: g++ 12 mishandles temporaries there.
    std::string name(username);
    auto in_use = co_await fetch::flag(db, kUsernameInUse, "is_in_use", name);
    if (!in_use) co_return std::unexpected(std::move(in_use.error()));
    co_return !*in_use;
}

Task<std::vector<User>> find_mentionable(pg::Executor db, UserId actor, const std::vector<std::string>& candidates) {
    if (candidates.empty()) co_return std::vector<User>{};
    auto users = co_await fetch::all(db, kFindMentionable, read_user, actor, candidates);
    co_return users;
}

// Example: "a_b%" becomes "a\_b\%%", where only the last "%" is a wildcard. The backslash is
// escaped as well, or one typed by the user would swallow the character after it. Empty text gives
// "%", which matches any name. The reserved size fits text without escapes; more just makes the
// string grow.
std::string prefix_search_pattern(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

// The text is sent twice: as typed in $1 for similarity and ranking, and escaped in $2 for the
// prefix filter.
Task<std::vector<UserSearchHit>> search(pg::Executor db, std::string_view text) {
    return fetch::all(db, kSearch, read_search_hit, std::string(text), prefix_search_pattern(text));
}

Task<std::vector<UserSearchHit>> search_for_repo(pg::Executor db, std::string_view text, RepoId repo) {
    return fetch::all(db, kSearchForRepo, read_search_hit, std::string(text), prefix_search_pattern(text), repo);
}

Task<std::vector<UserSearchHit>> search_for_team(pg::Executor db, std::string_view text, TeamId team) {
    return fetch::all(db, kSearchForTeam, read_search_hit, std::string(text), prefix_search_pattern(text), team);
}

// The models:: qualifier is needed: unqualified, the name would find this function and call itself
// without end.
std::string substring_pattern(std::string_view text) { return models::substring_pattern(text); }

Task<std::vector<User>> list(pg::Executor db, const UserListFilter& f, std::int64_t limit, std::int64_t offset) {
    // An absent filter must become SQL null and not "%%". The three patterns are joined by "or",
    // so a "%%" on one field would match everybody and cancel the filters given on the others.
    auto pattern = [](const std::optional<std::string>& t) -> std::optional<std::string> {
        if (!t) return std::nullopt;
        return substring_pattern(*t);
    };
    // Stays null unless order_by_created_at is set, so newest_first has no effect on its own.
    std::optional<std::string> direction;
    if (f.order_by_created_at) direction = f.newest_first ? "desc" : "asc";
    std::optional<pg::Uuid> team;
    if (f.team) team = f.team->value;
    std::optional<pg::Uuid> uuid;
    if (f.uuid) uuid = f.uuid->value;
    auto username = pattern(f.username), name = pattern(f.name), email = pattern(f.email);
    // The arguments follow $1 to $10 in order. The three patterns share one type, so swapping them
    // would compile and search the wrong columns.
    auto users =
        co_await fetch::all(db, kList, read_user, uuid, username, name, email, f.is_active, f.is_staff, team, direction, limit, offset);
    co_return users;
}

Task<User> create(pg::Executor db, std::string_view username, std::string_view email, std::string_view name, bool is_staff) {
    if (core::validation::is_reserved_username(username)) co_return std::unexpected(DbError::constraint("reserved_user_username"));
    // Owned copies live in the coroutine frame while the statement runs.
    std::string username_text(username), email_text(email), name_text(name);
    auto created = co_await fetch::one(db, kCreate, read_user, username_text, email_text, name_text, is_staff);
    co_return created;
}

// Of `user` only the id is used, so stale values in it are not written back. The reserved-name
// check runs when a username is passed, even an unchanged one; leaving it absent lets the other
// fields of such an account change.
Task<User> update(pg::Executor db, const User& user, const UserUpdate& c) {
    if (c.username && core::validation::is_reserved_username(*c.username))
        co_return std::unexpected(DbError::constraint("reserved_user_username"));
    auto updated = co_await fetch::one(db, kUpdate, read_user, user.id, c.username, c.email, c.name, c.is_staff, c.is_active,
                                       c.ping_mentions_enabled, c.ping_mentions_team_only, c.browser_notifications_enabled);
    co_return updated;
}

Task<User> deactivate(pg::Executor db, UserId id) { return fetch::one(db, kDeactivate, read_user, id); }

// The row count is not looked at, so an id without a user also succeeds; store_password_hash
// reports that case as NotFound.
Task<void> set_unusable_password(pg::Executor db, UserId id) {
    auto n = co_await db.execute(kSetUnusablePassword, id);
    if (!n) co_return db_fail(std::move(n.error()));
    co_return DbResult<void>{};
}

Task<bool> shares_team(pg::Executor db, UserId left, UserId right) { return fetch::flag(db, kSharesTeam, "shares_team", left, right); }

std::optional<std::string> hash_password(std::string_view password) {
    // The memory cost is in KiB: 19456 / 1024 = 19 MiB. The costs are written into each encoded
    // string, so changing them affects new hashes only and stored ones still verify with their
    // own.
    constexpr std::uint32_t t_cost = 2, m_cost = 19456, parallelism = 1, salt_len = 16, hash_len = 32;
    std::array<unsigned char, salt_len> salt{};
    // RAND_bytes returns 1 on success alone. Going on after a failure would hash with the
    // zero-filled salt.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::nullopt;
    // The length counts the terminating NUL. With these costs it is 98: 97 characters of text, in
    // which the 16-byte salt takes 22 and the 32-byte hash 43, plus the NUL.
    std::size_t encoded_len = argon2_encodedlen(t_cost, m_cost, parallelism, salt_len, hash_len, Argon2_id);
    std::string encoded(encoded_len, '\0');
    int rc = argon2id_hash_encoded(t_cost, m_cost, parallelism, password.data(), password.size(), salt.data(), salt.size(), hash_len,
                                   encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return std::nullopt;
    // Cuts the string at the NUL, here from 98 to 97, since PostgreSQL text cannot hold a NUL
    // byte.
    encoded.resize(std::char_traits<char>::length(encoded.c_str()));
    return encoded;
}

// There are three outcomes: nullopt for a value that is no PHC string, false for a mismatch or
// another algorithm, true for a match.
std::optional<bool> check_password(std::string_view phc, std::string_view password) {
    if (!looks_like_phc(phc)) return std::nullopt;
    argon2_type type;
    // The closing "$" is part of each prefix, because "$argon2i" alone also begins "$argon2id$".
    if (phc.starts_with("$argon2id$")) type = Argon2_id;
    else if (phc.starts_with("$argon2i$")) type = Argon2_i;
    else if (phc.starts_with("$argon2d$")) type = Argon2_d;
    else return false;
    // argon2_verify expects a NUL-terminated string, which a string_view does not promise.
    std::string encoded(phc);
    // The costs and the salt are read from the encoded string. Any result but ARGON2_OK counts as
    // a mismatch, including fields that Argon2 cannot parse.
    return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

Task<void> set_hashed_password(pg::Executor db, const User& user, std::string_view password) {
    std::optional<std::string> phc;
    std::string pw(password);
    // Argon2 costs tens of milliseconds of CPU and 19 MiB: never on an I/O thread.
    auto hash = [&] { phc = hash_password(pw); };
    // The lambda works on phc and pw in this coroutine's frame, which stay alive because the
    // coroutine waits here. phc is read only after the wait.
    co_await runtime::run_blocking(hash);
    if (!phc) co_return std::unexpected(DbError(DbError::Kind::Password));
    co_return co_await store_password_hash(db, user, *phc);
}

Task<void> store_password_hash(pg::Executor db, const User& user, std::string_view phc) {
    auto n = co_await db.execute(kSetHashedPassword, user.id, phc);
    if (!n) co_return db_fail(std::move(n.error()));
    // An update that touches no row is no error to the database, so the count is what reveals that
    // the user is gone.
    if (*n == 0) co_return std::unexpected(DbError::not_found());
    co_return DbResult<void>{};
}

Task<bool> verify_password(pg::Executor db, UserId id, std::string_view password) {
    std::string pw(password);
    auto read = [](const pg::Row& r) { return r.get<std::string>("hashed_password"); };
    auto stored = co_await fetch::one(db, kReadHashedPassword, read, id);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // Must come before check_password, which would find "!" unreadable and turn a normal refusal
    // into a Password error.
    if (*stored == "!") co_return false;
    std::optional<bool> ok;
    auto check = [&] { ok = check_password(*stored, pw); };
    co_await runtime::run_blocking(check);
    // nullopt means that the stored value is unreadable, which is an error, while a wrong password
    // is the plain value false.
    if (!ok) co_return std::unexpected(DbError(DbError::Kind::Password));
    co_return *ok;
}

// boost::json::object keeps insertion order, so the order of these assignments is the key order in
// the output.
boost::json::object serialize_user(const User& u) {
    boost::json::object o;
    o["uuid"] = u.uuid.to_string();
    o["username"] = u.username.value;
    o["email"] = u.email.value;
    o["name"] = u.name;
    o["activity"] = u.activity;
    // The key is written in both cases, so clients always find it and test for null.
    if (u.activity_updated_at) o["activity_updated_at"] = base::time::format_rfc3339(u.activity_updated_at->value);
    else o["activity_updated_at"] = nullptr;
    o["is_staff"] = u.is_staff.value;
    o["is_active"] = u.is_active.value;
    o["ping_mentions_enabled"] = u.ping_mentions_enabled;
    o["ping_mentions_team_only"] = u.ping_mentions_team_only;
    o["browser_notifications_enabled"] = u.browser_notifications_enabled;
    o["created_at"] = base::time::format_rfc3339(u.created_at.value);
    return o;
}

}  // namespace models::user
