/*
 * Runs the SQL for the repo table: lookups by id, uuid or owner and slug, row locks, creation and
 * updates, and it also turns a repository into JSON. Statements that give a whole repository
 * select one shared column list, so read_repo decodes the row whichever way it came; inserts and
 * updates get there by renaming their result to repo and joining the owner to it. Creation and
 * updates check a given slug against the reserved ones before any SQL is sent. The functions
 * ending in _later put a statement on the transaction and return a pending object that carries the
 * row reader, where the others answer with the row itself.
 */
#include "db/repo.hpp"

#include "base/time.hpp"
#include "core/validation.hpp"
#include "db/api_token_sql.hpp"
#include "db/fetch.hpp"
#include "db/repo_sql.hpp"

namespace models::repo {
namespace {

constexpr std::string_view kFindById = "-- $1 - id\n" VOSKARN_REPO_SELECT "where repo.id = $1::bigint";

// The lock names repo alone because the select joins the owner's tables. A bare "for update" would
// ask for locks on the joined rows too, and PostgreSQL refuses that on the nullable side of an
// outer join, which is where a repository without a team has its team columns.
constexpr std::string_view kFindByIdForUpdate = "-- $1 - id\n" VOSKARN_REPO_SELECT "where repo.id = $1::bigint for update of repo";

// Several transactions can hold this lock on one row together, while an update, a delete or a "for
// update" of the row waits until all of them have ended.
constexpr std::string_view kFindByIdForShare = "-- $1 - id\n" VOSKARN_REPO_SELECT "where repo.id = $1::bigint for share of repo";

// There is no order by, an id given twice yields one row and an unknown id yields none, so the
// result cannot be matched to the ids by index.
constexpr std::string_view kFindByIds = "-- $1 - repo_ids\n" VOSKARN_REPO_SELECT "where repo.id = any($1::bigint[])";

constexpr std::string_view kFindByUuid = "-- $1 - uuid\n" VOSKARN_REPO_SELECT "where repo.uuid = $1::uuid";

// The inner join on team leaves out every repository without a team. A row whose holds_slug is
// false is passed over even when its slug matches.
constexpr std::string_view kFindByTeamSlug =
    "-- $1 - team_slug\n"
    "-- $2 - slug\n"
    "select " VOSKARN_REPO_COLUMNS
    "from repo\n"
    "join user_ on user_.id = repo.created_by_id\n"
    "join team on team.id = repo.team_id\n"
    "where team.slug = $1::text and repo.slug = $2::text and repo.holds_slug";

// The username is that of the creator, so "team_id is null" is what keeps out a repository the
// same user created for a team.
constexpr std::string_view kFindByUsername =
    "-- $1 - username\n"
    "-- $2 - slug\n" VOSKARN_REPO_SELECT
    "where user_.username = $1::text and repo.team_id is null and repo.slug = $2::text and repo.holds_slug";

// The token's caller and the repository, each its own subquery joined to one row, so that the row is there
// whichever of the two is missing.
constexpr std::string_view kFindByTeamSlugWithCaller =
    "-- $1 - token\n"
    "-- $2 - team_slug\n"
    "-- $3 - slug\n"
    "select caller.*, found.* from (select) as one\n"
    "left join (" VOSKARN_TOKEN_CALLER_SELECT
    ") as caller on true\n"
    "left join (select " VOSKARN_REPO_COLUMNS
    "  from repo\n"
    "  join user_ on user_.id = repo.created_by_id\n"
    "  join team on team.id = repo.team_id\n"
    "  where team.slug = $2::text and repo.slug = $3::text and repo.holds_slug) as found on true";

// The empty (select) is one row with no columns, and the left joins on true hang both results on
// it. When only the repository is found, the caller's columns are null, and the other way round.
// Both sets of columns land in one row and are told apart by name, so the caller's select must not
// bring a column named as one that read_repo reads.
constexpr std::string_view kFindByUsernameWithCaller =
    "-- $1 - token\n"
    "-- $2 - username\n"
    "-- $3 - slug\n"
    "select caller.*, found.* from (select) as one\n"
    "left join (" VOSKARN_TOKEN_CALLER_SELECT
    ") as caller on true\n"
    "left join (" VOSKARN_REPO_SELECT
    "where user_.username = $2::text and repo.team_id is null and repo.slug = $3::text and repo.holds_slug) as found on true";

// Takes the owner's id where the lookup above takes the name, with the same limits: no team, and a
// slug that is held.
constexpr std::string_view kFindByUserIdAndSlug =
    "-- $1 - created_by_id\n"
    "-- $2 - slug\n" VOSKARN_REPO_SELECT
    "where repo.created_by_id = $1::bigint and repo.team_id is null and repo.slug = $2::text and repo.holds_slug";

// The stored slug is lowered but $2 is compared as it is given, so the caller passes it in lower
// case: a stored 'Tools' is then found by 'tools'.
constexpr std::string_view kUserSlugInUse =
    "-- $1 - user_id\n"
    "-- $2 - slug\n"
    "select exists(select 1 from repo where created_by_id = $1::bigint and team_id is null\n"
    "              and lower(slug) = $2::text and holds_slug) as is_in_use";

// Any repository of the team counts, whoever created it.
constexpr std::string_view kTeamSlugInUse =
    "-- $1 - team_id\n"
    "-- $2 - slug\n"
    "select exists(select 1 from repo where team_id = $1::bigint and lower(slug) = $2::text and holds_slug) as is_in_use";

// The insert sits in a CTE that is selected under the name repo, so the shared columns and joins
// fit the new row and the owner's names come back in the same round trip. The columns status,
// is_active and max_disk_bytes are not named and take the table's defaults.
constexpr std::string_view kCreate =
    "-- $1 - created_by_id\n"
    "-- $2 - team_id (nullable)\n"
    "-- $3 - name\n"
    "-- $4 - description\n"
    "-- $5 - about\n"
    "-- $6 - slug\n"
    "-- $7 - visibility\n"
    "-- $8 - default_branch\n"
    "-- $9 - public_repo_pull_policy\n"
    "-- $10 - require_fastforward\n"
    "-- $11 - require_private_pulls\n"
    "with created as (\n"
    "  insert into repo (created_by_id, team_id, name, description, about, slug, visibility, default_branch,\n"
    "                    public_repo_pull_policy, require_fastforward, require_private_pulls)\n"
    "  values ($1::bigint, $2::bigint, $3::text, $4::text, $5::text, $6::text, $7::text, $8::text, $9::text,\n"
    "          $10::bool, $11::bool)\n"
    "  returning *)\n"
    "select " VOSKARN_REPO_COLUMNS "from created as repo\n" VOSKARN_REPO_JOINS;

// A fork's repository is inactive from its first row until its clone is done.
constexpr std::string_view kCreateFork =
    "-- $1 - created_by_id\n"
    "-- $2 - team_id (nullable)\n"
    "-- $3 - name\n"
    "-- $4 - slug\n"
    "-- $5 - visibility\n"
    "-- $6 - default_branch\n"
    "with created as (\n"
    "  insert into repo (created_by_id, team_id, name, description, about, slug, visibility, default_branch,\n"
    "                    public_repo_pull_policy, require_fastforward, require_private_pulls, is_active)\n"
    "  values ($1::bigint, $2::bigint, $3::text, '', '', $4::text, $5::text, $6::text, 'any', true, false, false)\n"
    "  returning *)\n"
    "select " VOSKARN_REPO_COLUMNS "from created as repo\n" VOSKARN_REPO_JOINS;

// The updates return the row as every read gives it.
#define VOSKARN_REPO_UPDATE(settings, where)                       \
    "with updated as (\n"                                          \
    "  update repo set\n" settings "  where id = $1::bigint" where \
    "\n"                                                           \
    "  returning *)\n"                                             \
    "select " VOSKARN_REPO_COLUMNS "from updated as repo\n" VOSKARN_REPO_JOINS

// Shared by the three settings statements, so that $1 to $10 mean the same in each of them. What a
// statement compares on top of that is numbered from $11.
#define VOSKARN_REPO_SETTINGS_PARAMETERS           \
    "-- $1 - id\n"                                 \
    "-- $2 - name (nullable)\n"                    \
    "-- $3 - description (nullable)\n"             \
    "-- $4 - about (nullable)\n"                   \
    "-- $5 - slug (nullable)\n"                    \
    "-- $6 - default_branch (nullable)\n"          \
    "-- $7 - public_repo_pull_policy (nullable)\n" \
    "-- $8 - require_fastforward (nullable)\n"     \
    "-- $9 - require_private_pulls (nullable)\n"   \
    "-- $10 - max_disk_bytes (nullable)\n"

// A null parameter leaves its column as it is, so null cannot clear a value. To empty a
// description the caller sends an empty string, which coalesce takes because it is not null.
#define VOSKARN_REPO_SETTINGS                                                      \
    "    name = coalesce($2::text, name),\n"                                       \
    "    description = coalesce($3::text, description),\n"                         \
    "    about = coalesce($4::text, about),\n"                                     \
    "    slug = coalesce($5::text, slug),\n"                                       \
    "    default_branch = coalesce($6::text, default_branch),\n"                   \
    "    public_repo_pull_policy = coalesce($7::text, public_repo_pull_policy),\n" \
    "    require_fastforward = coalesce($8::bool, require_fastforward),\n"         \
    "    require_private_pulls = coalesce($9::bool, require_private_pulls),\n"     \
    "    max_disk_bytes = coalesce($10::bigint, max_disk_bytes)\n"

// A change of who may see the repository: the statement names visibility, status and is_active, so the
// trigger that judges the repository's events again is considered (it acts only on a real change).
constexpr std::string_view kUpdate =
    "-- $1 - id\n"
    "-- $2 - name (nullable)\n"
    "-- $3 - description (nullable)\n"
    "-- $4 - about (nullable)\n"
    "-- $5 - slug (nullable)\n"
    "-- $6 - visibility (nullable)\n"
    "-- $7 - default_branch (nullable)\n"
    "-- $8 - public_repo_pull_policy (nullable)\n"
    "-- $9 - require_fastforward (nullable)\n"
    "-- $10 - require_private_pulls (nullable)\n"
    "-- $11 - max_disk_bytes (nullable)\n"
    "-- $12 - status (nullable)\n"
    "-- $13 - is_active (nullable)\n" VOSKARN_REPO_UPDATE(
        "    name = coalesce($2::text, name),\n"
        "    description = coalesce($3::text, description),\n"
        "    about = coalesce($4::text, about),\n"
        "    slug = coalesce($5::text, slug),\n"
        "    visibility = coalesce($6::text, visibility),\n"
        "    default_branch = coalesce($7::text, default_branch),\n"
        "    public_repo_pull_policy = coalesce($8::text, public_repo_pull_policy),\n"
        "    require_fastforward = coalesce($9::bool, require_fastforward),\n"
        "    require_private_pulls = coalesce($10::bool, require_private_pulls),\n"
        "    max_disk_bytes = coalesce($11::bigint, max_disk_bytes),\n"
        "    status = coalesce($12::text, status),\n"
        "    is_active = coalesce($13::bool, is_active)\n",
        "");

// Any other change leaves those three columns out of the statement: a column the statement names wakes that
// trigger's test on every row, inside the stretch where the write holds the row.
constexpr std::string_view kUpdateSettings = VOSKARN_REPO_SETTINGS_PARAMETERS VOSKARN_REPO_UPDATE(VOSKARN_REPO_SETTINGS, "");

// A change that gives visibility, status and activity as the caller read them (a form sends them all): the
// row is updated so only while it still has them; when it no longer does, no row is updated and the full
// update runs instead.
constexpr std::string_view kUpdateSettingsWhileSeen = VOSKARN_REPO_SETTINGS_PARAMETERS
    "-- $11 - visibility as read\n"
    "-- $12 - status as read\n"
    "-- $13 - is_active as read\n" VOSKARN_REPO_UPDATE(VOSKARN_REPO_SETTINGS,
                                                       " and visibility = $11::text and status = $12::text and is_active = $13::bool");

// A change of settings sent ahead of what rides on the row being as it was read: a row whose slug, visibility,
// status or activity changed since gets a null slug, which the table refuses (not null), so the statement
// fails and nothing sent after it in its round runs. Every other value the statement sets is never null.
constexpr std::string_view kUpdateSettingsAsSeen = VOSKARN_REPO_SETTINGS_PARAMETERS
    "-- $11 - slug as read\n"
    "-- $12 - visibility as read\n"
    "-- $13 - status as read\n"
    "-- $14 - is_active as read\n" VOSKARN_REPO_UPDATE(
        "    name = coalesce($2::text, name),\n"
        "    description = coalesce($3::text, description),\n"
        "    about = coalesce($4::text, about),\n"
        "    slug = case when slug = $11::text and visibility = $12::text and status = $13::text and is_active = $14::bool\n"
        "                then coalesce($5::text, slug) end,\n"
        "    default_branch = coalesce($6::text, default_branch),\n"
        "    public_repo_pull_policy = coalesce($7::text, public_repo_pull_policy),\n"
        "    require_fastforward = coalesce($8::bool, require_fastforward),\n"
        "    require_private_pulls = coalesce($9::bool, require_private_pulls),\n"
        "    max_disk_bytes = coalesce($10::bigint, max_disk_bytes)\n",
        "");

#undef VOSKARN_REPO_SETTINGS
#undef VOSKARN_REPO_SETTINGS_PARAMETERS
#undef VOSKARN_REPO_UPDATE

// The refusal is shaped like a constraint error of the table, so callers handle it on the same
// path and recognise it by its name.
DbResult<void> refuse_reserved(std::string_view slug) {
    if (core::validation::is_reserved_repo_slug(slug)) return std::unexpected(DbError::constraint("reserved_repo_slug"));
    return {};
}

}  // namespace

// Columns are found by name, so their order in a statement is free but each name has to be
// present. The three team fields are optional because a repository owned by a user has no team.
std::expected<Repo, pg::Error> read_repo(const pg::Row& row) {
    return pg::decode_row(row, [](const pg::Row& r) {
        return Repo{
            .id = r.get<RepoId>("id"),
            .uuid = r.get<pg::Uuid>("uuid"),
            .created_by_id = r.get<UserId>("created_by_id"),
            .created_by_uuid = r.get<UserUuid>("created_by_uuid"),
            .created_by_username = r.get<Username>("created_by_username"),
            .team_id = r.get<std::optional<TeamId>>("team_id"),
            .team_uuid = r.get<std::optional<TeamUuid>>("team_uuid"),
            .team_name = r.get<std::optional<std::string>>("team_name"),
            .name = r.get<std::string>("name"),
            .description = r.get<std::string>("description"),
            .about = r.get<std::string>("about"),
            .slug = r.get<std::string>("slug"),
            .visibility = r.get<RepoVisibility>("visibility"),
            .default_branch = r.get<std::string>("default_branch"),
            .public_repo_pull_policy = r.get<PublicRepoPullPolicy>("public_repo_pull_policy"),
            .require_fastforward = r.get<bool>("require_fastforward"),
            .require_private_pulls = r.get<bool>("require_private_pulls"),
            .status = r.get<RepoStatus>("status"),
            .is_active = r.get<bool>("is_active"),
            .max_disk_bytes = r.get<std::int64_t>("max_disk_bytes"),
            .disk_bytes = r.get<std::int64_t>("disk_bytes"),
            .created_at = r.get<CreatedAt>("created_at"),
        };
    });
}

Task<Repo> find_by_id(pg::Executor db, RepoId id) { return fetch::one(db, kFindById, read_repo, id); }

// Row locks last until the transaction ends. Run outside one, the lock would be gone as soon as
// the statement finished.
Task<Repo> find_by_id_for_update(pg::Executor tx, RepoId id) { return fetch::one(tx, kFindByIdForUpdate, read_repo, id); }

Task<Repo> find_by_id_for_share(pg::Executor tx, RepoId id) { return fetch::one(tx, kFindByIdForShare, read_repo, id); }

Task<std::vector<Repo>> find_by_ids(pg::Executor db, const std::vector<RepoId>& ids) {
    // No ids means no rows, so the round trip to the database is spared.
    if (ids.empty()) co_return std::vector<Repo>{};
    co_return co_await fetch::all(db, kFindByIds, read_repo, ids);
}

Task<Repo> find_by_uuid(pg::Executor db, const pg::Uuid& uuid) { return fetch::one(db, kFindByUuid, read_repo, uuid); }

namespace {

// Reads repo without joins, so a plain "for update" locks this one row and nothing else.
constexpr std::string_view kLockByUuid =
    "-- $1 - repo uuid\n"
    "select id from repo where uuid = $1::uuid for update";

// fetch::one needs a reader for the row; lock_by_uuid drops the id it gives.
std::int64_t read_locked_id(const pg::Row& row) { return row.get<std::int64_t>("id"); }

// The three columns are read along with the lock. Under read committed, PostgreSQL first waits for
// a writer that holds the row and then returns the values that writer committed, so they stay true
// until the transaction ends.
constexpr std::string_view kLockById =
    "-- $1 - repo id\n"
    "select visibility, status, is_active from repo where id = $1::bigint for update";

RepoStanding read_standing(const pg::Row& row) {
    return RepoStanding{row.get<RepoVisibility>("visibility"), row.get<RepoStatus>("status"), row.get<bool>("is_active")};
}

}  // namespace

// An error returned here comes from handing the statement to tx. The outcome of the lock itself is
// read through the PendingLock, which decodes the row with read_standing.
DbResult<PendingLock> lock_later(pg::Executor tx, RepoId id) {
    auto later = tx.later(kLockById, id);
    if (!later) return db_fail(std::move(later.error()));
    return PendingLock(std::move(*later), read_standing);
}

// Only success or failure is passed on. A uuid that names no repository is an error, so a caller
// never goes on believing it holds a lock on nothing. The lock lasts as long as the transaction
// that db runs in.
Task<void> lock_by_uuid(pg::Executor db, const pg::Uuid& uuid) {
    auto locked = co_await fetch::one(db, kLockByUuid, read_locked_id, uuid);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    co_return DbResult<void>{};
}

Task<Repo> find_by_team_slug(pg::Executor db, std::string_view team_slug, std::string_view slug) {
    return fetch::one(db, kFindByTeamSlug, read_repo, team_slug, slug);
}

Task<Repo> find_by_username(pg::Executor db, std::string_view username, std::string_view slug) {
    return fetch::one(db, kFindByUsername, read_repo, username, slug);
}

// The owner and its repository, each its own subquery joined to one row, so that the row is there whichever
// of the two is missing.
constexpr std::string_view kFindUnderUsername =
    "-- $1 - username\n"
    "-- $2 - slug\n"
    "select page_owner.id as owner_id, found.* from (select) as one\n"
    "left join (select user_.id from user_ where lower(user_.username) = lower($1::text)) as page_owner on true\n"
    "left join lateral (" VOSKARN_REPO_SELECT
    "where repo.created_by_id = page_owner.id and repo.team_id is null and repo.slug = $2::text and repo.holds_slug) as found on true";

// The lateral join lets the second subquery use the id found by the first. For an unknown team
// that id is null, the comparison matches nothing and every column is null; for a known team
// without such a repository, owner_id alone is set.
constexpr std::string_view kFindUnderTeamSlug =
    "-- $1 - team_slug\n"
    "-- $2 - slug\n"
    "select page_owner.id as owner_id, found.* from (select) as one\n"
    "left join (select team.id from team where team.slug = $1::text) as page_owner on true\n"
    "left join lateral (" VOSKARN_REPO_SELECT
    "where repo.team_id = page_owner.id and repo.slug = $2::text and repo.holds_slug) as found on true";

namespace {

std::expected<FoundWithCaller, pg::Error> read_found_with_caller(const pg::Row& row) {
    // Built where it is answered: the record is moved once, into it.
    std::expected<FoundWithCaller, pg::Error> found{std::in_place};
    // A null token_status is taken to mean that the token brought no caller, and found->caller
    // then keeps its default value.
    if (!row.is_null("token_status")) {
        auto caller = api_token::read_caller(row);
        if (!caller) return std::unexpected(std::move(caller.error()));
        found->caller = std::move(*caller);
    }
    // A stored repository has an id, so a null here means the left join found none. Without this
    // test read_repo would be asked to decode nulls into fields that are not optional.
    if (!row.is_null("id")) {
        auto repo = read_repo(row);
        if (!repo) return std::unexpected(std::move(repo.error()));
        found->repo.emplace(std::move(*repo));
    }
    return found;
}

// Tells three cases apart: no such owner (owner false, repo empty), an owner without that
// repository (owner true, repo empty), and both found.
std::expected<FoundUnderOwner, pg::Error> read_found_under_owner(const pg::Row& row) {
    std::expected<FoundUnderOwner, pg::Error> found{std::in_place};
    found->owner = !row.is_null("owner_id");
    if (!row.is_null("id")) {
        auto repo = read_repo(row);
        if (!repo) return std::unexpected(std::move(repo.error()));
        found->repo.emplace(std::move(*repo));
    }
    return found;
}

}  // namespace

// The digest of the token is bound as $1, not its text. The statement always yields one row, so a
// missing repository shows as an empty repo in the answer and not as NotFound.
Task<FoundWithCaller> find_by_username_with_caller(pg::Executor db, std::string_view token_text, std::string_view username,
                                                   std::string_view slug) {
    return fetch::one(db, kFindByUsernameWithCaller, read_found_with_caller, api_token::digest(token_text), username, slug);
}

Task<FoundWithCaller> find_by_team_slug_with_caller(pg::Executor db, std::string_view token_text, std::string_view team_slug,
                                                    std::string_view slug) {
    return fetch::one(db, kFindByTeamSlugWithCaller, read_found_with_caller, api_token::digest(token_text), team_slug, slug);
}

// The owner is matched here whatever the letter case, so 'Dev' and 'dev' lead to the same user,
// while find_by_username compares the name as given. The slug is compared exactly in both.
Task<FoundUnderOwner> find_under_username(pg::Executor db, std::string_view username, std::string_view slug) {
    return fetch::one(db, kFindUnderUsername, read_found_under_owner, username, slug);
}

Task<FoundUnderOwner> find_under_team_slug(pg::Executor db, std::string_view team_slug, std::string_view slug) {
    return fetch::one(db, kFindUnderTeamSlug, read_found_under_owner, team_slug, slug);
}

Task<Repo> find_by_user_id_and_slug(pg::Executor db, UserId created_by_id, std::string_view slug) {
    return fetch::one(db, kFindByUserIdAndSlug, read_repo, created_by_id, slug);
}

// The answer holds for the moment of the query: nothing is locked, so the slug may be taken before
// a create that follows. A reserved slug is answered without a query.
Task<bool> slug_is_available(pg::Executor db, const RepoOwner& owner, std::string_view slug) {
    if (core::validation::is_reserved_repo_slug(slug)) co_return false;
    DbResult<bool> in_use;
    // The owner decides which statement runs, since a slug is counted per team or per user.
    // std::get throws on any alternative but User, so a further kind of owner needs its own branch
    // here.
    if (const auto* team = std::get_if<RepoOwner::Team>(&owner.owner))
        in_use = co_await fetch::flag(db, kTeamSlugInUse, "is_in_use", team->id, slug);
    else in_use = co_await fetch::flag(db, kUserSlugInUse, "is_in_use", std::get<RepoOwner::User>(owner.owner).id, slug);
    // A failed query is passed on as an error, so that it is not mistaken for a free slug.
    if (!in_use) co_return std::unexpected(std::move(in_use.error()));
    co_return !*in_use;
}

Task<Repo> create(pg::Executor db, const NewRepo& v) {
    if (auto ok = refuse_reserved(v.slug); !ok) co_return std::unexpected(std::move(ok.error()));
    // The arguments follow $1 to $11 of kCreate. The last two are both bools, so a swap would
    // compile and store each under the other's column. An empty team_id makes the repository the
    // user's own.
    co_return co_await fetch::one(db, kCreate, read_repo, v.created_by_id, v.team_id, v.name, v.description, v.about, v.slug, v.visibility,
                                  v.default_branch, v.public_repo_pull_policy, v.require_fastforward, v.require_private_pulls);
}

// Picks one of three statements. A change that names none of visibility, status and is_active runs
// kUpdateSettings. One that names some of them with the values already in repo runs
// kUpdateSettingsWhileSeen. Any real change of the three runs kUpdate. For example, a new name
// sent with an unchanged visibility takes the second way.
Task<Repo> update(pg::Executor db, const Repo& repo, const RepoChanges& c) {
    if (c.slug) {
        if (auto ok = refuse_reserved(*c.slug); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    if (!c.visibility && !c.status && !c.is_active) {
        co_return co_await fetch::one(db, kUpdateSettings, read_repo, repo.id, c.name, c.description, c.about, c.slug, c.default_branch,
                                      c.public_repo_pull_policy, c.require_fastforward, c.require_private_pulls, c.max_disk_bytes);
    }
    // value_or counts an absent value as unchanged, so a change that sends just one of the three
    // can pass this test. The statement below still compares all three columns with what repo
    // holds, sent or not.
    if (c.visibility.value_or(repo.visibility) == repo.visibility && c.status.value_or(repo.status) == repo.status &&
        c.is_active.value_or(repo.is_active) == repo.is_active) {
        auto updated = co_await fetch::one(db, kUpdateSettingsWhileSeen, read_repo, repo.id, c.name, c.description, c.about, c.slug,
                                           c.default_branch, c.public_repo_pull_policy, c.require_fastforward, c.require_private_pulls,
                                           c.max_disk_bytes, repo.visibility, repo.status, repo.is_active);
        // NotFound can mean that the row is gone or that one of the three values has changed since
        // it was read. The full update settles it: a missing row gives NotFound again, and a
        // changed one gets the values in c. Any other error, such as a broken constraint, is
        // returned at once.
        if (updated || !updated.error().is(DbError::Kind::NotFound)) co_return updated;
    }
    // kUpdate has visibility as $6, so default_branch and the settings after it sit one place
    // later than in the two calls above, and status and is_active come last.
    co_return co_await fetch::one(db, kUpdate, read_repo, repo.id, c.name, c.description, c.about, c.slug, c.visibility, c.default_branch,
                                  c.public_repo_pull_policy, c.require_fastforward, c.require_private_pulls, c.max_disk_bytes, c.status,
                                  c.is_active);
}

// Writes the settings in c but not its visibility, status or is_active; a change of those goes
// through update. The value of seen has to be the row as the caller read it, since the statement
// tests the stored row against it.
DbResult<PendingUpdate> update_settings_later(pg::Executor tx, const Repo& seen, const RepoChanges& c) {
    if (c.slug) {
        if (auto ok = refuse_reserved(*c.slug); !ok) return std::unexpected(std::move(ok.error()));
    }
    // If seen.slug is 'tools' and the row has since become 'kit', the case expression yields null
    // and the update fails, even when c leaves the slug alone.
    auto later =
        tx.later(kUpdateSettingsAsSeen, seen.id, c.name, c.description, c.about, c.slug, c.default_branch, c.public_repo_pull_policy,
                 c.require_fastforward, c.require_private_pulls, c.max_disk_bytes, seen.slug, seen.visibility, seen.status, seen.is_active);
    if (!later) return db_fail(std::move(later.error()));
    return PendingUpdate(std::move(*later), read_repo);
}

// Works out in memory the row that update_settings_later will give if it succeeds, so a caller can
// go on before the result is in. It covers the same nine settings, and visibility, status and
// is_active stay as seen. A setting added to kUpdateSettingsAsSeen has to be added here too, or
// the two would differ.
Repo with_changes(Repo seen, const RepoChanges& c) {
    if (c.name) seen.name = *c.name;
    if (c.description) seen.description = *c.description;
    if (c.about) seen.about = *c.about;
    if (c.slug) seen.slug = *c.slug;
    if (c.default_branch) seen.default_branch = *c.default_branch;
    if (c.public_repo_pull_policy) seen.public_repo_pull_policy = *c.public_repo_pull_policy;
    if (c.require_fastforward) seen.require_fastforward = *c.require_fastforward;
    if (c.require_private_pulls) seen.require_private_pulls = *c.require_private_pulls;
    if (c.max_disk_bytes) seen.max_disk_bytes = *c.max_disk_bytes;
    return seen;
}

// The row comes back with is_active false. Turning it on later through update differs from what
// was read, so that call takes the full statement. The description, the pull policy and the two
// pull requirements are fixed in the SQL and not taken from the caller.
Task<Repo> create_fork_repo(pg::Executor db, UserId created_by_id, std::optional<TeamId> owner_team_id, std::string_view name,
                            std::string_view slug, RepoVisibility visibility, std::string_view default_branch) {
    if (auto ok = refuse_reserved(slug); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return co_await fetch::one(db, kCreateFork, read_repo, created_by_id, owner_team_id, name, slug, visibility, default_branch);
}

// The numeric ids of the repository, its creator and its team are left out, so a reader of this
// JSON refers to them by uuid.
boost::json::object serialize_repo(const Repo& r) {
    boost::json::object o;
    o["uuid"] = r.uuid.to_string();
    o["created_by_uuid"] = r.created_by_uuid.to_string();
    o["created_by_username"] = r.created_by_username.value;
    // Both team keys are written even without a team, as null, so the object has the same keys for
    // every repository. The two sides of the conditional are wrapped in json::value because a
    // string and a nullptr have no common type.
    o["team_uuid"] = r.team_uuid ? boost::json::value(r.team_uuid->to_string()) : boost::json::value(nullptr);
    o["team_name"] = r.team_name ? boost::json::value(*r.team_name) : boost::json::value(nullptr);
    o["name"] = r.name;
    o["description"] = r.description;
    o["about"] = r.about;
    o["slug"] = r.slug;
    o["visibility"] = word(r.visibility);
    o["default_branch"] = r.default_branch;
    o["public_repo_pull_policy"] = word(r.public_repo_pull_policy);
    o["require_private_pulls"] = r.require_private_pulls;
    o["max_disk_bytes"] = r.max_disk_bytes;
    o["disk_bytes"] = r.disk_bytes;
    o["status"] = word(r.status);
    o["created_at"] = base::time::format_rfc3339(r.created_at.value);
    return o;
}

}  // namespace models::repo
