/*
 * Creates, reads, revises and resets the reviews of pulls with fixed SQL statements. Each function
 * binds its arguments to one statement and hands it to a fetch helper, which builds the results
 * through read_review. Writes return the changed rows in the same shape as reads, so a caller sees
 * the stored state without asking again. Deletion is only a status, so the statements themselves
 * carry the test that hides or protects deleted rows. Nothing is kept between calls, and several
 * calls form one unit only inside a transaction the caller holds.
 */
#include "db/repo_pull_review.hpp"

#include "db/push_rows.hpp"
#include "db/fetch.hpp"
#include "db/listing.hpp"

namespace models::repo_pull_review {
namespace {

// The spaces at both ends let the list adjoin "select", "returning" and "from" in neighbouring
// literals. The names are the ones read_review asks for, so the two change together.
#define REVIEW_COLUMNS " id, uuid, repo_pull_id, created_by_id, status, body, created_at, updated_at "

constexpr const char* kCreate =
    "-- $1 - repo_pull_id\n"
    "-- $2 - created_by_id\n"
    "-- $3 - status\n"
    "-- $4 - body\n"
    "insert into repo_pull_review (repo_pull_id, created_by_id, status, body) values ($1, $2, $3, $4) "
    "returning" REVIEW_COLUMNS;

// A deleted review gives no row here, just as an unknown uuid does, so a caller cannot tell the
// two apart.
constexpr const char* kFindByUuid =
    "-- $1 - uuid\n"
    "select" REVIEW_COLUMNS "from repo_pull_review where uuid = $1 and status <> 'deleted'";

constexpr const char* kFindByUuidIncludingDeleted =
    "-- $1 - uuid\n"
    "select" REVIEW_COLUMNS "from repo_pull_review where uuid = $1";

constexpr const char* kListForPull =
    "-- $1 - repo_pull_id\n"
    "select" REVIEW_COLUMNS
    "from repo_pull_review where repo_pull_id = $1 and status <> 'deleted' "
    "order by created_at";

// An empty array matches no row. The pull id sorts first so that a caller can split the rows into
// groups in one pass.
constexpr const char* kListForPulls =
    "-- $1 - repo_pull_ids\n"
    "select" REVIEW_COLUMNS
    "from repo_pull_review where repo_pull_id = any($1::bigint[]) and status <> 'deleted' "
    "order by repo_pull_id, created_at";

// An unrevised review has a null updated_at, and PostgreSQL puts nulls first in a descending sort.
// Without the coalesce, such reviews would stand above those changed a moment ago.
constexpr const char* kListPageForPull =
    "-- $1 - repo_pull_id\n"
    "-- $2 - limit\n"
    "-- $3 - offset\n"
    "select" REVIEW_COLUMNS
    "from repo_pull_review where repo_pull_id = $1 and status <> 'deleted' "
    "order by coalesce(updated_at, created_at) desc "
    "limit $2 offset $3";

// The reviewer is left out inside the statement, before limit and offset apply, so pages stay
// full. Filtering afterwards would leave some pages short.
constexpr const char* kListOthersPageForPull =
    "-- $1 - repo_pull_id\n"
    "-- $2 - user left out\n"
    "-- $3 - limit\n"
    "-- $4 - offset\n"
    "select" REVIEW_COLUMNS
    "from repo_pull_review "
    "where repo_pull_id = $1 and status <> 'deleted' and created_by_id <> $2 "
    "order by coalesce(updated_at, created_at) desc "
    "limit $3 offset $4";

constexpr const char* kFindByPullAndCreator =
    "-- $1 - repo_pull_id\n"
    "-- $2 - created_by_id\n"
    "select" REVIEW_COLUMNS
    "from repo_pull_review "
    "where repo_pull_id = $1 and created_by_id = $2 and status <> 'deleted'";

// Null means "keep", so an empty body is a real value and replaces the text. The time moves even
// when both values are null. A deleted review does not match, so this statement cannot bring one
// back.
constexpr const char* kUpdate =
    "-- $1 - id\n"
    "-- $2 - status (null keeps)\n"
    "-- $3 - body (null keeps)\n"
    "update repo_pull_review set status = coalesce($2, status), body = coalesce($3, body), updated_at = now() "
    "where id = $1 and status <> 'deleted' "
    "returning" REVIEW_COLUMNS;

// The status test makes a second deletion match nothing, which leaves updated_at at the time of
// the first.
constexpr const char* kDelete =
    "-- $1 - id\n"
    "update repo_pull_review set status = 'deleted', updated_at = now() "
    "where id = $1 and status <> 'deleted' "
    "returning" REVIEW_COLUMNS;

// Only approved rows match, so the rows returned are exactly the approvals withdrawn, and a
// repeated call returns none.
constexpr const char* kResetApprovals =
    "-- $1 - repo_pull_id\n"
    "update repo_pull_review set status = 'open', updated_at = now() "
    "where repo_pull_id = $1 and status = 'approved' "
    "returning" REVIEW_COLUMNS;

// PostgreSQL runs a data-modifying "with" step to its end even though the main update never reads
// it. The intent is therefore marked in the same statement as the reset, also when no review was
// approved or the array is empty. With a null $2 the test "id = null" matches no intent.
constexpr const char* kResetApprovalsOfPulls =
    "-- $1 - repo_pull_ids (bigint[])\n"
    "-- $2 - the push intent seen to (bigint, null for none)\n"
    "with seen as (update push_intent set pulls_seen_to = true where id = $2::bigint)\n"
    "update repo_pull_review set status = 'open', updated_at = now() "
    "where repo_pull_id = any($1::bigint[]) and status = 'approved' "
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

boost::asio::awaitable<DbResult<RepoPullReview>> create(pg::Executor db, RepoPullId repo_pull_id, UserId created_by_id,
                                                        RepoPullReviewStatus status, const std::string& body) {
    co_return co_await fetch::one(db, kCreate, read_review, repo_pull_id, created_by_id, status, body);
}

boost::asio::awaitable<DbResult<RepoPullReview>> find_by_uuid(pg::Executor db, const pg::Uuid& uuid) {
    co_return co_await fetch::one(db, kFindByUuid, read_review, uuid);
}

boost::asio::awaitable<DbResult<RepoPullReview>> find_by_uuid_including_deleted(pg::Executor db, const pg::Uuid& uuid) {
    co_return co_await fetch::one(db, kFindByUuidIncludingDeleted, read_review, uuid);
}

boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> list_for_pull(pg::Executor db, RepoPullId repo_pull_id) {
    co_return co_await fetch::all(db, kListForPull, read_review, repo_pull_id);
}

boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> list_for_pulls(pg::Executor db,
                                                                             const std::vector<RepoPullId>& repo_pull_ids) {
    co_return co_await fetch::all(db, kListForPulls, read_review, repo_pull_ids);
}

boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> list_page_for_pull(pg::Executor db, RepoPullId repo_pull_id,
                                                                                 std::uint32_t page, std::uint32_t per_page) {
    // The window asks for one row more than the page holds: with per_page 20 the limit is 21, and
    // a 21st row shows that another page follows. The caller has to drop that row before showing
    // the page.
    const ListPage window{page, per_page};
    co_return co_await fetch::all(db, kListPageForPull, read_review, repo_pull_id, window.limit_plus_one(), window.offset());
}

boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> list_others_page_for_pull(pg::Executor db, RepoPullId repo_pull_id,
                                                                                        UserId user_id, std::uint32_t page,
                                                                                        std::uint32_t per_page) {
    const ListPage window{page, per_page};
    co_return co_await fetch::all(db, kListOthersPageForPull, read_review, repo_pull_id, user_id, window.limit_plus_one(), window.offset());
}

boost::asio::awaitable<DbResult<std::optional<RepoPullReview>>> find_by_pull_and_creator(pg::Executor db, RepoPullId repo_pull_id,
                                                                                         UserId created_by_id) {
    // Having no review yet is an ordinary answer here, so it comes back as an empty optional
    // within a successful result.
    co_return co_await fetch::opt(db, kFindByPullAndCreator, read_review, repo_pull_id, created_by_id);
}

boost::asio::awaitable<DbResult<RepoPullReview>> update(pg::Executor db, RepoPullReviewId id, std::optional<RepoPullReviewStatus> status,
                                                        std::optional<std::string> body) {
    co_return co_await fetch::one(db, kUpdate, read_review, id, status, body);
}

boost::asio::awaitable<DbResult<RepoPullReview>> remove(pg::Executor db, RepoPullReviewId id) {
    co_return co_await fetch::one(db, kDelete, read_review, id);
}

boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> reset_approvals(pg::Executor db, RepoPullId repo_pull_id) {
    co_return co_await fetch::all(db, kResetApprovals, read_review, repo_pull_id);
}

// Pass the push intent only when this call covers all the pulls it concerns, since the mark is set
// whatever number of reviews changes.
boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> reset_approvals_of_pulls(pg::Executor db,
                                                                                       const std::vector<RepoPullId>& repo_pull_ids,
                                                                                       std::optional<push_intent::PushIntentId> seen_to) {
    co_return co_await fetch::all(db, kResetApprovalsOfPulls, read_review, repo_pull_ids, seen_to);
}

}  // namespace models::repo_pull_review
