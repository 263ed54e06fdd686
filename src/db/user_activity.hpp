#pragma once
// A user's activity: a short free-text status and the time it last changed, one row per user at most.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models {

struct UserActivity {
    UserId user_id;
    std::string activity;
    std::optional<DateTime> updated_at;
};

namespace user {

// None when the user has no activity row.
boost::asio::awaitable<DbResult<std::optional<UserActivity>>> find_activity(pg::Executor db, UserId id);

// Writes the text; the time moves only when the text changes (a first empty text leaves it unset).
// A text over 1000 characters is Constraint "valid_user_activity".
boost::asio::awaitable<DbResult<UserActivity>> upsert_activity(pg::Executor db, UserId id, std::string_view activity);

}  // namespace user
}  // namespace models
