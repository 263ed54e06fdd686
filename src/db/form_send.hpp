#pragma once
// Page forms sent with a one-time value: which record a user's form made, so that the same form sent again
// lands on it. A value counts for the user and the form (its action path) it was sent with. Rows are written
// in the transaction that makes the record and dropped a day later.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models::form_send {

// Notes that `user` sent the form `form` with value `once`, which made the record shown at `place`; the same
// statement drops some rows older than a day, skipping any another transaction holds. A second note of the
// same three is the store's Constraint("form_send_pkey") (one sent concurrently waits for the first to end, then fails or goes in).
boost::asio::awaitable<DbResult<void>> note(pg::Executor db, UserId user, std::string_view form, std::string_view once,
                                            std::string_view place);

// Where the record lives that the form `form` of value `once` made when `user` sent it earlier, or nothing.
boost::asio::awaitable<DbResult<std::optional<std::string>>> place_of(pg::Executor db, UserId user, std::string_view form,
                                                                      std::string_view once);

}  // namespace models::form_send
