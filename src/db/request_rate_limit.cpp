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

// A row's window has ended once its start lies a whole window length (of its key's current rule) in the
// past; rows of keys without a rule count nothing any more.
constexpr const char* kPurge =
    "-- no parameters\n"
    "delete from request_rate_limit l\n"
    "where l.window_started_at <= now() - make_interval(secs => coalesce(\n"
    "  (select s.window_seconds from rate_limit_setting s where s.scope = l.scope), 0))";


}  // namespace

boost::asio::awaitable<DbResult<std::vector<std::string>>> increment(pg::Executor db,
                                                                     const std::vector<std::string>& keys,
                                                                     const std::vector<std::int32_t>& max_requests,
                                                                     const std::vector<pg::Timestamp>& window_starts,
                                                                     const std::string& subject_key) {
    std::string subject_hex = base::hex::encode(subject_key);
    auto read = [](const pg::Row& r) { return r.get<std::string>("scope"); };
    co_return co_await fetch::all(db, kIncrement, read, keys, max_requests, window_starts, subject_hex);
}

boost::asio::awaitable<DbResult<std::uint64_t>> purge_ended_windows(pg::Executor db) {
    auto n = co_await db.execute(kPurge);
    if (!n) co_return db_fail(std::move(n.error()));
    co_return static_cast<std::uint64_t>(*n);
}

}  // namespace models::request_rate_limit
