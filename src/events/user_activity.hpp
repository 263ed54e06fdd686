#pragma once
// Setting a user's activity text: the one operation every face calls, inside the caller's transaction.
// Events it stores are appended to the caller's list, to be published after the commit.
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/validation.hpp"
#include "db/event.hpp"
#include "db/user.hpp"

namespace events_server::user_activity {

template <class T>
using Task = boost::asio::awaitable<models::DbResult<T>>;

// Stores `activity` exactly as given and returns `user` with the stored text and time. A text equal to the
// user's previous one stores no event.
Task<models::User> update_user_activity(pg::Executor db, std::vector<models::Event>& events, const models::User& actor,
                                        const models::User& user, std::string_view activity);

// "user-activity-updated", addressed to the user, the actor and the user's active teams.
Task<void> emit_activity_updated(pg::Executor db, std::vector<models::Event>& events, const models::User& actor,
                                 const models::User& updated);

// The mentions of the new text; every team found is notified (an activity text has no subject team).
Task<void> emit_activity_mentions(pg::Executor db, std::vector<models::Event>& events, const models::User& actor,
                                  const models::User& updated, const core::validation::Mentions& mentions);

}  // namespace events_server::user_activity
