/*
 * Reads and writes the rate_limit_setting table, one SQL statement per function. The statements
 * share one column list, and each function passes its statement, the row reader and the parameters
 * to fetch::one or fetch::all, so a rule comes back in the same shape whether it was selected,
 * inserted, updated or deleted. Parameters are bound by position: the arguments of a call have to
 * follow the $n list at the head of its statement.
 */
#include "db/rate_limit_setting.hpp"

#include "db/fetch.hpp"

namespace models::rate_limit_setting {
namespace {

// The reader looks columns up by these names, so a new field of the struct needs its column here
// as well as in read_rate_limit_setting.
#define RULE_COLUMNS "id, uuid, scope, max_requests, window_seconds, is_enabled, created_at, updated_at"

constexpr std::string_view kFindByUuid =
    "-- $1 - uuid\n"
    "select " RULE_COLUMNS
    "\n"
    "from rate_limit_setting where uuid = $1::uuid";

constexpr std::string_view kListAll =
    "-- no parameters\n"
    "select " RULE_COLUMNS
    "\n"
    "from rate_limit_setting order by scope";

// A limit of 20 with an offset of 40 gives rows 41 to 60. Each page is a statement of its own, so
// a rule added or removed between two calls shifts the rows behind it.
constexpr std::string_view kList =
    "-- $1 - limit\n"
    "-- $2 - offset\n"
    "select " RULE_COLUMNS
    "\n"
    "from rate_limit_setting order by scope, id limit $1::bigint offset $2::bigint";

constexpr std::string_view kCreate =
    "-- $1 - scope\n"
    "-- $2 - max_requests\n"
    "-- $3 - window_seconds\n"
    "-- $4 - is_enabled\n"
    "insert into rate_limit_setting (scope, max_requests, window_seconds, is_enabled)\n"
    "values ($1::text, $2::integer, $3::integer, $4::boolean)\n"
    "returning " RULE_COLUMNS;

// There is no coalesce here: a caller changing one value passes the other three as they stand.
constexpr std::string_view kUpdate =
    "-- $1 - id\n"
    "-- $2 - scope\n"
    "-- $3 - max_requests\n"
    "-- $4 - window_seconds\n"
    "-- $5 - is_enabled\n"
    "update rate_limit_setting\n"
    "set scope = $2::text, max_requests = $3::integer, window_seconds = $4::integer, is_enabled = $5::boolean, updated_at = now()\n"
    "where id = $1::bigint\n"
    "returning " RULE_COLUMNS;

// The returning clause hands back the rule as it was last stored, and an id without a row yields
// no row.
constexpr std::string_view kDelete =
    "-- $1 - id\n"
    "delete from rate_limit_setting where id = $1::bigint\n"
    "returning " RULE_COLUMNS;

}  // namespace

std::expected<RateLimitSetting, pg::Error> read_rate_limit_setting(const pg::Row& r) {
    return pg::decode_row(r, [](const pg::Row& row) {
        // The braces fill the struct by position. max_requests and window_seconds have the same
        // type, so swapping them would still compile.
        return RateLimitSetting{row.get<std::int64_t>("id"),
                                row.get<pg::Uuid>("uuid"),
                                row.get<std::string>("scope"),
                                row.get<std::int32_t>("max_requests"),
                                row.get<std::int32_t>("window_seconds"),
                                row.get<bool>("is_enabled"),
                                row.get<DateTime>("created_at"),
                                row.get<DateTime>("updated_at")};
    });
}

boost::asio::awaitable<DbResult<RateLimitSetting>> find_by_uuid(pg::Executor db, const pg::Uuid& uuid) {
    return fetch::one(db, kFindByUuid, read_rate_limit_setting, uuid);
}

boost::asio::awaitable<DbResult<std::vector<RateLimitSetting>>> list_all(pg::Executor db) {
    return fetch::all(db, kListAll, read_rate_limit_setting);
}

boost::asio::awaitable<DbResult<std::vector<RateLimitSetting>>> list(pg::Executor db, std::int64_t limit, std::int64_t offset) {
    return fetch::all(db, kList, read_rate_limit_setting, limit, offset);
}

boost::asio::awaitable<DbResult<RateLimitSetting>> create(pg::Executor db, std::string_view scope, std::int32_t max_requests,
                                                          std::int32_t window_seconds, bool is_enabled) {
    return fetch::one(db, kCreate, read_rate_limit_setting, scope, max_requests, window_seconds, is_enabled);
}

boost::asio::awaitable<DbResult<RateLimitSetting>> update(pg::Executor db, std::int64_t id, std::string_view scope,
                                                          std::int32_t max_requests, std::int32_t window_seconds, bool is_enabled) {
    return fetch::one(db, kUpdate, read_rate_limit_setting, id, scope, max_requests, window_seconds, is_enabled);
}

boost::asio::awaitable<DbResult<RateLimitSetting>> remove(pg::Executor db, std::int64_t id) {
    return fetch::one(db, kDelete, read_rate_limit_setting, id);
}

}  // namespace models::rate_limit_setting
