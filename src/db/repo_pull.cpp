/*
 * Runs the SQL for pull rows and turns each result row into a RepoPull. Most statements are
 * assembled from one shared column list and one shared set of joins around a row source aliased
 * `p`, so a single reader serves lookups, lists, inserts and status changes alike. Numbering a new
 * pull depends on a lock on the target repository, queued just before the insert and read back
 * just after it. Edits start from a pull already read under its row lock and overlay the few
 * columns the update returns. Database failures travel back as the error side of DbResult.
 */
#include "db/repo_pull.hpp"

#include "db/push_rows.hpp"
#include "db/fetch.hpp"
#include "db/listing.hpp"

namespace models::repo_pull {
namespace {

// A pull row `p` with its people and the locator of its source repository. Repository paths read
// "teams/<team>/<repo>" for team repositories and "<creator>/<repo>" for personal ones.
#define PULL_COLUMNS                                                                              \
    " p.id, p.uuid, p.target_repo_id, p.target_ref, p.source_repo_id, "                           \
    "case when st.slug is not null then 'teams/' || st.slug || '/' || sr.slug "                   \
    "     else scu.username || '/' || sr.slug end as source_repo, "                               \
    "p.source_ref, p.number, p.title, p.body, p.created_by_id, "                                  \
    "au.uuid as created_by_uuid, au.username as created_by_username, "                            \
    "p.status, p.visibility, p.merge_origin, "                                                    \
    "p.merged_by_id, mu.uuid as merged_by_uuid, mu.username as merged_by_username, p.merged_at, " \
    "p.merge_commit_oid, p.source_oid_at_merge, p.target_oid_before_merge, "                      \
    "p.closed_by_id, cu.uuid as closed_by_uuid, cu.username as closed_by_username, p.closed_at, " \
    "p.created_at, p.updated_at "

// The source repository and the author are inner joins, so a pull comes back only while both rows
// exist. Team, repository creator, merger and closer are left joins: a personal repository has no
// team, and a pull that was never merged or closed still has to appear, with nulls in those
// columns. Both macros expect the pull to be aliased `p`, whether that is the table or a CTE, and
// they carry their own spaces at both ends so that the string pieces join into valid SQL.
#define PULL_JOINS                                      \
    " join repo sr on sr.id = p.source_repo_id "        \
    "left join team st on st.id = sr.team_id "          \
    "left join user_ scu on scu.id = sr.created_by_id " \
    "join user_ au on au.id = p.created_by_id "         \
    "left join user_ mu on mu.id = p.merged_by_id "     \
    "left join user_ cu on cu.id = p.closed_by_id "

constexpr const char* kFindById =
    "-- $1 - id\n"
    "select" PULL_COLUMNS "from repo_pull p" PULL_JOINS "where p.id = $1";

// There is no ordering here, and an id given twice still yields one row, so results must be
// matched to the request by id and not by position.
constexpr const char* kFindByIds =
    "-- $1 - ids (bigint[])\n"
    "select" PULL_COLUMNS "from repo_pull p" PULL_JOINS "where p.id = any($1::bigint[])";

// A number identifies a pull only together with its target repository, since numbering starts
// again in each one.
constexpr const char* kFindByNumber =
    "-- $1 - target_repo_id\n"
    "-- $2 - number\n"
    "select" PULL_COLUMNS "from repo_pull p" PULL_JOINS "where p.target_repo_id = $1 and p.number = $2";

// Only the pull's own row is locked, not the repositories or users joined to it.
constexpr const char* kFindByNumberForUpdate =
    "-- $1 - target_repo_id\n"
    "-- $2 - number\n"
    "select" PULL_COLUMNS "from repo_pull p" PULL_JOINS
    "where p.target_repo_id = $1 and p.number = $2 "
    "for update of p";

// Numbers that match no pull are simply absent, so the result can be shorter than the request:
// asking for 3, 9, 3 when 9 does not exist returns pull 3 alone.
constexpr const char* kFindByNumbers =
    "-- $1 - target_repo_id\n"
    "-- $2 - numbers (int4[])\n"
    "select" PULL_COLUMNS "from repo_pull p" PULL_JOINS
    "where p.target_repo_id = $1 and p.number = any($2::int4[]) "
    "order by p.number";

// Branch names compare exactly, as Git compares them.
constexpr const char* kListOpenBySourceRef =
    "-- $1 - source_repo_id\n"
    "-- $2 - source_ref\n"
    "select" PULL_COLUMNS "from repo_pull p" PULL_JOINS
    "where p.source_repo_id = $1 and p.source_ref = $2 and p.status in ('open', 'draft') "
    "order by p.target_repo_id, p.number";

// Both sides go through lower(), so "Release" also finds pulls whose target is stored as
// "release". Source branches are matched exactly instead; the two rules must not be swapped when
// these statements are edited.
constexpr const char* kListOpenByTargetRef =
    "-- $1 - target_repo_id\n"
    "-- $2 - target_ref\n"
    "select" PULL_COLUMNS "from repo_pull p" PULL_JOINS
    "where p.target_repo_id = $1 and lower(p.target_ref) = lower($2::text) and p.status in ('open', 'draft') "
    "order by p.number";

// The same for several branches at once, in one statement.
constexpr const char* kListOpenBySourceRefs =
    "-- $1 - source_repo_id\n"
    "-- $2 - source_refs (text[])\n"
    "select" PULL_COLUMNS "from repo_pull p" PULL_JOINS
    "where p.source_repo_id = $1 and p.source_ref = any($2::text[]) and p.status in ('open', 'draft') "
    "order by p.target_repo_id, p.number";

// A pushed branch selects the pulls whose target differs from its name in letter case alone too, the database's
// lower() on both sides; each row says which of the branches selected it (from 1, in the given order).
constexpr const char* kListOpenByTargetRefs =
    "-- $1 - target_repo_id\n"
    "-- $2 - target_refs (text[])\n"
    "select" PULL_COLUMNS ", b.ord as branch_ord from repo_pull p" PULL_JOINS
    "join unnest($2::text[]) with ordinality as b(name, ord) on lower(p.target_ref) = lower(b.name) "
    "where p.target_repo_id = $1 and p.status in ('open', 'draft') "
    "order by b.ord, p.number";

// Nothing is lowercased here: the names come back as the pulls store them, so two spellings of one
// branch that differ in letter case can both be listed.
constexpr const char* kListOpenTargetRefs = R"(
-- $1 - target_repo_id
select distinct target_ref
from repo_pull
where target_repo_id = $1 and status in ('open', 'draft')
order by target_ref
)";

// An aggregate without grouping gives one row even when nothing matches, so a repository without
// open pulls reads as 0 and not as a missing row. Drafts are left out, unlike in the open lists
// above.
constexpr const char* kCountOpen = R"(
-- $1 - target_repo_id
select count(*) as open_count from repo_pull where target_repo_id = $1 and status = 'open'
)";

// A null parameter switches its filter off. The merger and closer filters compare against
// left-joined names, so a pull without such a person yields null there and drops out once the
// filter is set. The access condition applies on top of the visibility filter: for an anonymous
// caller $8 is null, the author test is never true, and private pulls stay hidden unless $9 is
// true. Ordering by id after created_at gives pulls created at the same instant a fixed order,
// which paging by offset needs.
constexpr const char* kList =
    "-- $1 - target_repo_id\n"
    "-- $2 - status (null for any)\n"
    "-- $3 - visibility (null for any)\n"
    "-- $4 - target_ref (null for any)\n"
    "-- $5 - author username (null for any)\n"
    "-- $6 - merger username (null for any)\n"
    "-- $7 - closer username (null for any)\n"
    "-- $8 - caller user id (null for an anonymous caller)\n"
    "-- $9 - caller maintains the repository\n"
    "-- $10 - limit\n"
    "-- $11 - offset\n"
    "select" PULL_COLUMNS "from repo_pull p" PULL_JOINS
    "where p.target_repo_id = $1 "
    "  and ($2::text is null or p.status = $2::text) "
    "  and ($3::text is null or p.visibility = $3::text) "
    "  and ($4::text is null or p.target_ref = $4::text) "
    "  and ($5::text is null or lower(au.username) = lower($5::text)) "
    "  and ($6::text is null or lower(mu.username) = lower($6::text)) "
    "  and ($7::text is null or lower(cu.username) = lower($7::text)) "
    "  and (p.visibility = 'public' or p.created_by_id = $8::bigint or $9::boolean) "
    "order by p.created_at desc, p.id desc "
    "limit $10 offset $11";

// The aggregate yields one row even for a repository without pulls, where max is null and coalesce
// makes the first number 1. With pulls 1, 2 and 5 the next is 6: gaps are not filled. The outer
// select reads the rows returned by the insert, because the table as seen by this same statement
// does not yet contain them. Naming that CTE `p` lets the shared columns and joins work unchanged.
constexpr const char* kCreate =
    "-- $1 - target_repo_id\n"
    "-- $2 - target_ref\n"
    "-- $3 - source_repo_id\n"
    "-- $4 - source_ref\n"
    "-- $5 - title\n"
    "-- $6 - body\n"
    "-- $7 - created_by_id\n"
    "-- $8 - status\n"
    "-- $9 - visibility\n"
    "with p as ( "
    "    insert into repo_pull (target_repo_id, target_ref, source_repo_id, source_ref, number, title, body, "
    "                           created_by_id, status, visibility) "
    "    select $1, $2, $3, $4, coalesce(max(n.number), 0) + 1, $5, $6, $7, $8, $9 "
    "    from repo_pull n where n.target_repo_id = $1 "
    "    returning * "
    ") "
    "select" PULL_COLUMNS "from p" PULL_JOINS;

// Only what the change can move comes back: the rest of the row, and the people and the source path joined to
// it, are as the caller read them under the row's lock.
constexpr const char* kUpdate =
    "-- $1 - id\n"
    "-- $2 - target_ref (null keeps)\n"
    "-- $3 - source_ref (null keeps)\n"
    "-- $4 - title (null keeps)\n"
    "-- $5 - body (null keeps)\n"
    "-- $6 - visibility (null keeps)\n"
    "update repo_pull "
    "set target_ref = coalesce($2, target_ref), source_ref = coalesce($3, source_ref), "
    "    title = coalesce($4, title), body = coalesce($5, body), visibility = coalesce($6, visibility), "
    "    updated_at = now() "
    "where id = $1 "
    "returning target_ref, source_ref, title, body, visibility, updated_at";

// Merging records the merge and keeps earlier close data; closing records the closer and keeps merge data;
// reopening clears the close data only.
constexpr const char* kSetStatus =
    "-- $1 - id\n"
    "-- $2 - status\n"
    "-- $3 - acting user id (may be null)\n"
    "-- $4 - merge_commit_oid (may be null)\n"
    "-- $5 - source_oid_at_merge (may be null)\n"
    "-- $6 - target_oid_before_merge (may be null)\n"
    "-- $7 - merge_origin (null means voskarn)\n"
    "with p as ( "
    "    update repo_pull "
    "    set status = $2::text, "
    "        updated_at = now(), "
    "        merged_by_id = case when $2::text = 'merged' then $3::bigint else merged_by_id end, "
    "        merged_at = case when $2::text = 'merged' then now() else merged_at end, "
    "        merge_commit_oid = case when $2::text = 'merged' then $4::text else merge_commit_oid end, "
    "        source_oid_at_merge = case when $2::text = 'merged' then $5::text else source_oid_at_merge end, "
    "        target_oid_before_merge = "
    "            case when $2::text = 'merged' then $6::text else target_oid_before_merge end, "
    "        merge_origin = case when $2::text = 'merged' then coalesce($7::text, 'voskarn') else merge_origin end, "
    "        closed_by_id = case when $2::text = 'closed' then $3::bigint "
    "                            when $2::text in ('open', 'draft') then null else closed_by_id end, "
    "        closed_at = case when $2::text = 'closed' then now() "
    "                         when $2::text in ('open', 'draft') then null else closed_at end "
    "    where id = $1 "
    "    returning * "
    ") "
    "select" PULL_COLUMNS "from p" PULL_JOINS;

// Reads by column name, so any statement using this reader must select the full shared column
// list; a field added to RepoPull needs its column there too. The merge and close fields are read
// as optionals because the left joins and the pull's own row can leave them null. The designated
// initializers have to follow the declaration order of the struct.
RepoPull read_pull(const pg::Row& row) {
    return RepoPull{
        .id = row.get<RepoPullId>("id"),
        .uuid = row.get<pg::Uuid>("uuid"),
        .target_repo_id = row.get<RepoId>("target_repo_id"),
        .target_ref = row.get<std::string>("target_ref"),
        .source_repo_id = row.get<RepoId>("source_repo_id"),
        .source_repo = row.get<std::string>("source_repo"),
        .source_ref = row.get<std::string>("source_ref"),
        .number = row.get<std::int32_t>("number"),
        .title = row.get<std::string>("title"),
        .body = row.get<std::string>("body"),
        .created_by_id = row.get<UserId>("created_by_id"),
        .created_by_uuid = row.get<UserUuid>("created_by_uuid"),
        .created_by_username = row.get<Username>("created_by_username"),
        .status = row.get<RepoPullStatus>("status"),
        .visibility = row.get<RepoPullVisibility>("visibility"),
        .merge_origin = row.get<RepoPullMergeOrigin>("merge_origin"),
        .merged_by_id = row.get<std::optional<UserId>>("merged_by_id"),
        .merged_by_uuid = row.get<std::optional<UserUuid>>("merged_by_uuid"),
        .merged_by_username = row.get<std::optional<Username>>("merged_by_username"),
        .merged_at = row.get<std::optional<DateTime>>("merged_at"),
        .merge_commit_oid = row.get<std::optional<std::string>>("merge_commit_oid"),
        .source_oid_at_merge = row.get<std::optional<std::string>>("source_oid_at_merge"),
        .target_oid_before_merge = row.get<std::optional<std::string>>("target_oid_before_merge"),
        .closed_by_id = row.get<std::optional<UserId>>("closed_by_id"),
        .closed_by_uuid = row.get<std::optional<UserUuid>>("closed_by_uuid"),
        .closed_by_username = row.get<std::optional<Username>>("closed_by_username"),
        .closed_at = row.get<std::optional<DateTime>>("closed_at"),
        .created_at = row.get<DateTime>("created_at"),
        .updated_at = row.get<DateTime>("updated_at"),
    };
}

}  // namespace

boost::asio::awaitable<DbResult<RepoPull>> find_by_id(pg::Executor db, RepoPullId id) {
    co_return co_await fetch::one(db, kFindById, read_pull, id);
}

boost::asio::awaitable<DbResult<std::vector<RepoPull>>> find_by_ids(pg::Executor db, const std::vector<RepoPullId>& ids) {
    // An empty request is answered without a trip to the database.
    if (ids.empty()) co_return std::vector<RepoPull>{};
    co_return co_await fetch::all(db, kFindByIds, read_pull, ids);
}

boost::asio::awaitable<DbResult<RepoPull>> find_by_number(pg::Executor db, RepoId target_repo_id, std::int32_t number) {
    co_return co_await fetch::one(db, kFindByNumber, read_pull, target_repo_id, number);
}

// Takes a transaction and not any executor because a row lock lasts only as long as its
// transaction; outside one it would be gone as soon as the statement finished.
boost::asio::awaitable<DbResult<RepoPull>> find_by_number_for_update(pg::Transaction& tx, RepoId target_repo_id, std::int32_t number) {
    pg::Executor db(tx);
    co_return co_await fetch::one(db, kFindByNumberForUpdate, read_pull, target_repo_id, number);
}

// Not a coroutine: it only queues the locking select and returns at once. An error here means that
// the statement could not be queued; a missing pull or a failed lock shows up later, from `take`.
// Until the round has been read the caller holds no pull and must not act as if it did.
DbResult<PendingPull> find_by_number_for_update_later(pg::Executor tx, RepoId target_repo_id, std::int32_t number) {
    auto later = tx.later(kFindByNumberForUpdate, target_repo_id, number);
    if (!later) return db_fail(std::move(later.error()));
    // The reader travels with the queued statement, since there is no row to convert yet.
    return PendingPull(std::move(*later), read_pull);
}

boost::asio::awaitable<DbResult<std::vector<RepoPull>>> find_by_numbers(pg::Executor db, RepoId target_repo_id,
                                                                        const std::vector<std::int32_t>& numbers) {
    if (numbers.empty()) co_return std::vector<RepoPull>{};
    co_return co_await fetch::all(db, kFindByNumbers, read_pull, target_repo_id, numbers);
}

boost::asio::awaitable<DbResult<std::vector<RepoPull>>> list_open_by_source_ref(pg::Executor db, RepoId source_repo_id,
                                                                                const std::string& source_ref) {
    co_return co_await fetch::all(db, kListOpenBySourceRef, read_pull, source_repo_id, source_ref);
}

// Returns one flat list ordered by target repository and number, so pulls of different branches
// are mixed; the caller tells them apart by source_ref. An empty list of branches still runs the
// statement and matches nothing.
boost::asio::awaitable<DbResult<std::vector<RepoPull>>> list_open_by_source_refs(pg::Executor db, RepoId source_repo_id,
                                                                                 const std::vector<std::string>& source_refs) {
    co_return co_await fetch::all(db, kListOpenBySourceRefs, read_pull, source_repo_id, source_refs);
}

// Gives one group per requested branch, in the order of `target_refs`, with an empty group where
// no pull matches. If the request holds the same branch twice, or two spellings such as "Main" and
// "main", each matching pull appears in both groups.
boost::asio::awaitable<DbResult<std::vector<std::vector<RepoPull>>>> list_open_by_target_refs(pg::Executor db, RepoId target_repo_id,
                                                                                              const std::vector<std::string>& target_refs) {
    auto rows = co_await fetch::all(
        db, kListOpenByTargetRefs,
        [](const pg::Row& r) {
            // The branch position is kept beside the pull because target_ref alone would not do:
            // it may be spelled differently from the name that selected it.
            return std::pair{r.get<std::int64_t>("branch_ord"), read_pull(r)};
        },
        target_repo_id, target_refs);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    // Sized from the request and not from the rows, so branches without pulls keep their place.
    std::vector<std::vector<RepoPull>> out(target_refs.size());
    // Positions count from 1 and the vector from 0: for {"main", "Dev"} a pull into "dev" arrives
    // with position 2 and lands in out[1]. The index stays in range because the positions come
    // from unnesting this same list. Rows arrive sorted by number within a branch, and appending
    // keeps that order.
    for (auto& [ord, pull] : *rows) out[static_cast<std::size_t>(ord - 1)].push_back(std::move(pull));
    co_return out;
}

boost::asio::awaitable<DbResult<std::vector<RepoPull>>> list_open_by_target_ref(pg::Executor db, RepoId target_repo_id,
                                                                                const std::string& target_ref) {
    co_return co_await fetch::all(db, kListOpenByTargetRef, read_pull, target_repo_id, target_ref);
}

boost::asio::awaitable<DbResult<std::vector<std::string>>> list_open_target_refs(pg::Executor db, RepoId target_repo_id) {
    co_return co_await fetch::all(
        db, kListOpenTargetRefs, [](const pg::Row& r) { return r.get<std::string>("target_ref"); }, target_repo_id);
}

boost::asio::awaitable<DbResult<std::int64_t>> count_open(pg::Executor db, RepoId target_repo_id) {
    co_return co_await fetch::one(
        db, kCountOpen, [](const pg::Row& r) { return r.get<std::int64_t>("open_count"); }, target_repo_id);
}

boost::asio::awaitable<DbResult<std::vector<RepoPull>>> list(pg::Executor db, RepoId target_repo_id, const RepoPullListFilter& filter,
                                                             std::uint32_t page, std::uint32_t per_page) {
    // The window asks for one row more than the page holds, so with per_page 20 up to 21 pulls
    // come back and the extra one tells the caller that another page exists. The caller has to
    // drop it before showing the page.
    const ListPage window{page, per_page};
    // The arguments are positional and must keep the order of $2 to $11 in the statement; several
    // share a type, so a swap would compile and filter on the wrong column.
    co_return co_await fetch::all(db, kList, read_pull, target_repo_id, filter.status, filter.visibility, filter.target_ref,
                                  filter.created_by, filter.merged_by, filter.closed_by, filter.caller_user_id, filter.caller_is_maintainer,
                                  window.limit_plus_one(), window.offset());
}

// Two creations for one repository take turns on its row lock. If the highest number is 7, the
// first gets 8, and the second waits for that transaction to end, then sees 8 and takes 9; after a
// rollback it would take 8 itself.
boost::asio::awaitable<DbResult<CreatedPull>> create_holding_target(pg::Transaction& tx, const NewRepoPull& pull) {
    pg::Executor db(tx);
    // The lock is a statement of its own, in the insert's round, so that the numbering statement's snapshot is
    // taken once the lock is granted.
    auto locked = models::repo::lock_later(db, pull.target_repo_id);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    // Awaiting the insert also sends the queued lock ahead of it, so the lock's answer can be
    // taken only after this point.
    auto created = co_await fetch::one(db, kCreate, read_pull, pull.target_repo_id, pull.target_ref, pull.source_repo_id, pull.source_ref,
                                       pull.title, pull.body, pull.created_by_id, pull.status, pull.visibility);
    if (!created) co_return std::unexpected(std::move(created.error()));
    // The pull is already inserted in the transaction here. If the standing cannot be read the
    // caller gets an error, and must roll back for the pull not to remain.
    auto standing = locked->take();
    if (!standing) co_return std::unexpected(std::move(standing.error()));
    co_return CreatedPull{std::move(*created), *standing};
}

// For callers that don't need the repository's standing; the lock is taken and held just the same.
boost::asio::awaitable<DbResult<RepoPull>> create(pg::Transaction& tx, const NewRepoPull& pull) {
    auto created = co_await create_holding_target(tx, pull);
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return std::move(created->pull);
}

// An absent field keeps its stored value, while an empty string is a value: a body of "" empties
// the body. updated_at moves even when no field is given. `locked` is held by reference across the
// await, so the caller must keep it alive until the result is there.
boost::asio::awaitable<DbResult<RepoPull>> update(pg::Executor db, const RepoPull& locked, const RepoPullUpdate& change) {
    auto changed = [&locked](const pg::Row& row) {
        // Status, people, merge data and source path are copied from `locked` and not read again.
        // That is correct only while its row lock is held; a pull read without the lock could give
        // back an outdated status.
        RepoPull pull = locked;
        pull.target_ref = row.get<std::string>("target_ref");
        pull.source_ref = row.get<std::string>("source_ref");
        pull.title = row.get<std::string>("title");
        pull.body = row.get<std::string>("body");
        pull.visibility = row.get<RepoPullVisibility>("visibility");
        pull.updated_at = row.get<DateTime>("updated_at");
        return pull;
    };
    co_return co_await fetch::one(db, kUpdate, changed, locked.id, change.target_ref, change.source_ref, change.title, change.body,
                                  change.visibility);
}

// What gets stored depends on the status: commits and origin passed along with "closed" are
// ignored, and for "open" or "draft" the acting user is not recorded either. With "merged" the
// merge fields are overwritten as given, so an absent commit is stored as null.
boost::asio::awaitable<DbResult<RepoPull>> set_status(pg::Executor db, RepoPullId id, const RepoPullStatusChange& change) {
    co_return co_await fetch::one(db, kSetStatus, read_pull, id, change.status, change.acted_by_id, change.merge_commit_oid,
                                  change.source_oid_at_merge, change.target_oid_before_merge, change.merge_origin);
}

// Leaves the commits and the origin unset. With a merged status that would store null commits and
// the default origin, so a merge whose commits are to be recorded goes through `set_status`
// directly.
boost::asio::awaitable<DbResult<RepoPull>> change_status(pg::Executor db, RepoPullId id, RepoPullStatus status, UserId acted_by_id) {
    RepoPullStatusChange change;
    change.status = status;
    change.acted_by_id = acted_by_id;
    co_return co_await set_status(db, id, change);
}

}  // namespace models::repo_pull
