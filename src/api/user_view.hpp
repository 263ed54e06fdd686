#pragma once
// The user as REST answers write it: the stored record's form without the browser notification flag. Every
// answer that carries a user's e-mail address goes to that user or to staff.
#include <boost/json/object.hpp>

#include "db/user.hpp"

namespace api::user_view {

// uuid, username, email, name, activity, activity_updated_at, is_staff, is_active, ping_mentions_enabled,
// ping_mentions_team_only, created_at.
boost::json::object to_json(const models::User& user);
// The same for an answer to `viewer`: the e-mail address is null unless the viewer is that user or staff.
boost::json::object to_json_for(const models::User& user, const models::User& viewer);

}  // namespace api::user_view
