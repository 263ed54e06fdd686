#include "db/repo_pull_review.hpp"

#include "db/row_decode.hpp"

namespace models::repo_pull_review {
namespace {

using detail::all;
using detail::one;

#define REVIEW_COLUMNS " id, uuid, repo_pull_id, created_by_id, status, body, created_at, updated_at "

constexpr const char* kCreate =
    "-- $1 - repo_pull_id\n"
    "-- $2 - created_by_id\n"
    "-- $3 - status\n"
    "-- $4 - body\n"
    "insert into repo_pull_review (repo_pull_id, created_by_id, status, body) values ($1, $2, $3, $4) "
    "returning" REVIEW_COLUMNS;

constexpr const char* kFindByUuid =
    "-- $1 - uuid\n"
    "select" REVIEW_COLUMNS "from repo_pull_review where uuid = $1 and status <> 'deleted'";

constexpr const char* kFindByUuidIncludingDeleted =
    "-- $1 - uuid\n"
    "select" REVIEW_COLUMNS "from repo_pull_review where uuid = $1";

constexpr const char* kListForPull =
    "-- $1 - repo_pull_id\n"
    "select" REVIEW_COLUMNS "from repo_pull_review where repo_pull_id = $1 and status <> 'deleted' "
    "order by created_at";

constexpr const char* kListPageForPull =
    "-- $1 - repo_pull_id\n"
    "-- $2 - limit\n"
    "-- $3 - offset\n"
    "select" REVIEW_COLUMNS "from repo_pull_review where repo_pull_id = $1 and status <> 'deleted' "
    "order by coalesce(updated_at, created_at) desc "
    "limit $2 offset $3";

constexpr const char* kListOthersPageForPull =
    "-- $1 - repo_pull_id\n"
    "-- $2 - user left out\n"
    "-- $3 - limit\n"
    "-- $4 - offset\n"
    "select" REVIEW_COLUMNS "from repo_pull_review "
    "where repo_pull_id = $1 and status <> 'deleted' and created_by_id <> $2 "
    "order by coalesce(updated_at, created_at) desc "
    "limit $3 offset $4";

constexpr const char* kFindByPullAndCreator =
    "-- $1 - repo_pull_id\n"
    "-- $2 - created_by_id\n"
    "select" REVIEW_COLUMNS "from repo_pull_review "
    "where repo_pull_id = $1 and created_by_id = $2 and status <> 'deleted'";

constexpr const char* kUpdate =
    "-- $1 - id\n"
    "-- $2 - status (null keeps)\n"
    "-- $3 - body (null keeps)\n"
    "update repo_pull_review set status = coalesce($2, status), body = coalesce($3, body), updated_at = now() "
    "where id = $1 and status <> 'deleted' "
    "returning" REVIEW_COLUMNS;

constexpr const char* kDelete =
    "-- $1 - id\n"
    "update repo_pull_review set status = 'deleted', updated_at = now() "
    "where id = $1 and status <> 'deleted' "
    "returning" REVIEW_COLUMNS;

constexpr const char* kResetApprovals =
    "-- $1 - repo_pull_id\n"
    "update repo_pull_review set status = 'open', updated_at = now() "
    "where repo_pull_id = $1 and status = 'approved' "
    "returning" REVIEW_COLUMNS;

RepoPullReview read_review(const pg::Row& row) {
    return RepoPullReview{
        .id = row.get<RepoPullReviewId>("id"),
        .uuid = row.get<pg::Uuid>("uuid"),
        .repo_pull_id = row.get<RepoPullId>("repo_pull_id"),
        .created_by_id = row.get<UserId>("created_by_id"),
        .status = row.get<RepoPullReviewStatus>("status"),
        .body = row.get<std::string>("body"),
        .created_at = row.get<CreatedAt>("created_at"),
        .updated_at = row.get<std::optional<DateTime>>("updated_at"),
    };
}

}  // namespace

boost::asio::awaitable<DbResult<RepoPullReview>> create(pg::Executor db, RepoPullId repo_pull_id,
                                                        UserId created_by_id, RepoPullReviewStatus status,
                                                        const std::string& body) {
    auto res = co_await db.query_one(kCreate, repo_pull_id, created_by_id, status, body);
    co_return one(res, read_review);
}

boost::asio::awaitable<DbResult<RepoPullReview>> find_by_uuid(pg::Executor db, const pg::Uuid& uuid) {
    auto res = co_await db.query_one(kFindByUuid, uuid);
    co_return one(res, read_review);
}

boost::asio::awaitable<DbResult<RepoPullReview>> find_by_uuid_including_deleted(pg::Executor db,
                                                                                const pg::Uuid& uuid) {
    auto res = co_await db.query_one(kFindByUuidIncludingDeleted, uuid);
    co_return one(res, read_review);
}

boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> list_for_pull(pg::Executor db,
                                                                            RepoPullId repo_pull_id) {
    auto res = co_await db.query(kListForPull, repo_pull_id);
    co_return all(res, read_review);
}

boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> list_page_for_pull(pg::Executor db,
                                                                                 RepoPullId repo_pull_id,
                                                                                 std::uint32_t page,
                                                                                 std::uint32_t per_page) {
    auto res = co_await db.query(kListPageForPull, repo_pull_id, detail::page_limit(per_page),
                                 detail::page_offset(page, per_page));
    co_return all(res, read_review);
}

boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> list_others_page_for_pull(
    pg::Executor db, RepoPullId repo_pull_id, UserId user_id, std::uint32_t page, std::uint32_t per_page) {
    auto res = co_await db.query(kListOthersPageForPull, repo_pull_id, user_id, detail::page_limit(per_page),
                                 detail::page_offset(page, per_page));
    co_return all(res, read_review);
}

boost::asio::awaitable<DbResult<std::optional<RepoPullReview>>> find_by_pull_and_creator(pg::Executor db,
                                                                                         RepoPullId repo_pull_id,
                                                                                         UserId created_by_id) {
    auto res = co_await db.query_opt(kFindByPullAndCreator, repo_pull_id, created_by_id);
    co_return detail::maybe(res, read_review);
}

boost::asio::awaitable<DbResult<RepoPullReview>> update(pg::Executor db, RepoPullReviewId id,
                                                        std::optional<RepoPullReviewStatus> status,
                                                        std::optional<std::string> body) {
    auto res = co_await db.query_one(kUpdate, id, status, body);
    co_return one(res, read_review);
}

boost::asio::awaitable<DbResult<RepoPullReview>> remove(pg::Executor db, RepoPullReviewId id) {
    auto res = co_await db.query_one(kDelete, id);
    co_return one(res, read_review);
}

boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> reset_approvals(pg::Executor db,
                                                                              RepoPullId repo_pull_id) {
    auto res = co_await db.query(kResetApprovals, repo_pull_id);
    co_return all(res, read_review);
}

}  // namespace models::repo_pull_review
