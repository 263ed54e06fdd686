#include "db/push_intent.hpp"

#include "db/advisory_key.hpp"
#include "db/fetch.hpp"

namespace models::push_intent {

namespace {

// Advisory locks of two keys (db/advisory_key.hpp): this class of lock, and the repository's id folded.
constexpr std::int32_t kPushLockClass = 0x50555348;

std::int32_t lock_key(RepoId id) { return advisory_key::fold(id.value); }

// The lock is tried first, in the row's statement: the row is inserted only once the lock is held.
constexpr std::string_view kRecordIfFree =
    "-- $1 - repo_id\n"
    "-- $2 - pusher_id\n"
    "-- $3 - server_id\n"
    "-- $4 - ref_names\n"
    "-- $5 - old_oids\n"
    "-- $6 - new_oids\n"
    "-- $7 - lock class\n"
    "-- $8 - repository key\n"
    "with held as materialized (select pg_try_advisory_lock($7::integer, $8::integer) as got)\n"
    "insert into push_intent (repo_id, pusher_id, server_id, ref_names, old_oids, new_oids)\n"
    "select $1::bigint, $2::bigint, $3::text, $4::text[], $5::text[], $6::text[] from held where held.got\n"
    "returning id";

// Another push of the repository holds the lock until its references have moved, however long that takes: the
// connection's bound on lock waits is for locks held outside the server. The setting holds for this statement
// alone.
constexpr std::string_view kUnbounded =
    "-- no parameters\n"
    "select set_config('lock_timeout', '0', true)";

// The transaction that held the push's judgement wrote nothing: its COMMIT need not wait for a flush, since a
// crash lets go of the rows it held all the same, and the intent it leaves was flushed by its own statement.
constexpr std::string_view kNoFlushAtCommit =
    "-- no parameters\n"
    "select set_config('synchronous_commit', 'off', true)";

constexpr std::string_view kWaitLock =
    "-- $1 - lock class\n"
    "-- $2 - repository key\n"
    "select pg_advisory_lock($1::integer, $2::integer)";

constexpr std::string_view kRecord =
    "-- $1 - repo_id\n"
    "-- $2 - pusher_id\n"
    "-- $3 - server_id\n"
    "-- $4 - ref_names\n"
    "-- $5 - old_oids\n"
    "-- $6 - new_oids\n"
    "insert into push_intent (repo_id, pusher_id, server_id, ref_names, old_oids, new_oids)\n"
    "values ($1::bigint, $2::bigint, $3::text, $4::text[], $5::text[], $6::text[])\n"
    "returning id";

constexpr std::string_view kRelease =
    "-- $1 - lock class\n"
    "-- $2 - repository key\n"
    "select pg_advisory_unlock($1::integer, $2::integer)";

constexpr std::string_view kDropAndRelease =
    "-- $1 - id\n"
    "-- $2 - lock class\n"
    "-- $3 - repository key\n"
    "with gone as (delete from push_intent where id = $1::bigint)\n"
    "select pg_advisory_unlock($2::integer, $3::integer)";

constexpr std::string_view kReposWithIntents =
    "-- $1 - limit\n"
    "select distinct repo_id from push_intent where retry_at is null or retry_at <= now() order by repo_id limit $1::bigint";

// Each command's note in the order of its names, empty where there is none; no rows while a push holds the
// repository's lock.
constexpr std::string_view kReadRepoHeld =
    "-- $1 - lock class\n"
    "-- $2 - repository key\n"
    "-- $3 - repo_id\n"
    "with held as materialized (select pg_try_advisory_xact_lock($1::integer, $2::integer) as got)\n"
    "select i.id, i.repo_id, i.pusher_id, i.server_id, i.ref_names, i.old_oids, i.new_oids, i.claimed_by, i.failed_attempts,\n"
    "    i.pulls_seen_to,\n"
    "    (i.retry_at is null or i.retry_at <= now()) as due,\n"
    "    array(select coalesce(s.seen_oid, '') from unnest(i.ref_names) with ordinality as n(name, ord)\n"
    "          left join push_intent_seen s on s.push_intent_id = i.id and s.ref_name = n.name\n"
    "          order by n.ord) as seen_oids\n"
    "from push_intent i, held where held.got and i.repo_id = $3::bigint order by i.id desc";

constexpr std::string_view kClaim =
    "-- $1 - id\n"
    "-- $2 - the claiming server's mark\n"
    "-- $3 - the claim it was read with\n"
    "update push_intent set claimed_by = $2::text where id = $1::bigint and claimed_by = $3::text returning id";

constexpr std::string_view kPutOff =
    "-- $1 - id\n"
    "-- $2 - the first wait, in seconds\n"
    "-- $3 - the longest wait, in seconds\n"
    "-- $4 - whether what follows from the push in the pulls ran\n"
    "update push_intent set failed_attempts = failed_attempts + 1, pulls_seen_to = pulls_seen_to or $4::boolean,\n"
    "    retry_at = now() + make_interval(secs => least($2::float8 * power(2, least(failed_attempts, 30)), $3::float8))\n"
    "where id = $1::bigint returning failed_attempts";

// Waits as long as the other transaction that holds the row takes: it is a finisher of the same push. The
// bound the transaction had is kept aside and put back in the same statement once the removal has ended, so
// that only this wait is unbounded and no round more is spent on the bound. The order is carried by the rows:
// the removal joins the row that lifts the bound, the bound is put back by the row made from the removal's whole
// answer (an aggregate waits for its end, however many rows it took), and the answer is read from that row, so
// the bound comes back also when the row is gone (no row then: unnest of a null array gives none). A filter on
// the answer in the outer query would be a one-time filter the server may judge before it reads that row.
constexpr std::string_view kTake =
    "-- $1 - id\n"
    "with kept as materialized (select current_setting('lock_timeout') as bound),\n"
    "     unbounded as materialized (select set_config('lock_timeout', '0', true) from kept),\n"
    "     gone as (delete from push_intent using unbounded where push_intent.id = $1::bigint returning push_intent.id),\n"
    "     taken as materialized (select array_agg(gone.id) as ids from gone),\n"
    "     bound_again as materialized (select set_config('lock_timeout', kept.bound, true), taken.ids from kept, taken)\n"
    "select unnest(bound_again.ids) as id from bound_again";

// The older rows are held against their removal while the notes go in, and taken in one order, as every
// pusher takes them; a row removed meanwhile is passed over.
constexpr std::string_view kNoteMoves =
    "-- $1 - repo_id\n"
    "-- $2 - the noting push's intent id\n"
    "-- $3 - moved ref names\n"
    "-- $4 - the values they were moved from\n"
    "insert into push_intent_seen (push_intent_id, ref_name, seen_by, seen_oid)\n"
    "select i.id, m.name, $2::bigint, m.old_oid\n"
    "from (select id, ref_names from push_intent where repo_id = $1::bigint and id < $2::bigint for key share) i\n"
    "join unnest($3::text[], $4::text[]) as m(name, old_oid) on m.name = any(i.ref_names)\n"
    "order by i.id, m.name\n"
    "on conflict (push_intent_id, ref_name) do update set seen_by = excluded.seen_by, seen_oid = excluded.seen_oid\n"
    "where excluded.seen_by < push_intent_seen.seen_by";

std::expected<PushIntent, pg::Error> read_intent(const pg::Row& row) {
    PushIntent out{.id = row.get<PushIntentId>("id"),
                   .repo_id = row.get<RepoId>("repo_id"),
                   .pusher_id = row.get<UserId>("pusher_id"),
                   .server_id = row.get<std::string>("server_id"),
                   .commands = {},
                   .claimed_by = row.get<std::string>("claimed_by"),
                   .failed_attempts = row.get<std::int32_t>("failed_attempts"),
                   .pulls_seen_to = row.get<bool>("pulls_seen_to"),
                   .due = row.get<bool>("due")};
    auto names = row.get<std::vector<std::string>>("ref_names");
    auto olds = row.get<std::vector<std::string>>("old_oids");
    auto news = row.get<std::vector<std::string>>("new_oids");
    auto seen = row.get<std::vector<std::string>>("seen_oids");
    if (auto s = row.status(); !s) return std::unexpected(std::move(s.error()));
    if (olds.size() != names.size() || news.size() != names.size() || seen.size() != names.size())
        return std::unexpected(pg::make_error(pg::ErrorKind::Decode, "push_intent: command arrays of different lengths"));
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::optional<std::string> noted;
        if (!seen[i].empty()) noted = std::move(seen[i]);
        out.commands.push_back({std::move(names[i]), std::move(olds[i]), std::move(news[i]), std::move(noted)});
    }
    return out;
}

}  // namespace

boost::asio::awaitable<DbResult<PushIntentId>> record_and_hold(pg::Executor session, RepoId repo_id, UserId pusher_id,
                                                               const std::string& server_id, const std::vector<RefCommand>& commands) {
    std::vector<std::string> names, olds, news;
    for (const auto& c : commands) {
        names.push_back(c.name);
        olds.push_back(c.old_oid);
        news.push_back(c.new_oid);
    }
    auto read = [](const pg::Row& row) { return row.get<PushIntentId>("id"); };
    // Marked before it is asked for: however the session goes back to the pool, the lock goes with it.
    session.keeps_session_state(true);
    auto kept = co_await fetch::opt(session, kRecordIfFree, read, repo_id, pusher_id, server_id, names, olds, news, kPushLockClass,
                                    lock_key(repo_id));
    if (!kept) {
        // The lock may have been taken before the insert failed: it goes with the failure.
        auto released = co_await session.query(kRelease, kPushLockClass, lock_key(repo_id));
        if (released) session.keeps_session_state(false);
        co_return std::unexpected(std::move(kept.error()));
    }
    if (*kept) co_return **kept;
    auto waited =
        co_await session.run_after(std::string(kUnbounded), std::string(kWaitLock), pg::make_params(kPushLockClass, lock_key(repo_id)));
    if (!waited) co_return db_fail(std::move(waited.error()));
    auto recorded = co_await fetch::one(session, kRecord, read, repo_id, pusher_id, server_id, names, olds, news);
    if (!recorded) {
        auto released = co_await session.query(kRelease, kPushLockClass, lock_key(repo_id));
        if (released) session.keeps_session_state(false);
    }
    co_return recorded;
}

boost::asio::awaitable<DbResult<void>> drop_and_release(pg::Executor session, PushIntentId id, RepoId repo_id) {
    auto done = co_await session.query(kDropAndRelease, id, kPushLockClass, lock_key(repo_id));
    if (!done) co_return db_fail(std::move(done.error()));
    session.keeps_session_state(false);
    co_return DbResult<void>{};
}

boost::asio::awaitable<DbResult<void>> release(pg::Executor session, RepoId repo_id) {
    auto done = co_await session.query(kRelease, kPushLockClass, lock_key(repo_id));
    if (!done) co_return db_fail(std::move(done.error()));
    session.keeps_session_state(false);
    co_return DbResult<void>{};
}

DbResult<ReleaseSent> release_later(pg::Executor tx, RepoId repo_id) {
    auto spared = tx.later(kNoFlushAtCommit);
    if (!spared) return db_fail(std::move(spared.error()));
    auto sent = tx.later(kRelease, kPushLockClass, lock_key(repo_id));
    if (!sent) return db_fail(std::move(sent.error()));
    return ReleaseSent(std::move(*sent));
}

DbResult<ReleaseSent> drop_and_release_later(pg::Executor tx, PushIntentId id, RepoId repo_id) {
    auto sent = tx.later(kDropAndRelease, id, kPushLockClass, lock_key(repo_id));
    if (!sent) return db_fail(std::move(sent.error()));
    return ReleaseSent(std::move(*sent));
}

bool ReleaseSent::settle(pg::Executor session) {
    auto answer = later_.take();
    if (!answer) return false;
    session.keeps_session_state(false);
    return true;
}

boost::asio::awaitable<DbResult<std::vector<RepoId>>> repos_with_intents(pg::Executor db, std::int64_t limit) {
    co_return co_await fetch::all(
        db, kReposWithIntents, [](const pg::Row& row) { return row.get<RepoId>("repo_id"); }, limit);
}

boost::asio::awaitable<DbResult<std::vector<PushIntent>>> read_repo_held(pg::Executor tx, RepoId repo_id) {
    co_return co_await fetch::all(tx, kReadRepoHeld, read_intent, kPushLockClass, lock_key(repo_id), repo_id);
}

boost::asio::awaitable<DbResult<bool>> claim(pg::Executor db, PushIntentId id, const std::string& by, const std::string& was) {
    auto taken = co_await fetch::opt(
        db, kClaim, [](const pg::Row& row) { return row.get<PushIntentId>("id"); }, id, by, was);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    co_return taken->has_value();
}

boost::asio::awaitable<DbResult<std::int32_t>> put_off(pg::Executor db, PushIntentId id, bool pulls_seen_to,
                                                       std::chrono::seconds first_wait, std::chrono::seconds longest_wait) {
    co_return co_await fetch::one(
        db, kPutOff, [](const pg::Row& row) { return row.get<std::int32_t>("failed_attempts"); }, id,
        static_cast<std::int64_t>(first_wait.count()), static_cast<std::int64_t>(longest_wait.count()), pulls_seen_to);
}

DbResult<PendingRow<PushIntentId>> take_later(pg::Executor tx, PushIntentId id) {
    auto sent = tx.later(kTake, id);
    if (!sent) return db_fail(std::move(sent.error()));
    return PendingRow<PushIntentId>(std::move(*sent), [](const pg::Row& row) { return row.get<PushIntentId>("id"); });
}

DbResult<void> note_moves_later(pg::Executor tx, RepoId repo_id, PushIntentId by, const std::vector<Moved>& moved) {
    std::vector<std::string> names, olds;
    for (const auto& m : moved) {
        names.push_back(m.name);
        olds.push_back(m.old_oid);
    }
    auto sent = tx.later(kNoteMoves, repo_id, by, names, olds);
    if (!sent) return db_fail(std::move(sent.error()));
    return {};
}

}  // namespace models::push_intent
