#pragma once
// A user's home feed as the user may read it: the web home page and the MCP work queue read it alike.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "api/error.hpp"
#include "db/event.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace api::event {

// The home-feed events below `before_id` that `viewer` may read, newest first, `row_limit` rows at most (one
// more than a page to learn whether another follows). Judging and reading share one read-only snapshot, and
// what the viewer may not see is left out before the limit, so no page shows by its size what it hid. Takes a
// pooled connection for its snapshot and gives it back before answering.
boost::asio::awaitable<ApiResult<std::vector<models::EventWithActor>>> visible_home_feed(
    pg::Executor pool, const models::User& viewer, std::optional<std::int64_t> before_id, std::int64_t row_limit);

}  // namespace api::event
