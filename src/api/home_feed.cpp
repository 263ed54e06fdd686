/*
 * Reads a home feed page inside one transaction: it collects the scopes the page's events may come
 * from, asks EventVisibility which of them to hide, and passes those to the row query.
 */
#include "api/home_feed.hpp"

#include "api/event_scope.hpp"

namespace api::event {

namespace {

// PostgreSQL accepts this only before the first query of a transaction, so it is run right after
// begin.
constexpr const char* kSnapshot = R"sql(-- no parameters
SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY)sql";

ApiError feed_error() { return ApiError::internal("event", "An internal error occurred."); }

}  // namespace

boost::asio::awaitable<ApiResult<std::vector<models::EventWithActor>>> visible_home_feed(
    pg::Executor pool, const models::User& viewer, std::optional<std::int64_t> before_id, std::int64_t row_limit) {
    auto tx = co_await pool.begin();
    if (!tx) co_return std::unexpected(feed_error());
    pg::Executor db(*tx);
    auto snapshot = co_await db.execute(kSnapshot);
    if (!snapshot) co_return std::unexpected(feed_error());
    auto carried = co_await models::event::home_feed_scopes(db, viewer.id, before_id);
    if (!carried) co_return std::unexpected(feed_error());
    EventVisibility visibility(viewer);
    auto hidden = co_await visibility.hiding_scopes(db, *carried);
    if (!hidden) co_return std::unexpected(std::move(hidden.error()));
    auto rows = co_await models::event::list_home_feed(db, viewer.id, before_id, row_limit, *hidden);
    if (!rows) co_return std::unexpected(feed_error());
    // The rows are answered only after the commit succeeds; a failed commit yields the error
    // instead.
    auto done = co_await tx->commit();
    if (!done) co_return std::unexpected(feed_error());
    co_return std::move(*rows);
}

}  // namespace api::event
