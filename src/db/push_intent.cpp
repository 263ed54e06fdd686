#include "db/push_intent.hpp"

#include "db/fetch.hpp"

namespace models::push_intent {

namespace {

// Advisory locks of two keys: this class of lock, and the row's id folded into 31 bits (two rows sharing a
// key only wait for each other).
constexpr std::int32_t kPushLockClass = 0x50555348;

std::int32_t lock_key(PushIntentId id) { return static_cast<std::int32_t>(id.value % 2147483647); }

// The row is inserted before the lock is taken, both in the statement's own transaction: nobody sees it
// before its lock is held.
constexpr std::string_view kRecordAndHold =
    "-- $1 - repo_id\n"
    "-- $2 - pusher_id\n"
    "-- $3 - ref_names\n"
    "-- $4 - old_oids\n"
    "-- $5 - new_oids\n"
    "-- $6 - lock class\n"
    "with kept as (\n"
    "    insert into push_intent (repo_id, pusher_id, ref_names, old_oids, new_oids)\n"
    "    values ($1::bigint, $2::bigint, $3::text[], $4::text[], $5::text[])\n"
    "    returning id\n"
    ")\n"
    "select kept.id, pg_advisory_lock($6::integer, (kept.id % 2147483647)::integer) from kept";

constexpr std::string_view kRelease =
    "-- $1 - lock class\n"
    "-- $2 - row key\n"
    "select pg_advisory_unlock($1::integer, $2::integer)";

constexpr std::string_view kDropAndRelease =
    "-- $1 - id\n"
    "-- $2 - lock class\n"
    "-- $3 - row key\n"
    "with gone as (delete from push_intent where id = $1::bigint)\n"
    "select pg_advisory_unlock($2::integer, $3::integer)";

constexpr std::string_view kListIds =
    "-- $1 - limit\n"
    "select id from push_intent order by id limit $1::bigint";

// The push that holds the lock is moving its references, however long that takes: the connection's bound on
// lock waits is for locks held outside the server. The setting holds for this statement alone.
constexpr std::string_view kUnbounded = "select set_config('lock_timeout', '0', true)";

constexpr std::string_view kReadWhenFree =
    "-- $1 - id\n"
    "-- $2 - lock class\n"
    "-- $3 - row key\n"
    "with waited as materialized (select pg_advisory_xact_lock($2::integer, $3::integer))\n"
    "select i.id, i.repo_id, i.pusher_id, i.ref_names, i.old_oids, i.new_oids\n"
    "from push_intent i, waited where i.id = $1::bigint";

// Waits as long as the other transaction that holds the row takes: it is a finisher of the same push.
constexpr std::string_view kTake =
    "-- $1 - id\n"
    "with unbounded as materialized (select set_config('lock_timeout', '0', true))\n"
    "delete from push_intent using unbounded where push_intent.id = $1::bigint returning push_intent.id";

std::expected<PushIntent, pg::Error> read_intent(const pg::Row& row) {
    PushIntent out{.id = row.get<PushIntentId>("id"),
                   .repo_id = row.get<RepoId>("repo_id"),
                   .pusher_id = row.get<UserId>("pusher_id"),
                   .commands = {}};
    auto names = row.get<std::vector<std::string>>("ref_names");
    auto olds = row.get<std::vector<std::string>>("old_oids");
    auto news = row.get<std::vector<std::string>>("new_oids");
    if (auto s = row.status(); !s) return std::unexpected(std::move(s.error()));
    if (olds.size() != names.size() || news.size() != names.size())
        return std::unexpected(pg::make_error(pg::ErrorKind::Decode, "push_intent: command arrays of different lengths"));
    for (std::size_t i = 0; i < names.size(); ++i) out.commands.push_back({std::move(names[i]), std::move(olds[i]), std::move(news[i])});
    return out;
}

}  // namespace

boost::asio::awaitable<DbResult<PushIntentId>> record_and_hold(pg::Executor session, RepoId repo_id, UserId pusher_id,
                                                               const std::vector<RefCommand>& commands) {
    std::vector<std::string> names, olds, news;
    for (const auto& c : commands) {
        names.push_back(c.name);
        olds.push_back(c.old_oid);
        news.push_back(c.new_oid);
    }
    auto read = [](const pg::Row& row) { return row.get<PushIntentId>("id"); };
    co_return co_await fetch::one(session, kRecordAndHold, read, repo_id, pusher_id, names, olds, news, kPushLockClass);
}

boost::asio::awaitable<DbResult<void>> drop_and_release(pg::Executor session, PushIntentId id) {
    auto done = co_await session.query(kDropAndRelease, id, kPushLockClass, lock_key(id));
    if (!done) co_return db_fail(std::move(done.error()));
    co_return DbResult<void>{};
}

DbResult<void> release_later(pg::Executor tx, PushIntentId id) {
    auto sent = tx.later(kRelease, kPushLockClass, lock_key(id));
    if (!sent) return db_fail(std::move(sent.error()));
    return {};
}

DbResult<void> drop_and_release_later(pg::Executor tx, PushIntentId id) {
    auto sent = tx.later(kDropAndRelease, id, kPushLockClass, lock_key(id));
    if (!sent) return db_fail(std::move(sent.error()));
    return {};
}

boost::asio::awaitable<DbResult<std::vector<PushIntentId>>> list_ids(pg::Executor db, std::int64_t limit) {
    co_return co_await fetch::all(
        db, kListIds, [](const pg::Row& row) { return row.get<PushIntentId>("id"); }, limit);
}

boost::asio::awaitable<DbResult<std::optional<PushIntent>>> read_when_free(pg::Executor db, PushIntentId id) {
    auto rows =
        co_await db.run_after(std::string(kUnbounded), std::string(kReadWhenFree), pg::make_params(id, kPushLockClass, lock_key(id)));
    if (!rows) co_return db_fail(std::move(rows.error()));
    if (rows->empty()) co_return std::optional<PushIntent>{};
    auto intent = read_intent((*rows)[0]);
    if (!intent) co_return db_fail(std::move(intent.error()));
    co_return std::optional<PushIntent>(std::move(*intent));
}

DbResult<PendingRow<PushIntentId>> take_later(pg::Executor tx, PushIntentId id) {
    auto sent = tx.later(kTake, id);
    if (!sent) return db_fail(std::move(sent.error()));
    return PendingRow<PushIntentId>(std::move(*sent), [](const pg::Row& row) { return row.get<PushIntentId>("id"); });
}

}  // namespace models::push_intent
