#include "db/request_rate_limit.hpp"

#include "base/hex.hpp"
#include "db/fetch.hpp"

namespace models::request_rate_limit {

namespace {

// The parameters carry no bytea form, so the key bytes travel as hexadecimal text and are decoded here.
constexpr const char* kIncrement =
    "-- $1 - rule keys (text[])\n"
    "-- $2 - max_requests of each key (integer[])\n"
    "-- $3 - window start of each key (timestamptz[])\n"
    "-- $4 - the subject's key bytes as hexadecimal text\n"
    "with scope_rules as (\n"
    "  select * from unnest($1::text[], $2::integer[], $3::timestamptz[]) as r(scope, max_requests, window_start)\n"
    ")\n"
    "insert into request_rate_limit as l (scope, subject, window_started_at, count)\n"
    "select scope, decode($4, 'hex'), window_start, 1 from scope_rules\n"
    "on conflict (scope, subject, window_started_at) do update set count = l.count + 1\n"
    "where l.count < (select s.max_requests from scope_rules s\n"
    "                 where s.scope = excluded.scope and s.window_start = excluded.window_started_at)\n"
    "returning l.scope";

// A row's window has ended once its start lies a whole window length (of its key's current rule, or the
// longer of that and the key's standing window) in the past; rows of keys without either count nothing any more.
constexpr const char* kPurge =
    "-- $1 - keys with a standing rule (text[])\n"
    "-- $2 - their standing windows in seconds (integer[])\n"
    "delete from request_rate_limit l\n"
    "where l.window_started_at <= now() - make_interval(secs => coalesce(greatest(\n"
    "  (select s.window_seconds from rate_limit_setting s where s.scope = l.scope),\n"
    "  (select d.window_seconds from unnest($1::text[], $2::integer[]) as d(scope, window_seconds)\n"
    "   where d.scope = l.scope)), 0))";

// Takes one count back from the subject's row of each key's window; a row already at zero stays.
constexpr const char* kTakeBack =
    "-- $1 - rule keys (text[])\n"
    "-- $2 - window start of each key (timestamptz[])\n"
    "-- $3 - the subject's key bytes as hexadecimal text\n"
    "update request_rate_limit l set count = l.count - 1\n"
    "from unnest($1::text[], $2::timestamptz[]) as r(scope, window_start)\n"
    "where l.scope = r.scope and l.window_started_at = r.window_start and l.subject = decode($3, 'hex')\n"
    "  and l.count > 0";

}  // namespace

boost::asio::awaitable<DbResult<std::vector<std::string>>> increment(pg::Executor db, const std::vector<std::string>& keys,
                                                                     const std::vector<std::int32_t>& max_requests,
                                                                     const std::vector<pg::Timestamp>& window_starts,
                                                                     const std::string& subject_key) {
    std::string subject_hex = base::hex::encode(subject_key);
    auto read = [](const pg::Row& r) { return r.get<std::string>("scope"); };
    co_return co_await fetch::all(db, kIncrement, read, keys, max_requests, window_starts, subject_hex);
}

boost::asio::awaitable<DbResult<std::uint64_t>> purge_ended_windows(pg::Executor db, const std::vector<std::string>& standing_keys,
                                                                    const std::vector<std::int32_t>& standing_windows) {
    auto n = co_await db.execute(kPurge, standing_keys, standing_windows);
    if (!n) co_return db_fail(std::move(n.error()));
    co_return static_cast<std::uint64_t>(*n);
}

boost::asio::awaitable<DbResult<std::uint64_t>> purge_ended_windows(pg::Executor db) {
    const std::vector<std::string> keys;
    const std::vector<std::int32_t> windows;
    co_return co_await purge_ended_windows(db, keys, windows);
}

boost::asio::awaitable<DbResult<std::uint64_t>> take_back(pg::Executor db, const std::vector<std::string>& keys,
                                                          const std::vector<pg::Timestamp>& window_starts, const std::string& subject_key) {
    std::string subject_hex = base::hex::encode(subject_key);
    auto n = co_await db.execute(kTakeBack, keys, window_starts, subject_hex);
    if (!n) co_return db_fail(std::move(n.error()));
    co_return static_cast<std::uint64_t>(*n);
}

}  // namespace models::request_rate_limit
