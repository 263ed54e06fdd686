#include "db/repo_pull_merge_intent.hpp"

#include "db/advisory_key.hpp"
#include "db/fetch.hpp"

namespace models::repo_pull_merge_intent {

namespace {

constexpr std::string_view kRecord =
    "-- $1 - pull_id\n"
    "-- $2 - target_repo_id\n"
    "-- $3 - pull_number\n"
    "-- $4 - target_ref\n"
    "-- $5 - actor_id\n"
    "-- $6 - target_oid_before\n"
    "-- $7 - merge_commit_oid\n"
    "-- $8 - source_oid\n"
    "insert into repo_pull_merge_intent (pull_id, target_repo_id, pull_number, target_ref, actor_id, target_oid_before,\n"
    "                                    merge_commit_oid, source_oid)\n"
    "values ($1, $2, $3, $4, $5, $6, $7, $8)\n"
    "on conflict (pull_id, merge_commit_oid) do nothing";

#define INTENT_COLUMNS " pull_id, target_repo_id, pull_number, target_ref, actor_id, target_oid_before, merge_commit_oid, source_oid "

constexpr std::string_view kListForPull =
    "-- $1 - pull_id\n"
    "select" INTENT_COLUMNS "from repo_pull_merge_intent where pull_id = $1 order by created_at, merge_commit_oid";

// The pull named by its number, for a caller that has not read it yet.
constexpr std::string_view kListForPullNumber =
    "-- $1 - target_repo_id\n"
    "-- $2 - pull number\n"
    "select" INTENT_COLUMNS
    "from repo_pull_merge_intent\n"
    "where pull_id = (select p.id from repo_pull p where p.target_repo_id = $1 and p.number = $2)\n"
    "order by created_at, merge_commit_oid";

constexpr std::string_view kClear =
    "-- $1 - pull_id\n"
    "delete from repo_pull_merge_intent where pull_id = $1";

constexpr std::string_view kClearOne =
    "-- $1 - pull_id\n"
    "-- $2 - merge_commit_oid\n"
    "delete from repo_pull_merge_intent where pull_id = $1 and merge_commit_oid = $2";

constexpr std::string_view kList =
    "-- $1 - limit\n"
    "select distinct on (pull_id)" INTENT_COLUMNS
    "from repo_pull_merge_intent\n"
    "order by pull_id, created_at limit $1";

#undef INTENT_COLUMNS

// Advisory locks of two keys (db/advisory_key.hpp): this class of lock, and the pull's id folded.
constexpr std::int32_t kMergeLockClass = 0x4d524745;

std::int32_t merge_lock_key(RepoPullId id) { return advisory_key::fold(id.value); }

// A merge, or a pull edit, waits for the merge before it as long as that merge takes: the connection's bound
// on lock waits is for locks held outside the server, and the database client's progress bound still ends a
// wait that never ends. The setting is made first, in a materialised step, and holds for this statement only.
constexpr std::string_view kHoldMergeLock =
    "-- $1 - lock class\n"
    "-- $2 - pull key\n"
    "with unbounded as materialized (select set_config('lock_timeout', '0', true))\n"
    "select pg_advisory_lock($1::integer, $2::integer) from unbounded";

// The pull found by its number and its merge lock waited for, keyed as `merge_lock_key` keys its id.
constexpr std::string_view kHoldMergeLockByNumber =
    "-- $1 - lock class\n"
    "-- $2 - target_repo_id\n"
    "-- $3 - pull number\n"
    "with unbounded as materialized (select set_config('lock_timeout', '0', true))\n"
    "select p.id, pg_advisory_lock($1::integer, (p.id % 2147483647)::integer) is not null as held\n"
    "from unbounded, repo_pull p where p.target_repo_id = $2::bigint and p.number = $3::integer";

constexpr std::string_view kReleaseMergeLock =
    "-- $1 - lock class\n"
    "-- $2 - pull key\n"
    "select pg_advisory_unlock($1::integer, $2::integer)";

constexpr std::string_view kWaitMergeLock =
    "-- $1 - lock class\n"
    "-- $2 - pull key\n"
    "with unbounded as materialized (select set_config('lock_timeout', '0', true))\n"
    "select pg_advisory_xact_lock($1::integer, $2::integer) from unbounded";

// The same wait for the pull named by its number, keyed as `merge_lock_key` keys its id; no pull, no lock.
constexpr std::string_view kWaitMergeLockByNumber =
    "-- $1 - lock class\n"
    "-- $2 - target_repo_id\n"
    "-- $3 - pull number\n"
    "with unbounded as materialized (select set_config('lock_timeout', '0', true))\n"
    "select pg_advisory_xact_lock($1::integer,\n"
    "    (select (p.id % 2147483647)::integer from repo_pull p where p.target_repo_id = $2 and p.number = $3))\n"
    "from unbounded";

constexpr std::string_view kTryMergeLock =
    "-- $1 - lock class\n"
    "-- $2 - pull key\n"
    "select pg_try_advisory_xact_lock($1::integer, $2::integer) as taken";

MergeIntent read_intent(const pg::Row& row) {
    return MergeIntent{
        .pull_id = row.get<RepoPullId>("pull_id"),
        .target_repo_id = row.get<RepoId>("target_repo_id"),
        .pull_number = row.get<std::int32_t>("pull_number"),
        .target_ref = row.get<std::string>("target_ref"),
        .actor_id = row.get<UserId>("actor_id"),
        .target_oid_before = row.get<std::string>("target_oid_before"),
        .merge_commit_oid = row.get<std::string>("merge_commit_oid"),
        .source_oid = row.get<std::string>("source_oid"),
    };
}

}  // namespace

boost::asio::awaitable<DbResult<void>> record(pg::Executor db, const MergeIntent& i) {
    auto n = co_await db.execute(kRecord, i.pull_id, i.target_repo_id, i.pull_number, i.target_ref, i.actor_id, i.target_oid_before,
                                 i.merge_commit_oid, i.source_oid);
    if (!n) co_return db_fail(std::move(n.error()));
    co_return DbResult<void>{};
}

boost::asio::awaitable<DbResult<std::vector<MergeIntent>>> list_for_pull(pg::Executor db, RepoPullId pull_id) {
    co_return co_await fetch::all(db, kListForPull, read_intent, pull_id);
}

boost::asio::awaitable<DbResult<std::vector<MergeIntent>>> list_for_pull_number(pg::Executor db, RepoId target_repo_id,
                                                                                std::int32_t number) {
    co_return co_await fetch::all(db, kListForPullNumber, read_intent, target_repo_id, number);
}

boost::asio::awaitable<DbResult<void>> clear(pg::Executor db, RepoPullId pull_id) {
    auto n = co_await db.execute(kClear, pull_id);
    if (!n) co_return db_fail(std::move(n.error()));
    co_return DbResult<void>{};
}

boost::asio::awaitable<DbResult<void>> clear_one(pg::Executor db, RepoPullId pull_id, const std::string& merge_commit_oid) {
    auto n = co_await db.execute(kClearOne, pull_id, merge_commit_oid);
    if (!n) co_return db_fail(std::move(n.error()));
    co_return DbResult<void>{};
}

boost::asio::awaitable<DbResult<std::vector<MergeIntent>>> list(pg::Executor db, std::int64_t limit) {
    co_return co_await fetch::all(db, kList, read_intent, limit);
}

// The session is marked as holding the lock before it is asked for (pg::Executor::keeps_session_state), and the
// mark cleared once it is let go: a session that goes back to the pool still holding it is rid of it there.
boost::asio::awaitable<DbResult<void>> hold_merge_lock(pg::Executor session, RepoPullId pull_id) {
    session.keeps_session_state(true);
    auto r = co_await session.query(kHoldMergeLock, kMergeLockClass, merge_lock_key(pull_id));
    if (!r) co_return db_fail(std::move(r.error()));
    co_return DbResult<void>{};
}

boost::asio::awaitable<DbResult<std::optional<RepoPullId>>> hold_merge_lock_by_number(pg::Executor session, RepoId target_repo_id,
                                                                                      std::int32_t number) {
    auto read = [](const pg::Row& row) { return row.try_get<RepoPullId>("id"); };
    session.keeps_session_state(true);
    auto held = co_await fetch::opt(session, kHoldMergeLockByNumber, read, kMergeLockClass, target_repo_id, number);
    if (held && !*held) session.keeps_session_state(false);  // no such pull: nothing was taken
    co_return held;
}

boost::asio::awaitable<DbResult<void>> release_merge_lock(pg::Executor session, RepoPullId pull_id) {
    auto r = co_await session.query(kReleaseMergeLock, kMergeLockClass, merge_lock_key(pull_id));
    if (!r) co_return db_fail(std::move(r.error()));
    session.keeps_session_state(false);
    co_return DbResult<void>{};
}

boost::asio::awaitable<DbResult<void>> wait_merge_lock(pg::Executor tx, RepoPullId pull_id) {
    auto r = co_await tx.query(kWaitMergeLock, kMergeLockClass, merge_lock_key(pull_id));
    if (!r) co_return db_fail(std::move(r.error()));
    co_return DbResult<void>{};
}

DbResult<void> wait_merge_lock_by_number_later(pg::Executor tx, RepoId target_repo_id, std::int32_t number) {
    auto later = tx.later(kWaitMergeLockByNumber, kMergeLockClass, target_repo_id, number);
    if (!later) return db_fail(std::move(later.error()));
    return DbResult<void>{};
}

boost::asio::awaitable<DbResult<bool>> try_merge_lock(pg::Executor tx, RepoPullId pull_id) {
    co_return co_await fetch::flag(tx, kTryMergeLock, "taken", kMergeLockClass, merge_lock_key(pull_id));
}

}  // namespace models::repo_pull_merge_intent
