#include "api/user_view.hpp"

namespace api::user_view {

boost::json::object to_json(const models::User& u) {
    auto o = models::user::serialize_user(u);
    o.erase("browser_notifications_enabled");
    return o;
}

}  // namespace api::user_view
