#include "api/user_view.hpp"

#include "base/time.hpp"

namespace api::user_view {

boost::json::object to_json(const models::User& u) {
    boost::json::object o;
    o["uuid"] = u.uuid.to_string();
    o["username"] = u.username.value;
    o["email"] = u.email.value;
    o["name"] = u.name;
    o["activity"] = u.activity;
    if (u.activity_updated_at) o["activity_updated_at"] = base::time::format_rfc3339(u.activity_updated_at->value);
    else o["activity_updated_at"] = nullptr;
    o["is_staff"] = u.is_staff.value;
    o["is_active"] = u.is_active.value;
    o["ping_mentions_enabled"] = u.ping_mentions_enabled;
    o["ping_mentions_team_only"] = u.ping_mentions_team_only;
    o["created_at"] = base::time::format_rfc3339(u.created_at.value);
    return o;
}

}  // namespace api::user_view
