/*
 * Runs the two statement shapes that need no record reader, mapping client failures to DbError at
 * each step.
 */
#include "db/fetch.hpp"

namespace models::fetch::detail {

boost::asio::awaitable<DbResult<bool>> flag(pg::Executor db, std::string sql, pg::Params params, std::string column) {
    auto row = co_await db.run_one(std::move(sql), std::move(params));
    if (!row) co_return db_fail(std::move(row.error()));
    auto v = row->try_get<bool>(column);
    if (!v) co_return db_fail(std::move(v.error()));
    co_return *v;
}

boost::asio::awaitable<DbResult<void>> delete_one(pg::Executor db, std::string sql, pg::Params params) {
    auto n = co_await db.run_execute(std::move(sql), std::move(params));
    if (!n) co_return db_fail(std::move(n.error()));
    // The statement itself succeeded here; matching no row becomes an error, so deleting the same
    // row again answers not found.
    if (*n == 0) co_return std::unexpected(DbError::not_found());
    co_return DbResult<void>{};
}

}  // namespace models::fetch::detail
