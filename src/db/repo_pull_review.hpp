#pragma once
// Pull reviews: one review per reviewer and pull, revised in place; deleting marks it "deleted", which hides
// it from every read but the lookup by uuid that includes deleted ones. The deleted row keeps its reviewer's
// place: that reviewer cannot review the pull a second time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models {

struct RepoPullReview {
    RepoPullReviewId id;
    pg::Uuid uuid;
    RepoPullId repo_pull_id;
    UserId created_by_id;
    RepoPullReviewStatus status{};
    std::string body;
    CreatedAt created_at;
    std::optional<DateTime> updated_at;  // null until the first change
};

namespace repo_pull_review {

boost::asio::awaitable<DbResult<RepoPullReview>> create(pg::Executor db, RepoPullId repo_pull_id, UserId created_by_id,
                                                        RepoPullReviewStatus status, const std::string& body);
boost::asio::awaitable<DbResult<RepoPullReview>> find_by_uuid(pg::Executor db, const pg::Uuid& uuid);
boost::asio::awaitable<DbResult<RepoPullReview>> find_by_uuid_including_deleted(pg::Executor db, const pg::Uuid& uuid);
// Oldest first.
boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> list_for_pull(pg::Executor db, RepoPullId repo_pull_id);
// The live reviews of many pulls in one statement, by pull, each pull's oldest first.
boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> list_for_pulls(pg::Executor db, const std::vector<RepoPullId>& repo_pull_ids);
// Most recent activity first, at most per_page + 1 rows.
boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> list_page_for_pull(pg::Executor db, RepoPullId repo_pull_id,
                                                                                 std::uint32_t page, std::uint32_t per_page);
boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> list_others_page_for_pull(pg::Executor db, RepoPullId repo_pull_id,
                                                                                        UserId user_id, std::uint32_t page,
                                                                                        std::uint32_t per_page);
boost::asio::awaitable<DbResult<std::optional<RepoPullReview>>> find_by_pull_and_creator(pg::Executor db, RepoPullId repo_pull_id,
                                                                                         UserId created_by_id);
boost::asio::awaitable<DbResult<RepoPullReview>> update(pg::Executor db, RepoPullReviewId id, std::optional<RepoPullReviewStatus> status,
                                                        std::optional<std::string> body);
boost::asio::awaitable<DbResult<RepoPullReview>> remove(pg::Executor db, RepoPullReviewId id);
// Approvals go back to "open" when the pull's source moves; returns the reviews it changed.
boost::asio::awaitable<DbResult<std::vector<RepoPullReview>>> reset_approvals(pg::Executor db, RepoPullId repo_pull_id);

}  // namespace repo_pull_review
}  // namespace models
