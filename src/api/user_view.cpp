#include "api/user_view.hpp"

namespace api::user_view {

boost::json::object to_json(const models::User& u) {
    auto o = models::user::serialize_user(u);
    o.erase("browser_notifications_enabled");
    return o;
}

boost::json::object to_json_for(const models::User& user, const models::User& viewer) {
    auto o = to_json(user);
    if (viewer.id != user.id && !viewer.is_staff.value) o["email"] = nullptr;
    return o;
}

}  // namespace api::user_view
