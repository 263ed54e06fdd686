#pragma once
// Whether a viewer may ping a user: decided by the target's own settings.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "db/user.hpp"

namespace user_ping {

// Reads the database only when the target accepts pings from teammates alone.
boost::asio::awaitable<models::DbResult<bool>> can_ping(const models::User* viewer, const models::User& target,
                                                        pg::Executor db);

}  // namespace user_ping
