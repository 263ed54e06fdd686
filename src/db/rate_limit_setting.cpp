#include "db/rate_limit_setting.hpp"

namespace models::rate_limit_setting {
namespace {

constexpr std::string_view kFindByUuid =
    "-- $1 - uuid\n"
    "select id, uuid, scope, max_requests, window_seconds, is_enabled, created_at, updated_at\n"
    "from rate_limit_setting where uuid = $1::uuid";

constexpr std::string_view kListAll =
    "-- no parameters\n"
    "select id, uuid, scope, max_requests, window_seconds, is_enabled, created_at, updated_at\n"
    "from rate_limit_setting order by scope";

}  // namespace

std::expected<RateLimitSetting, pg::Error> read_rate_limit_setting(const pg::Row& r) {
    return pg::decode_row(r, [](const pg::Row& row) {
        return RateLimitSetting{row.get<std::int64_t>("id"),         row.get<pg::Uuid>("uuid"),
                                row.get<std::string>("scope"),       row.get<std::int32_t>("max_requests"),
                                row.get<std::int32_t>("window_seconds"), row.get<bool>("is_enabled"),
                                row.get<DateTime>("created_at"),     row.get<DateTime>("updated_at")};
    });
}

boost::asio::awaitable<DbResult<RateLimitSetting>> find_by_uuid(pg::Executor db, const pg::Uuid& uuid) {
    auto row = co_await db.query_one(kFindByUuid, uuid);
    if (!row) co_return db_fail(std::move(row.error()));
    auto s = read_rate_limit_setting(*row);
    if (!s) co_return db_fail(std::move(s.error()));
    co_return std::move(*s);
}

boost::asio::awaitable<DbResult<std::vector<RateLimitSetting>>> list_all(pg::Executor db) {
    auto rows = co_await db.query(kListAll);
    if (!rows) co_return db_fail(std::move(rows.error()));
    std::vector<RateLimitSetting> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto s = read_rate_limit_setting(row);
        if (!s) co_return db_fail(std::move(s.error()));
        out.push_back(std::move(*s));
    }
    co_return out;
}

}  // namespace models::rate_limit_setting
